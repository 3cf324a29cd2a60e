/*
 * Finds the helper bundle in two steps: the first builds an ordered list of folders from path
 * text, the second probes the disk and stops at the first hit. The order of the list therefore
 * decides which helper wins when several exist.
 */
#include "InkvaultCore/service/BundledHelperLocation.hpp"

#include <algorithm>
#include <string_view>

#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {

namespace {

std::filesystem::path appending(std::string_view folder, std::string_view components) {
    return std::filesystem::path(standardizedPath(appendingPathComponent(folder, components)));
}

}  // namespace

std::vector<std::filesystem::path> bundledHelperCandidateFolders(
    const std::filesystem::path& bundleURL, const std::optional<std::filesystem::path>& executableURL) {
    std::vector<std::filesystem::path> folders;
    const auto add = [&folders](std::filesystem::path folder) {
        // Comparing works because every folder passed in is already standardized. For `/A/X.app`
        // with the executable `/A/X.app/Contents/MacOS/X`, both folders derived from the
        // executable equal the first one, and the list keeps a single entry.
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(std::move(folder));
        }
    };
    const auto bundle = standardizedPath(bundleURL.native());
    add(appending(bundle, "Contents/Library/LoginItems"));
    if (lastPathComponent(bundle) == "Contents") {
        add(appending(bundle, "Library/LoginItems"));
    }
    if (executableURL) {
        // Two components are dropped, the executable's name and its folder:
        // `/A/X.app/Contents/MacOS/X` becomes `/A/X.app/Contents`.
        const auto contents =
            deletingLastPathComponent(deletingLastPathComponent(standardizedPath(executableURL->native())));
        add(appending(contents, "Library/LoginItems"));
        add(appending(deletingLastPathComponent(contents), "Contents/Library/LoginItems"));
    }
    return folders;
}

std::optional<std::filesystem::path> locateBundledHelperApplication(
    const std::vector<std::filesystem::path>& candidateFolders, const FileManager& fileManager) {
    for (const auto& folder : candidateFolders) {
        auto helper = appending(folder.native(), InkvaultBundleConfiguration::helperAppName);
        if (fileManager.fileExists(helper)) {
            return helper;
        }
    }
    return std::nullopt;
}

}  // namespace inkvault
