#pragma once

#include <filesystem>

#include <sys/types.h>
#include <unistd.h>

#include "platform/ProcessScope.hpp"
#include "platform/ProcessTable.hpp"

namespace inkvault {

/// The processes that belong to one storage root: those that run as this user (the real user ID)
/// and whose environment resolves that root. A process's root is resolved as every program of the
/// system resolves its own (`StoragePaths::resolveRootDirectory`: `INKVAULT_STORAGE_ROOT`, else the
/// data home of `XDG_DATA_HOME` or `HOME`), from the environment it was started with and its current
/// folder; the two roots are compared with links resolved. The kernel shows a process's
/// environment only to its own user, so another user's process is never one of them.
class StorageRootProcessScope final : public ProcessScope {
  public:
    explicit StorageRootProcessScope(std::filesystem::path rootDirectory,
                                     const ProcessTable& table = ProcessTable::system(),
                                     uid_t userID = ::getuid());

    /// The scope of the storage root that this process's environment resolves now (as
    /// `InkvaultContainer::makeDefault()` resolves it); a scope of no process when it resolves none.
    static StorageRootProcessScope forProcessEnvironment(const ProcessTable& table = ProcessTable::system());

    bool includes(pid_t pid) const override;

    const std::filesystem::path& rootDirectory() const { return rootDirectory_; }

  private:
    std::filesystem::path rootDirectory_;
    const ProcessTable& table_;
    uid_t userID_;
};

}  // namespace inkvault
