#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultCore/model/StagedCandidate.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// One candidate whose copies into the staging folder are remembered: which file (its path, and
/// its size and modification time, so a changed file is known as another version), how many of
/// its copies were cut short by the ending of the broker that made them, whether a copy is under
/// way now (and the name it gets in the staging folder), and, once it is set aside, how often it
/// was tried since and when it is tried next.
struct InterruptedStagingEntry {
    std::string candidatePath;
    UUID sourceID;
    std::int64_t size = 0;
    Date modificationDate;
    int endings = 0;
    bool underWay = false;
    /// The staged file's name of the copy under way; empty when none is, or when it is not known.
    std::string stagedName;
    /// Tries since the candidate was set aside.
    int tries = 0;
    /// When a candidate set aside is tried again on its own.
    std::optional<Date> nextTryAt;

    bool operator==(const InterruptedStagingEntry&) const = default;
};

/// What became of a copy that was noted as under way when its broker ended.
enum class InterruptedCopyFate {
    /// It had reached the staging folder whole (and was queued, handed on or removed since): it was
    /// not cut short.
    finished,
    /// It was cut short: one more ending of its candidate.
    cutShort,
    /// It reached the staging folder whole, but its row could neither be queued nor kept among the
    /// rows in hand (`StagedRowsInHand` could not write its record): it stays noted as under way, for
    /// the next broker to settle.
    stillInHand,
};

/// The broker's memory of copies into the staging folder that did not finish because their broker
/// was ended (a kill leaves no chance to note anything, so a copy is noted as under way before it
/// begins and the note is taken back when it ends, whatever its outcome). A note still under way
/// when the next broker starts is a copy that ended with its broker: `countInterruptedCopies`
/// learns what became of it and counts the ones cut short as one more ending of their candidates
/// (`StagingInterruptionPolicy` decides what that means).
///
/// Kept in one small file (`recordURL`, hidden in the staging folder, so the queue never takes it
/// for an entry), replaced whole through a temporary file. Only the holder of the broker lock
/// stages, so one process at a time writes it; the copies of that process are serialized here.
/// Every file operation goes through the given file manager, and its errors reach the caller.
class InterruptedStagingRecord {
  public:
    InterruptedStagingRecord(std::filesystem::path recordURL, const FileManager& files);

    /// The name of the record in the staging folder.
    static constexpr const char* fileName = ".interrupted-copies";

    /// What `beginCopy` decided.
    struct Begun {
        /// How often copies of this same file were cut short so far.
        int endings = 0;
        /// Set when the candidate is set aside and not due for a try: no copy is to be made before
        /// this time (nothing was noted).
        std::optional<Date> setAsideUntil;
    };

    /// Before a copy of the candidate, which gets `stagedName` in the staging folder: how often
    /// copies of this same file (same size and modification time) were cut short so far. A
    /// changed file is another version and starts afresh. A candidate set aside is copied only
    /// once its next try is due, or at once when `tryNow`; each such try sets the time of the next
    /// one (`StagingInterruptionPolicy::retryDelay`). Unless the copy waits, it is noted as under way.
    Begun beginCopy(const std::filesystem::path& candidate, const UUID& sourceID, std::int64_t size,
                    Date modificationDate, const std::string& stagedName, Date now, bool tryNow = false);
    /// After the copy, whatever its outcome: the note is taken back. A copy that reached the queue
    /// (`succeeded`) clears what was remembered of its candidate, as does any end of a candidate
    /// no copy of which was ever cut short.
    void endCopy(const std::filesystem::path& candidate, bool succeeded);
    /// At a broker's start: every copy still noted as under way ended with its broker. `fate`
    /// tells what became of each (its side effects are the caller's); a finished one is forgotten,
    /// one still in hand stays noted as under way (its `endCopy` comes once its row is queued),
    /// and one cut short counts as one more ending of its candidate, whose next try, once that sets
    /// it aside, is due after `StagingInterruptionPolicy::retryDelay` from `now`. Entries of files
    /// that are gone or changed (`sameFile` false) are forgotten. Returns the candidates whose
    /// ending was counted now.
    std::vector<InterruptedStagingEntry> countInterruptedCopies(
        Date now, const std::function<InterruptedCopyFate(const InterruptedStagingEntry&)>& fate,
        const std::function<bool(const InterruptedStagingEntry&)>& sameFile);

    /// The entries of the record (none when there is no record).
    std::vector<InterruptedStagingEntry> load() const;

  private:
    void save(const std::vector<InterruptedStagingEntry>& entries) const;

    std::filesystem::path recordURL_;
    const FileManager& files_;
};

/// The rows of whole staged copies that wait for the database ("in hand"): a copy is made while
/// another process holds the database, and its row is inserted once the database takes it. The
/// staged copy is the version's only copy, so its row is kept on the disk until it is queued: a
/// broker that ends leaves it to the next one, and the start-up maintenance never takes its file
/// for an orphan.
///
/// Each row is a small record of its own in the staging folder, "<recordPrefix><sequence>" (hidden,
/// so nothing takes it for a queue entry; the sequence, 20 digits, gives the copy order): written
/// whole under a temporary name, synced, renamed without replacing and the folder synced, and
/// removed once its row is queued. Only the holder of the broker lock stages, so one process at a time writes
/// records, and a reader of another process finds each one whole or not at all. Every file operation goes
/// through the given file manager, and its errors reach the caller.
class StagedRowsInHand {
  public:
    StagedRowsInHand(std::filesystem::path stagingFolder, const FileManager& files);
    StagedRowsInHand(const StagedRowsInHand&) = delete;
    StagedRowsInHand& operator=(const StagedRowsInHand&) = delete;

