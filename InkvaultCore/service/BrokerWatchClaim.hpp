#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "platform/ExclusiveFileLock.hpp"

namespace inkvault {

/// This process's hold on a storage root's broker watch lock (`StoragePaths::brokerWatchLockURL`):
/// whoever here watches as the broker or stages copies shares one `ExclusiveFileLock`, held while
/// any of them keeps its claim, so that one process at a time touches `Staging`'s copies and
/// records. Thread-safe.
class BrokerWatchClaim {
  public:
    /// `takeoverLockURL` guards the takes of the lock (`ExclusiveFileLock::tryAcquireOrTakeOver`).
    BrokerWatchClaim(std::filesystem::path lockURL, std::filesystem::path takeoverLockURL,
                     std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger);

    /// The lock as this process holds it, else taken now and beaten at once (its first beat names
    /// the new holder before anything in `Staging` is touched); nothing when another process holds
    /// it. A holder that can never run again (SIGKILL pending, the kernel still holding it) holds
    /// nothing: its lock is taken over by a lock file of a new generation, which the runtime log
    /// tells ("broker_watch"). Throws when the lock file cannot be opened.
    std::shared_ptr<const ExclusiveFileLock> claim();
    /// While this process holds the lock, beats it (`ExclusiveFileLock::beat`). Never throws: a
    /// beat the file system refuses is written to the runtime log once ("broker_watch"), and once
    /// more when one goes through again.
    void beat();
    /// The process that holds the lock now (this one included); nothing when none does.
    std::optional<std::int64_t> holder() const;

  private:
    void beat(const ExclusiveFileLock& claim);

    const std::filesystem::path lockURL_;
    const std::filesystem::path takeoverLockURL_;
    const std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
    std::mutex mutex_;
    std::weak_ptr<const ExclusiveFileLock> held_;  // guarded by mutex_
    std::atomic<bool> beatFailing_ = false;
};

}  // namespace inkvault
