#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace inkvault {

/// An application bundle as the build lays it out on Linux:
///
///     InkvaultApp.app/Contents/MacOS/InkvaultApp       the executable
///     InkvaultApp.app/Contents/Info.json               the information file
///     InkvaultApp.app/Contents/Frameworks/             the shared libraries it loads
///     InkvaultApp.app/Contents/Library/LoginItems/     nested helper bundles, laid out the same way
///
/// The information file is a JSON object whose keys are the information-dictionary keys
/// ("CFBundleIdentifier", "CFBundleShortVersionString", …). Only text values are read; a value of
/// any other type counts as absent, as does everything of a file that is missing or not a JSON
/// object.
///
/// An executable outside that layout has a bundle too, as a bare executable has on the original
/// platform: its own folder, without an information file (no identifier, no version). A plain value;
/// reading it touches the disk only in the factory functions.
class ApplicationBundle {
  public:
    using InfoDictionary = std::map<std::string, std::string>;

    static constexpr std::string_view informationFileName = "Info.json";
    static constexpr std::string_view identifierKey = "CFBundleIdentifier";
    static constexpr std::string_view nameKey = "CFBundleName";
    static constexpr std::string_view shortVersionKey = "CFBundleShortVersionString";
    static constexpr std::string_view versionKey = "CFBundleVersion";

    /// A bundle from its parts; the bundle folder is taken as given.
    ApplicationBundle(std::filesystem::path bundleURL, std::optional<std::filesystem::path> executableURL,
                      InfoDictionary infoDictionary);

    /// The bundle of the running program: found from `/proc/self/exe` (never from `argv[0]`), so a
    /// program started through a symbolic link belongs to the bundle of the file the link names.
    /// Nothing only when that link cannot be read.
    static std::optional<ApplicationBundle> main();

    /// The bundle that holds `executable`: `<bundle>` for an executable at
    /// `<bundle>/Contents/MacOS/<name>`, with the information file `<bundle>/Contents/Info.json`
    /// read; for an executable outside that layout, its folder and no information.
    static ApplicationBundle forExecutable(const std::filesystem::path& executable);

    /// The text values of an information file; empty when it is missing, unreadable or not a JSON
    /// object.
    static InfoDictionary readInformationFile(const std::filesystem::path& file);

    /// The bundle's folder, standardized.
    const std::filesystem::path& bundleURL() const { return bundleURL_; }
    /// The bundle's executable; nothing when the bundle names none.
    const std::optional<std::filesystem::path>& executableURL() const { return executableURL_; }
    /// The value of `key` in the information file when it is text.
    std::optional<std::string> infoDictionaryString(std::string_view key) const;
    /// The identifier of the information file ("CFBundleIdentifier").
    std::optional<std::string> bundleIdentifier() const { return infoDictionaryString(identifierKey); }
    /// Whether the bundle folder's extension is "app", in any letter case: the program runs from an
    /// application bundle rather than from a build folder.
    bool isApplicationBundle() const;

    bool operator==(const ApplicationBundle&) const = default;

  private:
    std::filesystem::path bundleURL_;
    std::optional<std::filesystem::path> executableURL_;
    InfoDictionary infoDictionary_;
};

/// The running program's executable: `/proc/self/exe` resolved (never `argv[0]`); nothing when the
/// link cannot be read. An executable replaced since the process started reads as "<path> (deleted)".
std::optional<std::filesystem::path> currentExecutableURL();

/// The folder of the bundle that holds `executable`: `<bundle>` for an executable at
/// `<bundle>/Contents/MacOS/<name>`; for an executable outside that layout, the folder it lies in.
/// Text only; the disk is not consulted.
std::filesystem::path mainBundleURL(const std::filesystem::path& executable);

/// Whether `executable` lies in an application bundle: the folder `mainBundleURL` names for it has
/// the extension "app", in any letter case. Text only: what `ApplicationBundle::forExecutable`
/// would tell with `isApplicationBundle`, without reading the information file.
bool liesInApplicationBundle(std::string_view executable);

}  // namespace inkvault
