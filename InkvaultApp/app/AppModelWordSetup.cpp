/*
 * Leads the user through choosing, creating, confirming and reauthorizing the folders that hold
 * Office recovery files, and opens those folders and the applications. The actions check what they
 * need and show the folder panel first, then start a task that does the slower work. Folder
 * choices end in saveFolder or saveFixedFolder, which store them through persistRecoverySource and
 * announce success only if that returns true. The flags pendingInitialWordSetup and
 * awaitingInitialMonitoringEnable carry the progress: saving a confirmed or repointed folder makes
 * the Word step pending, and confirmWordSetupCompleted moves on to monitoring.
 */
#include <algorithm>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultCore/watch/RecoveryFolderSuggestions.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {

namespace {

// Gives the text form in which paths are compared. Both sides of a comparison must pass through
// it, or two spellings of one folder would count as different.
std::string standardized(const std::filesystem::path& url) {
    return standardizedPath(url.native());
}

// The loop in revealNearestExistingFolder ends when a folder comes back as its own parent, so the
// topmost folder must be returned unchanged.
std::filesystem::path parentFolder(const std::filesystem::path& url) {
    return std::filesystem::path(deletingLastPathComponent(standardized(url)));
}

}  // namespace

std::filesystem::path AppModel::recommendedRecoveryFolder() const {
    return RecommendedRecoveryFolderGuide(environment_.userHome)
        .recommendedLocation(environment_.fileManager);
}

// Returns a copy of the first match, so the caller can keep it while a panel is open, whatever
// happens to the published list.
std::optional<RecoverySource> AppModel::sourceAtRecommendedFolder() const {
    const auto recommended = standardized(recommendedRecoveryFolder());
    const auto& sources = recoverySources();
    const auto found = std::find_if(sources.begin(), sources.end(), [&](const RecoverySource& source) {
        return standardized(std::filesystem::path(source.displayPath)) == recommended;
    });
    return found == sources.end() ? std::nullopt : std::optional(*found);
}

// MARK: The Word folder.

void AppModel::chooseWordRecoveryFolder(std::optional<RecoverySource> replacing) {
    userActionStarted();
    const auto recommended = recommendedRecoveryFolder();
    // Both panels start one level above the recommended folder, which may not exist yet, and let
    // the user create it there. Here the source to replace changes only the wording; its id
    // matters in the save below.
    const auto chosen = environment_.folderPicker.chooseFolder(
        replacing
            ? FolderPanel{.prompt = "Move Recovery Folder",
                          .message =
                              "Choose the folder you want Word and Quillstash to share for AutoRecover "
                              "files, then point Word to that same folder in Word > Preferences > File "
                              "Locations.",
                          .directory = parentFolder(recommended),
                          .canCreateDirectories = true}
            : FolderPanel{.prompt = "Choose Recovery Folder",
                          .message = "Create or choose a folder you manage, ideally " + recommended.native() +
                                     ", then point Word's AutoRecover files to that same folder in Word > "
                                     "Preferences > File Locations.",
                          .directory = parentFolder(recommended),
                          .canCreateDirectories = true});
    if (!chosen) {
        return;
    }
    // Turned down before anything is stored, so a source that was to be replaced stays as it is.
    if (RecommendedRecoveryFolderGuide(environment_.userHome).isLegacyWordManagedLocation(*chosen)) {
        bannerMessage.set("Choose a folder you manage yourself, such as Documents/WordAutorecovery.");
        return;
    }
    // Saved as a custom folder and not as a confirmed default, even if the user picked the
    // recommended folder. With nothing to replace, the id stays empty.
    startTask(saveFolder(*chosen, RecoverySourceType::customFolder, false,
                         replacing ? std::optional(replacing->id) : std::nullopt,
                         FolderFollowUp::wordFolderSaved));
}

void AppModel::createRecommendedRecoveryFolder() {
    userActionStarted();
    // A source already at this folder takes the reauthorization route, which passes its id on as
    // the one to replace; no directory is created then.
    if (const auto existing = sourceAtRecommendedFolder()) {
        confirmRecoveryFolder(existing);
        return;
    }
    startTask(createAndConfirmRecommendedFolder());
}

MainTask<> AppModel::createAndConfirmRecommendedFolder() {
    const auto recommended = recommendedRecoveryFolder();
    // The path is copied into the lambda, but the file manager is held by reference and must
    // outlive the background call.
    auto create = [recommended, &fileManager = environment_.fileManager] {
        fileManager.createDirectory(recommended, /*withIntermediateDirectories=*/true);
    };
    auto created = co_await onBackground(create);
    if (!created) {
        lastErrorMessage.set("Quillstash couldn't create " + recommended.native() +
                             " automatically. Choose another folder if needed.");
        co_return;
    }
    // Creating the directory adds no source yet: the user still has to pick it in the panel. The
    // empty argument selects the wording for a folder just created.
    confirmRecoveryFolder(std::nullopt);
}

