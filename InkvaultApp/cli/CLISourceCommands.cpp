/*
 * Keeps the recovery folders in the source catalogue: creates, adds, repoints and removes them,
 * and offers this on the command line next to listing, scanning and revealing them and opening
 * Word. A table row names a reader and a handler; the handler unpacks the run and calls a run
 * function, which does the work and builds the result. Changes that store a folder keep a fixed
 * order: bundle and foreground check, choice and checks of the folder, catalogue write, possible
 * broker launch. Failures travel as exceptions, so a step that throws stops the ones after it.
 */
#include "InkvaultApp/cli/CLISourceCommands.hpp"

#include <string>

#include "InkvaultApp/cli/CLICommandCase.hpp"
#include "InkvaultApp/cli/CLICommandTable.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIFolderSteps.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRevealOpen.hpp"
#include "InkvaultApp/cli/CLIRoutedRun.hpp"
#include "InkvaultApp/cli/CLIServiceActions.hpp"
#include "InkvaultApp/cli/CLIServiceControl.hpp"
#include "InkvaultApp/cli/CLISourceScan.hpp"
#include "InkvaultCore/watch/RecoveryFolderSuggestions.hpp"

namespace inkvault {

namespace {

/// The folder a command works on: the `--path` text when given (also with `--interactive`), else
/// the person's choice when `interactive`; standardized.
std::filesystem::path chooseFolder(std::string_view command, const std::optional<std::string>& path,
                                   bool interactive, const CLIFolderRequest& request,
                                   const CLIHandlerEnvironment& environment) {
    if (path) {
        return standardizedFolderURL(*path);
    }
    // With neither a path nor an interactive run there is nothing to ask, so the command fails
    // naming the missing option instead of opening a chooser.
    if (!interactive) {
        throw CLIError::pathRequired("--path", command);
    }
    const auto chosen = environment.folderChooser.chooseFolder(request);
    // A chooser closed without a choice becomes an exception, so callers never go on with an empty
    // folder. They call this before writing to the catalogue, which leaves it as it was.
    if (!chosen) {
        throw interactiveCancelled(command);
    }
    return standardizedFolderURL(chosen->native());
}

// Standardized the same way as a chosen folder because the two are compared with ==. Path equality
// looks at the text and not at the disk: /a/b and /a/./b name one folder but compare unequal.
std::filesystem::path recommendedFolder(const CLIRunContext& context) {
    return standardizedFolderURL(context.sources.recommendedRecoveryFolder().native());
}

/// The stored source; "source_not_found" when there is none.
RecoverySource requireSource(const UUID& sourceID, const CLIRunContext& context) {
    auto source = context.sources.source(sourceID);
    if (!source) {
        throw CLIError::sourceNotFound(sourceID);
    }
    return *std::move(source);
}

/// A stored source and the folder chosen for it.
struct SourceFolderChoice {
    // The record as it was before the change; callers still need its type and default flag after
    // the folder has been chosen.
    RecoverySource current;
    // The record's display path, standardized so that it can be compared with the chosen folder.
    std::filesystem::path currentFolder;
    std::filesystem::path folder;
};

/// The checks, the stored source and the chosen folder of `source replace` and `source reauthorize`;
/// the choice starts at the source's current folder.
SourceFolderChoice chooseFolderForSource(std::string_view command, const UUID& sourceID,
                                         const std::optional<std::string>& path, bool interactive,
                                         const char* prompt, const char* message,
                                         const CLIRunContext& context,
                                         const CLIHandlerEnvironment& environment, bool bundledAppLaunch) {
    // The order spares the person a pointless dialog: a wrong launch or an unknown ID fails before
    // any chooser opens.
    requireBundleAndForeground(command, environment, bundledAppLaunch);
    auto current = requireSource(sourceID, context);
    auto currentFolder = standardizedFolderURL(current.displayPath);
    // The request is used only when the chooser opens; with a path given, its texts and starting
    // folder go unread.
    auto folder = chooseFolder(command, path, interactive, {prompt, message, currentFolder}, environment);
    return {std::move(current), std::move(currentFolder), std::move(folder)};
}

/// Points the source at `folder` with a fresh bookmark and reads it back ("source_not_found" when
/// it went meanwhile).
RecoverySource repointSource(const UUID& sourceID, const std::filesystem::path& folder,
                             RecoverySourceType sourceType, bool isUserConfirmedDefault,
                             const CLIRunContext& context) {
    // The bookmark is made while the arguments are evaluated, before replaceSource is entered, so
    // if making it throws, the stored source keeps its old folder and bookmark.
    context.sources.replaceSource(sourceID, folder, makeBookmark(folder, context), sourceType,
                                  isUserConfirmedDefault);
    return requireSource(sourceID, context);
}

}  // namespace

RecoverySource createDefaultSource(const CLIRunContext& context, const CLIHandlerEnvironment& environment,
                                   const ApplicationBundle& bundle, bool bundledAppLaunch) {
    requireBundleAndForeground("source.createDefault", environment, bundledAppLaunch);
    const auto folder = recommendedFolder(context);
    // Must come before the directory is created; otherwise a refused folder would be left behind
    // on disk.
    refuseFolderInsideStorageRoot(folder, context);
    // The folder has to be there before a bookmark is made from it. Unlike source add, which
    // demands an existing folder, this command creates its own.
    environment.fileManager.createDirectory(folder, true);
    const auto match = existingSource(folder, context);
    // Both branches store the same values: customFolder as the type and true as the confirmed
    // default. A match therefore keeps its ID but loses any other type it had.
    auto saved = match ? repointSource(match->id, folder, RecoverySourceType::customFolder, true, context)
                       : context.sources.createSource(folder, makeBookmark(folder, context),
                                                      RecoverySourceType::customFolder, true);
    // Comes last so that a broker started here begins after the source is stored. If an earlier
    // step throws, no launch is attempted.
    maybeLaunchBrokerAppIfNeeded(context, environment, bundle, true);
    return saved;
}

// The strict counterpart of createDefaultSource: the folder must exist already, and one that is
// already stored is refused instead of refreshed.
RecoverySource addSource(const std::optional<std::string>& path, bool interactive,
                         const CLIRunContext& context, const CLIHandlerEnvironment& environment,
                         const ApplicationBundle& bundle, bool bundledAppLaunch) {
    constexpr std::string_view command = "source.add";
    requireBundleAndForeground(command, environment, bundledAppLaunch);
    const CLIFolderRequest request{
        "Choose Recovery Folder", "Select the recovery folder you want Quillstash to monitor.", std::nullopt};
    const auto folder = chooseFolder(command, path, interactive, request, environment);
    requireExistingDirectory(folder, environment);
    refuseFolderInsideStorageRoot(folder, context);
    // Checked before a bookmark is made or anything is written. The error carries the ID of the
    // source that holds the folder, which the caller can use with replace or reauthorize.
    if (const auto match = existingSource(folder, context)) {
        throw CLIError::sourceAlreadyExists(folder.native(), match->id);
    }
    // Picking the recommended folder by hand counts as confirming it: with /r recommended, adding
    // /r stores true and adding /r/sub stores false.
    const bool isRecommended = folder == recommendedFolder(context);
    const auto bookmark = makeBookmark(folder, context);
    auto created =
        context.sources.createSource(folder, bookmark, RecoverySourceType::customFolder, isRecommended);
    maybeLaunchBrokerAppIfNeeded(context, environment, bundle, true);
    return created;
}

RecoverySource replaceSourceFolder(const UUID& sourceID, const std::optional<std::string>& path,
                                   bool interactive, const CLIRunContext& context,
                                   const CLIHandlerEnvironment& environment, const ApplicationBundle& bundle,
                                   bool bundledAppLaunch) {
    const auto choice = chooseFolderForSource(
        "source.replace", sourceID, path, interactive, "Replace Recovery Folder",
        "Select the replacement recovery folder.", context, environment, bundledAppLaunch);
    const auto& folder = choice.folder;
    requireExistingDirectory(folder, environment);
    refuseFolderInsideStorageRoot(folder, context);
    // A match with the source itself is fine, so replacing a folder with the same folder passes
    // and renews its bookmark. If source A asks for the folder source B holds, B's ID is reported
    // as the conflict.
    if (const auto match = existingSource(folder, context); match && match->id != sourceID) {
        throw CLIError::sourcePathConflict(folder.native(), match->id);
    }
    // A suggested source keeps its type only when the folder stays the same. One suggested at /a
    // remains suggested after choosing /a and becomes customFolder after choosing /b; one that was
    // customFolder stays so in both cases.
    const bool keepsSuggestedType =
        choice.current.sourceType == RecoverySourceType::wordAutoRecoverySuggested &&
        folder == choice.currentFolder;
    // The default flag is worked out from the new folder and not carried over, so moving away from
    // the recommended folder clears it and moving to it sets it.
    auto saved = repointSource(
        sourceID, folder,
        keepsSuggestedType ? RecoverySourceType::wordAutoRecoverySuggested : RecoverySourceType::customFolder,
        folder == recommendedFolder(context), context);
    maybeLaunchBrokerAppIfNeeded(context, environment, bundle, true);
    return saved;
}

RecoverySource reauthorizeSource(const UUID& sourceID, const std::optional<std::string>& path,
                                 bool interactive, const CLIRunContext& context,
                                 const CLIHandlerEnvironment& environment, const ApplicationBundle& bundle,
                                 bool bundledAppLaunch) {
    const auto choice = chooseFolderForSource(
        "source.reauthorize", sourceID, path, interactive, "Reauthorize Recovery Folder",
        "Select the same recovery folder again so Quillstash can keep watching it.", context, environment,
        bundledAppLaunch);
    // Only the bookmark may change here, so another folder is refused. Since the folder is the
    // same, the type and default flag below are carried over from the old record, in contrast to
    // replaceSourceFolder, which derives them again.
    if (choice.folder != choice.currentFolder) {
        throw CLIError::reauthorizationRequiresSamePath(choice.currentFolder.native(),
                                                        choice.folder.native());
    }
    auto saved = repointSource(sourceID, choice.folder, choice.current.sourceType,
                               choice.current.isUserConfirmedDefault, context);
    maybeLaunchBrokerAppIfNeeded(context, environment, bundle, true);
    return saved;
}

// Drops the source from the catalogue. The lookup serves only to turn an unknown ID into
// source_not_found; its record is discarded. There is no confirmation parameter, so a direct call
// removes at once, and no broker launch follows.
void removeSource(const UUID& sourceID, const CLIRunContext& context,
                  const CLIHandlerEnvironment& environment, bool bundledAppLaunch) {
    requireBundleAndForeground("source.remove", environment, bundledAppLaunch);
    (void)requireSource(sourceID, context);
    context.sources.removeSource(sourceID);
}

// The text covers both outcomes, since createDefaultSource does not report whether it created or
// refreshed the source. The first string of each such result repeats the command's ID from its
// table row, so the two must be changed together.
CLISourceActionResult runSourceCreateDefault(const CLIRunContext& context,
                                             const CLIHandlerEnvironment& environment,
                                             const ApplicationBundle& bundle, bool bundledAppLaunch) {
    return {"source.createDefault", "Created or confirmed the recommended recovery folder.",
            CLIRecoverySourceSummary::fromRecoverySource(
                createDefaultSource(context, environment, bundle, bundledAppLaunch))};
}

CLISourceActionResult runSourceAdd(const std::optional<std::string>& path, bool interactive,
                                   const CLIRunContext& context, const CLIHandlerEnvironment& environment,
                                   const ApplicationBundle& bundle, bool bundledAppLaunch) {
    return {"source.add", "Added recovery folder.",
            CLIRecoverySourceSummary::fromRecoverySource(
                addSource(path, interactive, context, environment, bundle, bundledAppLaunch))};
}

CLISourceActionResult runSourceReplace(const UUID& sourceID, const std::optional<std::string>& path,
                                       bool interactive, const CLIRunContext& context,
                                       const CLIHandlerEnvironment& environment,
                                       const ApplicationBundle& bundle, bool bundledAppLaunch) {
    return {"source.replace", "Updated recovery folder.",
            CLIRecoverySourceSummary::fromRecoverySource(replaceSourceFolder(
                sourceID, path, interactive, context, environment, bundle, bundledAppLaunch))};
}

CLISourceActionResult runSourceReauthorize(const UUID& sourceID, const std::optional<std::string>& path,
                                           bool interactive, const CLIRunContext& context,
                                           const CLIHandlerEnvironment& environment,
                                           const ApplicationBundle& bundle, bool bundledAppLaunch) {
    return {"source.reauthorize", "Reauthorized recovery folder.",
            CLIRecoverySourceSummary::fromRecoverySource(reauthorizeSource(
                sourceID, path, interactive, context, environment, bundle, bundledAppLaunch))};
}

// Answers with the ID alone, because the record is gone by the time the result is built.
CLISourceRemovalResult runSourceRemove(const UUID& sourceID, const CLIRunContext& context,
                                       const CLIHandlerEnvironment& environment, bool bundledAppLaunch) {
    removeSource(sourceID, context, environment, bundledAppLaunch);
    return {"source.remove", "Removed recovery folder.", sourceID};
}

}  // namespace inkvault

