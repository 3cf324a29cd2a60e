// The admin group: the service state and the broker lock as stored, the queues of staged
// candidates and protected actions, and the administrative processing run by the broker
// (CLIAdminProcessing.cpp, CLISourceScan.cpp).
#include "InkvaultApp/cli/CLIAdminProcessing.hpp"
#include "InkvaultApp/cli/CLICommandCase.hpp"
#include "InkvaultApp/cli/CLICommandTable.hpp"
#include "InkvaultApp/cli/CLIPhaseTwoExecutor.hpp"
#include "InkvaultApp/cli/CLIProcessInventory.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRoutedRun.hpp"
#include "InkvaultApp/cli/CLISourceScan.hpp"
#include "InkvaultApp/cli/CLIStatusSnapshot.hpp"
#include "InkvaultCore/service/BundleConfiguration.hpp"

namespace inkvault {

namespace {

using namespace CLIRowFlag;
using namespace CLIEffect;

// Builds the payload that adminStagedCandidates unpacks. Both options may be absent, and an absent
// one stays empty in the payload; status is read before limit, so a bad status is met first when
// both are wrong.
CLIPayload::StagedCandidates readStagedCandidates(const CLIWords& words) {
    const auto status = words.optionalEnum<StagedCandidateStatus>("--status");
    return CLIPayload::StagedCandidates{status, words.optionalPositiveInt("--limit")};
}

// The same two options as for staged candidates, but the status is checked against the values of
// ProtectedActionStatus, so the two commands accept different words.
CLIPayload::ProtectedActions readProtectedActions(const CLIWords& words) {
    const auto status = words.optionalEnum<ProtectedActionStatus>("--status");
    return CLIPayload::ProtectedActions{status, words.optionalPositiveInt("--limit")};
}

// Reports the state twice, as stored and as evaluated, so that a stored state which no longer fits
// the running processes can be seen next to its evaluation.
CLIInvocationResult adminServiceState(const CLIRun& run) {
    const CLIRunContext& context = run.context;
    // Read before the evaluation, so this copy is what was stored when the command began.
    const ServiceState persisted = context.service.loadServiceState();
    // Evaluated as status get and the doctor evaluate it.
    const ServiceState evaluated = readServiceState(context).evaluated;
    // Both records use this one probe, so a difference in liveness between them does not come from
    // different ways of asking.
    const ProcessLivenessProbe& liveness = context.environment.processLiveness();
    return run.emit(CLIAdminServiceStateResult{
        CLIServiceStateRecord::fromServiceState(persisted, context.environment.clock(), liveness),
        CLIServiceStateRecord::fromServiceState(evaluated, context.environment.clock(), liveness)});
}

// Sets the stored lock beside what the system shows: the service state and lock records are loaded
// first, then heldBroker compares them with the running applications and the watch lock file. A
// record alone would not show whether a process still stands behind it.
CLIInvocationResult adminBrokerLock(const CLIRun& run) {
    const CLIRunContext& context = run.context;
    const ServiceState state = context.service.loadServiceState();
    const auto lock = context.broker.loadBrokerLock();
    const auto& table = context.environment.processTable();
    const auto& scope = context.environment.processScope();
    // Not const, because it is moved into the result below; a const value would be copied without
    // any warning. The application list is limited to the app's bundle identifier and to the
    // process scope that heldBroker also gets.
    auto held = heldBroker(
        state, lock, runningApplications(table, InkvaultBundleConfiguration::appBundleIdentifier, scope),
        table, scope, FileManager::defaultManager(), context.environment.storagePaths().brokerWatchLockURL());
    // The lock may be absent, and it is passed on as it was loaded, so a missing lock is still
    // reported as a result and does not end the command here.
    return run.emit(CLIBrokerLockSnapshot::fromLock(lock, state, context.environment.clock(),
                                                    context.environment.processLiveness(), std::move(held)));
}

CLIInvocationResult adminStagedCandidates(const CLIRun& run) {
    // The names are bound in the order in which the payload declares its members, so reordering
    // those members would swap or break them here and in readStagedCandidates.
    const auto& [status, limit] = run.command().as<CLIPayload::StagedCandidates>();
    return run.emit(CLIListResult<CLIStagedCandidateRecord>{
        CLIPhaseTwoExecutor::listStagedCandidates(status, limit, run.context)});
}

// Lists requests without processing them; adminProcessProtectedActions is the command that works
// through the queue.
CLIInvocationResult adminProtectedActions(const CLIRun& run) {
    const auto& [status, limit] = run.command().as<CLIPayload::ProtectedActions>();
    return run.emit(CLIListResult<CLIProtectedActionRequestRecord>{
        CLIPhaseTwoExecutor::listProtectedActionRequests(status, limit, run.context)});
}

CLIInvocationResult adminProcessProtectedActions(const CLIRun& run) {
    // Held in a named local so that it is still there while the handler uses the environment made
    // from it.
    CLIRoutedRun routed(run);
    return run.emit(runAdminProcessProtectedActions(run.context, routed.environment()));
}

CLIInvocationResult adminProcessCleanups(const CLIRun& run) {
    CLIRoutedRun routed(run);
    return run.emit(runAdminProcessCleanups(run.context, routed.environment()));
}

CLIInvocationResult adminBrokerScanSource(const CLIRun& run) {
    CLIRoutedRun routed(run);
    // Checked before the scan starts, so a refusal leaves the source untouched. The ID is written
    // out here and again in the row below, and the two must stay equal for errors to name the
    // right command.
    routed.ensureNoForegroundApp("admin.brokerScanSource");
    return run.emit(
        runSourceScan(run.command().as<CLIPayload::Source>().sourceID, run.context, routed.environment()));
}

}  // namespace

// Gives the command table its admin group. The rows, words and group are built on the first call
// and last until the program ends, so callers may keep the reference.
const CLICommandGroup& adminCommands() {
    // A row joins an ID, its usage text, effect and flags to a parser and a handler. The parser
    // must build the payload type that the handler reads, as readStagedCandidates does for
    // adminStagedCandidates; handlers that read no payload use noValues. The three adminMutation
    // rows share the bundledApp, brokerLock and internalCLI flags, and processing protected
    // actions adds openWord.
    static const CLICommandRow rows[]{
        commandRow(CLICommandCase::adminServiceState, "admin.serviceState", "admin service-state", 1,
                   readOnly, safeWhileRunning, noValues(), adminServiceState),
        commandRow(CLICommandCase::adminBrokerLock, "admin.brokerLock", "admin broker-lock", 1, readOnly,
                   safeWhileRunning, noValues(), adminBrokerLock),
        commandRow(CLICommandCase::adminStagedCandidates, "admin.stagedCandidates",
                   "admin staged-candidates [--status <status>] [--limit <n>]", 3, readOnly,
                   internalCLI | safeWhileRunning, parsedBy<readStagedCandidates>(), adminStagedCandidates),
        commandRow(CLICommandCase::adminProtectedActions, "admin.protectedActions",
                   "admin protected-actions [--status <status>] [--limit <n>]", 3, readOnly,
                   internalCLI | safeWhileRunning, parsedBy<readProtectedActions>(), adminProtectedActions),
        commandRow(CLICommandCase::adminProcessProtectedActions, "admin.processProtectedActions",
                   "admin process-protected-actions", 3, adminMutation,
                   bundledApp | brokerLock | internalCLI | openWord, noValues(),
                   adminProcessProtectedActions),
        commandRow(CLICommandCase::adminProcessCleanups, "admin.processCleanups", "admin process-cleanups", 3,
                   adminMutation, bundledApp | brokerLock | internalCLI, noValues(), adminProcessCleanups),
        commandRow(CLICommandCase::adminBrokerScanSource, "admin.brokerScanSource",
                   "admin broker-scan-source --source-id <uuid>", 3, adminMutation,
                   bundledApp | brokerLock | internalCLI, parsedBy<readSourceID>(), adminBrokerScanSource),
    };
    // The usage text for the bare group word names the four read-only commands; the three that
    // change something are left out of it.
    static constexpr CLIGroupWord words[]{
        {"admin", CLIGroupWord::atLeast, 2,
         "admin service-state|broker-lock|staged-candidates|protected-actions"}};
    // Made from the two arrays above, which are static as well, so the group cannot outlast them
    // in use.
    static const CLICommandGroup group{rows, words};
    return group;
}

}  // namespace inkvault
