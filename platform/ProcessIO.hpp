#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inkvault {

/// The I/O counters of one process as `/proc/<pid>/io` gives them: bytes passed through its read
/// and write calls (`rchar`, `wchar`, page cache included) and those it made the storage read or
/// charged for writing (`read_bytes`, `write_bytes`). Any of them moving means the process's I/O
/// moves.
struct ProcessIOCounters {
    std::uint64_t readCharacters = 0;
    std::uint64_t writtenCharacters = 0;
    std::uint64_t readBytes = 0;
    std::uint64_t writtenBytes = 0;

    bool operator==(const ProcessIOCounters&) const = default;
};

/// What a process does with its I/O now: its counters and whether it sleeps inside the kernel,
/// uninterruptibly (state "D": a read or a sync waiting for the disk).
struct ProcessIOActivity {
    ProcessIOCounters counters;
    bool waitsInKernel = false;

    bool operator==(const ProcessIOActivity&) const = default;
};

/// A file of `/proc` (whose size reads as 0) read whole; nothing when it cannot be opened or read:
/// a process may end between the open and the read.
std::optional<std::string> readKernelFile(const std::string& path);

/// The fields of the text of `/proc/<pid>/stat` from the state (field 3) on. The command name before
/// them, in parentheses, may itself hold blanks and parentheses, so they are counted from its last
/// closing parenthesis; none when the text has no name.
std::vector<std::string_view> statFieldsAfterName(std::string_view statText);

/// The counters of the text of `/proc/<pid>/io`; nothing when one of the four is missing.
std::optional<ProcessIOCounters> parseProcessIOCounters(std::string_view text);

/// Whether the text of `/proc/<pid>/stat` gives the state "D"; nothing when it has no state.
std::optional<bool> parseWaitsInKernel(std::string_view statText);

/// The sectors written so far by the device `major`:`minor` in the text of `/proc/diskstats`;
/// nothing when the device has no line.
std::optional<std::uint64_t> parseSectorsWritten(std::string_view diskstats, unsigned major, unsigned minor);

}  // namespace inkvault
