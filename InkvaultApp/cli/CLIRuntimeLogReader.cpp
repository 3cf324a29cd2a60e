#include "InkvaultApp/cli/CLIRuntimeLogReader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <system_error>

#include <fcntl.h>

#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"
#include "platform/Errors.hpp"

namespace inkvault {

namespace {

/// How often a file that is cut shorter while it is read is read again before that is an error.
constexpr int maximumReadAttempts = 4;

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
/// first, until `visit` answers false. The second argument tells the first line of the text, the
/// one whose beginning no line break marks.
template <class Visitor>
void forEachLineBackwards(std::string_view text, Visitor&& visit) {
    std::size_t end = text.size();
    for (std::size_t position = text.size(); position > 0;) {
        const auto byte = static_cast<unsigned char>(text[position - 1]);
        // Only these bytes can end a line break.
        if ((byte < 0x0A || byte > 0x0D) && byte != 0x85 && byte != 0xA8 && byte != 0xA9) {
            --position;
        } else if (const std::size_t length = lineBreakLengthBefore(text, position); length > 0) {
            if (!visit(text.substr(position, end - position), false)) {
                return;
            }
            position -= length;
            end = position;
        } else {
            --position;
        }
    }
    visit(text.substr(0, end), true);
}

/// The text with each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string wellFormed(std::string_view text) {
    return isValidUTF8(text) ? std::string(text) : utf8String(utf16String(text));
}

/// A tab or a space separator (general category Zs): what a continuation line is trimmed of.
bool isBlank(std::int32_t c) {
    return c == '\t' ||
           (c >= 0 && generalCategory(static_cast<char32_t>(c)) == GeneralCategory::spaceSeparator);
}

std::string_view trimmingBlanks(std::string_view line) {
    std::size_t begin = 0;
    while (begin < line.size()) {
        const DecodedScalar c = decodeUTF8(line, begin);
        if (!isBlank(c.value)) {
            break;
        }
        begin += c.length;
    }
    std::size_t end = line.size();
    while (end > begin) {
        const DecodedScalar c = decodeUTF8Backward(line, begin, end);
        if (!isBlank(c.value)) {
            break;
        }
        end -= c.length;
    }
    return line.substr(begin, end - begin);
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

/// The last `limit` entries of `text`, oldest first. When the text is the end of a file and not
/// all of it (`startsFile` false), its first line may be cut, so it is never read: no value when the
/// entries reach back to it, and a longer piece of the file must be read.
std::optional<std::vector<CLIRuntimeLogEntry>> lastEntries(std::string_view text, std::size_t limit,
                                                           bool startsFile) {
    // From the end: the lines after an entry line up to the next one are its continuation lines, so
    // reading stops once the last `limit` entries are complete. The brackets and blanks matched here
    // are characters that no ill-formed sequence can hold, so the lines are made well-formed only
    // where they become text of an entry.
    std::vector<CLIRuntimeLogEntry> entries;
    if (limit == 0) {
        return entries;
    }
    bool reachedCutLine = false;
    std::vector<std::string_view> details;  // Of the entry still to come, the last one first.
    forEachLineBackwards(text, [&](std::string_view line, bool first) {
        if (first && !startsFile) {
            reachedCutLine = true;
            return false;
        }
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
    if (reachedCutLine) {
        return std::nullopt;
    }
    std::reverse(entries.begin(), entries.end());
    return entries;
}

/// Reads `file` of `size` bytes from its end, doubling the piece read until it holds the last
/// `limit` entries whole with the line before them, or the whole file. No value when the file turns
/// out shorter than `size` while it is read.
std::optional<std::vector<CLIRuntimeLogEntry>> readLastEntries(const FileManager& fileManager,
                                                               const FileDescriptor& file,
                                                               const std::filesystem::path& url,
                                                               std::uint64_t size, std::size_t limit,
                                                               std::size_t firstReadBytes) {
    std::string piece;  // The bytes from `offset` to `size`.
    std::uint64_t offset = size;
    for (;;) {
        const auto length = static_cast<std::size_t>(
            std::min<std::uint64_t>(offset, std::max<std::size_t>(piece.size(), firstReadBytes)));
        std::string before(length, '\0');
        for (std::size_t filled = 0; filled < length;) {
            const std::size_t count = fileManager.readFileAt(
                file, offset - length + filled,
                std::span(reinterpret_cast<std::uint8_t*>(before.data()) + filled, length - filled), url);
            if (count == 0) {
                return std::nullopt;
            }
            filled += count;
        }
        offset -= length;
        piece.insert(0, before);
        if (auto entries = lastEntries(piece, limit, offset == 0)) {
            return entries;
        }
    }
}

}  // namespace

std::vector<CLIRuntimeLogEntry> parseRuntimeLogEntries(std::string_view text, std::size_t limit) {
    return *lastEntries(text, limit, /*startsFile=*/true);
}

std::vector<CLIRuntimeLogEntry> readRuntimeLogEntries(const std::filesystem::path& url, std::int64_t limit,
                                                      const FileManager& fileManager,
                                                      std::size_t firstReadBytes) {
    FileDescriptor file;
    try {
        file = fileManager.openFile(url, O_RDONLY);
    } catch (const std::system_error& error) {
        // No log there: none written yet, or a folder on its way is missing or no folder.
        if (error.code() == std::errc::no_such_file_or_directory || error.code() == std::errc::not_a_directory) {
            return {};
        }
        throw;
    }
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(0, limit));
    // Other processes only append; what they add after the size is taken is left for the next read.
    // A file cut shorter while it is read (by a person: the system never does) is read again.
    for (int attempt = 1;; ++attempt) {
        const FileStatus status = fileManager.fileStatus(file, url);
        if (status.kind == FileStatus::Kind::directory) {
            throw posixError(EISDIR, url.string());
        }
        if (auto entries = readLastEntries(fileManager, file, url, static_cast<std::uint64_t>(status.size),
                                           wanted, std::max<std::size_t>(firstReadBytes, 1))) {
            return std::move(*entries);
        }
        if (attempt == maximumReadAttempts) {
            throw posixError(EAGAIN, url.string());
        }
    }
}

std::vector<CLIRuntimeLogEntry> readRuntimeLogForCommand(const std::filesystem::path& url, std::int64_t limit) {
    try {
        return readRuntimeLogEntries(url, limit);
    } catch (const std::system_error& error) {
        throw CLIError::runtimeLogUnreadable(url.string(), error.code().message());
    }
}

}  // namespace inkvault
