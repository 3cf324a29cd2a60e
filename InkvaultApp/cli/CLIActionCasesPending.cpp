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









INKVAULT_PENDING_CASE(snapshotRetryLatestOperation)

INKVAULT_PENDING_CASE(adminBrokerScanSource)






INKVAULT_PENDING_CASE(sourceScan)



INKVAULT_PENDING_CASE(snapshotRestoreCopy)

INKVAULT_PENDING_CASE(snapshotRecoverThroughWord)

INKVAULT_PENDING_CASE(cleanupRun)



INKVAULT_PENDING_CASE(adminProcessProtectedActions)

INKVAULT_PENDING_CASE(adminProcessCleanups)






}  // namespace inkvault::CLICases
