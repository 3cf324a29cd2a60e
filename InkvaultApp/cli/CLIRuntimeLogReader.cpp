#include "InkvaultApp/cli/CLIRuntimeLogReader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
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
    if (byte == 0xC2) {
        return text.substr(position).starts_with("\xC2\x85") ? 2 : 0;
    }
    if (byte == 0xE2) {
        const std::string_view rest = text.substr(position);
        return rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9") ? 3 : 0;
    }
    return 0;
}

/// Calls `visit` with each line of the text, in order, without its line break.
template <class Visitor>
void forEachLine(std::string_view text, Visitor&& visit) {
    std::size_t start = 0;
    for (std::size_t position = 0; position < text.size();) {
        const auto byte = static_cast<unsigned char>(text[position]);
        // Only these bytes can begin a line break.
        if ((byte < 0x0A || byte > 0x0D) && byte != 0xC2 && byte != 0xE2) {
            ++position;
        } else if (const std::size_t length = lineBreakLength(text, position); length > 0) {
            visit(text.substr(start, position - start));
            position += length;
            start = position;
        } else {
            ++position;
        }
    }
    visit(text.substr(start));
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
/// The severity field in lower case: ASCII directly, anything else through the root locale.
std::string lowercased(std::string_view severity) {
    if (std::all_of(severity.begin(), severity.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string text(severity);
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return text;
    }
    return lowercasedInRootLocale(severity);
}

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

std::vector<CLIRuntimeLogEntry> parseRuntimeLogEntries(std::string_view rawText, std::size_t limit) {
    const std::string replaced = isValidUTF8(rawText) ? std::string() : utf8String(unicodeString(rawText));
    const std::string_view text = replaced.empty() ? rawText : std::string_view(replaced);

    // First the entries' places (views into the text), then records for the last `limit` only.
    struct Span {
        std::array<std::string_view, 5> groups;
        std::size_t firstDetail;
        std::size_t detailCount = 0;
    };
    std::vector<Span> spans;
    std::vector<std::string_view> details;
    forEachLine(text, [&](std::string_view line) {
        if (line.empty()) {
            return;
        }
        if (const auto groups = matchEntryLine(line)) {
            spans.push_back(Span{*groups, details.size()});
        } else if (!spans.empty()) {
            details.push_back(trimmingBlanks(line));
            ++spans.back().detailCount;
        }
    });

    std::vector<CLIRuntimeLogEntry> entries;
    const std::size_t first = spans.size() - std::min(limit, spans.size());
    entries.reserve(spans.size() - first);
    for (std::size_t index = first; index < spans.size(); ++index) {
        const Span& span = spans[index];
        std::optional<std::string> detailsRaw;
        for (std::size_t i = 0; i < span.detailCount; ++i) {
            if (i == 0) {
                detailsRaw.emplace();
            } else {
                *detailsRaw += '\n';
            }
            *detailsRaw += details[span.firstDetail + i];
        }
        entries.push_back(CLIRuntimeLogEntry{std::string(span.groups[0]), std::string(span.groups[1]),
                                             lowercased(span.groups[2]), std::string(span.groups[3]),
                                             std::string(span.groups[4]), std::move(detailsRaw)});
    }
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
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && status.st_size > 0) {
        text.reserve(static_cast<std::size_t>(status.st_size) + 1);
    }
    for (;;) {
        // Read into the text itself; another process may be appending, so read until the end.
        if (text.size() == text.capacity()) {
            text.reserve(std::max<std::size_t>(text.capacity() * 2, 1 << 16));
        }
        const std::size_t offset = text.size();
        text.resize(text.capacity());
        const ssize_t count = ::read(descriptor, text.data() + offset, text.size() - offset);
        if (count < 0) {
            text.resize(offset);
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(descriptor);
            throw posixError(error, url.string());
        }
        text.resize(offset + static_cast<std::size_t>(count));
        if (count == 0) {
            break;
        }
    }
    ::close(descriptor);
    return parseRuntimeLogEntries(text, static_cast<std::size_t>(std::max<std::int64_t>(0, limit)));
}

}  // namespace inkvault
