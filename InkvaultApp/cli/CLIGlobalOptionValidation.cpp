/*
 * Holds a parsed invocation against its command's catalogue row, one check after another, and lets
 * the first mismatch decide the error. Returning normally is the only sign that the checks passed.
 * Variables are looked up in the map passed in, not in the live process environment.
 */
#include "InkvaultApp/cli/CLIGlobalOptionValidation.hpp"

#include <string>

#include "InkvaultApp/cli/CLICommandMetadata.hpp"
#include "InkvaultApp/cli/CLIError.hpp"

namespace inkvault {

namespace {

// A missing variable and values such as "true", "01" or an empty text all count as off.
bool isSwitchedOn(const Environment& environment, const std::string& name) {
    const auto found = environment.find(name);
    return found != environment.end() && found->second == "1";
}

CLIError invalidUsage(const char* message) {
    return CLIError("invalid_usage", message, CLIExitCode::usage);
}

}  // namespace

void validateGlobalOptions(const CLIInvocation& invocation, const Environment& environment,
                           bool standardOutputIsTerminal, bool isBundledApp) {
    const CLICommandMetadata row = invocation.command.metadata();
    const CLIGlobalOptions& options = invocation.options;
    const std::string command(invocation.command.commandID());

    if (options.interactive) {
        // The terminal check comes before the support check, so with piped output and no override,
        // --interactive reports "interactive_requires_tty" even on a command that does not support
        // it.
        if (!standardOutputIsTerminal && !isSwitchedOn(environment, "INKVAULT_ALLOW_NON_TTY_INTERACTIVE")) {
            throw CLIError("interactive_requires_tty",
                           "--interactive requires a TTY unless INKVAULT_ALLOW_NON_TTY_INTERACTIVE=1 is set.",
                           CLIExitCode::usage, {{"command", command}});
        }
        if (!row.supportsInteractive) {
            throw invalidUsage("--interactive is not supported for this command.");
        }
    }
    if (options.noOpen && !row.supportsNoOpen) {
        throw invalidUsage("--no-open is not supported for this command.");
    }
    // Together with the next check this makes --force match the row exactly: missing where
    // required and present where not required are both refused.
    if (row.requiresForce && !options.force) {
        throw CLIError::forceRequired(command);
    }
    if (!row.requiresForce && options.force) {
        throw invalidUsage("--force is not supported for this command.");
    }
    // From here on the checks concern how the process was started, not its flags, so a misused
    // flag is reported first.
    if (row.requiresBundledApp && !isBundledApp) {
        throw CLIError::bundledAppRequired(command);
    }
    // Ends with status 4 rather than 2, because the command line itself is well formed.
    if (row.requiresInternalCLI && !isSwitchedOn(environment, "INKVAULT_INTERNAL_CLI")) {
        throw CLIError("internal_cli_required", "This command requires INKVAULT_INTERNAL_CLI=1.",
                       CLIExitCode::permissionRequired, {{"command", command}});
    }
}

}  // namespace inkvault
