#include "InkvaultApp/cli/CLIRuntimeLogReader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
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

/// The byte length of a line break that ends just before `end` (LF, VT, FF, CR, NEL, U+2028 or
/// U+2029 in valid UTF-8), or 0. No byte of a break but its first can begin another break, so breaks
/// never overlap and are the same whether the text is read forwards or backwards.
std::size_t lineBreakLengthBefore(std::string_view text, std::size_t end) {
    const auto byte = static_cast<unsigned char>(text[end - 1]);
    if (byte >= 0x0A && byte <= 0x0D) {
        return 1;
    }
    const std::string_view before = text.substr(0, end);
    if (byte == 0x85) {
        return before.ends_with("\xC2\x85") ? 2 : 0;
    }
    if (byte == 0xA8 || byte == 0xA9) {
        return before.ends_with("\xE2\x80\xA8") || before.ends_with("\xE2\x80\xA9") ? 3 : 0;
    }
    return 0;
}

/// Calls `visit` with each line of the text without its line break, from the last line to the
/// first, until `visit` answers false.
template <class Visitor>
void forEachLineBackwards(std::string_view text, Visitor&& visit) {
    std::size_t end = text.size();
    for (std::size_t position = text.size(); position > 0;) {
        const auto byte = static_cast<unsigned char>(text[position - 1]);
        // Only these bytes can end a line break.
        if ((byte < 0x0A || byte > 0x0D) && byte != 0x85 && byte != 0xA8 && byte != 0xA9) {
            --position;
        } else if (const std::size_t length = lineBreakLengthBefore(text, position); length > 0) {
            if (!visit(text.substr(position, end - position))) {
                return;
            }
            position -= length;
            end = position;
        } else {
            --position;
        }
    }
    visit(text.substr(0, end));
}

/// The text with each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string wellFormed(std::string_view text) {
    return isValidUTF8(text) ? std::string(text) : utf8String(unicodeString(text));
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

std::vector<CLIRuntimeLogEntry> parseRuntimeLogEntries(std::string_view text, std::size_t limit) {
    // From the end: the lines after an entry line up to the next one are its continuation lines, so
    // reading stops once the last `limit` entries are complete. The brackets and blanks matched here
    // are characters that no ill-formed sequence can hold, so the lines are made well-formed only
    // where they become text of an entry.
    std::vector<CLIRuntimeLogEntry> entries;
    if (limit == 0) {
        return entries;
    }
    std::vector<std::string_view> details;  // Of the entry still to come, the last one first.
    forEachLineBackwards(text, [&](std::string_view line) {
        if (line.empty()) {
            return true;
        }
        const auto groups = matchEntryLine(line);
        if (!groups) {
            details.push_back(trimmingBlanks(line));
            return true;
        }
        std::optional<std::string> detailsRaw;
        for (auto detail = details.rbegin(); detail != details.rend(); ++detail) {
            if (detailsRaw) {
                *detailsRaw += '\n';
            } else {
                detailsRaw.emplace();
            }
            *detailsRaw += wellFormed(*detail);
        }
        details.clear();
        const auto& [timestamp, process, severity, category, message] = *groups;
        entries.push_back(CLIRuntimeLogEntry{wellFormed(timestamp), wellFormed(process),
                                             lowercased(wellFormed(severity)), wellFormed(category),
                                             wellFormed(message), std::move(detailsRaw)});
        return entries.size() < limit;
    });
    std::reverse(entries.begin(), entries.end());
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
    // Read into a buffer that is not cleared first; another process may be appending, so read
    // until the end rather than the size seen at the start.
    std::size_t capacity = 1 << 16;
    if (struct stat status{}; ::fstat(descriptor, &status) == 0 && status.st_size > 0) {
        capacity = static_cast<std::size_t>(status.st_size) + 1;
    }
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    std::size_t size = 0;
    for (;;) {
        if (size == capacity) {
            auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
            std::memcpy(larger.get(), buffer.get(), size);
            buffer = std::move(larger);
            capacity *= 2;
        }
        const ssize_t count = ::read(descriptor, buffer.get() + size, capacity - size);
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
        size += static_cast<std::size_t>(count);
    }
    ::close(descriptor);
    return parseRuntimeLogEntries(std::string_view(buffer.get(), size),
                                  static_cast<std::size_t>(std::max<std::int64_t>(0, limit)));
}

}  // namespace inkvault
