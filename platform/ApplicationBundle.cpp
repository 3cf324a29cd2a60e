/*
 * Works out which folder counts as a program's bundle and reads the texts of its information file.
 * The executable path is standardized and cut to its folder, and the folder's last two names
 * decide between the bundle layout and a bare executable. Only the layout case goes on to read the
 * disk for the information file, and a failure there leaves an empty dictionary instead of an
 * error. The free functions at the end give the same folder answer from the path text alone.
 */
#include "platform/ApplicationBundle.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/PathUtilities.hpp"

namespace inkvault {

namespace {

/// An information file is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t maximumInformationFileSize = 1 << 20;

/// `<bundle>` when `executableFolder` is `<bundle>/Contents/MacOS`.
std::optional<std::string> bundleOfLayout(const std::string& executableFolder) {
    // For "/opt/A.app/Contents/MacOS" this is "/opt/A.app/Contents"; both names match, so the
    // result is "/opt/A.app". The names are compared exactly, letter case included.
    const std::string contents = deletingLastPathComponent(executableFolder);
    if (lastPathComponent(executableFolder) == "MacOS" && lastPathComponent(contents) == "Contents") {
        return deletingLastPathComponent(contents);
    }
    return std::nullopt;
}

/// Whether the folder's extension is "app", in any letter case.
bool hasApplicationExtension(const std::string& folder) {
    const std::string extension = pathExtension(folder);
    // The length test must come first, since std::equal takes no end for "app" and would read past
    // it for a longer extension. The cast is needed because std::tolower is undefined for negative
    // char values.
    return extension.size() == 3 && std::equal(extension.begin(), extension.end(), "app", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace

ApplicationBundle::ApplicationBundle(std::filesystem::path bundleURL,
                                     std::optional<std::filesystem::path> executableURL,
                                     InfoDictionary infoDictionary)
    : bundleURL_(std::move(bundleURL)),
      executableURL_(std::move(executableURL)),
      infoDictionary_(std::move(infoDictionary)) {}

std::optional<ApplicationBundle> ApplicationBundle::main() {
    const auto executable = currentExecutableURL();
    if (!executable) {
        return std::nullopt;
    }
    return forExecutable(*executable);
}

ApplicationBundle ApplicationBundle::forExecutable(const std::filesystem::path& executable) {
    const std::string standardized = standardizedPath(executable.string());
    const std::string folder = deletingLastPathComponent(standardized);
    if (const auto bundle = bundleOfLayout(folder)) {
        return ApplicationBundle(
            *bundle, standardized,
            readInformationFile(std::filesystem::path(*bundle) / "Contents" / informationFileName));
    }
    // With an empty dictionary every later key lookup gives nothing, the identifier included.
    return ApplicationBundle(folder, standardized, {});
}

ApplicationBundle::InfoDictionary ApplicationBundle::readInformationFile(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // The size is checked before the whole file is read into memory. A missing file or a folder at
    // this path sets the error and ends here too.
    if (error || size > maximumInformationFileSize) {
        return {};
    }
    std::ifstream stream(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // A failed open leaves the stream neither good nor at its end, so it is told apart from an
    // empty file here.
    if (!stream.good() && !stream.eof()) {
        return {};
    }
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a syntax error gives a discarded value, which is not an object, so this
    // one test covers broken text as well as arrays and bare values.
    if (!json.is_object()) {
        return {};
    }
    InfoDictionary info;
    for (const auto& [key, value] : json.items()) {
        if (value.is_string()) {
            info.emplace(key, value.get<std::string>());
        }
    }
    return info;
}

std::optional<std::string> ApplicationBundle::infoDictionaryString(std::string_view key) const {
    const auto found = infoDictionary_.find(std::string(key));
    if (found == infoDictionary_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool ApplicationBundle::isApplicationBundle() const {
    return hasApplicationExtension(bundleURL_.string());
}

std::optional<std::filesystem::path> currentExecutableURL() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) {
        return std::nullopt;
    }
    return executable;
}

std::filesystem::path mainBundleURL(const std::filesystem::path& executable) {
    const std::string folder = deletingLastPathComponent(standardizedPath(executable.string()));
    // Uses the same layout test as forExecutable, so both name the same folder for one executable.
    return bundleOfLayout(folder).value_or(folder);
}

bool liesInApplicationBundle(std::string_view executable) {
    return hasApplicationExtension(mainBundleURL(std::string(executable)).string());
}

}  // namespace inkvault
