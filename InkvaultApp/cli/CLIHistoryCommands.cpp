// The history group: listing, reading and deleting histories.
#include "InkvaultApp/cli/CLICommandCase.hpp"
#include "InkvaultApp/cli/CLICommandTable.hpp"
#include "InkvaultApp/cli/CLIPhaseTwoExecutor.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"

namespace inkvault {

namespace {

using namespace CLIRowFlag;
using namespace CLIEffect;

// Uses the same record conversion as historyGet, so a history has the same fields in the list as
// on its own.
CLIInvocationResult historyList(const CLIRun& run) {
    return run.emit(
        listOf(run.context.histories.listHistories(), CLIHistorySummaryRecord::fromHistorySummary));
}

CLIInvocationResult historyGet(const CLIRun& run) {
    // This access relies on the command's row pairing this handler with the readHistoryID parser;
    // a change to either side has to keep the payload type in step.
    const UUID& historyID = run.command().as<CLIPayload::History>().historyID;
    const auto summary = run.context.histories.historySummary(historyID);
    // An unknown identifier is an error of its own, not an empty result, so a caller can tell it
    // from a history that was found.
    if (!summary) {
        throw CLIError::historyNotFound(historyID);
    }
    return run.emit(CLIHistorySummaryRecord::fromHistorySummary(*summary));
}

// Only unpacks the identifier and emits the result; the deletion belongs to runHistoryDelete,
// which is also told whether this is a bundled launch.
CLIInvocationResult historyDelete(const CLIRun& run) {
    return run.emit(CLIPhaseTwoExecutor::runHistoryDelete(run.command().as<CLIPayload::History>().historyID,
                                                          run.context, run.bundledAppLaunch));
}

}  // namespace

const CLICommandGroup& historyCommands() {
    // Each row binds a command's case, dotted identifier and syntax to its flags, argument parser
    // and handler. The list command takes no values, and its handler accordingly reads no payload;
    // the other two share one parser because both need just a history identifier.
    static const CLICommandRow rows[]{
        commandRow(CLICommandCase::historyList, "history.list", "history list", 1, readOnly, safeWhileRunning,
                   noValues(), historyList),
        commandRow(CLICommandCase::historyGet, "history.get", "history get --history-id <uuid>", 1, readOnly,
                   safeWhileRunning, parsedBy<readHistoryID>(), historyGet),
        commandRow(CLICommandCase::historyDelete, "history.delete",
                   "history delete --history-id <uuid> --force", 2, mutation, bundledApp | force,
                   parsedBy<readHistoryID>(), historyDelete),
    };
    static constexpr CLIGroupWord words[]{{"history", CLIGroupWord::atLeast, 2, "history list|get"}};
    // Built once, on the first call, from the two tables above. Being static, it outlives the
    // call, so the returned reference stays valid for later callers.
    static const CLICommandGroup group{rows, words};
    return group;
}

}  // namespace inkvault
