#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "InkvaultApp/cli/CLICommand.hpp"
#include "InkvaultApp/cli/CLIDispatcher.hpp"
#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/Sleeper.hpp"

namespace inkvault {

/// What runs a parsed command: `executeCLICommand`, or a stand-in in tests.
using CLICommandExecutor =
    std::function<CLIInvocationResult(const CLIInvocation&, const ApplicationBundle&, bool bundledAppLaunch,
                                      const CLIContainerFactory&, std::stop_token, const CLILineWriter&)>;

/// The sleeper of the time-out race: the continuous clock.
Sleeper& defaultTimerSleeper();

/// One command-line run from the raw argument vector to what the process prints. Works out whether
/// the program runs from an application bundle (unless `appBundleOverride` says), parses the
/// arguments, validates the global flags and runs the command: directly, or, with `--timeout` for a
/// command that prints one JSON document, in a race against a timer on the continuous clock. The
/// race asks the command to stop when the timer fires and answers only once the command has ended:
/// "command_timeout" (exit status 5), but for a command that changes state and ended with its
/// success all the same, which made its change and answers with its own success envelope (its
/// duration past the time-out), and one that failed after it had made a change, whose time-out
/// says what it made (`CLIError::afterChange`, detail `changeMade`). The two streams take
/// `--timeout` as their length, which must then be finite (else "invalid_argument" before dispatch),
/// and write their lines to `streamOutput` as they make them when it is given. Guidance names the
/// bundle's executable by its full path. Every failure becomes a failure envelope (command "cli" and always
/// compact before dispatch; the command identifier and `--pretty` after); only when that envelope
/// cannot be written does standard error carry one line instead. Never throws. Blocks the calling
/// thread, which must not be the main executor's.
///
/// Errors that are not `CLIError`s become "command_failed", but for two. A store another process
/// kept busy past SQLite's wait (`MetadataStoreError::isBusy()`, also under a failed rollback) is
/// "database_busy", exit 7, with the store's text in `details.error` and the advice to retry after
/// 5 s. A `MetadataDatabaseUnavailableError` is "metadata_database_missing" (opening found none, or
/// an empty one, beside stored blobs) or "metadata_database_detached" (removed or replaced while
/// the command ran), exit 6, with details `command`, `databasePath`, `problem` (and
/// `blobFileCount`).
CLIInvocationResult runCLIInvocation(const std::vector<std::string>& arguments,
                                     const Environment& environment, bool standardOutputIsTerminal,
                                     const ApplicationBundle& bundle, std::optional<bool> appBundleOverride,
                                     const CLICommandExecutor& execute = executeCLICommand,
                                     Sleeper& timerSleeper = defaultTimerSleeper(),
                                     const CLILineWriter& streamOutput = {});

/// The shortest decimal text that reads back as the same number, always with a fraction or an
/// exponent: 30 gives "30.0", 2.5 "2.5", 0.00001 "1e-05", 1e16 "1e+16".
std::string decimalText(double value);

}  // namespace inkvault
