/*
 * Carries out the cleanup command group: one handler reports the current cleanup summary, the
 * other turns actionable cleanup records into queued requests and waits until they are settled. A
 * run goes from records to their sources, then to folder access, and touches the records and the
 * queue only once those steps have succeeded. Records, sources and requests are tied together by
 * UUID. The removal itself is left to whoever drains the queue, which the broker router settles
 * from the state of the lock.
 */
#include "InkvaultApp/cli/CLICleanupCommands.hpp"

#include <map>
#include <vector>

#include "InkvaultApp/cli/CLIBrokerRouting.hpp"
#include "InkvaultApp/cli/CLICommandCase.hpp"
#include "InkvaultApp/cli/CLICommandTable.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIFolderSteps.hpp"
#include "InkvaultApp/cli/CLIPhaseTwoExecutor.hpp"
#include "InkvaultApp/cli/CLIRoutedRun.hpp"
#include "InkvaultCore/model/RecoveryArtifactCleanup.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {

namespace {

constexpr std::string_view cleanupRunCommand = "cleanup.run";

CLIError reauthorizationRequired(const std::vector<RecoverySource>& folders) {
    CLIAgentGuidance guidance;
    guidance.canRetry = true;
    for (const auto& folder : folders) {
        guidance.suggestedCommands.push_back(
            "source reauthorize --source-id " + folder.id.uuidString() + " --interactive");
    }
    guidance.requiresUserInput = true;
    // A person has to pick the folder again in the reauthorization panel. The code keeps its
    // established name: agents match it.
    guidance.reason = "macos_privacy_prompt";
    guidance.suggestedPrompt = "Approve the folder reauthorization panel for the affected recovery folder.";
    return CLIError("cleanup_reauthorization_required",
                    "One or more recovery folders need to be reauthorized before cleanup can continue.",
                    CLIExitCode::permissionRequired, {}, std::move(guidance));
}

}  // namespace

RecoverySource reauthorizeSourceForCleanup(const RecoverySource& source, const CLIRunContext& context,
                                           const CLIActionEnvironment& environment) {
    // The stored and the chosen path get the same standardization, so a difference in spelling
    // that it removes does not count as another folder in the comparison below.
    const std::filesystem::path expected = standardizedPath(source.displayPath);
    const auto chosen = environment.handler.folderChooser.chooseFolder({
        .prompt = "Reauthorize Folder",
        .message = "To clean up tracked recovery artifacts, select this same recovery folder again so "
                   "Quillstash can reach it.",
        .startDirectory = expected,
    });
    // Giving no choice ends the command before this folder is saved; folders that the caller's
    // loop has already replaced keep their new state.
    if (!chosen) {
        throw interactiveCancelled(cleanupRunCommand);
    }
    const std::filesystem::path folder = standardizedPath(chosen->string());
    if (folder != expected) {
        throw CLIError::reauthorizationRequiresSamePath(expected.string(), folder.string());
    }
    // Without a `makeBookmark` function the source is saved with no bookmark. The id, type and
    // confirmed-default flag are passed on from the old source, so records already matched to this
    // id still point to it.
    const auto bookmark = environment.makeBookmark ? environment.makeBookmark(folder) : std::nullopt;
    context.sources.replaceSource(source.id, folder, bookmark, source.sourceType,
                                  source.isUserConfirmedDefault);
    // `source` still holds the values from before the replacement, so the stored row is read back;
    // it can be absent, which is reported as a source not found.
    auto reloaded = context.sources.source(source.id);
    if (!reloaded) {
        throw CLIError::sourceNotFound(source.id);
    }
    return std::move(*reloaded);
}

