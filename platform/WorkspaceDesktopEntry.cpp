/*
 * Turns a desktop-file ID into a file, that file into keys, and its `Exec` key into programs with
 * argument vectors. `findDesktopEntry` searches the given folders, `DesktopEntry::read` loads the
 * file and hands its text to `parse`, and `desktopEntryCommandLines` works on the result: it
 * splits `Exec` into words, looks for a file code, groups the files into batches and expands the
 * words once per batch. `resolveProgram` is a separate step that maps a program name to an
 * executable. The functions keep no state between calls. What cannot be found or read comes back
 * as none, while an unusable `Exec` throws `DomainError`.
 */
#include "platform/WorkspaceDesktopEntry.hpp"

#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/Errors.hpp"

namespace inkvault {
namespace {

constexpr std::string_view errorDomain = "Inkvault.Workspace";
constexpr std::size_t maximumEntrySize = 1 << 20;

// The result is a view into the caller's text, so it lives no longer than that text. Counting `\r`
// as blank lets files with CRLF line ends parse like others.
std::string_view trimmed(std::string_view text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

/// The string escapes of the format; an unknown escape keeps its backslash.
std::string unescaped(std::string_view value) {
    std::string text;
    text.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash that ends the value has nothing to escape and is kept as it stands.
        if (value[i] != '\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's':
                text += ' ';
                break;
            case 'n':
                text += '\n';
                break;
            case 't':
                text += '\t';
                break;
            case 'r':
                text += '\r';
                break;
            case '\\':
                text += '\\';
                break;
            default:
                text += '\\';
                text += value[i];
        }
    }
    return text;
}

// `problem` continues the sentence that starts with the entry's location, so callers pass a phrase
// such as "has no Exec key". Code 1 marks a malformed entry; code 2 is thrown in
// `desktopEntryCommandLines` for files given to an application that takes none.
[[noreturn]] void malformed(const DesktopEntry& entry, const std::string& problem) {
    throw DomainError(std::string(errorDomain), 1,
                      "The desktop entry " + entry.location.string() + " " + problem + ".");
}

/// One argument of `Exec` as written: its text with quoting removed, and whether it was quoted.
struct ExecWord {
    std::string text;
    // Kept because field codes are expanded only in unquoted words: `"%f"` stays the text `%f`.
    bool quoted = false;
};

// Works on the value after `unescaped` has run, so backslashes are resolved twice: four in the
// file are two here and one in the argument. Quotes count only at the start of a word, so `app "my
// file" %f` gives three words, and `""` gives an empty one that is still an argument.
std::vector<ExecWord> splitExec(const DesktopEntry& entry, std::string_view exec) {
    std::vector<ExecWord> words;
    std::size_t i = 0;
    while (i < exec.size()) {
        if (exec[i] == ' ' || exec[i] == '\t' || exec[i] == '\n') {
            ++i;
            continue;
        }
        ExecWord word;
        if (exec[i] == '"') {
            word.quoted = true;
            ++i;
            for (;; ++i) {
                if (i == exec.size()) {
                    malformed(entry, "has an unterminated quoted argument in its Exec key");
                }
                if (exec[i] == '"') {
                    // Steps past the closing quote by hand, since `break` skips the loop's own
                    // increment.
                    ++i;
                    break;
                }
                // The character after a backslash is taken literally, so `\"` does not close the
                // argument. A backslash at the very end is added as text, and the next round then
                // reports the missing quote.
                if (exec[i] == '\\' && i + 1 < exec.size()) {
                    ++i;
                }
                word.text += exec[i];
            }
            // `"a"b` is refused rather than joined into one argument.
            if (i < exec.size() && exec[i] != ' ' && exec[i] != '\t' && exec[i] != '\n') {
                malformed(entry, "has text right after a quoted argument in its Exec key");
            }
        } else {
            for (; i < exec.size() && exec[i] != ' ' && exec[i] != '\t' && exec[i] != '\n'; ++i) {
                if (exec[i] == '"' || exec[i] == '\\') {
                    malformed(entry, "has an unquoted reserved character in its Exec key");
                }
                word.text += exec[i];
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

// Decides how files are spread over command lines: the single codes need one line per file, the
// list codes take all files in one. Path or URL is decided again in `expand`, from the code's
// letter.
enum class FileCode { none, singlePath, pathList, singleURL, urlList };

/// The one file code of the command line (at most one is allowed).
FileCode fileCodeOf(const DesktopEntry& entry, const std::vector<ExecWord>& words) {
    FileCode found = FileCode::none;
    for (const auto& word : words) {
        if (word.quoted) {
            continue;
        }
        // The bound leaves out a `%` that ends the word; `expand` reports that one.
        for (std::size_t i = 0; i + 1 < word.text.size(); ++i) {
            if (word.text[i] != '%') {
                continue;
            }
            FileCode code = FileCode::none;
            // Moving on to the letter consumes the pair, so `%%f` is a per cent sign and a plain
            // `f`, not a file code.
            switch (word.text[++i]) {
                case 'f':
                    code = FileCode::singlePath;
                    break;
                case 'F':
                    code = FileCode::pathList;
                    break;
                case 'u':
                    code = FileCode::singleURL;
                    break;
                case 'U':
                    code = FileCode::urlList;
                    break;
                default:
                    continue;
            }
            // Repeating the same code counts too: `%f %f` is malformed.
            if (found != FileCode::none) {
                malformed(entry, "names files more than once in its Exec key");
            }
            found = code;
        }
    }
    return found;
}

std::string asArgument(const std::filesystem::path& file, bool asURL) {
    return asURL ? fileURL(file) : file.string();
}

/// The arguments of one command line: `files` are what the file codes stand for in it.
std::vector<std::string> expand(const DesktopEntry& entry, const std::vector<ExecWord>& words,
                                const std::vector<std::filesystem::path>& files) {
    // For `%f` and `%u`, `files` must hold at most one file, since only the first is used;
    // `desktopEntryCommandLines` sees to that by batching. Words are handled in order, so the
    // first argument produced becomes the program.
    std::vector<std::string> arguments;
    for (const auto& word : words) {
        // In a quoted word only `%%` is reduced, so `"50%%"` gives `50%`; any other `%` stays as
        // text, and the word yields exactly one argument even when empty.
        if (word.quoted) {
            std::string text;
            for (std::size_t i = 0; i < word.text.size(); ++i) {
                text += word.text[i];
                if (word.text[i] == '%' && i + 1 < word.text.size() && word.text[i + 1] == '%') {
                    ++i;
                }
            }
            arguments.push_back(std::move(text));
            continue;
        }
        // For codes that may become no argument or several, which cannot be joined to other text.
        // A size of 2 means that the word is just the code: `%F` passes, `--files=%F` is
        // malformed.
        const auto standsAlone = [&](char code) {
            if (word.text.size() != 2) {
                malformed(entry, std::string("uses %") + code + " inside an argument of its Exec key");
            }
        };
        std::string text;
        // The two flags drop a word under different conditions. `expandedToNothing` drops it only
        // if no text is left, so `-x%d` still gives `-x`. `missingFile` drops it whatever else it
        // holds, so `--open=%f` without a file disappears altogether.
        bool expandedToNothing = false;
        bool missingFile = false;
        for (std::size_t i = 0; i < word.text.size(); ++i) {
            if (word.text[i] != '%') {
                text += word.text[i];
                continue;
            }
            if (i + 1 == word.text.size()) {
                malformed(entry, "ends an argument of its Exec key with a lone %");
            }
            const char code = word.text[++i];
            switch (code) {
                case '%':
                    text += '%';
                    break;
                case 'f':
                case 'u':
                    if (files.empty()) {
                        missingFile = true;  // An argument about a file that is not there goes.
                    } else {
                        text += asArgument(files.front(), code == 'u');
                    }
                    break;
                case 'F':
                case 'U':
                    standsAlone(code);
                    for (const auto& file : files) {
                        arguments.push_back(asArgument(file, code == 'U'));
                    }
                    expandedToNothing = true;
                    break;
                case 'i':
                    standsAlone(code);
                    // Without an icon the `--icon` option goes as well, so it never stands there
                    // without its value.
                    if (auto icon = entry.value("Icon"); icon && !icon->empty()) {
                        arguments.emplace_back("--icon");
                        arguments.push_back(std::move(*icon));
                    }
                    expandedToNothing = true;
                    break;
                case 'c':
                    // A missing `Name` gives empty text but does not set `expandedToNothing`, so a
                    // lone `%c` still passes an empty argument and the ones after it keep their
                    // positions.
                    text += entry.value("Name").value_or("");
                    break;
                case 'k':
                    text += entry.location.string();
                    break;
                case 'd':
                case 'D':
                case 'n':
                case 'N':
                case 'v':
                case 'm':
                    expandedToNothing = true;  // Deprecated: removed from the command line.
                    break;
                default:
                    malformed(entry,
                              std::string("uses the unknown field code %") + code + " in its Exec key");
            }
        }
        // Words made of `%F`, `%U` or `%i` have already added their arguments above; their empty
        // `text` must not follow as an extra one.
        if (!missingFile && !(text.empty() && expandedToNothing)) {
            arguments.push_back(std::move(text));
        }
    }
    return arguments;
}

// The check for a regular file matters because folders usually carry the execute permission too.
// `stat` follows links, so a link to a program counts, and any failure counts as not executable.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool isDirectory(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isRegularFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

/// `rest` of an ID inside `folder`: the file itself, or a "-" read as a subfolder.
std::optional<std::filesystem::path> findInFolder(const std::filesystem::path& folder,
                                                  std::string_view rest) {
    // The name as written wins over a subfolder: `com-example.desktop` is taken before
    // `com/example.desktop`.
    if (const auto file = folder / rest; isRegularFile(file)) {
        return file;
    }
    // Tries the dashes from left to right, and the recursion splits the remainder further.
    // `a-b-c.desktop` is looked for as `a/b-c.desktop`, `a/b/c.desktop` and then `a-b/c.desktop`,
    // as far as those folders exist.
    for (std::size_t dash = rest.find('-'); dash != std::string_view::npos; dash = rest.find('-', dash + 1)) {
        // An empty subfolder name would mean `folder` itself, and `-x.desktop` would then match
        // `x.desktop`.
        if (dash == 0) {
            continue;
        }
        if (const auto subfolder = folder / rest.substr(0, dash); isDirectory(subfolder)) {
            if (auto file = findInFolder(subfolder, rest.substr(dash + 1))) {
                return file;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> DesktopEntry::value(std::string_view key) const {
    if (const auto found = keys.find(key); found != keys.end()) {
        return found->second;
    }
    return std::nullopt;
}

// A missing key compares unequal to any text, so it reads as false.
bool DesktopEntry::flag(std::string_view key) const {
    return value(key) == "true";
}

// Goes through the text line by line, with `inMainGroup` telling whether keys are kept. Other
// groups, such as those of desktop actions, are read past, not refused, as long as the main group
// comes first.
std::optional<DesktopEntry> DesktopEntry::parse(std::string_view text, std::filesystem::path location) {
    DesktopEntry entry;
    entry.location = std::move(location);
    bool seenGroup = false;
    bool inMainGroup = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        // The last line may lack its newline; removing all that is left then ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            if (!seenGroup && !inMainGroup) {
                return std::nullopt;
            }
            seenGroup = true;
            continue;
        }
        const auto equals = line.find('=');
        // A key or stray text before the first group header rejects the whole text, whereas a line
        // without `=` inside a group is just skipped.
        if (!seenGroup || equals == std::string_view::npos) {
            if (!seenGroup) {
                return std::nullopt;
            }
            continue;
        }
        const std::string_view key = trimmed(line.substr(0, equals));
        // Drops localized keys such as `Name[de]`.
        if (inMainGroup && !key.empty() && key.find('[') == std::string_view::npos) {
            // `emplace` leaves an existing key alone, so the first of duplicate keys counts.
            // Trimming comes before unescaping, so a blank written as `\s` at either end of a
            // value survives.
            entry.keys.emplace(std::string(key), unescaped(trimmed(line.substr(equals + 1))));
        }
    }
    if (!seenGroup) {
        return std::nullopt;
    }
    return entry;
}

std::optional<DesktopEntry> DesktopEntry::read(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        return std::nullopt;
    }
    // Asks for one byte more than allowed, which tells a file of exactly the maximum size from a
    // larger one.
    std::string text(maximumEntrySize + 1, '\0');
    stream.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Reaching the end early is the normal case and sets the fail bit, so only `bad()` is tested
    // here.
    if (stream.bad() || static_cast<std::size_t>(stream.gcount()) > maximumEntrySize) {
        return std::nullopt;
    }
    // Cuts off the unused zero bytes, which would otherwise be parsed as part of the last line.
    text.resize(static_cast<std::size_t>(stream.gcount()));
    return parse(text, file);
}

std::vector<DesktopCommandLine> desktopEntryCommandLines(const DesktopEntry& entry,
                                                         const std::vector<std::filesystem::path>& files) {
    const auto exec = entry.value("Exec");
    if (!exec || trimmed(*exec).empty()) {
        malformed(entry, "has no Exec key");
    }
    const auto words = splitExec(entry, *exec);
    const FileCode fileCode = fileCodeOf(entry, words);
    // Files are refused rather than silently dropped when the command line has no place for them.
    if (!files.empty() && fileCode == FileCode::none) {
        throw DomainError(std::string(errorDomain), 2,
                          entry.value("Name").value_or(entry.location.filename().string()) +
                              " does not take files to open.");
    }
    // With `viewer %f`, two files make two batches and so two command lines; with `viewer %F` they
    // make one. No files make one empty batch, so the application is still started once.
    std::vector<std::vector<std::filesystem::path>> batches;
    if (files.size() > 1 && (fileCode == FileCode::singlePath || fileCode == FileCode::singleURL)) {
        for (const auto& file : files) {
            batches.push_back({file});
        }
    } else {
        batches.push_back(files);
    }
    std::vector<DesktopCommandLine> commandLines;
    for (const auto& batch : batches) {
        auto arguments = expand(entry, words, batch);
        // Reached by an `Exec` of only `%F` when there are no files, or one that begins with `""`.
        if (arguments.empty() || arguments.front().empty()) {
            malformed(entry, "names no program in its Exec key");
        }
        DesktopCommandLine commandLine{std::move(arguments.front()), {}};
        commandLine.arguments.assign(std::make_move_iterator(std::next(arguments.begin())),
                                     std::make_move_iterator(arguments.end()));
        commandLines.push_back(std::move(commandLine));
    }
    return commandLines;
}

std::string fileURL(const std::filesystem::path& path) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const char c : path.string()) {
        // `char` may be signed; without the cast, bytes from 0x80 up could give a negative index
        // into `hexDigits`.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~' || byte == '/';
        if (unreserved) {
            url += c;
        } else {
            url += '%';
            // High half first: a space is 0x20, which gives `%20`.
            url += hexDigits[byte >> 4];
            url += hexDigits[byte & 0xF];
        }
    }
    return url;
}

std::optional<std::filesystem::path> resolveProgram(std::string_view program, std::string_view searchPath) {
    if (program.empty()) {
        return std::nullopt;
    }
    if (program.find('/') != std::string_view::npos) {
        const std::filesystem::path path(program);
        // A relative path with a slash would depend on the current folder, so it is refused, and
        // `searchPath` is not consulted.
        return path.is_absolute() && isExecutableFile(path) ? std::optional(path) : std::nullopt;
    }
    while (!searchPath.empty()) {
        const auto colon = searchPath.find(':');
        const std::string_view folder = searchPath.substr(0, colon);
        searchPath.remove_prefix(colon == std::string_view::npos ? searchPath.size() : colon + 1);
        if (folder.empty() || folder.front() != '/') {
            continue;  // The current folder is never searched.
        }
        // A file of that name that is not executable does not end the search; later folders still
        // get their turn.
        if (auto candidate = std::filesystem::path(folder) / program; isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> applicationDirectories(
    const std::optional<std::filesystem::path>& dataHome, const std::optional<std::string>& dataDirectories) {
    std::vector<std::filesystem::path> folders;
    if (dataHome) {
        // Comes first, so that an entry in the user's data home takes precedence over the system's
        // entry with the same ID.
        folders.push_back(*dataHome / "applications");
    }
    std::string_view list = dataDirectories.value_or("");
    bool anyListed = false;
    const std::string defaults = "/usr/local/share:/usr/share";
    for (int pass = 0; pass < 2 && !anyListed; ++pass) {
        if (pass == 1) {
            list = defaults;
        }
        while (!list.empty()) {
            const auto colon = list.find(':');
            const std::string_view folder = list.substr(0, colon);
            list.remove_prefix(colon == std::string_view::npos ? list.size() : colon + 1);
            if (!folder.empty() && folder.front() == '/') {
                folders.push_back(std::filesystem::path(folder) / "applications");
                anyListed = true;
            }
        }
    }
    return folders;
}

std::optional<std::filesystem::path> findDesktopEntry(const std::vector<std::filesystem::path>& directories,
                                                      std::string_view desktopFileID) {
    // The test for an empty ID has to come first, as `front()` needs a character. A NUL is refused
    // because the system calls would end the path there.
    const bool plainName = !desktopFileID.empty() && desktopFileID.front() != '.' &&
                           desktopFileID.find('/') == std::string_view::npos &&
                           desktopFileID.find('\0') == std::string_view::npos;
    if (!plainName) {
        return std::nullopt;
    }
    // Each folder is searched with its subfolders before the next one, so `com/example.desktop` in
    // an earlier folder wins over `com-example.desktop` in a later one.
    for (const auto& folder : directories) {
        if (auto file = findInFolder(folder, desktopFileID)) {
            return file;
        }
    }
    return std::nullopt;
}

}  // namespace inkvault
