#pragma once

#include "InkvaultApp/cli/CLIRun.hpp"

namespace inkvault {
class MetadataDatabaseUnavailableError;
}

/// The dispatcher's cases, one function per command, named after its `CLICommandCase`. Each starts
/// from the run and ends in `run.emit(...)` (or a stream's own result), or throws.
namespace inkvault::CLICases {

// Queries answered from the catalogue, the paths, the runtime log, the repositories and the
// process inventory (CLIQueryCases.cpp).
CLIInvocationResult help(const CLIRun& run);
CLIInvocationResult statusGet(const CLIRun& run);
CLIInvocationResult doctorRun(const CLIRun& run);
/// `doctor run` when the storage root's database cannot be opened (no container): the report of
/// what can be seen without it, with the error as a finding, emitted as a success.
CLIInvocationResult doctorRunWithoutDatabase(const CLIInvocation& invocation, const ApplicationBundle& bundle,
                                             ContinuousClock::time_point start,
                                             const MetadataDatabaseUnavailableError& error);
CLIInvocationResult pathsGet(const CLIRun& run);
CLIInvocationResult logsPath(const CLIRun& run);
CLIInvocationResult logsRecent(const CLIRun& run);
CLIInvocationResult logsTail(const CLIRun& run);
CLIInvocationResult eventsList(const CLIRun& run);
CLIInvocationResult eventsWatch(const CLIRun& run);
CLIInvocationResult appForegroundStatus(const CLIRun& run);
CLIInvocationResult helperStatus(const CLIRun& run);
CLIInvocationResult sourceRecommended(const CLIRun& run);
CLIInvocationResult sourceList(const CLIRun& run);
CLIInvocationResult sourceGet(const CLIRun& run);
CLIInvocationResult historyList(const CLIRun& run);
CLIInvocationResult historyGet(const CLIRun& run);
CLIInvocationResult historyDelete(const CLIRun& run);
CLIInvocationResult snapshotList(const CLIRun& run);
CLIInvocationResult snapshotPreview(const CLIRun& run);
CLIInvocationResult snapshotOperations(const CLIRun& run);
CLIInvocationResult cleanupStatus(const CLIRun& run);
CLIInvocationResult adminServiceState(const CLIRun& run);
CLIInvocationResult adminBrokerLock(const CLIRun& run);
CLIInvocationResult adminStagedCandidates(const CLIRun& run);
CLIInvocationResult adminProtectedActions(const CLIRun& run);
CLIInvocationResult maintenanceStats(const CLIRun& run);
CLIInvocationResult maintenanceScanBlobStore(const CLIRun& run);

// Commands that change state, open or reveal something: one file each (CLIActionCases*.cpp).
CLIInvocationResult monitoringEnable(const CLIRun& run);
CLIInvocationResult monitoringDisable(const CLIRun& run);
CLIInvocationResult monitoringStopAndQuit(const CLIRun& run);
CLIInvocationResult settingsLaunchAtLoginEnable(const CLIRun& run);
CLIInvocationResult settingsLaunchAtLoginDisable(const CLIRun& run);
CLIInvocationResult sourceEnable(const CLIRun& run);
CLIInvocationResult sourceDisable(const CLIRun& run);
CLIInvocationResult helperOpenLoginItems(const CLIRun& run);
CLIInvocationResult snapshotRetryLatestOperation(const CLIRun& run);
CLIInvocationResult adminBrokerScanSource(const CLIRun& run);
CLIInvocationResult sourceCreateDefault(const CLIRun& run);
CLIInvocationResult sourceAdd(const CLIRun& run);
CLIInvocationResult sourceReplace(const CLIRun& run);
CLIInvocationResult sourceReauthorize(const CLIRun& run);
CLIInvocationResult sourceRemove(const CLIRun& run);
CLIInvocationResult sourceScan(const CLIRun& run);
CLIInvocationResult helperRegister(const CLIRun& run);
CLIInvocationResult helperUnregister(const CLIRun& run);
CLIInvocationResult snapshotRestoreCopy(const CLIRun& run);
CLIInvocationResult snapshotRecoverThroughWord(const CLIRun& run);
CLIInvocationResult cleanupRun(const CLIRun& run);
CLIInvocationResult maintenanceRun(const CLIRun& run);
CLIInvocationResult maintenanceStartup(const CLIRun& run);
CLIInvocationResult adminProcessProtectedActions(const CLIRun& run);
CLIInvocationResult adminProcessCleanups(const CLIRun& run);
CLIInvocationResult sourceReveal(const CLIRun& run);
CLIInvocationResult sourceRevealRecommended(const CLIRun& run);
CLIInvocationResult wordOpen(const CLIRun& run);
CLIInvocationResult snapshotRevealLatestArtifact(const CLIRun& run);
CLIInvocationResult snapshotOpenRecoveryFolder(const CLIRun& run);

}  // namespace inkvault::CLICases
