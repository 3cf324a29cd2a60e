#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Date.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

/// Versions of recovery files that the broker passed over because the storage volume had too
/// little room (`StagingRoomPolicy`): how many, from when to when, the last one and the room then,
/// how many files still wait for their newest version to be copied, and when every one of them had
/// it (copying went on). The command line's status and the doctor read it; the runtime log tells the
/// same.
struct PassedOverVersions {
    std::int64_t count = 0;
    Date firstPassedOverAt;
    Date lastPassedOverAt;
    /// The recovery file of the last version passed over.
    std::string lastCandidatePath;
    /// The room the volume had for an unprivileged user then, and the floor the staging kept.
    std::uint64_t availableBytes = 0;
    std::uint64_t floorBytes = 0;
    /// The files whose newest version passed over is not copied yet.
    std::int64_t filesWaiting = 0;
    /// When copying went on again (the newest version of every file passed over was copied, or the
    /// file is gone); nothing while one waits.
    std::optional<Date> resumedAt;

    bool operator==(const PassedOverVersions&) const = default;
};

/// Where `PassedOverVersions` are kept: one small file in the staging folder (`fileName`, hidden),
/// replaced whole through a temporary file; written by the broker that watches, read by anyone. Its
/// first line holds the fields every version of the program reads; what came later follows on lines
/// of their own ("<name>\t<value>"), which a reader that does not know them passes over.
class PassedOverVersionsRecord {
  public:
    PassedOverVersionsRecord(std::filesystem::path stagingFolder, const FileManager& files);

    /// The name of the record in the staging folder.
    static constexpr const char* fileName = ".passed-over";

    /// The last account; nothing when there is none (or it does not read as one). Throws when the
    /// record cannot be read.
    std::optional<PassedOverVersions> load() const;
    void save(const PassedOverVersions& versions) const;

  private:
    std::filesystem::path recordURL_;
    const FileManager& files_;
};

}  // namespace inkvault
