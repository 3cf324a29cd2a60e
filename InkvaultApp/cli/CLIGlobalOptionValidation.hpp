#pragma once

#include "InkvaultApp/cli/CLICommand.hpp"
#include "platform/ProcessInfo.hpp"

namespace inkvault {

/// Checks the global flags of a parsed invocation against its command's catalogue row and two facts
/// of the process, in a fixed order, and throws the `CLIError` of the first check that fails:
/// `--interactive` needs a terminal on standard output (or INKVAULT_ALLOW_NON_TTY_INTERACTIVE=1) and
/// a command that supports it; `--no-open` needs a command that supports it; `--force` is required
/// by, and only allowed on, the commands that require it; commands that require the application
/// bundle refuse other runs; internal commands need INKVAULT_INTERNAL_CLI=1. A variable counts as
/// set only when its value is exactly "1". Changes nothing.
void validateGlobalOptions(const CLIInvocation& invocation, const Environment& environment,
                           bool standardOutputIsTerminal, bool isBundledApp);

}  // namespace inkvault
