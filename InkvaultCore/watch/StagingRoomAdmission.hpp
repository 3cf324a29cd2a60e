#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "InkvaultCore/model/StagingRoom.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/watch/PassedOverVersionsRecord.hpp"
#include "InkvaultCore/watch/StagedRowSpool.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

/// Which copies into `Staging` the storage volume has room for. Every copy keeps the floor of
/// `StagingRoomPolicy` (the margin for the user's other programs, the runtime log's and the
/// write-ahead log's allowances, one allowance for each row waiting for its capture, room for the
/// largest capture's blob, and one more version of each file whose row is in hand), whether or not
/// rows wait: a copy that would leave less free is not made, and its version is passed over.
/// Copies let through and still being made count against the room (`Reservation`).
///
/// The catch-up. A file whose version was passed over waits, in the order the files were first
/// passed over, with the size of its newest version. The watch offers its versions again
/// (`CandidateDeferred` for room), at the latest after `StagingRoomPolicy::retryPause` and as soon as
/// room may have come back (`waitingFilesThatFit`). A version the watch offers is passed over only
/// when its copy, beside the copies under way and the newest versions of the files waiting ahead of
/// it, would not keep the floor: for room when it would not keep it beside the copies under way alone,
/// else for its turn. The files ahead of it are those of the list before it (every one for a file
/// that does not wait) that fit, each beside the ones before it that fit, so that a large file that
/// does not fit never holds the small ones back. So when the room is there, the waiting files' newest
/// versions are copied as fast as any copy, each keeping the floor, and only what does not fit
/// together is copied one after the other. A waiting file that is gone, or that is not offered again
/// for `StagingRoomPolicy::offerLapse` (no longer watched), leaves the list. A scan, which the user
/// asks for and which offers nothing again, copies whatever fits now, beside the order; what does not
/// fit is passed over as any version is, without waiting.
///
/// Told: each version passed over is counted once, the shortage is told once in the runtime log
/// ("broker_staging_room", a warning) and in `PassedOverVersionsRecord` for the command line's
/// status and the doctor, with the files still waiting and why the last version was passed over;
/// each copy of a waiting file is logged, and so is the end of the catch-up, once no file waits any
/// more ("copying goes on", `PassedOverVersions::resumedAt`).
/// Thread-safe. Every file operation goes through the given file manager.
class StagingRoomAdmission {
  public:
    StagingRoomAdmission(StoragePaths storagePaths, StagedCandidateRepository stagedCandidateRepository,
                         std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger, const Clock& clock,
                         const FileManager& fileManager);
    StagingRoomAdmission(const StagingRoomAdmission&) = delete;
    StagingRoomAdmission& operator=(const StagingRoomAdmission&) = delete;

    /// Who offers a version.
    enum class Offer {
        /// The watch, which offers a version passed over again (`CandidateDeferred`).
        watched,
        /// A scan, which offers nothing again.
        scan,
    };

    /// The room of a copy let through, counted as under way while it lives.
    class Reservation {
      public:
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&&) = delete;
        ~Reservation();

      private:
        friend class StagingRoomAdmission;
        Reservation(StagingRoomAdmission& admission, std::uint64_t bytes);

