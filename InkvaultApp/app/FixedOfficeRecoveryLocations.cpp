/*
 * Works out, for each Office application with a fixed AutoRecover folder, whether the application
 * and folder are present and which saved source covers them. A constant table of definitions
 * supplies names and paths; `make` combines one definition with the saved sources and a probe of
 * the system into a status. The title, color and detail methods then read that status without
 * probing again, so a status is a snapshot and must be made anew to show changes. Those three test
 * the application first, then the folder, then the source, and should stay in agreement.
 */
#include "InkvaultApp/app/FixedOfficeRecoveryLocations.hpp"

#include <algorithm>
#include <system_error>

#include "InkvaultCore/model/UnicodeText.hpp"
#include "InkvaultCore/watch/RecoveryFolderSuggestions.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {

namespace {

/// The folder with its symbolic links resolved as far as it exists, standardized.
std::string resolvedFolderPath(const std::filesystem::path& folder) {
    // Standardizing first gives a usable fallback: if links cannot be resolved, the standardized
    // path is returned instead. `weakly_canonical` accepts a folder that does not exist yet,
    // resolving the part that does and appending the rest.
    const auto standardized = std::filesystem::path(standardizedPath(folder.native()));
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(standardized, error);
    return standardizedPath(error ? standardized.native() : resolved.native());
}

std::string historyLabel(QuillstashKind kind) {
    switch (kind) {
        case QuillstashKind::word:
            return "Word History";
        case QuillstashKind::excel:
            return "Excel History";
        case QuillstashKind::powerPoint:
            return "PowerPoint History";
    }
    return {};
}

// The order here is the order of the statuses that `makeStatuses` returns. `relativeRecoveryPath`
// has no leading slash because it is appended to the home folder.
std::vector<FixedOfficeRecoveryLocationDefinition> makeDefinitions() {
    return {
        {
            .kind = QuillstashKind::excel,
            .sourceType = RecoverySourceType::excelAutoRecoveryFixed,
            .appDisplayName = "Microsoft Excel",
            .bundleIdentifiers = {"com.microsoft.Excel"},
            .fallbackApplicationName = "Microsoft Excel",
            .relativeRecoveryPath =
                "Library/Containers/com.microsoft.Excel/Data/Library/Application Support/Microsoft",
        },
        {
            .kind = QuillstashKind::powerPoint,
            .sourceType = RecoverySourceType::powerPointAutoRecoveryFixed,
            .appDisplayName = "Microsoft PowerPoint",
            .bundleIdentifiers = {"com.microsoft.Powerpoint", "com.Microsoft.Powerpoint"},
            .fallbackApplicationName = "Microsoft PowerPoint",
            .relativeRecoveryPath =
                "Library/Containers/com.microsoft.Powerpoint/Data/Library/Preferences/AutoRecovery",
        },
    };
}

}  // namespace

std::filesystem::path realHomeDirectoryURL(const FileManager& fileManager, const UserHome& userHome) {
    return RecommendedRecoveryFolderGuide(userHome).realHomeDirectoryURL(fileManager);
}

// Links are resolved before comparing, so a link and its target count as one folder. Paths that
// differ only in letter case do too: "/Data/Office" equals "/data/office". The exact comparison
// comes first and spares equal paths the conversion to UTF-16 and the folding.
bool isSameFolder(const std::filesystem::path& first, const std::filesystem::path& second) {
    const auto firstPath = resolvedFolderPath(first);
    const auto secondPath = resolvedFolderPath(second);
    return firstPath == secondPath ||
           caseFolded(utf16String(firstPath)) == caseFolded(utf16String(secondPath));
}

// The local static is built once, on the first call, and lives until the program ends, so callers
// may keep the reference.
const std::vector<FixedOfficeRecoveryLocationDefinition>& FixedOfficeRecoveryLocationDefinition::all() {
    static const std::vector<FixedOfficeRecoveryLocationDefinition> definitions = makeDefinitions();
    return definitions;
}

