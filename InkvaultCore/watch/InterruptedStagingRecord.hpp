#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// One candidate whose copies into the staging folder are remembered: which file (its path, and
/// its size and modification time, so a changed file is known as another version), how many of
/// its copies were cut short by the ending of the broker that made them, and whether a copy is
/// under way now.
struct InterruptedStagingEntry {
    std::string candidatePath;
    UUID sourceID;
    std::int64_t size = 0;
    Date modificationDate;
    int endings = 0;
    bool underWay = false;

    bool operator==(const InterruptedStagingEntry&) const = default;
};

/// The broker's memory of copies into the staging folder that did not finish because their broker
/// was ended (a kill leaves no chance to note anything, so a copy is noted as under way before it
/// begins and the note is taken back when it ends, whatever its outcome). A note still under way
/// when the next broker starts is a copy cut short: `countInterruptedCopies` turns it into one more
/// ending of its candidate (`StagingInterruptionPolicy` decides what that means).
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

    /// Before a copy of the candidate: how often copies of this same file (same size and
    /// modification time) were cut short so far. Unless that sets it aside, the copy is noted as
    /// under way. A changed file is another version and starts afresh.
    int beginCopy(const std::filesystem::path& candidate, const UUID& sourceID, std::int64_t size,
                  Date modificationDate);
    /// After the copy, whatever its outcome: the note is taken back (the candidate is forgotten
    /// when no copy of it was ever cut short).
    void endCopy(const std::filesystem::path& candidate);
    /// At a broker's start: every copy still noted as under way was cut short, and counts as one
    /// more ending of its candidate. Returns those candidates as counted now.
    std::vector<InterruptedStagingEntry> countInterruptedCopies();

    /// The entries of the record (none when there is no record).
    std::vector<InterruptedStagingEntry> load() const;

  private:
    void save(const std::vector<InterruptedStagingEntry>& entries) const;

    std::filesystem::path recordURL_;
    const FileManager& files_;
};

}  // namespace inkvault
