/*
 * Reads files of `/proc` and turns their text into numbers and states. Only `readKernelFile`
 * touches the system; the parsers work on text handed to them, so they can be called on any
 * sample. What is absent or malformed becomes an empty optional or an empty list, never a zero
 * that could pass for a measurement. `waitsOnWriteBack` then judges a thread from the values such
 * parsing gives.
 */
#include "platform/ProcessIO.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace inkvault {
namespace {

// The whole text has to be one unsigned decimal number: "12" gives 12, while "", "-1", "12 kB" and
// a value beyond 64 bits give nothing.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

/// The text's fields, split at runs of blanks and line breaks.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto begin = line.find_first_not_of(" \t\n", at);
        if (begin == std::string_view::npos) {
            break;
        }
        const auto end = line.find_first_of(" \t\n", begin);
        found.push_back(line.substr(begin, end == std::string_view::npos ? end : end - begin));
        at = end == std::string_view::npos ? line.size() : end;
    }
    return found;
}

/// Calls `each` with every line of `text` until it returns true.
template <typename Each>
void eachLine(std::string_view text, Each each) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (each(text.substr(0, end))) {
            return;
        }
        // A line break at the very end adds no empty line, and a last line without one is still
        // passed on.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
}

}  // namespace

std::optional<std::string> readKernelFile(const std::string& path, std::size_t chunk) {
    // Plain reads: a stream throws when a read fails after the open (ESRCH once the process has
    // ended), where this answers nothing.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    std::string text;
    // At least one byte, since a read into an empty buffer returns 0 and would look like the end
    // of the file.
    std::vector<char> buffer(std::max<std::size_t>(chunk, 1));
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
        if (count > 0) {
            text.append(buffer.data(), static_cast<std::size_t>(count));
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(descriptor);
            // What was read before the failure is dropped, so a caller never takes part of a file
            // for the whole. An interrupted read (EINTR) doesn't come here but is tried again.
            return std::nullopt;
        }
    }
    ::close(descriptor);
    return text;
}

std::vector<std::string_view> statFieldsAfterName(std::string_view statText) {
    // For "42 (a) b) S 1" the last parenthesis is the one after "b", which leaves "S" and "1".
    // Field n of the file is thus at index n - 3. The views point into `statText` and are valid
    // only as long as its characters are.
    const auto close = statText.rfind(')');
    if (close == std::string_view::npos) {
        return {};
    }
    return fields(statText.substr(close + 1));
}

std::optional<ProcessIOCounters> parseProcessIOCounters(std::string_view text) {
    std::optional<std::uint64_t> rchar, wchar, readBytes, writeBytes;
    eachLine(text, [&](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return false;
        }
        // Names are compared whole, so the line "cancelled_write_bytes" isn't taken for
        // "write_bytes".
        const auto name = line.substr(0, colon);
        auto value = line.substr(colon + 1);
        // With nothing but blanks the search gives `npos`; `std::min` limits the cut to the
        // value's length, and the empty rest then fails to parse.
        value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
        const auto parsed = number(value);
        if (name == "rchar") {
            rchar = parsed;
        } else if (name == "wchar") {
            wchar = parsed;
        } else if (name == "read_bytes") {
            readBytes = parsed;
        } else if (name == "write_bytes") {
            writeBytes = parsed;
        }
        // Keeps going through all lines, so their order doesn't matter.
        return false;
    });
    if (!rchar || !wchar || !readBytes || !writeBytes) {
        return std::nullopt;
    }
    return ProcessIOCounters{*rchar, *wchar, *readBytes, *writeBytes};
}

std::optional<bool> parseWaitsInKernel(std::string_view statText) {
    const auto after = statFieldsAfterName(statText);
    // The state is a single letter; anything longer means the text isn't laid out as expected, and
    // no state is claimed.
    if (after.empty() || after.front().size() != 1) {
        return std::nullopt;
    }
    return after.front() == "D";
}

std::optional<std::string> parseWaitChannel(std::string_view text) {
    const auto found = fields(text);
    // The name is a single field, so a text of several words gives nothing as well.
    if (found.size() != 1 || found.front() == "0") {
        return std::nullopt;
    }
    return std::string(found.front());
}

