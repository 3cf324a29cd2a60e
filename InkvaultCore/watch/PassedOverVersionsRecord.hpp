#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "InkvaultCore/model/EnumTable.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

/// Why a version was passed over.
enum class PassedOverFor {
    /// Its copy would not keep the floor beside the copies under way.
    room,
    /// Its copy would keep the floor alone, but not beside the newest versions of the files passed
    /// over before it, which are copied first: it waits its turn.
    turn,
};

constexpr auto enumCases(PassedOverFor) {
    using enum PassedOverFor;
    return std::to_array<EnumCase<PassedOverFor>>({{room, "room"}, {turn, "turn"}});
}

/// Versions of recovery files that the broker passed over because the storage volume had too
/// little room (`StagingRoomPolicy`): how many (and how many of them for their turn only), from when
/// to when, the last one passed over (a version passed over again is counted once and told as the
/// last again) with why and the numbers its copy was weighed by, how many files still wait
/// for their newest version to be copied, and when every one of them had it (copying went on). The
/// command line's status and the doctor read it; the runtime log tells the same.
struct PassedOverVersions {
    std::int64_t count = 0;
    /// Of `count`, the versions passed over for their turn only when they were first passed over.
    std::int64_t turnCount = 0;
    Date firstPassedOverAt;
    Date lastPassedOverAt;
    /// The recovery file of the last version passed over.
    std::string lastCandidatePath;
    /// Why the last version was passed over.
    PassedOverFor lastPassedOverFor = PassedOverFor::room;
    /// What its copy was weighed by: the room the volume had for an unprivileged user then, the
    /// size of the version, the copies under way, for its turn the newest versions of the files
    /// waiting ahead of it (how many, how large), and the floor the staging keeps beside them all.
    /// Its copy needed `neededBytes()`, more than `availableBytes`.
    std::uint64_t availableBytes = 0;
    std::uint64_t copyBytes = 0;
    std::uint64_t bytesUnderWay = 0;
    std::int64_t filesAhead = 0;
    std::uint64_t bytesAhead = 0;
    std::uint64_t floorBytes = 0;
    /// The files whose newest version passed over is not copied yet.
    std::int64_t filesWaiting = 0;
    /// When copying went on again (the newest version of every file passed over was copied, or the
    /// file is gone); nothing while one waits.
    std::optional<Date> resumedAt;

    std::uint64_t neededBytes() const { return copyBytes + bytesUnderWay + bytesAhead + floorBytes; }

    bool operator==(const PassedOverVersions&) const = default;
};

/// Where `PassedOverVersions` are kept: one small file in the staging folder (`fileName`, hidden),
/// replaced whole through a temporary file; written by the broker that watches, read by anyone. Its
/// first line holds the fields every version of the program reads; what came later follows on lines
/// of their own ("<name>\t<value>"), which a reader that does not know them passes over. A record of
/// an earlier version, which tells no cause, tells room when the volume had less than the floor
/// free, else a turn.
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
