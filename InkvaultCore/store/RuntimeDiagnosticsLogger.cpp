#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"

#include <cstdint>
#include <span>

#include <fcntl.h>

#include "InkvaultCore/model/UnicodeText.hpp"
#include "platform/ISO8601.hpp"
#include "platform/ProcessInfo.hpp"

namespace inkvault {
namespace {

constexpr mode_t logFileMode = 0644;

/// Appends `text` as well-formed UTF-8: every ill-formed sequence (file names on Linux are bytes,
/// not text) becomes U+FFFD, so a reader that decodes the log as UTF-8 can always read it. With
/// `escapeLineBreaks`, every character that a reader of the log takes as a line break is written
/// as an escape, so a message or value (file names come from watched folders) cannot start a line.
void appendText(std::string& out, std::string_view text, bool escapeLineBreaks) {
    for (std::size_t index = 0; index < text.size();) {
        const std::size_t start = index;
        const DecodedScalar scalar = decodeUTF8(text, index);
        const std::int32_t codePoint = scalar.value;
        index += scalar.length;
        const char* escape = nullptr;
        if (escapeLineBreaks) {
            switch (codePoint) {
                case '\n':
                    escape = "\\n";
                    break;
                case '\r':
                    escape = "\\r";
                    break;
                case '\v':
                    escape = "\\v";
                    break;
                case '\f':
                    escape = "\\f";
                    break;
                case 0x85:
                    escape = "\\u0085";
                    break;
                case 0x2028:
                    escape = "\\u2028";
                    break;
                case 0x2029:
                    escape = "\\u2029";
                    break;
                default:
                    break;
            }
        }
        if (escape != nullptr) {
            out += escape;
        } else if (codePoint < 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
        } else {
            out.append(text.substr(start, index - start));
        }
    }
}

std::string upperCased(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

}  // namespace

RuntimeDiagnosticsLogger::RuntimeDiagnosticsLogger(const std::filesystem::path& logsDirectory,
                                                   const FileManager& fileManager, const Clock& clock)
    : logFileURL_(logsDirectory / "runtime.log"),
      fileManager_(fileManager),
      clock_(clock),
      processName_(processName()) {
    try {
        fileManager_.createDirectory(logsDirectory, true);
    } catch (const std::exception&) {
        // A writer exists regardless; its appends are dropped while the folder is unusable.
    }
    (void)openForAppending();
}

std::optional<FileDescriptor> RuntimeDiagnosticsLogger::openForAppending() const {
    try {
        // Readable too: an append looks at the last byte of the file before it writes.
        return fileManager_.openFile(logFileURL_, O_RDWR | O_APPEND | O_CREAT | O_NOCTTY, logFileMode);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool RuntimeDiagnosticsLogger::endsInsideALine(const FileDescriptor& file) const {
    try {
        const FileStatus status = fileManager_.fileStatus(file, logFileURL_);
        if (status.size == 0) {
            return false;
        }
        std::uint8_t last = 0;
        if (fileManager_.readFileAt(file, static_cast<std::uint64_t>(status.size - 1), std::span(&last, 1),
                                    logFileURL_) == 1) {
            return last != '\n';
        }
    } catch (const std::exception&) {
        // Unreadable: what this process knows of its own last write decides.
    }
    return lineCut_;
}

std::string RuntimeDiagnosticsLogger::formatEntry(Date time, std::string_view processName,
                                                  std::string_view category, HealthSeverity severity,
                                                  std::string_view message, const Details& details) {
    std::string entry;
    entry += '[';
    entry += formatISO8601(time);
    entry += "] [";
    appendText(entry, processName, false);
    entry += "] [";
    entry += upperCased(rawValue(severity));
    entry += "] [";
    appendText(entry, category, false);
    entry += "] ";
    appendText(entry, message, true);
    entry += '\n';
    if (!details.empty()) {
        entry += ' ';
        for (const auto& [key, value] : details) {  // std::map orders keys by character code
            entry += ' ';
            appendText(entry, key, false);
            entry += '=';
            appendText(entry, value, true);
        }
        entry += '\n';
    }
    return entry;
}

void RuntimeDiagnosticsLogger::append(std::string_view category, HealthSeverity severity,
                                      std::string_view message, const Details& details) {
    std::lock_guard lock(mutex_);
    const std::string entry = formatEntry(clock_.now(), processName_, category, severity, message, details);
    std::optional<FileDescriptor> file = openForAppending();
    if (!file) {
        return;
    }
    // One write per entry: with O_APPEND the kernel places it at the end of the file as one piece.
    // A failed or short write is not retried, so nothing is ever written twice or interleaved. A
    // short write (a full disk) leaves the file inside a line, whoever wrote it: an entry that finds
    // the file not ending in a line break begins with one of its own, so it never continues a cut
    // line of this process or of another.
    const std::string text = endsInsideALine(*file) ? "\n" + entry : entry;
    try {
        const std::size_t written = fileManager_.writeFile(
            *file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), logFileURL_);
        if (written == text.size()) {
            lineCut_ = false;
            return;
        }
        if (written == 0) {
            return;  // nothing written: the file still ends where it did
        }
        lineCut_ = true;
        // Ends the cut line at once, so that entries of other processes start on a line of their
        // own; on a disk that is still full this fails too and the next entry begins the new line.
        const char lineBreak = '\n';
        if (fileManager_.writeFile(*file, std::span(reinterpret_cast<const std::uint8_t*>(&lineBreak), 1),
                                   logFileURL_) == 1) {
            lineCut_ = false;
        }
    } catch (const std::exception&) {
        // Dropped: the log never fails its writer.
    }
}

}  // namespace inkvault