std::optional<long> parseSystemCall(std::string_view text) {
    const auto found = fields(text);
    if (found.empty()) {
        return std::nullopt;
    }
    long number = 0;
    const auto [end, error] =
        std::from_chars(found.front().data(), found.front().data() + found.front().size(), number);
    // The first field has to be a number to its end: "74 0x3 0x0" gives 74, "running" fails to
    // parse, and "-1 0x7f 0x0" parses but is refused as negative.
    if (error != std::errc() || end != found.front().data() + found.front().size() || number < 0) {
        return std::nullopt;
    }
    return number;
}

bool isWriteBackSystemCall(long number) {
    // The constants take their values from the architecture this is built for, so `number` must
    // come from a process using the same system call table.
    switch (number) {
        case SYS_fsync:
        case SYS_fdatasync:
        case SYS_sync_file_range:
        case SYS_msync:
        case SYS_syncfs:
        case SYS_sync:
            return true;
        default:
            return false;
    }
}

bool isWriteBackWaitChannel(std::string_view waitChannel) {
    // The size is written out: a further name needs a higher number to compile, and a number too
    // high would add empty entries that an empty `waitChannel` matches.
    static constexpr std::array<std::string_view, 22> writeBackWaits{
        // Dirty pages throttled until write-back catches up.
        "balance_dirty_pages", "balance_dirty_pages_ratelimited", "balance_dirty_pages_ratelimited_flags",
        // Pages under write-back, and the waits of a sync for them.
        "folio_wait_writeback", "folio_wait_stable", "wait_on_page_writeback", "__filemap_fdatawait_range",
        "filemap_fdatawait_range", "filemap_fdatawait_keep_errors", "file_write_and_wait_range",
        "filemap_write_and_wait_range", "wb_wait_for_completion", "sync_inodes_sb",
        // A journal's commit of what was written (ext4, XFS, btrfs).
        "jbd2_log_wait_commit", "jbd2_complete_transaction", "jbd2_journal_force_commit", "xlog_wait",
        "xlog_wait_on_iclog", "xfs_log_force_seq", "btrfs_wait_ordered_range", "btrfs_start_ordered_extent",
        "wait_current_trans"};
    return std::find(writeBackWaits.begin(), writeBackWaits.end(), waitChannel) != writeBackWaits.end();
}

bool ThreadIOActivity::waitsOnWriteBack() const {
    // State "D" is required first; after that either sign is enough, because the kernel may tell
    // only one of the two. An `fsync` number with `waitsInKernel` false gives false.
    return waitsInKernel && ((systemCall && isWriteBackSystemCall(*systemCall)) ||
                             (waitChannel && isWriteBackWaitChannel(*waitChannel)));
}

std::optional<DeviceIOCounters> parseDeviceIOCounters(std::string_view diskstats, unsigned major,
                                                      unsigned minor) {
    // "<major> <minor> <name> <reads> <reads merged> <sectors read> <ms reading> <writes>
    //  <writes merged> <sectors written> <ms writing> <I/Os under way> <ms doing I/O> …"
    std::optional<DeviceIOCounters> counters;
    eachLine(diskstats, [&](std::string_view line) {
        const auto found = fields(line);
        // Index 12 is read below, hence at least 13 fields. A field that isn't a number compares
        // unequal to `major` and `minor`, so such a line is passed over.
        if (found.size() < 13 || number(found[0]) != major || number(found[1]) != minor) {
            return false;
        }
        // In "8 0 sda 10 0 80 5 20 3 160 40 0 45" index 9 holds 160 sectors written and index 12
        // holds 45 ms busy.
        const auto written = number(found[9]);
        const auto busy = number(found[12]);
        if (written && busy) {
            counters = DeviceIOCounters{*written, std::chrono::milliseconds(*busy)};
        }
        // The device's line was found, so the search ends even when its numbers didn't parse;
        // `counters` then stays empty.
        return true;
    });
    return counters;
}

}  // namespace inkvault