CLICleanupActionResult runCleanupRun(const CLIGlobalOptions& options, const CLIRunContext& context,
                                     const CLIActionEnvironment& environment) {
    if (!environment.bundledAppLaunch) {
        throw CLIError::bundledAppRequired(cleanupRunCommand);
    }
    // With nothing to do the command succeeds here, before it lists sources, queues requests or
    // looks at the broker lock.
    const auto records = context.maintenance.actionableCleanupRecords(environment.handler.clock.now());
    if (records.empty()) {
        return CLICleanupActionResult{std::string(cleanupRunCommand),
                                      "No tracked recovery artifacts need cleanup right now.",
                                      CLIPhaseTwoExecutor::loadCleanupSummary(context)};
    }

    // Listed once, so that each record is matched against the same set of sources.
    const auto sources = context.sources.listSources();
    std::map<UUID, UUID> sourceOfRecord;
    std::vector<RecoverySource> foldersToReauthorize;
    for (const auto& record : records) {
        const auto resolved = RecoveryArtifactCleanupSourceResolver::resolve(
            record, sources, environment.handler.fileManager, environment.handler.clock);
        // One record without a match stops the whole run, even when others were matched: of three
        // records with the second unmatched, the third is not looked at and none is marked or
        // queued.
        if (!resolved) {
            throw CLIError("cleanup_source_unresolved",
                           "Quillstash could not match one or more tracked cleanup artifacts to a current "
                           "recovery folder.",
                           CLIExitCode::failed);
        }
        sourceOfRecord[record.id] = resolved->source.id;
        // Readiness matters only when the match is a current recovery source; for another kind of
        // match the status is not checked here.
        if (resolved->usesCurrentRecoverySource && resolved->source.status != RecoverySourceStatus::ready) {
            foldersToReauthorize.push_back(resolved->source);
        }
    }
    if (!foldersToReauthorize.empty()) {
        if (!options.interactive) {
            throw reauthorizationRequired(foldersToReauthorize);
        }
        for (const auto& folder : foldersToReauthorize) {
            reauthorizeSourceForCleanup(folder, context, environment);
        }
    }

    std::vector<UUID> recordIDs;
    for (const auto& record : records) {
        recordIDs.push_back(record.id);
    }
    context.maintenance.markCleanupRecordsRequested(recordIDs, environment.handler.clock.now());
    std::vector<UUID> requestIDs;
    // The loop that resolved the sources gave every record an entry or threw, so `at` finds each
    // id. The returned request ids are kept because the wait below follows exactly these requests.
    for (const auto& record : records) {
        requestIDs.push_back(context.recovery
                                 .enqueueRequest(ProtectedActionKind::cleanupArtifact,
                                                 sourceOfRecord.at(record.id), record.snapshotID,
                                                 std::nullopt, record.id)
                                 .id);
    }

    const CLIBrokerRouter router(context.broker, context.recovery, environment.brokerRouting());
    // Routing comes before waiting: with a free lock this call drains the queue here, while with a
    // live holder the requests stay queued and the wait polls for them. A failed request makes the
    // wait throw, so the result below is built only after every request has completed, and its
    // summary is loaded after that work.
    router.routeQueuedWork();
    router.waitForProtectedActionRequest(requestIDs);
    return CLICleanupActionResult{std::string(cleanupRunCommand),
                                  "Requested cleanup for tracked recovery artifacts.",
                                  CLIPhaseTwoExecutor::loadCleanupSummary(context)};
}

}  // namespace inkvault

// The cleanup group: its rows, how their values are read, and their handlers.
namespace inkvault {

namespace {

using namespace CLIRowFlag;
using namespace CLIEffect;

CLIInvocationResult cleanupStatus(const CLIRun& run) {
    return run.emit(CLIPhaseTwoExecutor::loadCleanupSummary(run.context));
}

CLIInvocationResult cleanupRun(const CLIRun& run) {
    // A named local, so that it outlives the call that works with its environment.
    CLIRoutedRun routed(run);
    return run.emit(runCleanupRun(run.options(), run.context, routed.environment()));
}

}  // namespace

const CLICommandGroup& cleanupCommands() {
    static const CLICommandRow rows[]{
        commandRow(CLICommandCase::cleanupStatus, "cleanup.status", "cleanup status", 2, readOnly,
                   safeWhileRunning, noValues(), cleanupStatus),
        commandRow(CLICommandCase::cleanupRun, "cleanup.run", "cleanup run --force", 2, brokerRouted,
                   bundledApp | force | interactive | safeWhileRunning, noValues(), cleanupRun),
    };
    static constexpr CLIGroupWord words[]{{"cleanup", CLIGroupWord::exactly, 2, "cleanup status|run"}};
    static const CLICommandGroup group{rows, words};
    return group;
}

}  // namespace inkvault
