/*
 * Holds the command catalogue as three static tables and finds the row that belongs to a command
 * case. Each table line goes through `row`, which unpacks a bit set into the Boolean fields and
 * attaches the exit codes. The phase tables are built on first use, and `all` joins copies of them
 * in phase order. A lookup starts from a `CLICommandCase`: `commandID` turns it into a dotted
 * identifier, and `metadataFor` searches the joined table for that text. The identifiers in the
 * switch and in the tables therefore have to agree exactly.
 */
#include "InkvaultApp/cli/CLICommandMetadata.hpp"

#include <cstdio>
#include <cstdlib>

namespace inkvault {

namespace {

/// The Boolean fields of a row that are true.
enum Flag : unsigned {
    // Each flag has a bit of its own, so a row can combine flags with `|`: the set of
    // snapshot.restoreCopy is 1 + 32 + 64 + 128 + 256 = 481. A new flag needs a free bit and a
    // matching line in `row`, or it is dropped without a message.
    bundledApp = 1U << 0,
    brokerLock = 1U << 1,
    internalCLI = 1U << 2,
    force = 1U << 3,
    openWord = 1U << 4,
    openFinder = 1U << 5,
    noOpen = 1U << 6,
    interactive = 1U << 7,
    safeWhileRunning = 1U << 8,
};

// Converts the enumerators to the integers a row stores, in the order of `allCLIExitCodes`. `row`
// calls this each time, so every row owns its own list.
std::vector<std::int32_t> everyExitCode() {
    std::vector<std::int32_t> codes;
    for (const CLIExitCode code : allCLIExitCodes) {
        codes.push_back(rawValue(code));
    }
    return codes;
}

// Expands one table line into a full record. The four text parameters are plain `const char*`, so
// swapping two of them still compiles. `phase` is stored as given and not compared with the table
// the row stands in.
CLICommandMetadata row(const char* command, const char* syntax, std::int64_t phase, const char* effect,
                       unsigned flags, CLIOutputMode output = CLIOutputMode::json) {
    CLICommandMetadata metadata;
    metadata.command = command;
    metadata.syntax = syntax;
    metadata.phase = phase;
    metadata.effect = effect;
    // Masking leaves either 0 or the flag's own bit, and `!= 0` makes that a bool. For
    // source.remove the flags are 1 | 8 = 9: this test and the one for `force` are true, the other
    // seven give 0.
    metadata.requiresBundledApp = (flags & bundledApp) != 0;
    metadata.requiresBrokerLock = (flags & brokerLock) != 0;
    metadata.requiresInternalCLI = (flags & internalCLI) != 0;
    metadata.requiresForce = (flags & force) != 0;
    metadata.mayOpenWord = (flags & openWord) != 0;
    metadata.mayOpenFinder = (flags & openFinder) != 0;
    metadata.supportsNoOpen = (flags & noOpen) != 0;
    metadata.supportsInteractive = (flags & interactive) != 0;
    metadata.safeWhileAppRunning = (flags & safeWhileRunning) != 0;
    metadata.stdout = output;
    // The same full list goes into every row, so it does not tell which statuses one particular
    // command ends with.
    metadata.exitCodes = everyExitCode();
    return metadata;
}

// These texts are stored unchanged in the `effect` field, so editing one changes what readers of
// the catalogue see.
constexpr const char* readOnly = "read_only";
constexpr const char* mutation = "mutation";
constexpr const char* brokerRouted = "broker_routed_mutation";
constexpr const char* adminMutation = "admin_mutation";

}  // namespace

// Every row here is read-only, carries `safeWhileRunning` as its single flag and keeps the JSON
// default. `help` has to stay first, because `metadataFor` takes the front row for it without
// comparing identifiers.
const std::vector<CLICommandMetadata>& CLICommandMetadata::phaseOneCommands() {
    // A function-local static is built on the first call, and the language makes concurrent first
    // callers wait for it. The returned reference then stays valid until static objects are
    // destroyed at exit.
    static const std::vector<CLICommandMetadata> rows{
        row("help", "help", 1, readOnly, safeWhileRunning),
        row("status.get", "status get", 1, readOnly, safeWhileRunning),
        row("doctor.run", "doctor run", 1, readOnly, safeWhileRunning),
        row("paths.get", "paths get", 1, readOnly, safeWhileRunning),
        row("logs.path", "logs path", 1, readOnly, safeWhileRunning),
        row("logs.recent", "logs recent --limit <n>", 1, readOnly, safeWhileRunning),
        row("events.list", "events list --limit <n>", 1, readOnly, safeWhileRunning),
        row("app.foregroundStatus", "app foreground-status", 1, readOnly, safeWhileRunning),
        row("helper.status", "helper status", 1, readOnly, safeWhileRunning),
        row("source.recommended", "source recommended", 1, readOnly, safeWhileRunning),
        row("source.list", "source list", 1, readOnly, safeWhileRunning),
        row("source.get", "source get --source-id <uuid>", 1, readOnly, safeWhileRunning),
        row("history.list", "history list", 1, readOnly, safeWhileRunning),
        row("history.get", "history get --history-id <uuid>", 1, readOnly, safeWhileRunning),
        row("snapshot.list", "snapshot list --history-id <uuid>", 1, readOnly, safeWhileRunning),
        row("snapshot.preview",
            "snapshot preview --history-id <uuid> --snapshot-id <uuid> --mode full|changes", 1, readOnly,
            safeWhileRunning),
        row("admin.serviceState", "admin service-state", 1, readOnly, safeWhileRunning),
        row("admin.brokerLock", "admin broker-lock", 1, readOnly, safeWhileRunning),
        row("maintenance.stats", "maintenance stats", 1, readOnly, safeWhileRunning),
    };
    return rows;
}

// This group mixes effects, so flags are chosen row by row. The syntax is only text: where it
// shows `--force`, as in source.remove, history.delete and cleanup.run, the `force` flag has to be
// given as well, and the two must be changed together.
const std::vector<CLICommandMetadata>& CLICommandMetadata::phaseTwoCommands() {
    // The effect and the opening flags are independent: word.open is read-only yet has `openWord`.
    // Rows with `openFinder` also have `noOpen`, while snapshot.recoverThroughWord has `openWord`
    // without it.
    static const std::vector<CLICommandMetadata> rows{
        row("monitoring.enable", "monitoring enable", 2, mutation, bundledApp),
        row("monitoring.disable", "monitoring disable", 2, mutation, bundledApp),
        row("monitoring.stopAndQuit", "monitoring stop-and-quit", 2, mutation, bundledApp),
        row("helper.register", "helper register", 2, mutation, bundledApp),
        row("helper.unregister", "helper unregister", 2, mutation, bundledApp),
        row("helper.openLoginItems", "helper open-login-items", 2, mutation, safeWhileRunning),
        row("settings.launchAtLogin.enable", "settings launch-at-login enable", 2, mutation, bundledApp),
        row("settings.launchAtLogin.disable", "settings launch-at-login disable", 2, mutation, bundledApp),
        row("source.createDefault", "source create-default", 2, mutation, bundledApp),
        row("source.add", "source add [--path <path>]", 2, mutation, bundledApp | interactive),
        row("source.replace", "source replace --source-id <uuid> [--path <path>]", 2, mutation,
            bundledApp | interactive),
        row("source.reauthorize", "source reauthorize --source-id <uuid> [--path <path>]", 2, mutation,
            bundledApp | interactive),
        row("source.enable", "source enable --source-id <uuid>", 2, mutation, bundledApp),
        row("source.disable", "source disable --source-id <uuid>", 2, mutation, bundledApp),
        row("source.remove", "source remove --source-id <uuid> --force", 2, mutation, bundledApp | force),
        row("source.scan", "source scan --source-id <uuid>", 2, brokerRouted,
            bundledApp | brokerLock | safeWhileRunning),
        row("source.reveal", "source reveal --source-id <uuid>", 2, readOnly,
            openFinder | noOpen | safeWhileRunning),
        row("source.revealRecommended", "source reveal-recommended", 2, readOnly,
            openFinder | noOpen | safeWhileRunning),
        row("word.open", "word open", 2, readOnly, openWord | noOpen | safeWhileRunning),
        row("history.delete", "history delete --history-id <uuid> --force", 2, mutation, bundledApp | force),
        row("snapshot.operations", "snapshot operations --snapshot-id <uuid>", 2, readOnly, safeWhileRunning),
        row("snapshot.restoreCopy", "snapshot restore-copy --snapshot-id <uuid> [--destination <path>]", 2,
            mutation, bundledApp | openFinder | noOpen | interactive | safeWhileRunning),
        row("snapshot.recoverThroughWord", "snapshot recover-through-word --snapshot-id <uuid>", 2,
            brokerRouted, bundledApp | openWord | safeWhileRunning),
        row("snapshot.retryLatestOperation", "snapshot retry-latest-operation --snapshot-id <uuid>", 2,
            mutation, bundledApp | openWord | openFinder | noOpen | safeWhileRunning),
        row("snapshot.revealLatestArtifact", "snapshot reveal-latest-artifact --snapshot-id <uuid>", 2,
            readOnly, openFinder | noOpen | safeWhileRunning),
        row("snapshot.openRecoveryFolder", "snapshot open-recovery-folder --snapshot-id <uuid>", 2, readOnly,
            openFinder | noOpen | safeWhileRunning),
        row("cleanup.status", "cleanup status", 2, readOnly, safeWhileRunning),
        row("cleanup.run", "cleanup run --force", 2, brokerRouted,
            bundledApp | force | interactive | safeWhileRunning),
        row("maintenance.run", "maintenance run", 2, mutation, bundledApp),
        row("maintenance.scanBlobStore", "maintenance scan-blob-store", 2, readOnly, safeWhileRunning),
    };
    return rows;
}

// The four admin mutations need both the bundled app and the internal CLI, and leave out
// `safeWhileRunning`. The two read-only admin rows need the internal CLI too but keep
// `safeWhileRunning`.
const std::vector<CLICommandMetadata>& CLICommandMetadata::phaseThreeCommands() {
    // events.watch and logs.tail must name `ndjson` explicitly, since `row` otherwise records
    // JSON, as it does for events.list and logs.recent.
    static const std::vector<CLICommandMetadata> rows{
        row("events.watch", "events watch [--limit <n>] [--since <iso8601>]", 3, readOnly, safeWhileRunning,
            CLIOutputMode::ndjson),
        row("logs.tail", "logs tail [--limit <n>] [--since <iso8601>]", 3, readOnly, safeWhileRunning,
            CLIOutputMode::ndjson),
        row("admin.stagedCandidates", "admin staged-candidates [--status <status>] [--limit <n>]", 3,
            readOnly, internalCLI | safeWhileRunning),
        row("admin.protectedActions", "admin protected-actions [--status <status>] [--limit <n>]", 3,
            readOnly, internalCLI | safeWhileRunning),
        row("admin.processProtectedActions", "admin process-protected-actions", 3, adminMutation,
            bundledApp | brokerLock | internalCLI | openWord),
        row("admin.processCleanups", "admin process-cleanups", 3, adminMutation,
            bundledApp | brokerLock | internalCLI),
        row("admin.brokerScanSource", "admin broker-scan-source --source-id <uuid>", 3, adminMutation,
            bundledApp | brokerLock | internalCLI),
        row("maintenance.startup", "maintenance startup", 3, adminMutation, bundledApp | internalCLI),
    };
    return rows;
}

// Joins 19 + 30 + 8 = 57 rows. The lambda lets the finished vector initialise a const static in
// one step.
const std::vector<CLICommandMetadata>& CLICommandMetadata::all() {
    static const std::vector<CLICommandMetadata> rows = [] {
        // This is a copy, so appending the other phases leaves the phase one table as it was.
        std::vector<CLICommandMetadata> joined = phaseOneCommands();
        // `begin` and `end` come from separate calls and form a valid range only because both
        // calls return the same static vector. Returning the tables by value would break this.
        joined.insert(joined.end(), phaseTwoCommands().begin(), phaseTwoCommands().end());
        joined.insert(joined.end(), phaseThreeCommands().begin(), phaseThreeCommands().end());
        return joined;
    }();
    return rows;
}

// The results view string literals, so they stay valid for the whole run. Apart from `help`, each
// text must equal the first argument of its `row` call; a misspelling compiles and shows up only
// when `metadataFor` is asked for that case.
std::string_view commandID(CLICommandCase commandCase) {
    using enum CLICommandCase;
    // There is no `default` label, so a compiler that checks enum switches can report an
    // enumerator left out here.
    switch (commandCase) {
        case logsRecent:
            return "logs.recent";
        case logsTail:
            return "logs.tail";
        case eventsList:
            return "events.list";
        case eventsWatch:
            return "events.watch";
        case sourceGet:
            return "source.get";
        case sourceAdd:
            return "source.add";
        case sourceReplace:
            return "source.replace";
        case sourceReauthorize:
            return "source.reauthorize";
        case sourceEnable:
            return "source.enable";
        case sourceDisable:
            return "source.disable";
        case sourceRemove:
            return "source.remove";
        case sourceScan:
            return "source.scan";
        case sourceReveal:
            return "source.reveal";
        case historyGet:
            return "history.get";
        case historyDelete:
            return "history.delete";
        case snapshotList:
            return "snapshot.list";
        case snapshotPreview:
            return "snapshot.preview";
        case snapshotOperations:
            return "snapshot.operations";
        case snapshotRestoreCopy:
            return "snapshot.restoreCopy";
        case snapshotRecoverThroughWord:
            return "snapshot.recoverThroughWord";
        case snapshotRetryLatestOperation:
            return "snapshot.retryLatestOperation";
        case snapshotRevealLatestArtifact:
            return "snapshot.revealLatestArtifact";
        case snapshotOpenRecoveryFolder:
            return "snapshot.openRecoveryFolder";
        case adminStagedCandidates:
            return "admin.stagedCandidates";
        case adminProtectedActions:
            return "admin.protectedActions";
        case adminBrokerScanSource:
            return "admin.brokerScanSource";
        case help:
            return "help";
        case statusGet:
            return "status.get";
        case doctorRun:
            return "doctor.run";
        case pathsGet:
            return "paths.get";
        case logsPath:
            return "logs.path";
        case appForegroundStatus:
            return "app.foregroundStatus";
        case helperStatus:
            return "helper.status";
        case helperRegister:
            return "helper.register";
        case helperUnregister:
            return "helper.unregister";
        case helperOpenLoginItems:
            return "helper.openLoginItems";
        case monitoringEnable:
            return "monitoring.enable";
        case monitoringDisable:
            return "monitoring.disable";
        case monitoringStopAndQuit:
            return "monitoring.stopAndQuit";
        case settingsLaunchAtLoginEnable:
            return "settings.launchAtLogin.enable";
        case settingsLaunchAtLoginDisable:
            return "settings.launchAtLogin.disable";
        case sourceRecommended:
            return "source.recommended";
        case sourceList:
            return "source.list";
        case sourceCreateDefault:
            return "source.createDefault";
        case sourceRevealRecommended:
            return "source.revealRecommended";
        case wordOpen:
            return "word.open";
        case historyList:
            return "history.list";
        case cleanupStatus:
            return "cleanup.status";
        case cleanupRun:
            return "cleanup.run";
        case adminServiceState:
            return "admin.serviceState";
        case adminBrokerLock:
            return "admin.brokerLock";
        case adminProcessProtectedActions:
            return "admin.processProtectedActions";
        case adminProcessCleanups:
            return "admin.processCleanups";
        case maintenanceStats:
            return "maintenance.stats";
        case maintenanceRun:
            return "maintenance.run";
        case maintenanceScanBlobStore:
            return "maintenance.scanBlobStore";
        case maintenanceStartup:
            return "maintenance.startup";
    }
    // Reached for a value that no label handles. The empty view equals no row's identifier, so
    // `metadataFor` ends in its abort.
    return {};
}

std::string_view CLICommand::commandID() const {
    // The qualification is needed: inside this member, plain `commandID` would find the member
    // itself, which takes no argument.
    return inkvault::commandID(commandCase_);
}

// The caller receives its own copy, strings and exit codes included, and the lookup can stop the
// process as `metadataFor` does.
CLICommandMetadata CLICommand::metadata() const {
    return metadataFor(commandCase_);
}

// Searches from the front on each call, so the first of two rows with the same identifier would
// win and hide the second.
CLICommandMetadata metadataFor(CLICommandCase commandCase) {
    // Relies on position instead of text: putting another row ahead of `help` in phase one would
    // return that row here.
    if (commandCase == CLICommandCase::help) {
        return CLICommandMetadata::phaseOneCommands().front();
    }
    // For `sourceGet` this is "source.get", which the loop meets as the twelfth row of the joined
    // table.
    const std::string_view identifier = commandID(commandCase);
    for (const auto& row : CLICommandMetadata::all()) {
        if (row.command == identifier) {
            return row;
        }
    }
    // A string_view need not end in a null character, so `%.*s` is given the length, which must be
    // an int.
    std::fprintf(stderr, "Missing CLI metadata for %.*s\n", static_cast<int>(identifier.size()),
                 identifier.data());
    // There is no row to return, and a missing one is a mistake in the tables. Unlike an
    // exception, an abort cannot be caught by a caller and runs no destructors.
    std::abort();
}

}  // namespace inkvault
