#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include "platform/ISO8601.hpp"
#include "platform/ProcessInfo.hpp"

namespace inkvault {
namespace {

constexpr mode_t logFileMode = 0644;

int openForAppending(const std::filesystem::path& path) {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, logFileMode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

/// Appends `text` as well-formed UTF-8: every ill-formed sequence (file names on Linux are bytes,
/// not text) becomes U+FFFD, so a reader that decodes the log as UTF-8 can always read it. With
/// `escapeLineBreaks`, every character that a reader of the log takes as a line break is written
/// as an escape, so a message or value (file names come from watched folders) cannot start a line.
void appendText(std::string& out, std::string_view text, bool escapeLineBreaks) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t index = 0;
    while (index < length) {
        const std::int32_t start = index;
        UChar32 codePoint;
        U8_NEXT(bytes, index, length, codePoint);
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
            out.append(text.data() + start, static_cast<std::size_t>(index - start));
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
    : logFileURL_(logsDirectory / "runtime.log"), clock_(clock), processName_(processName()) {
    try {
        fileManager.createDirectory(logsDirectory, true);
    } catch (const std::exception&) {
        // A writer exists regardless; its appends are dropped while the folder is unusable.
    }
    if (const int descriptor = openForAppending(logFileURL_); descriptor >= 0) {
        ::close(descriptor);
    }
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
    const int descriptor = openForAppending(logFileURL_);
    if (descriptor < 0) {
        return;
    }
    // One write per entry: with O_APPEND the kernel places it at the end of the file as one piece.
    // A failed or short write is not retried, so nothing is ever written twice or interleaved.
    ssize_t written;
    do {
        written = ::write(descriptor, entry.data(), entry.size());
    } while (written < 0 && errno == EINTR);
    ::close(descriptor);
}

}  // namespace inkvault
