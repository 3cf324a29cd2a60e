// The cases whose work is not part of this build yet. Each fails as "command_failed" rather than
// print a made-up result. The file that builds a case (CLIActionCases*.cpp) removes its line here;
// the blank lines keep removals from different branches apart.
#include "InkvaultApp/cli/CLICases.hpp"
#include "InkvaultApp/cli/CLIDispatcher.hpp"

// clang-format off
#define INKVAULT_PENDING_CASE(name) \
    CLIInvocationResult name(const CLIRun& run) { throw CLICommandUnavailableError(run.command().commandID()); }
// clang-format on

namespace inkvault::CLICases {

INKVAULT_PENDING_CASE(monitoringEnable)

INKVAULT_PENDING_CASE(monitoringDisable)

INKVAULT_PENDING_CASE(monitoringStopAndQuit)

INKVAULT_PENDING_CASE(settingsLaunchAtLoginEnable)

INKVAULT_PENDING_CASE(settingsLaunchAtLoginDisable)

INKVAULT_PENDING_CASE(sourceEnable)

INKVAULT_PENDING_CASE(sourceDisable)

INKVAULT_PENDING_CASE(helperOpenLoginItems)

INKVAULT_PENDING_CASE(sourceCreateDefault)

INKVAULT_PENDING_CASE(sourceAdd)

INKVAULT_PENDING_CASE(sourceReplace)

INKVAULT_PENDING_CASE(sourceReauthorize)

INKVAULT_PENDING_CASE(sourceRemove)

INKVAULT_PENDING_CASE(helperRegister)

INKVAULT_PENDING_CASE(helperUnregister)

INKVAULT_PENDING_CASE(maintenanceRun)

INKVAULT_PENDING_CASE(maintenanceStartup)

INKVAULT_PENDING_CASE(sourceReveal)

INKVAULT_PENDING_CASE(sourceRevealRecommended)

INKVAULT_PENDING_CASE(wordOpen)

INKVAULT_PENDING_CASE(snapshotRevealLatestArtifact)

INKVAULT_PENDING_CASE(snapshotOpenRecoveryFolder)

}  // namespace inkvault::CLICases