// For a home of "/Users/me", PowerPoint gives
// "/Users/me/Library/Containers/com.microsoft.Powerpoint/Data/Library/Preferences/AutoRecovery".
// The path is only computed; whether it exists is tested in `make`.
std::filesystem::path FixedOfficeRecoveryLocationDefinition::expectedFolderURL(
    const FileManager& fileManager, const UserHome& userHome) const {
    const auto home = realHomeDirectoryURL(fileManager, userHome);
    return std::filesystem::path(
        standardizedPath(appendingPathComponent(home.native(), relativeRecoveryPath)));
}

// Bundle identifiers are tried in table order and the first one the workspace can place wins,
// wherever the application is installed. The fixed path is a last resort, for Excel
// "/Applications/Microsoft Excel.app".
std::optional<std::filesystem::path> FixedOfficeRecoveryLocationDefinition::installedApplicationURL(
    const Workspace& workspace, const FileManager& fileManager) const {
    for (const auto& identifier : bundleIdentifiers) {
        if (auto url = workspace.urlForApplication(identifier)) {
            return url;
        }
    }
    const auto fallback = std::filesystem::path("/Applications") / (fallbackApplicationName + ".app");
    if (fileManager.fileExists(fallback)) {
        return fallback;
    }
    return std::nullopt;
}

FixedOfficeRecoveryLocationStatus FixedOfficeRecoveryLocationStatus::make(
    const FixedOfficeRecoveryLocationDefinition& definition, const std::vector<RecoverySource>& sources,
    const FixedOfficeLocationProbe& probe) {
    FixedOfficeRecoveryLocationStatus status;
    status.definition = definition;
    status.applicationURL = definition.installedApplicationURL(probe.workspace, probe.fileManager);
    // Without an application there is no bundle to read, so version and build keep their initial
    // values.
    if (status.applicationURL) {
        if (const auto bundleVersion = probe.bundles.bundleVersion(*status.applicationURL)) {
            status.version = bundleVersion->shortVersion;
            status.build = bundleVersion->build;
        }
    }

    status.expectedFolderURL = definition.expectedFolderURL(probe.fileManager, probe.userHome);
    bool isDirectory = false;
    // `fileExists` fills `isDirectory` before the right side reads it. A plain file at the
    // expected path therefore counts as a missing folder.
    status.folderExists = probe.fileManager.fileExists(status.expectedFolderURL, &isDirectory) && isDirectory;
    status.folderIsReadable =
        status.folderExists && probe.fileManager.isReadableFile(status.expectedFolderURL);

    // The first source of the definition's own type is taken, even if it points elsewhere; a later
    // one of the same type is ignored.
    const auto ownType = std::find_if(sources.begin(), sources.end(), [&](const RecoverySource& candidate) {
        return candidate.sourceType == definition.sourceType;
    });
    if (ownType != sources.end()) {
        status.source = *ownType;
        status.sourcePathMatchesExpectedFolder = isSameFolder(ownType->displayPath, status.expectedFolderURL);
    }
    // Looks for the expected folder saved under another source type. It is recorded even when a
    // source of the right type exists, but the title and detail consult it only when there is
    // none.
    const auto otherType = std::find_if(sources.begin(), sources.end(), [&](const RecoverySource& candidate) {
        return candidate.sourceType != definition.sourceType &&
               isSameFolder(candidate.displayPath, status.expectedFolderURL);
    });
    if (otherType != sources.end()) {
        status.pathMatchedNonFixedSource = *otherType;
    }
    return status;
}

std::vector<FixedOfficeRecoveryLocationStatus> FixedOfficeRecoveryLocationStatus::makeStatuses(
    const std::vector<RecoverySource>& sources, const FixedOfficeLocationProbe& probe) {
    std::vector<FixedOfficeRecoveryLocationStatus> statuses;
    for (const auto& definition : FixedOfficeRecoveryLocationDefinition::all()) {
        statuses.push_back(make(definition, sources, probe));
    }
    return statuses;
}

