#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultCore/model/StagedCandidate.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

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

}  // namespace inkvault
