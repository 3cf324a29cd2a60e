#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"

#include <cerrno>

#include <fcntl.h>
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

/// The text with every character that a reader of the log takes as a line break written as an
/// escape, so a message or value (file names come from watched folders) cannot start a line.
void appendEscapingLineBreaks(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\v':
                out += "\\v";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("\u0085")) {
            out += "\\u0085";
            ++i;
        } else if (rest.starts_with("\u2028")) {
            out += "\\u2028";
            i += 2;
        } else if (rest.starts_with("\u2029")) {
            out += "\\u2029";
            i += 2;
        } else {
            out += c;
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
    entry += processName;
    entry += "] [";
    entry += upperCased(rawValue(severity));
    entry += "] [";
    entry += category;
    entry += "] ";
    appendEscapingLineBreaks(entry, message);
    entry += '\n';
    if (!details.empty()) {
        entry += ' ';
        for (const auto& [key, value] : details) {  // std::map orders keys by character code
            entry += ' ';
            entry += key;
            entry += '=';
            appendEscapingLineBreaks(entry, value);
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