// The source group: its rows, how their values are read, and their handlers. `source scan` goes
// through the broker (CLISourceScan.cpp); the reveal commands and `word open` are in
// CLIRevealOpen.cpp.
namespace inkvault {

namespace {

using namespace CLIRowFlag;
using namespace CLIEffect;

CLIPayload::OptionalPath readOptionalPath(const CLIWords& words) {
    return CLIPayload::OptionalPath{words.optionalPath("--path")};
}

// Serves both replace and reauthorize, which differ in what they do with the folder and not in
// their arguments.
CLIPayload::SourcePath readSourcePath(const CLIWords& words) {
    const UUID sourceID = words.uuid("--source-id");
    return CLIPayload::SourcePath{sourceID, words.optionalPath("--path")};
}

/// The text of an optional path argument.
std::optional<std::string> pathText(const std::optional<CLIText>& path) {
    // Unwraps the parsed argument so that the functions above take plain strings and stay
    // independent of the command-line payload types.
    return path ? std::optional(path->value) : std::nullopt;
}

CLIInvocationResult sourceRecommended(const CLIRun& run) {
    SourceCatalog& sources = run.context.sources;
    const auto folder = sources.recommendedRecoveryFolder();
    return run.emit(
        CLISourceRecommendedResult{folder.string(), sources.recommendedRecoveryFolderExplanation(folder)});
}

CLIInvocationResult sourceList(const CLIRun& run) {
    return run.emit(listOf(run.context.sources.listSources(), CLIRecoverySourceSummary::fromRecoverySource));
}

CLIInvocationResult sourceGet(const CLIRun& run) {
    const UUID& sourceID = run.command().as<CLIPayload::Source>().sourceID;
    const auto source = run.context.sources.source(sourceID);
    if (!source) {
        throw CLIError::sourceNotFound(sourceID);
    }
    return run.emit(CLIRecoverySourceSummary::fromRecoverySource(*source));
}

// This and the other handlers that need an environment take it from the context; sourceScan alone
// builds a routed run.
CLIInvocationResult sourceCreateDefault(const CLIRun& run) {
    return run.emit(runSourceCreateDefault(run.context, run.context.handlerEnvironment(), run.bundle,
                                           run.bundledAppLaunch));
}

CLIInvocationResult sourceAdd(const CLIRun& run) {
    return run.emit(runSourceAdd(pathText(run.command().as<CLIPayload::OptionalPath>().path),
                                 run.options().interactive, run.context, run.context.handlerEnvironment(),
                                 run.bundle, run.bundledAppLaunch));
}

CLIInvocationResult sourceReplace(const CLIRun& run) {
    const auto& payload = run.command().as<CLIPayload::SourcePath>();
    return run.emit(runSourceReplace(payload.sourceID, pathText(payload.path), run.options().interactive,
                                     run.context, run.context.handlerEnvironment(), run.bundle,
                                     run.bundledAppLaunch));
}

CLIInvocationResult sourceReauthorize(const CLIRun& run) {
    const auto& payload = run.command().as<CLIPayload::SourcePath>();
    return run.emit(runSourceReauthorize(payload.sourceID, pathText(payload.path), run.options().interactive,
                                         run.context, run.context.handlerEnvironment(), run.bundle,
                                         run.bundledAppLaunch));
}

// A handler in the table receives only the run, so the two wrappers below exist to fix the value
// of enabled.
CLIInvocationResult sourceEnablement(const CLIRun& run, bool enabled) {
    return run.emit(runSourceEnablement(enabled, run.command().as<CLIPayload::Source>().sourceID, run.context,
                                        run.context.handlerEnvironment(), run.bundle, run.bundledAppLaunch));
}

CLIInvocationResult sourceEnable(const CLIRun& run) {
    return sourceEnablement(run, true);
}

CLIInvocationResult sourceDisable(const CLIRun& run) {
    return sourceEnablement(run, false);
}

CLIInvocationResult sourceRemove(const CLIRun& run) {
    return run.emit(runSourceRemove(run.command().as<CLIPayload::Source>().sourceID, run.context,
                                    run.context.handlerEnvironment(), run.bundledAppLaunch));
}

CLIInvocationResult sourceScan(const CLIRun& run) {
    // Kept as a named local so that it lives until the scan has returned; the environment is taken
    // from it.
    CLIRoutedRun routed(run);
    return run.emit(
        runSourceScan(run.command().as<CLIPayload::Source>().sourceID, run.context, routed.environment()));
}

CLIInvocationResult sourceReveal(const CLIRun& run) {
    return run.emit(runSourceReveal(run.command().as<CLIPayload::Source>().sourceID, run.options().noOpen,
                                    run.context, run.context.handlerEnvironment()));
}

CLIInvocationResult sourceRevealRecommended(const CLIRun& run) {
    return run.emit(
        runSourceRevealRecommended(run.options().noOpen, run.context, run.context.handlerEnvironment()));
}

CLIInvocationResult wordOpen(const CLIRun& run) {
    return run.emit(openWordApplication(run.options().noOpen, run.context.handlerEnvironment()));
}

}  // namespace

// Built on the first call and reused; all three objects are static, so the reference stays valid
// for the life of the program.
const CLICommandGroup& sourceCommands() {
    static const CLICommandRow rows[]{
        // Rows whose handler reads no payload use noValues. The interactive flag marks just the
        // three commands that end in chooseFolder: add, replace and reauthorize. The mutation rows
        // are also the ones without safeWhileRunning.
        commandRow(CLICommandCase::sourceRecommended, "source.recommended", "source recommended", 1, readOnly,
                   safeWhileRunning, noValues(), sourceRecommended),
        commandRow(CLICommandCase::sourceList, "source.list", "source list", 1, readOnly, safeWhileRunning,
                   noValues(), sourceList),
        commandRow(CLICommandCase::sourceGet, "source.get", "source get --source-id <uuid>", 1, readOnly,
                   safeWhileRunning, parsedBy<readSourceID>(), sourceGet),
        commandRow(CLICommandCase::sourceCreateDefault, "source.createDefault", "source create-default", 2,
                   mutation, bundledApp, noValues(), sourceCreateDefault),
        commandRow(CLICommandCase::sourceAdd, "source.add", "source add [--path <path>]", 2, mutation,
                   bundledApp | interactive, parsedBy<readOptionalPath>(), sourceAdd),
        commandRow(CLICommandCase::sourceReplace, "source.replace",
                   "source replace --source-id <uuid> [--path <path>]", 2, mutation, bundledApp | interactive,
                   parsedBy<readSourcePath>(), sourceReplace),
        commandRow(CLICommandCase::sourceReauthorize, "source.reauthorize",
                   "source reauthorize --source-id <uuid> [--path <path>]", 2, mutation,
                   bundledApp | interactive, parsedBy<readSourcePath>(), sourceReauthorize),
        commandRow(CLICommandCase::sourceEnable, "source.enable", "source enable --source-id <uuid>", 2,
                   mutation, bundledApp, parsedBy<readSourceID>(), sourceEnable),
        commandRow(CLICommandCase::sourceDisable, "source.disable", "source disable --source-id <uuid>", 2,
                   mutation, bundledApp, parsedBy<readSourceID>(), sourceDisable),
        commandRow(CLICommandCase::sourceRemove, "source.remove", "source remove --source-id <uuid> --force",
                   2, mutation, bundledApp | force, parsedBy<readSourceID>(), sourceRemove),
        commandRow(CLICommandCase::sourceScan, "source.scan", "source scan --source-id <uuid>", 2,
                   brokerRouted, bundledApp | brokerLock | safeWhileRunning, parsedBy<readSourceID>(),
                   sourceScan),
        commandRow(CLICommandCase::sourceReveal, "source.reveal", "source reveal --source-id <uuid>", 2,
                   readOnly, openFinder | noOpen | safeWhileRunning, parsedBy<readSourceID>(), sourceReveal),
        commandRow(CLICommandCase::sourceRevealRecommended, "source.revealRecommended",
                   "source reveal-recommended", 2, readOnly, openFinder | noOpen | safeWhileRunning,
                   noValues(), sourceRevealRecommended),
        commandRow(CLICommandCase::wordOpen, "word.open", "word open", 2, readOnly,
                   openWord | noOpen | safeWhileRunning, noValues(), wordOpen),
    };
    // One entry for each first word used by the rows; "word" is listed because word open lives in
    // this table too.
    static constexpr CLIGroupWord words[]{
        {"source", CLIGroupWord::atLeast, 2, "source recommended|list|get --source-id <uuid>"},
        {"word", CLIGroupWord::exactly, 2, "word open"}};
    static const CLICommandGroup group{rows, words};
    return group;
}

}  // namespace inkvault