void AppModel::confirmRecoveryFolder(std::optional<RecoverySource> replacing) {
    userActionStarted();
    const auto recommended = recommendedRecoveryFolder();
    // Refers into recommended, which must therefore stay unchanged while the messages below are
    // built.
    const auto& path = recommended.native();
    const auto chosen = environment_.folderPicker.chooseFolder(
        replacing
            ? FolderPanel{.prompt = "Reauthorize Recovery Folder",
                          .message = "Click Open to reauthorize " + path +
                                     " so Quillstash can monitor it without repeated permission prompts.",
                          .directory = recommended}
            : FolderPanel{.prompt = "Confirm Recovery Folder",
                          .message = "Quillstash created " + path +
                                     ". Click Open to confirm this folder so Quillstash keeps watching it.",
                          .directory = recommended});
    // Cancelling stores nothing, but a directory just created stays on the disk; the banner says
    // what is still to be done.
    if (!chosen) {
        bannerMessage.set(
            replacing ? "Quillstash still needs you to confirm " + path + " before it can monitor it again."
                      : "Created " + path +
                            ", but Quillstash still needs you to confirm it once before monitoring can "
                            "start.");
        return;
    }
    // Only the recommended folder is accepted here. Picking its parent, for instance, ends with
    // this banner and saves nothing.
    if (standardized(*chosen) != standardized(recommended)) {
        bannerMessage.set("Confirm " + path +
                          " itself here, or use Choose Another Folder… for a different location.");
        return;
    }
    // The recommended folder itself is saved; the selection only confirmed it.
    startTask(saveFolder(recommended, RecoverySourceType::customFolder, true,
                         replacing ? std::optional(replacing->id) : std::nullopt,
                         replacing ? FolderFollowUp::recommendedFolderReauthorized
                                   : FolderFollowUp::recommendedFolderConfirmed));
}

void AppModel::repointRecoverySource(std::optional<RecoverySource> source) {
    userActionStarted();
    // Fixed locations have their own panel and their own save, so the general panel must not open
    // after it.
    if (source && authorizeFixedLocationOf(*source)) {
        return;
    }
    const auto chosen = environment_.folderPicker.chooseFolder({
        .prompt = "Choose Folder",
        .message = "Select the recovery folder you want Quillstash to monitor.",
        .directory =
            source ? std::optional(std::filesystem::path(standardized(source->displayPath))) : std::nullopt,
    });
    if (!chosen) {
        return;
    }
    // Picking the suggested Word folder itself confirms it.
    const bool confirmed = source && source->sourceType == RecoverySourceType::wordAutoRecoverySuggested &&
                           standardized(*chosen) == standardized(std::filesystem::path(source->displayPath));
    // Example: a suggested Word source at A that is pointed to B is saved as an unconfirmed custom
    // folder; picking A again keeps the suggested type and marks it confirmed. In both cases the
    // source's id is passed on as the one to replace. Without a source the result is a new custom
    // folder.
    startTask(saveFolder(
        *chosen, confirmed ? RecoverySourceType::wordAutoRecoverySuggested : RecoverySourceType::customFolder,
        confirmed, source ? std::optional(source->id) : std::nullopt, FolderFollowUp::sourceRepointed));
}

void AppModel::reauthorizeRecoverySource(RecoverySource source) {
    userActionStarted();
    // The order decides the panel: fixed location first, then the recommended folder with its
    // strict confirmation, and for everything else the free choice of repointRecoverySource.
    if (authorizeFixedLocationOf(source)) {
        return;
    }
    if (standardized(std::filesystem::path(source.displayPath)) ==
        standardized(recommendedRecoveryFolder())) {
        confirmRecoveryFolder(source);
    } else {
        repointRecoverySource(source);
    }
}

void AppModel::confirmWordSetupCompleted() {
    userActionStarted();
    // Without a confirmed source the setup stays pending and neither flag changes.
    if (!hasConfirmedRecoverySource()) {
        return;
    }
    // The reverse of what saveFolder sets: the Word step is done and switching on monitoring is
    // what remains.
    pendingInitialWordSetup.set(false);
    awaitingInitialMonitoringEnable.set(true);
    bannerMessage.set("Word setup looks good. Next, enable monitoring.");
}

