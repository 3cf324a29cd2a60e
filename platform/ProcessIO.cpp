#include "platform/ProcessIO.hpp"

#include <array>
#include <cerrno>
#include <charconv>

#include <fcntl.h>
#include <unistd.h>

namespace inkvault {
namespace {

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
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
}

}  // namespace

std::optional<std::string> readKernelFile(const std::string& path) {
    // Plain reads: a stream throws when a read fails after the open (ESRCH once the process has
    // ended), where this answers nothing.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
        if (count > 0) {
            text.append(buffer.data(), static_cast<std::size_t>(count));
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(descriptor);
            return std::nullopt;
        }
    }
    ::close(descriptor);
    return text;
}

std::vector<std::string_view> statFieldsAfterName(std::string_view statText) {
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
        const auto name = line.substr(0, colon);
        auto value = line.substr(colon + 1);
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
        return false;
    });
    if (!rchar || !wchar || !readBytes || !writeBytes) {
        return std::nullopt;
    }
    return ProcessIOCounters{*rchar, *wchar, *readBytes, *writeBytes};
}

std::optional<bool> parseWaitsInKernel(std::string_view statText) {
    const auto after = statFieldsAfterName(statText);
    if (after.empty() || after.front().size() != 1) {
        return std::nullopt;
    }
    return after.front() == "D";
}

std::optional<std::string> parseWaitChannel(std::string_view text) {
    const auto found = fields(text);
    if (found.size() != 1 || found.front() == "0") {
        return std::nullopt;
    }
    return std::string(found.front());
}

std::optional<DeviceIOCounters> parseDeviceIOCounters(std::string_view diskstats, unsigned major,
                                                      unsigned minor) {
    // "<major> <minor> <name> <reads> <reads merged> <sectors read> <ms reading> <writes>
    //  <writes merged> <sectors written> <ms writing> <I/Os under way> <ms doing I/O> …"
    std::optional<DeviceIOCounters> counters;
    eachLine(diskstats, [&](std::string_view line) {
        const auto found = fields(line);
        if (found.size() < 13 || number(found[0]) != major || number(found[1]) != minor) {
            return false;
        }
        const auto written = number(found[9]);
        const auto busy = number(found[12]);
        if (written && busy) {
            counters = DeviceIOCounters{*written, std::chrono::milliseconds(*busy)};
        }
        return true;
    });
    return counters;
}

}  // namespace inkvault
