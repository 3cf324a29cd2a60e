/*
 * Keeps staged rows as one small record file each in the staging folder, so that they survive the
 * process. The file name carries a zero-padded sequence number, which makes name order the copy
 * order. Appending takes the next number and writes a new file, loading reads the files back in
 * that order, and removing deletes one by the name that appending or loading gave. Only the
 * sequence counter is shared in memory, under its own mutex; the folder holds everything else.
 */
#include "InkvaultCore/watch/StagedRowsInHand.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>

#include "InkvaultCore/watch/StagingRecordFiles.hpp"

namespace inkvault {

using namespace stagingRecords;

bool StagedRowsInHand::isRecordName(std::string_view name) {
    if (!name.starts_with(recordPrefix)) {
        return false;
    }
    const auto sequence = name.substr(recordPrefix.size());
    // Twenty digits fit the largest 64-bit value, so a name with any other length or character is
    // no record and is ignored.
    return sequence.size() == 20 &&
           std::all_of(sequence.begin(), sequence.end(), [](char c) { return c >= '0' && c <= '9'; });
}

StagedRowsInHand::StagedRowsInHand(std::filesystem::path stagingFolder, const FileManager& files)
    : folder_(std::move(stagingFolder)), files_(files) {}

std::vector<std::string> StagedRowsInHand::recordNames() const {
    std::vector<std::string> names;
    try {
        for (const auto& item : files_.contentsOfDirectory(folder_, /*skipsHiddenFiles=*/false)) {
            if (std::string name = item.filename().string(); isRecordName(name)) {
                names.push_back(std::move(name));
            }
        }
    } catch (const std::system_error& error) {
        // A folder not created yet means no records; any other failure reaches the caller, so an
        // unreadable folder never passes for an empty one.
        if (error.code() == std::errc::no_such_file_or_directory) {
            return {};
        }
        throw;
    }
    // The sequences have one width: their names sort in copy order.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<StagedRowsInHand::Entry> StagedRowsInHand::load() const {
    std::vector<Entry> entries;
    for (auto& name : recordNames()) {
        std::vector<std::string> lines;
        try {
            lines = recordLines(folder_ / name, files_);
        } catch (const std::system_error& error) {
            if (error.code() == std::errc::no_such_file_or_directory) {
                continue;  // queued and taken out meanwhile
            }
            throw;
        }
        // A record that does not read as exactly one row is left out here, but its file stays and
        // its number still counts in `append`.
        if (lines.size() == 1) {
            if (auto row = parseRowLine(lines[0])) {
                entries.push_back(Entry{std::move(name), std::move(*row)});
            }
        }
    }
    return entries;
}

std::string StagedRowsInHand::append(const StagedCandidate& row) {
    const std::string text = formatRowLine(row);
    // After every record there, also one that does not read as a row.
    const auto sequenceAfterRecords = [this] {
        const auto names = recordNames();
        return names.empty()
                   ? std::uint64_t(1)
                   : *number<std::uint64_t>(std::string_view(names.back()).substr(recordPrefix.size())) + 1;
    };
    for (int attempt = 1;; ++attempt) {
        std::uint64_t sequence = 0;
        {
            const std::lock_guard lock(sequenceMutex_);
            // The folder is scanned on first use only; if that throws, the counter stays unset and
            // the next call scans again.
            if (!nextSequence_) {
                files_.createDirectory(folder_, /*withIntermediateDirectories=*/true);
                nextSequence_ = sequenceAfterRecords();
            }
            // Taken under the lock but written outside it, so concurrent calls get different
            // numbers; a failed write merely leaves a gap.
            sequence = (*nextSequence_)++;
        }
        std::array<char, 21> digits{};
        std::snprintf(digits.data(), digits.size(), "%020llu", static_cast<unsigned long long>(sequence));
        const std::string name = std::string(recordPrefix) + digits.data();
        try {
            // The copy the row names is its version's only copy: the record must outlive a power
            // cut, and never takes another's place.
            writeNewRecord(folder_ / name, text, files_);
            return name;
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::file_exists || attempt >= 100) {
                throw;
            }
            // Another writer took the sequence (or left its temporary file): go on after it.
            const std::lock_guard lock(sequenceMutex_);
            // The larger value wins so the counter never steps back: with 7 refused and 6 the
            // highest record, it stays 8; with 12 there, it becomes 13.
            nextSequence_ = std::max(*nextSequence_, sequenceAfterRecords());
        }
    }
}

void StagedRowsInHand::remove(const std::string& recordName) const {
    try {
        files_.removeFile(folder_ / recordName);
    } catch (const std::system_error& error) {
        // A record already gone counts as removed, so removing twice does no harm.
        if (error.code() != std::errc::no_such_file_or_directory) {
            throw;
        }
    }
}

}  // namespace inkvault
