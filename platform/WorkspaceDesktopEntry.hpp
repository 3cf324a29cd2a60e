#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inkvault {

/// The "Desktop Entry" group of a desktop entry file (freedesktop.org Desktop Entry Specification),
/// as the workspace reads it to find and start applications. Only keys without a locale suffix are
/// kept, with the string escapes (`\s`, `\n`, `\t`, `\r`, `\\`) resolved.
struct DesktopEntry {
    /// The file it was read from; what `%k` of its command line stands for.
    std::filesystem::path location;
    std::map<std::string, std::string, std::less<>> keys;

    /// The value of a key, or none.
    std::optional<std::string> value(std::string_view key) const;
    /// A boolean key: true only for the text "true".
    bool flag(std::string_view key) const;

    /// Reads the text of a desktop entry file: none when its first group is not "Desktop Entry".
    static std::optional<DesktopEntry> parse(std::string_view text, std::filesystem::path location);
    /// Reads the file (at most 1 MiB, links followed); none when it cannot be read or parsed.
    static std::optional<DesktopEntry> read(const std::filesystem::path& file);
};

/// One program to start: its executable as the command line names it and its arguments after it.
struct DesktopCommandLine {
    std::string program;
    std::vector<std::string> arguments;

    bool operator==(const DesktopCommandLine&) const = default;
};

/// The command lines that start the entry's application with `files`: its `Exec` key split into
/// arguments (double-quoted arguments with `"`, `` ` ``, `$` and `\` escaped by a backslash) with
/// the field codes expanded: `%f` and `%u` one file (path, or `file://` URL), so one command line per
/// file; `%F` and `%U` every file as arguments of its own; `%i` "--icon" and the `Icon` key;
/// `%c` the `Name`; `%k` the entry's location; `%%` a per cent sign; the deprecated codes vanish.
/// Without files a single command line. Throws `DomainError` ("Inkvault.Workspace") when `Exec` is
/// missing or malformed, or when files are given and the command line takes none.
std::vector<DesktopCommandLine> desktopEntryCommandLines(const DesktopEntry& entry,
                                                         const std::vector<std::filesystem::path>& files);

/// A `file://` URL of an absolute path, every byte but the unreserved ones and "/" percent-encoded.
std::string fileURL(const std::filesystem::path& path);

/// The executable a command line's program names: an absolute path as it stands, a bare name
/// looked up in the folders of `searchPath` (colon-separated; empty and relative entries skipped).
/// None when it is no executable regular file, or a relative path with a slash.
std::optional<std::filesystem::path> resolveProgram(std::string_view program, std::string_view searchPath);

/// The folders of application desktop entries in order of precedence: `applications` in the data
/// home folder (`dataHome`), then in each folder of `dataDirectories` (colon-separated absolute
/// folders; "/usr/local/share:/usr/share" when empty or unset).
std::vector<std::filesystem::path> applicationDirectories(
    const std::optional<std::filesystem::path>& dataHome, const std::optional<std::string>& dataDirectories);

/// The file of the desktop-file ID `desktopFileID` ("com.example.App.desktop") in the first folder
/// that has it, where a "-" of the ID may also stand for a subfolder ("com-example.desktop" in
/// `<folder>/com/example.desktop`); none when no folder has it or the ID is no plain file name.
std::optional<std::filesystem::path> findDesktopEntry(const std::vector<std::filesystem::path>& directories,
                                                      std::string_view desktopFileID);

}  // namespace inkvault
