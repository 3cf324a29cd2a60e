#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace inkvault