// Returns true once the request has been handed to the fixed-folder panel, even if the user
// cancels there or the application is not installed. False means that the type is not fixed or
// that no status is listed for it, and the caller goes on with its own panel. The match is by
// source type, not by path.
bool AppModel::authorizeFixedLocationOf(const RecoverySource& source) {
    if (!isFixedOfficeRecoveryLocation(source.sourceType)) {
        return false;
    }
    const auto& locations = fixedOfficeRecoveryLocations();
    const auto location = std::find_if(locations.begin(), locations.end(), [&](const auto& status) {
        return status.definition.sourceType == source.sourceType;
    });
    if (location == locations.end()) {
        return false;
    }
    authorizeFixedOfficeRecoveryFolder(*location);
    return true;
}

MainTask<> AppModel::saveFolder(std::filesystem::path url, RecoverySourceType sourceType,
                                bool isUserConfirmedDefault, std::optional<UUID> replacing,
                                FolderFollowUp followUp) {
    // Copied before url is moved away in the next statement, because the banners still need the
    // path.
    const auto path = url.native();
    // On false, neither the setup flags nor the banner are touched here.
    if (!co_await persistRecoverySource(std::move(url), sourceType, isUserConfirmedDefault, replacing)) {
        co_return;
    }
    // A folder saved through chooseWordRecoveryFolder leaves here with the flags untouched. The
    // other outcomes make the Word step pending again, even if it had been completed before, since
    // Word may now have to be pointed to another folder.
    switch (followUp) {
        case FolderFollowUp::wordFolderSaved:
            bannerMessage.set(
                "Now in Word: Preferences > File Locations > AutoRecover files > Modify… and choose the "
                "same folder.");
            co_return;
        case FolderFollowUp::recommendedFolderConfirmed:
        case FolderFollowUp::recommendedFolderReauthorized:
        case FolderFollowUp::sourceRepointed:
            pendingInitialWordSetup.set(true);
            awaitingInitialMonitoringEnable.set(false);
            break;
    }
    // Chooses only the text. wordFolderSaved has already returned above, and its case merely
    // completes the switch.
    switch (followUp) {
        case FolderFollowUp::recommendedFolderConfirmed:
            bannerMessage.set("Created and confirmed " + path +
                              ". Next, set Word's AutoRecover files to that same folder.");
            break;
        case FolderFollowUp::recommendedFolderReauthorized:
            bannerMessage.set("Reauthorized " + path +
                              ". Next, make sure Word still points AutoRecover files to that same folder.");
            break;
        case FolderFollowUp::sourceRepointed:
            bannerMessage.set("Recovery folder confirmed. Next, set Word to this folder.");
            break;
        case FolderFollowUp::wordFolderSaved:
            break;
    }
}

// MARK: The fixed Excel and PowerPoint folders.

void AppModel::authorizeFixedOfficeRecoveryFolder(FixedOfficeRecoveryLocationStatus location) {
    userActionStarted();
    const auto& name = location.definition.appDisplayName;
    const auto expected =
        location.definition.expectedFolderURL(environment_.fileManager, environment_.userHome);
    // Tested before the folder, because the advice to open the application once makes sense only
    // when it is installed.
    if (!location.isApplicationInstalled()) {
        bannerMessage.set(name + " is not installed, so Quillstash cannot add its AutoRecover folder yet.");
        return;
    }
    if (!location.folderExists) {
        bannerMessage.set("Quillstash could not find " + expected.native() + ". Open " + name +
                          " once, then refresh this view.");
        return;
    }
    // Excel, for example, gives the prompt "Authorize Workbook Recovery Folder"; kinds other than
    // Excel and PowerPoint get "Document".
    const char* noun = location.definition.kind == QuillstashKind::excel        ? "Workbook"
                       : location.definition.kind == QuillstashKind::powerPoint ? "Presentation"
                                                                                : "Document";
    const auto chosen = environment_.folderPicker.chooseFolder({
        .prompt = std::string("Authorize ") + noun + " Recovery Folder",
        .message = "Select " + expected.native() + " so Quillstash keeps watching " + name +
                   "'s fixed AutoRecover folder.",
        .directory = expected,
    });
    if (!chosen) {
        return;
    }
    // name refers into location, so it must not be used after this move.
    startTask(saveFixedFolder(std::move(location), *chosen, expected));
}

