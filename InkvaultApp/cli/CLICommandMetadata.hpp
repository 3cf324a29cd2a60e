#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "InkvaultApp/cli/CLICommand.hpp"
#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultCore/model/Record.hpp"

namespace inkvault {

/// One row of the command catalogue: how a command is written, what it may change, which global
/// flags and conditions apply to it, what it prints and which exit statuses it can end with. The
/// rows are the result of `help` and the one source of the flag checks before a command runs.
struct CLICommandMetadata {
    /// The dotted identifier, such as "snapshot.restoreCopy".
    std::string command;
    std::string syntax;
    /// The catalogue group: 1, 2 or 3.
    std::int64_t phase = 1;
    /// "read_only", "mutation", "broker_routed_mutation" or "admin_mutation".
    std::string effect;
    bool requiresBundledApp = false;
    bool requiresBrokerLock = false;
    bool requiresInternalCLI = false;
    bool requiresForce = false;
    bool mayOpenWord = false;
    bool mayOpenFinder = false;
    bool supportsNoOpen = false;
    bool supportsInteractive = false;
    bool safeWhileAppRunning = false;
    CLIOutputMode stdout = CLIOutputMode::json;
    std::vector<std::int32_t> exitCodes;

    bool operator==(const CLICommandMetadata&) const = default;

    /// The three tables, each built once on first use, and all 57 rows in `help` order.
    static const std::vector<CLICommandMetadata>& phaseOneCommands();
    static const std::vector<CLICommandMetadata>& phaseTwoCommands();
    static const std::vector<CLICommandMetadata>& phaseThreeCommands();
    static const std::vector<CLICommandMetadata>& all();
};

constexpr auto recordFields(std::type_identity<CLICommandMetadata>) {
    using R = CLICommandMetadata;
    return std::tuple{
        field("command", &R::command),
        field("syntax", &R::syntax),
        field("phase", &R::phase),
        field("effect", &R::effect),
        field("requiresBundledApp", &R::requiresBundledApp),
        field("requiresBrokerLock", &R::requiresBrokerLock),
        field("requiresInternalCLI", &R::requiresInternalCLI),
        field("requiresForce", &R::requiresForce),
        field("mayOpenWord", &R::mayOpenWord),
        field("mayOpenFinder", &R::mayOpenFinder),
        field("supportsNoOpen", &R::supportsNoOpen),
        field("supportsInteractive", &R::supportsInteractive),
        field("safeWhileAppRunning", &R::safeWhileAppRunning),
        field("stdout", &R::stdout),
        field("exitCodes", &R::exitCodes),
    };
}

/// The dotted identifier of a case.
std::string_view commandID(CLICommandCase commandCase);

/// A copy of the catalogue row of a case: `help` is the first row; every other case is looked up by
/// its identifier. A case without a row stops the process ("Missing CLI metadata for …").
CLICommandMetadata metadataFor(CLICommandCase commandCase);

}  // namespace inkvault
