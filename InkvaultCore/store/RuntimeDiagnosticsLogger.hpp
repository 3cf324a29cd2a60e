#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "InkvaultCore/model/HealthSeverity.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

/// Appends human-readable entries to `runtime.log`, the one log file that every process of the
/// system shares. An entry is one line,
///
///     [2026-12-13T09:30:00Z] [InkvaultApp] [ERROR] [sqlite] message
///
/// followed, when there are details, by a line of two spaces and `key=value` items sorted by key.
/// Line breaks in the message and in detail values are written as escapes ("\n", "\r", …), so
/// every entry keeps to its lines whatever text it carries, and ill-formed UTF-8 anywhere in an
/// entry is written as U+FFFD, so the log always reads as UTF-8 text.
///
/// Each entry is written with one `write` to a descriptor opened with `O_APPEND`, so entries of
/// concurrent processes never overwrite or split each other, and a removed log file is simply
/// created again. Appending never reports an error: an entry that cannot be written is dropped.
/// A write cut short (a full disk) is not completed; its line is ended with a line break of its
/// own, or, when that cannot be written either, by one at the start of the next entry, so a cut
/// entry never swallows the next. The next entry is any process's: each append looks at the last
/// byte of the file first and begins with a line break when the file does not end in one. (Two
/// processes that race may leave an empty line; an entry never joins another's line.)
/// Every file operation goes through the given file manager, which must outlive the writer.
class RuntimeDiagnosticsLogger {
  public:
    using Details = std::map<std::string, std::string>;

    /// Creates the logs folder and an empty log file when they are missing (failures are ignored).
    explicit RuntimeDiagnosticsLogger(const std::filesystem::path& logsDirectory,
                                      const FileManager& fileManager = FileManager::defaultManager(),
                                      const Clock& clock = SystemClock::shared());

    const std::filesystem::path& logFileURL() const { return logFileURL_; }

    void append(std::string_view category, HealthSeverity severity, std::string_view message,
                const Details& details = {});

    /// The text of one entry, as `append` writes it at `time`.
    static std::string formatEntry(Date time, std::string_view processName, std::string_view category,
                                   HealthSeverity severity, std::string_view message, const Details& details);

  private:
    /// Opens the log file for appending, creating it when missing; nothing when it cannot be opened.
    std::optional<FileDescriptor> openForAppending() const;
    /// Whether the open log file ends inside a line (its last byte is not a line break), by this
    /// process's writes or another's; when the file cannot be read, whether this writer cut one.
    bool endsInsideALine(const FileDescriptor& file) const;

    std::filesystem::path logFileURL_;
    const FileManager& fileManager_;
    const Clock& clock_;
    std::string processName_;
    std::mutex mutex_;
    /// The last write was cut short inside an entry and its line is not ended yet.
    bool lineCut_ = false;
};

}  // namespace inkvault