    /// How the name of a row's record begins.
    static constexpr std::string_view recordPrefix = ".in-hand-";
    /// Whether `name` is the name of a row's record (its temporary name is not).
    static bool isRecordName(std::string_view name);

    /// A row in hand and the name of its record.
    struct Entry {
        std::string recordName;
        StagedCandidate row;
    };

    /// The rows, in copy order; none when there is no staging folder. A record that does not read
    /// as a row is passed over; one that cannot be read throws.
    std::vector<Entry> load() const;
    /// Writes the row's record, after every record there; it is on the disk when the call returns.
    /// The record's name.
    std::string append(const StagedCandidate& row);
    /// Takes out the record of a row that is queued; nothing when it is gone.
    void remove(const std::string& recordName) const;

  private:
    /// The names of the records, in copy order.
    std::vector<std::string> recordNames() const;

    std::filesystem::path folder_;
    const FileManager& files_;
    std::mutex sequenceMutex_;
    /// The sequence of the next record; read from the folder at the first append.
    std::optional<std::uint64_t> nextSequence_;  // guarded by sequenceMutex_
};

/// The last copy the broker made of each recovery file: the file's status while it was copied (its
/// size, times and identity) and the row of the copy. A stable candidate that is still that very file
/// is not copied again, whatever became of its copy since (in hand, queued, ingested) and whichever
/// broker made it, so that each version is recorded once: the next broker after one that ended
/// knows what it copied, and a second stabilization of the version that just landed copies nothing.
///
/// Kept in one small file in the staging folder (`fileName`, hidden), replaced whole through a
/// temporary file (unsynced: losing it to a power cut costs a second copy of a version, which the
/// ingestor drops as a repeat, never a version). Read once, then kept in memory; every `remember`
/// and `restore` writes it again, leaving out the files that are gone. Only the broker that holds
/// the storage root's broker watch lock stages, so one process writes it. Thread-safe. Every file
/// operation goes through the given file manager, and its errors reach the caller.
class LastStagedCopies {
  public:
    LastStagedCopies(std::filesystem::path stagingFolder, const FileManager& files);
    LastStagedCopies(const LastStagedCopies&) = delete;
    LastStagedCopies& operator=(const LastStagedCopies&) = delete;

    /// The name of the record in the staging folder.
    static constexpr const char* fileName = ".last-copies";

    /// A copy made: the status its file had while it was copied, and its row.
    struct Copy {
        FileStatus copied;
        StagedCandidate row;

        bool operator==(const Copy&) const = default;
    };

    /// The last copy made of the file at `candidate`; nothing when none is known (or the record
    /// cannot be read: then a copy is made, as for a file never copied).
    std::optional<Copy> last(const std::filesystem::path& candidate) const;
    /// Remembers `copy` as the last one of the file at `candidate` and writes the record; what is
    /// kept in memory changes also when the write fails (which is thrown).
    void remember(const std::filesystem::path& candidate, const Copy& copy);
    /// Puts back `earlier` (as `last` gave it) as the last copy of the file, or forgets the file
    /// when there was none, and writes the record.
    void restore(const std::filesystem::path& candidate, const std::optional<Copy>& earlier);

  private:
    /// Makes `copy` the last copy of the file, or forgets the file without one, and writes the record.
    void put(const std::filesystem::path& candidate, const std::optional<Copy>& copy);
    /// Reads the record unless it was read; `mutex_` must be held.
    void loadOnce() const;
    /// Writes the record, leaving out the files that are gone; `mutex_` must be held.
    void save();

    std::filesystem::path recordURL_;
    const FileManager& files_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;                 // guarded by mutex_
    mutable std::map<std::string, Copy> copies_;  // guarded by mutex_
};

/// Versions of recovery files that the broker passed over because the storage volume had too
/// little room while rows waited for the database (`StagingRoomPolicy`): how many, from when to
/// when, the last one and the room then, and when copying went on again. The command line's status
/// and the doctor read it; the runtime log tells the same.
struct PassedOverVersions {
    std::int64_t count = 0;
    Date firstPassedOverAt;
    Date lastPassedOverAt;
    /// The recovery file of the last version passed over.
    std::string lastCandidatePath;
    /// The room the volume had for an unprivileged user then, and the floor the staging kept.
    std::uint64_t availableBytes = 0;
    std::uint64_t floorBytes = 0;
    /// When copying went on again (room came back, or the rows went in); nothing while it waits.
    std::optional<Date> resumedAt;

    bool operator==(const PassedOverVersions&) const = default;
};

/// Where `PassedOverVersions` are kept: one small file in the staging folder (`fileName`, hidden),
/// replaced whole through a temporary file; written by the broker that watches, read by anyone.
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
