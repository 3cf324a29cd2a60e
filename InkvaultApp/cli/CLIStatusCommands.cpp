// The status group: `help`, which lists the catalogue itself, and `status get`.
#include "InkvaultApp/cli/CLICommandCase.hpp"
#include "InkvaultApp/cli/CLICommandTable.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIStatusSnapshot.hpp"

namespace inkvault {

namespace {

using namespace CLIRowFlag;
using namespace CLIEffect;

void helpUsage(const CLIWords& words) {
    if (words.size() != 1) {
        throw CLIWords::invalidUsage("help does not take subcommands.");
    }
}

/// The catalogue needs nothing of the storage root: it answers whatever state the root is in.
CLIInvocationResult help(const CLIInvocation& invocation, ContinuousClock::time_point start) {
    return emitSuccessEnvelope(invocation.command, invocation.options.pretty, start,
                               CLIHelpResult{CLICommandMetadata::all()});
}

CLIInvocationResult statusGet(const CLIRun& run) {
    return run.emit(buildStatusSnapshot(run.context, run.bundle));
}

}  // namespace

const CLICommandGroup& statusCommands() {
    static const CLICommandRow rows[]{
        answersWithoutStorage<help>(
            commandRow(CLICommandCase::help, "help", "help", 1, readOnly, safeWhileRunning, noValues(), nullptr)),
        commandRow(CLICommandCase::statusGet, "status.get", "status get", 1, readOnly, safeWhileRunning,
                   noValues(), statusGet),
    };
    static constexpr CLIGroupWord words[]{{"help", CLIGroupWord::exactly, 1, {}, helpUsage},
                                          {"status", CLIGroupWord::exactly, 2, "status get"}};
    static const CLICommandGroup group{rows, words};
    return group;
}

}  // namespace inkvault
