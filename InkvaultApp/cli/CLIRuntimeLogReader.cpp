#include "InkvaultApp/cli/CLIRuntimeLogReader.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include "InkvaultCore/model/UnicodeText.hpp"
#include "platform/Errors.hpp"

namespace inkvault {

namespace {

/// The byte length of a line break starting at `position` (LF, VT, FF, CR, NEL, U+2028, U+2029 in
/// valid UTF-8), or 0.
std::size_t lineBreakLength(std::string_view text, std::size_t position) {
    const auto byte = static_cast<unsigned char>(text[position]);
    if (byte >= 0x0A && byte <= 0x0D) {
        return 1;
    }
    const std::string_view rest = text.substr(position);
    if (rest.starts_with("\xC2\x85")) {
        return 2;
    }
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
        return 3;
    }
    return 0;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t position = 0; position < text.size();) {
        if (const std::size_t length = lineBreakLength(text, position); length > 0) {
            lines.push_back(text.substr(start, position - start));
            position += length;
            start = position;
        } else {
            ++position;
        }
    }
    lines.push_back(text.substr(start));
    return lines;
}

/// A tab or a space separator (general category Zs): what a continuation line is trimmed of.
bool isBlank(UChar32 c) {
    return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

std::string_view trimmingBlanks(std::string_view line) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
    const auto length = static_cast<std::int32_t>(line.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (!isBlank(c)) {
            break;
        }
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, previous, c);
        if (!isBlank(c)) {
            break;
        }
        end = previous;
    }
    return line.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

/// The five groups of `^\[(.+?)\] \[(.+?)\] \[(.+?)\] \[(.+?)\] (.*)$` against a whole line.
///
/// Whether the rest of the pattern can match after a bracketed group only gets harder the later
/// the group ends, so the lazy choice of each group, the shortest one after which the rest still
/// matches, is its first possible end, and when that fails no later end succeeds either. A linear
/// scan therefore matches exactly as a backtracking engine would.
std::optional<std::array<std::string_view, 5>> matchEntryLine(std::string_view line) {
    std::array<std::string_view, 5> groups;
    std::size_t open = 0;
    for (std::size_t group = 0; group < 4; ++group) {
        if (open >= line.size() || line[open] != '[') {
            return std::nullopt;
        }
        const std::string_view boundary = group < 3 ? "] [" : "] ";
        // A group holds at least one character.
        const std::size_t close = line.find(boundary, open + 2);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        groups[group] = line.substr(open + 1, close - open - 1);
        open = close + 2;
    }
    groups[4] = line.substr(open);
    return groups;
}

}  // namespace

std::vector<CLIRuntimeLogEntry> parseRuntimeLogEntries(std::string_view rawText) {
    const std::string text = isValidUTF8(rawText) ? std::string(rawText) : utf8String(unicodeString(rawText));
    std::vector<CLIRuntimeLogEntry> entries;
    std::optional<CLIRuntimeLogEntry> open;
    std::vector<std::string_view> pending;
    const auto close = [&] {
        if (!open) {
            return;
        }
        if (!pending.empty()) {
            std::string details;
            for (const auto& line : pending) {
                if (&line != &pending.front()) {
                    details += '\n';
                }
                details += line;
            }
            open->detailsRaw = std::move(details);
        }
        entries.push_back(std::move(*open));
        open.reset();
        pending.clear();
    };
    for (const std::string_view line : splitLines(text)) {
        if (line.empty()) {
            continue;
        }
        if (const auto groups = matchEntryLine(line)) {
            close();
            open = CLIRuntimeLogEntry{
                std::string((*groups)[0]), std::string((*groups)[1]), lowercasedInRootLocale((*groups)[2]),
                std::string((*groups)[3]), std::string((*groups)[4]), std::nullopt};
        } else if (open) {
            pending.push_back(trimmingBlanks(line));
        }
    }
    close();
    return entries;
}

std::vector<CLIRuntimeLogEntry> readRuntimeLogEntries(const std::filesystem::path& url, std::int64_t limit) {
    const int descriptor = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ENOENT) {
            return {};
        }
        throwPOSIXError(url.string());
    }
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(descriptor);
            throw posixError(error, url.string());
        }
        if (count == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);

    auto entries = parseRuntimeLogEntries(text);
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(0, limit));
    if (entries.size() > keep) {
        entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(keep));
    }
    return entries;
}

}  // namespace inkvault
