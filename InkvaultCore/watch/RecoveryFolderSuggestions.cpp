/*
 * Works out which folder to recommend for Word's recovery files and which existing Office folder
 * to propose. The guide builds its path from the account's real home and only handles text,
 * without looking whether the folder exists. The finder starts from `homeDirectory()` instead,
 * tries three fixed places in order and only then walks the shared Office container. The first
 * match ends the search, so the order of the candidates is their priority.
 */
#include "InkvaultCore/watch/RecoveryFolderSuggestions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <string_view>

#include "platform/PathUtilities.hpp"

namespace inkvault {
namespace {

std::filesystem::path appending(const std::filesystem::path& base,
                                std::initializer_list<std::string_view> components) {
    std::string path = base.native();
    for (const auto component : components) {
        path = appendingPathComponent(path, component);
    }
    return std::filesystem::path(path);
}

// The flag is read only after `fileExists` has returned true, so the order of the two operands
// matters.
bool isExistingDirectory(const FileManager& fileManager, const std::filesystem::path& url) {
    bool isDirectory = false;
    return fileManager.fileExists(url, &isDirectory) && isDirectory;
}

// Counts the root "/" as a component too: "/a/b" has three. Only differences between two counts
// are used.
std::size_t componentCount(const std::filesystem::path& path) {
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

// The lambda takes an unsigned char because `std::tolower` is undefined for negative values, which
// the bytes of a non-ASCII name can be where char is signed.
std::string lowercasedASCII(std::string text) {
    // Folding the ASCII letters is enough: no other letter lower-cases into one of "autorecovery".
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::filesystem::path RecommendedRecoveryFolderGuide::realHomeDirectoryURL(
    const FileManager& fileManager) const {
    // The fallback is evaluated even when the account has a home, as an argument of `value_or` is.
    const auto home = userHome_->realHomeDirectory().value_or(fileManager.homeDirectoryForCurrentUser());
    return std::filesystem::path(standardizedPath(home.native()));
}

std::filesystem::path RecommendedRecoveryFolderGuide::recommendedLocation(
    const FileManager& fileManager) const {
    return appending(realHomeDirectoryURL(fileManager), {"Documents", "WordAutorecovery"});
}

std::string RecommendedRecoveryFolderGuide::explanation(const std::filesystem::path& url) const {
    // The folder's path as a file URL gives it: without a trailing "/".
    std::string path = url.native();
    // A lone "/" is kept: "/a//" becomes "/a", while "/" stays as it is.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return "Use " + path +
           " as Word's AutoRecover location so Word and Quillstash stay pointed at the same folder.";
}

bool RecommendedRecoveryFolderGuide::isLegacyWordManagedLocation(const std::filesystem::path& url) const {
    // The path is standardized before the text is compared. The names are matched with a "/" on
    // both sides, so a sibling such as "com.microsoft.Word.backup" does not count, and they are
    // looked for anywhere in the path, whichever home it lies in.
    const std::string path = standardizedPath(url.native());
    return path.find("/Library/Containers/com.microsoft.Word/") != std::string::npos ||
           path.find("/Library/Group Containers/UBF8T346G9.Office/") != std::string::npos;
}

std::optional<SuggestedRecoverySource> RecoverySourceSuggestionFinder::suggestedLocation(
    const FileManager& fileManager) const {
    const std::filesystem::path base = userHome_->homeDirectory();
    struct Candidate {
        std::filesystem::path url;
        const char* explanation;
    };
    const std::array<Candidate, 3> candidates = {{
        {appending(base, {"Library", "Containers", "com.microsoft.Word", "Data", "Library", "Preferences",
                          "AutoRecovery"}),
         "Detected the standard Microsoft Word container AutoRecovery folder."},
        {appending(base,
                   {"Library", "Group Containers", "UBF8T346G9.Office", "User Content", "AutoRecovery"}),
         "Detected the shared Office AutoRecovery folder."},
        {appending(base, {"Library", "Group Containers", "UBF8T346G9.Office", "User Content.localized",
                          "AutoRecovery"}),
         "Detected the localized shared Office AutoRecovery folder."},
    }};
    // A candidate that is missing, or is a file, is passed over for the next one.
    for (const auto& candidate : candidates) {
        if (isExistingDirectory(fileManager, candidate.url)) {
            return SuggestedRecoverySource{candidate.url, candidate.explanation};
        }
    }
    const auto sharedContainer = appending(base, {"Library", "Group Containers", "UBF8T346G9.Office"});
    if (auto found = findAutoRecoveryStyleFolder(sharedContainer, fileManager)) {
        return SuggestedRecoverySource{
            *found, "Found an Office AutoRecovery-style folder in the shared Office container."};
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> RecoverySourceSuggestionFinder::findAutoRecoveryStyleFolder(
    const std::filesystem::path& root, const FileManager& fileManager) {
    if (!isExistingDirectory(fileManager, root)) {
        return std::nullopt;
    }
    const std::size_t rootDepth = componentCount(root);
    std::optional<std::filesystem::path> result;
    fileManager.enumerateDirectory(root, true, [&](const std::filesystem::path& item) {
        // The difference is unsigned and relies on each item lying below `root`: a direct child
        // has depth 1.
        const std::size_t depth = componentCount(item) - rootDepth;
        // Items at depth 4 are still tested; one at depth 5 is neither tested nor entered, which
        // bounds the walk in a deep container.
        if (depth >= 5) {
            return DirectoryWalkStep::skipDescendants;
        }
        // The name is tested first, so the file system is asked only about items whose name
        // matches. A file with such a name does not end the walk.
        if (lowercasedASCII(item.filename().native()).find("autorecovery") != std::string::npos &&
            isExistingDirectory(fileManager, item)) {
            result = item;
            return DirectoryWalkStep::stop;
        }
        return DirectoryWalkStep::proceed;
    });
    return result;
}

}  // namespace inkvault