        StagingRoomAdmission* admission_;
        std::uint64_t bytes_;
    };

    /// Whether a copy of the candidate, as the file is now, keeps the floor in its turn (`inHand` as
    /// the spool knows the rows in hand): its reservation when it does; nothing when its version is
    /// passed over (counted, recorded and told).
    std::optional<Reservation> admit(const std::filesystem::path& candidateURL,
                                     const StagedRowSpool::InHand& inHand, Offer offer);

    /// A copy that was let through and then refused for room after all (the file system was full for
    /// the copy or its row's insert): its version is passed over as one that did not fit, counted,
    /// recorded and told.
    void passOver(const std::filesystem::path& candidateURL, const StagedRowSpool::InHand& inHand,
                  Offer offer);

    /// Whether a file waits for its newest version to be copied.
    bool filesWait() const;
    /// The waiting files whose newest versions fit now in their turn (the room measured afresh,
    /// `inHand` as the spool knows the rows in hand), in the order they wait: the watch should offer
    /// their versions again. Takes the waiting files that are gone or no longer offered out of the
    /// list.
    std::vector<std::filesystem::path> waitingFilesThatFit(const StagedRowSpool::InHand& inHand);

    /// At a broker's first pass: a shortage that an ended broker told goes on until this one has
    /// no file waiting. A record that cannot be read is logged.
    void resumeToldShortage();

    /// Where the versions passed over for room are told.
    std::filesystem::path recordURL() const;

  private:
    /// A file whose newest version was passed over and is not copied yet.
    struct WaitingFile {
        std::string path;
        /// The size of its newest version, as last seen.
        std::uint64_t bytes = 0;
        Date lastOfferedAt;
    };
    /// What the room check reads from the volume and the queue, outside the lock.
    struct Measure {
        std::optional<FileSystemSpace> space;
        /// The rows in hand and those queued and not yet captured.
        std::size_t rowsWaiting = 0;
        std::uint64_t journalBytes = StagingRoomPolicy::journalLimit;
        /// The largest copy of those rows.
        std::uint64_t largestWaitingBytes = 0;
        /// The last copy in hand of each file, and their sum.
        std::map<std::string, std::uint64_t> newestInHandBytes;
        std::uint64_t newestInHandTotal = 0;
        /// The size of each waiting file now; nothing for one that is gone.
        std::map<std::string, std::optional<std::uint64_t>> waitingNow;
    };
    /// Copies weighed together beside the copies under way: what they add to the room needed.
    struct Together {
        std::size_t copies = 0;
        std::uint64_t bytes = 0;
        std::uint64_t largestBytes = 0;
        /// What they add to, and take from, the newest versions of the files in hand (a copy of a
        /// file in hand replaces its last copy there; while rows are in hand, the copy of another
        /// file goes in hand too).
        std::uint64_t newestAdded = 0;
        std::uint64_t newestReplaced = 0;
    };
    /// How a copy stands: whether it fits beside the copies under way, and beside the newest
    /// versions of the files waiting ahead of it that fit (`ahead`, `filesAhead` of them).
    struct Turn {
        bool fitsAlone = false;
        bool fitsInTurn = false;
        Together ahead;
        std::size_t filesAhead = 0;
    };

    Measure measure(const StagedRowSpool::InHand& inHand);
    /// `together` with a copy of `bytes` of the file at `path` added.
    static Together adding(const Measure& room, Together together, const std::string& path,
                           std::uint64_t bytes);
    /// What must stay free beside the copies under way and `together`. `roomMutex_` must be held.
    StagingRoomPolicy::Needs needsOf(const Measure& room, const Together& together) const;
    /// Whether `together` keeps the floor beside the copies under way. `roomMutex_` must be held.
    bool fits(const Measure& room, const Together& together) const;
    /// How a copy of `bytes` of the file at `path` stands in its turn. `roomMutex_` must be held.
    Turn turnOf(const Measure& room, const std::string& path, std::uint64_t bytes) const;
    /// Lets a copy through. `roomMutex_` must be held.
    Reservation reserve(std::uint64_t bytes);
    /// Takes out the waiting files that are gone or no longer offered (but the one `offered` now),
    /// and refreshes the sizes of the others. `roomMutex_` must be held.
    void settleWaiting(const Measure& room, Date now, const std::string& offered);
    /// Counts a version passed over once (as `turn` tells why), keeps its file waiting (for
    /// `Offer::watched`), and tells the shortage when it starts it. `roomMutex_` must be held.
    void passOverVersion(const std::filesystem::path& candidateURL, const std::optional<FileStatus>& status,
                         const Measure& room, const Turn& turn, Offer offer);
    /// Ends the shortage once no file waits: copying goes on. `roomMutex_` must be held.
    void endShortageWhenNoneWaits();
    /// Writes the account, when a shortage is told. `roomMutex_` must be held.
    void saveAccount();
    void log(std::string_view message, const RuntimeDiagnosticsLogger::Details& details);
    void warn(std::string_view message, const RuntimeDiagnosticsLogger::Details& details);

    const StoragePaths storagePaths_;
    const StagedCandidateRepository stagedCandidateRepository_;
    const std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
    const Clock& clock_;
    const FileManager& fileManager_;

    /// Orders the room checks of copies that start at once; taken alone.
    mutable std::mutex roomMutex_;
    /// The sizes of the copies being made that a room check let through, and their sum.
    std::multiset<std::uint64_t> copiesUnderWay_;  // guarded by roomMutex_
    std::uint64_t bytesUnderWay_ = 0;              // guarded by roomMutex_
    /// The files waiting for their newest version to be copied, in the order they were first passed
    /// over.
    std::vector<WaitingFile> waiting_;  // guarded by roomMutex_
    /// The account of the shortage told last, and the versions it counted.
    std::optional<PassedOverVersions> passedOver_;  // guarded by roomMutex_
    std::set<std::string> passedOverVersions_;      // guarded by roomMutex_
    /// The account as it was last written, and whether a failure to write it was told (once until
    /// one goes through).
    std::optional<PassedOverVersions> savedAccount_;  // guarded by roomMutex_
    bool accountFailureSaid_ = false;                 // guarded by roomMutex_
};

}  // namespace inkvault