MainTask<> AppModel::saveFixedFolder(FixedOfficeRecoveryLocationStatus location, std::filesystem::path chosen,
                                     std::filesystem::path expected) {
    // The same-folder tests resolve links on the disk, so they run off the main thread.
    struct Decision {
        bool isExpectedFolder = false;
        std::optional<UUID> replacing;
    };
    // The location was read before its panel; a source of it removed while the panel was open
    // is not the one to replace (sources are those listed now).
    auto decide = [location, chosen, expected, sources = recoverySources()] {
        // True only if the remembered source still has its id in the copied list; an empty
        // optional counts as not listed.
        const auto listed = [&](const std::optional<RecoverySource>& source) {
            return source && std::any_of(sources.begin(), sources.end(),
                                         [&](const RecoverySource& entry) { return entry.id == source->id; });
        };
        Decision decision;
        decision.isExpectedFolder = isSameFolder(chosen, expected);
        // The location's own source comes first, then the source of another type found at its
        // path. The search by folder comes last and finds a source the status did not know, such
        // as one added while the panel was open. If nothing matches, replacing stays empty.
        if (listed(location.source)) {
            decision.replacing = location.source->id;
        } else if (listed(location.pathMatchedNonFixedSource)) {
            decision.replacing = location.pathMatchedNonFixedSource->id;
        } else {
            const auto found =
                std::find_if(sources.begin(), sources.end(), [&](const RecoverySource& source) {
                    return isSameFolder(std::filesystem::path(source.displayPath), expected);
                });
            if (found != sources.end()) {
                decision.replacing = found->id;
            }
        }
        return decision;
    };
    auto decided = co_await onBackground(decide);
    // location is a by-value parameter and lives as long as the coroutine, so this reference stays
    // valid across the co_await below.
    const auto& name = location.definition.appDisplayName;
    // A failed check is treated like a wrong folder. It has to be tested first, since the decision
    // can be read only after success.
    if (!decided || !decided.value().isExpectedFolder) {
        bannerMessage.set(name + " uses a fixed AutoRecover folder. Select " + expected.native() +
                          " exactly.");
        co_return;
    }
    if (co_await persistRecoverySource(chosen, location.definition.sourceType, true,
                                       decided.value().replacing)) {
        bannerMessage.set(location.applicationNameWithVersion() +
                          " is now pointed at its fixed AutoRecover folder.");
    }
}

// MARK: Shortcuts.

void AppModel::copyRecommendedRecoveryFolderPath() {
    userActionStarted();
    environment_.pasteboard.setString(recommendedRecoveryFolder().native());
    bannerMessage.set("Copied the recommended AutoRecovery folder path.");
}

void AppModel::revealRecommendedRecoveryFolder() {
    userActionStarted();
    const auto recommended = recommendedRecoveryFolder();
    if (const auto source = sourceAtRecommendedFolder()) {
        startTask(revealIgnoringResult(recommended, source));
        return;
    }
    startTask(revealNearestExistingFolder(recommended));
}

MainTask<> AppModel::revealNearestExistingFolder(std::filesystem::path url) {
    auto reveal = [&workspace = environment_.workspace, &fileManager = environment_.fileManager, url] {
        auto folder = std::filesystem::path(standardized(url));
        bool isDirectory = false;
        // An existing folder is opened, while a file at this path is selected in the file manager
        // instead.
        if (fileManager.fileExists(folder, &isDirectory)) {
            return isDirectory ? workspace.openURL(folder) : workspace.selectFile(folder);
        }
        // Climbs until something exists: if /a/b/c and /a/b are missing but /a is there, /a is
        // opened. The test for a folder that is its own parent ends the climb at the top; without
        // it the loop could run forever.
        for (;;) {
            const auto parent = parentFolder(folder);
            if (parent == folder) {
                return workspace.openURL(folder);
            }
            folder = parent;
            if (fileManager.fileExists(folder)) {
                return workspace.openURL(folder);
            }
        }
    };
    (void)co_await onBackground(reveal);
}

void AppModel::openMicrosoftWord() {
    userActionStarted();
    const auto word = environment_.workspace.urlForApplication("com.microsoft.Word");
    if (!word) {
        lastErrorMessage.set("Microsoft Word is not installed or could not be located.");
        return;
    }
    startTask(openApplicationReportingFailure(*word));
}

void AppModel::openOfficeApplication(FixedOfficeRecoveryLocationStatus location) {
    userActionStarted();
    // Uses the application path already in the status and, unlike openMicrosoftWord, does not ask
    // the workspace for it.
    if (!location.applicationURL) {
        bannerMessage.set(location.definition.appDisplayName + " is not installed or could not be located.");
        return;
    }
    startTask(openApplicationReportingFailure(*location.applicationURL));
}

MainTask<> AppModel::openApplicationReportingFailure(std::filesystem::path application) {
    auto open = [&workspace = environment_.workspace, application] {
        return workspace.openApplication(application, WorkspaceOpenConfiguration{.activates = true});
    };
    auto opened = co_await onBackground(open);
    // Two kinds of failure are merged: the background call itself failed, or it ran and
    // openApplication returned an error text. An empty value means that the application was
    // opened.
    const auto error = opened ? opened.value() : std::optional(opened.errorDescription());
    if (error) {
        lastErrorMessage.set(*error);
    }
}

}  // namespace inkvault
