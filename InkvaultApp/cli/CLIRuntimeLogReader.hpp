#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "InkvaultCore/model/Record.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

/// One entry of the runtime log as the command line reads it back.
struct CLIRuntimeLogEntry {
    std::string timestamp;
    std::string process;
    /// Lower case: "info", "warning", "error".
    std::string severity;
    std::string category;
    std::string message;
    /// The entry's continuation lines, each trimmed, joined with line feeds; absent when none.
    std::optional<std::string> detailsRaw;

    bool operator==(const CLIRuntimeLogEntry&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIRuntimeLogEntry>) {
    using R = CLIRuntimeLogEntry;
    return std::tuple{field("timestamp", &R::timestamp), field("process", &R::process),
                      field("severity", &R::severity),   field("category", &R::category),
                      field("message", &R::message),     field("detailsRaw", &R::detailsRaw)};
}

/// The entries of runtime-log text, in file order. An entry begins with a line of the form
/// `[time] [process] [SEVERITY] [category] message` (each bracketed field the shortest text that
/// lets the rest match); the lines after it that have no such form are its continuation lines.
/// Lines break at LF, VT, FF, CR, NEL, U+2028 and U+2029; lines before the first entry are dropped.
/// Ill-formed UTF-8 (a cut or torn write by another process) reads as U+FFFD and never stops the
/// reading. Only the last `limit` entries are returned (and made).
std::vector<CLIRuntimeLogEntry> parseRuntimeLogEntries(
    std::string_view text, std::size_t limit = std::numeric_limits<std::size_t>::max());

/// How many bytes from its end `readRuntimeLogEntries` reads first.
inline constexpr std::size_t runtimeLogFirstReadBytes = 64 * 1024;

/// The last `limit` entries of the runtime log file, oldest first: the same entries that
/// `parseRuntimeLogEntries` finds in the whole file. A missing file has no entries; a file that
/// exists but cannot be read throws its `std::system_error`. The file is read from its end, first
/// `firstReadBytes`, then twice as far back each time, until the piece read holds the last `limit`
/// entries whole and the line before them (or is the whole file), so the cost follows those
/// entries and not the size of the file. Bytes appended after the file's size was taken are left
/// for the next call.
std::vector<CLIRuntimeLogEntry> readRuntimeLogEntries(
    const std::filesystem::path& url, std::int64_t limit,
    const FileManager& fileManager = FileManager::defaultManager(),
    std::size_t firstReadBytes = runtimeLogFirstReadBytes);

/// `readRuntimeLogEntries` for the commands that read the log: a file that exists but cannot be
/// opened or read is "runtime_log_unreadable" (`CLIError::runtimeLogUnreadable`), said with its
/// path and what to do; every other error passes through unchanged.
std::vector<CLIRuntimeLogEntry> readRuntimeLogForCommand(const std::filesystem::path& url, std::int64_t limit);

}  // namespace inkvault