// Version "16.80" with build "123" gives "version 16.80 (123)"; with no version, the same build
// gives "version unknown (123)". An empty build adds no parentheses.
std::string FixedOfficeRecoveryLocationStatus::versionText() const {
    if (!isApplicationInstalled()) {
        return "Not installed";
    }
    std::string text = version ? "version " + *version : "version unknown";
    if (build && !build->empty()) {
        text += " (" + *build + ")";
    }
    return text;
}

// Falls back to the bare name when the version is unknown, so "version unknown" does not appear
// inside a sentence.
std::string FixedOfficeRecoveryLocationStatus::applicationNameWithVersion() const {
    if (!isApplicationInstalled() || !version) {
        return definition.appDisplayName;
    }
    return definition.appDisplayName + " " + versionText();
}

// The first obstacle decides: a saved source whose application is gone still reads "App Not
// Found". The source's own status is shown only once its path matches.
std::string FixedOfficeRecoveryLocationStatus::statusTitle() const {
    if (!isApplicationInstalled()) {
        return "App Not Found";
    }
    if (!folderExists) {
        return "Folder Missing";
    }
    if (source) {
        if (!sourcePathMatchesExpectedFolder) {
            return "Wrong Folder";
        }
        return std::string(displayName(source->status));
    }
    return pathMatchedNonFixedSource ? "Needs Repair" : "Needs Permission";
}

StatusColor FixedOfficeRecoveryLocationStatus::statusColor() const {
    // Also guards the switch below, which dereferences `source`.
    if (!isApplicationInstalled() || !folderExists || !source || !sourcePathMatchesExpectedFolder) {
        return StatusColor::orange;
    }
    switch (source->status) {
        case RecoverySourceStatus::ready:
            return StatusColor::green;
        case RecoverySourceStatus::processing:
            return StatusColor::blue;
        case RecoverySourceStatus::paused:
            return StatusColor::gray;
        case RecoverySourceStatus::invalid:
            return StatusColor::red;
        case RecoverySourceStatus::needsPermission:
        case RecoverySourceStatus::needsAttention:
            return StatusColor::orange;
    }
    return StatusColor::orange;
}

// Follows the order of `statusTitle`, so that title and explanation describe the same obstacle.
std::string FixedOfficeRecoveryLocationStatus::statusDetail() const {
    const auto& app = definition.appDisplayName;
    if (!isApplicationInstalled()) {
        return app +
               " was not found among the installed applications, so Quillstash cannot confirm this "
               "AutoRecover "
               "location yet.";
    }
    if (!folderExists) {
        return "Quillstash checked the expected folder and it does not exist yet. Open " + app +
               " once, then refresh this view.";
    }
    // `source` is tested here because the case without one comes later; after that case, it is
    // known to be present.
    if (source && !sourcePathMatchesExpectedFolder) {
        return "This source is saved as " + source->displayPath + ", but " + app + " uses " +
               expectedFolderURL.native() + ". Repair it to keep " + historyLabel(definition.kind) +
               " pointed at the fixed Office location.";
    }
    if (!source) {
        if (pathMatchedNonFixedSource) {
            return "This folder is already saved as " +
                   std::string(displayName(pathMatchedNonFixedSource->sourceType)) +
                   ". Repair it so captures are filed under " + historyLabel(definition.kind) + ".";
        }
        return "This fixed Office folder exists. Authorize it once so Quillstash keeps watching it.";
    }
    // A stored error message takes precedence over the general confirmation; an empty one counts
    // as none.
    if (source->lastErrorMessage && !source->lastErrorMessage->empty()) {
        return *source->lastErrorMessage;
    }
    return "Quillstash confirmed " + applicationNameWithVersion() +
           " and is pointed at the fixed AutoRecover folder.";
}

}  // namespace inkvault
