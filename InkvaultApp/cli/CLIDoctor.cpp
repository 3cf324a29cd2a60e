/*
 * Builds the doctor's report, with a database or without one. Both builders first fill the
 * sections on identity, storage, helper, application and broker, and hand these to
 * `doctorFindings`, which turns them into findings with suggested commands. They then append the
 * findings that need a look at the outside: the helper's program, the file system, the staging
 * account and the runtime log. The order of these appends is the order of the findings in the
 * report. Without a database the sources are passed as unknown, commands that would need the
 * database are taken out, and the sections that could not be read are listed by name.
 */
#include "InkvaultApp/cli/CLIDoctor.hpp"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include "InkvaultApp/cli/CLICommandTable.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIMetadataDatabaseState.hpp"
#include "InkvaultApp/cli/CLIPhaseTwoExecutor.hpp"
#include "InkvaultApp/cli/CLIStatusSnapshot.hpp"
#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "InkvaultCore/service/HealthMonitor.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/store/StorageRootProcessScope.hpp"
#include "InkvaultCore/watch/PassedOverVersionsRecord.hpp"
#include "platform/Errors.hpp"
#include "platform/FileManager.hpp"
#include "platform/ISO8601.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {

namespace {

using CLIPhaseTwoExecutor::brokerHeartbeatWindow;
using CLIPhaseTwoExecutor::helperHeartbeatWindow;
// The two limits work one after the other: the last 60 entries are read, then at most 20 warnings
// and errors among them are kept. A problem further back than 60 entries is not shown, even when
// fewer than 20 were found.
constexpr std::int64_t runtimeLogWindow = 60;
constexpr std::size_t logErrorLimit = 20;
constexpr std::int64_t recentEventLimit = 20;

/// The command that builds the bundle (with the helper) in the debug configuration.
constexpr const char* buildBundleCommand =
    "cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug && cmake --build build/debug --target "
    "InkvaultAppBundle";

/// The program the findings' command lines name: the running executable, as the identity has it.
std::string doctorProgram(const CLIRuntimeIdentity& runtimeIdentity) {
    // The fallback keeps the suggested commands complete when the path of the running executable
    // is not known.
    return runtimeIdentity.executablePath.value_or(std::string(defaultGuidanceProgram));
}

CLIDoctorFinding warning(const char* code, std::string message, std::vector<std::string> suggestedCommands) {
    return CLIDoctorFinding{code, "warning", std::move(message), std::move(suggestedCommands)};
}

/// The warnings and errors among the last entries of the runtime log, at most `logErrorLimit` of
/// them, oldest first. A log that cannot be read gives none, and `unreadable` says why.
std::vector<CLIRuntimeLogEntry> recentLogErrors(const std::string& runtimeLog, std::string& unreadable) {
    std::vector<CLIRuntimeLogEntry> kept;
    std::vector<CLIRuntimeLogEntry> entries;
    try {
        // A failed read becomes a reason in `unreadable` and not a failure of the report. On
        // success `unreadable` is left as it was, so the callers pass an empty string and take a
        // non-empty one as the sign of failure.
        entries = readRuntimeLogEntries(runtimeLog, runtimeLogWindow);
    } catch (const std::system_error& error) {
        unreadable = error.code().message();
        return kept;
    }
    for (auto& entry : entries) {
        if (entry.severity == "warning" || entry.severity == "error") {
            kept.push_back(std::move(entry));
        }
    }
    // The oldest entries go first: of 27 kept entries the first 7 are erased and the last 20 stay.
    // Without the size check a shorter list would form an iterator before its beginning.
    if (kept.size() > logErrorLimit) {
        kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(logErrorLimit));
    }
    return kept;
}

/// "runtime_log_unreadable": the log exists but cannot be read (`reason`).
CLIDoctorFinding unreadableLogFinding(const std::string& program, const std::string& runtimeLog,
                                      const std::string& reason) {
    // Both commands read just the root's files, so this finding fits the report with a database as
    // well as the one without.
    return warning("runtime_log_unreadable",
                   "The runtime log " + runtimeLog + " cannot be read (" + reason +
                       "), so no recent log errors are shown. Make it a file that the user who runs "
                       "Quillstash can read and write, or move it aside (a new one is started); then run "
                       "the doctor again.",
                   {cliCommandLine(program, "logs path"), cliCommandLine(program, "paths get")});
}

/// Whether the command line `commandLine` of `program` starts the application or runs a command
/// that answers without a database.
bool answersWithoutDatabase(const std::string& program, const std::string& commandLine) {
    if (commandLine == programCommandLine(program)) {
        return true;
    }
    const std::string prefix = cliCommandLine(program, "");
    // A command line of another program, such as the `cmake` line of `buildBundleCommand`, does
    // not have this prefix and is therefore not counted as one that answers.
    if (!commandLine.starts_with(prefix)) {
        return false;
    }
    // The words are put back into the shape of a real call, so the same parser and command table
    // decide here as in a run. For "logs recent --limit 20" the list is the program, the launch
    // argument, "logs", "recent", "--limit" and "20". Splitting at white space knows no quotes, so
    // a suggested command must not hold an argument with a blank in it.
    std::vector<std::string> arguments{std::string(defaultGuidanceProgram),
                                       std::string(ApplicationLaunchArgument::commandLine)};
    std::istringstream words(commandLine.substr(prefix.size()));
    for (std::string word; words >> word;) {
        arguments.push_back(word);
    }
    try {
        const CLICommandRow& row =
            commandRowOf(CLIInvocation::fromArguments(arguments).command.commandCase());
        // Either handler is enough: one answers with the storage root alone, the other without
        // touching the root.
        return row.withoutDatabase != nullptr || row.withoutStorage != nullptr;
    } catch (const CLIError&) {
        // Words that do not parse count as needing the database, so the command is left out of the
        // report and the doctor goes on.
        return false;
    }
}

/// No helper of the root runs and none has reported within the helper's window (`evaluated`, the
/// service state the helper section shows, at `now`).
bool isHelperDown(const CLIForegroundStatus& app, const CLIHelperStatusResult& helper,
                  const ServiceState& evaluated, Date now) {
    // A heartbeat that is missing counts as not reported; one that is present has to lie within
    // the helper's window at `now`.
    const bool reported =
        evaluated.lastHeartbeatAt &&
        RuntimeLivenessPolicy::isHeartbeatFresh(*evaluated.lastHeartbeatAt, now, helperHeartbeatWindow);
    // Three signs have to be absent together: a helper among the running processes, a live process
    // named by the service state, and a fresh heartbeat. One of them alone is enough to keep the
    // helper from being reported as down.
    return app.helperApplications.empty() && !helper.serviceState.helperProcessAlive && !reported;
}

/// "bundled_helper_not_runnable": the helper's program is missing from its bundle or cannot be run,
/// so the helper never starts, whether monitoring is on or not (`bundled_helper_missing` tells when
/// the helper bundle itself is not where it belongs).
std::optional<CLIDoctorFinding> helperProgramFinding(const std::string& program,
                                                     const CLIRuntimeIdentity& identity) {
    // Outside a bundle the program is not checked. The default error code means no error, so the
    // function then ends with no finding.
    const std::error_code error = identity.isBundledApp ? helperProgramError(identity) : std::error_code();
    if (!error) {
        return std::nullopt;
    }
    // The cause chooses both the wording and the advice. A missing program can only be put back by
    // installing again, while one that is there may just lack its executable mode.
    const bool missing = error == std::errc::no_such_file_or_directory;
    const std::string problem = missing ? "is missing"
                                : error == std::errc::is_a_directory
                                    ? "is a folder, not a program"
                                    : "cannot be run (" + error.message() + ")";
    // Installing again puts a missing program back; no mode makes it there.
    return CLIDoctorFinding{
        "bundled_helper_not_runnable",
        "error",
        "The helper program " + expectedHelperProgramURL(identity)->string() + " " + problem +
            ", so the helper cannot start and nothing is captured while monitoring is on. " +
            (missing ? "Reinstall Quillstash"
                     : "Reinstall Quillstash, or make the program an executable file again (chmod +x)") +
            "; then run the doctor again.",
        {cliCommandLine(program, "paths get"), cliCommandLine(program, "doctor run")}};
}

/// "storage_file_system_full" (an error): the storage root's file system has less than
/// `storageSpaceFloor` left, or no file can be made on it, so a change of the database fails; else
/// "storage_file_system_low" (a warning) with less than `storageSpaceWarningFloor` left.
std::optional<CLIDoctorFinding> storageSpaceFinding(const std::string& program, const StoragePaths& paths) {
    const auto space = FileManager::defaultManager().fileSystemSpace(paths.rootDirectory());
    if (!space || space->readOnly || space->availableBytes >= storageSpaceWarningFloor) {
        return std::nullopt;
    }
    // Some file systems report no file count at all, with zero as the total and zero as free.
    // Asking for a total above zero keeps those from looking as if they had run out of files.
    const bool noFiles = space->totalFiles > 0 && space->availableFiles == 0;
    const std::string fileSystem =
        "The file system that holds the storage root " + paths.rootDirectory().string() + " (mounted at " +
        space->mountPoint.string() + ") has " + byteCountText(space->availableBytes) + " free of " +
        byteCountText(space->totalBytes);
    // Both commands read the root's files without opening the database, so they still answer when
    // the database cannot be opened for want of room.
    const std::vector<std::string> commands{cliCommandLine(program, "paths get"),
                                            cliCommandLine(program, "logs recent --limit 20")};
    if (space->availableBytes < storageSpaceFloor || noFiles) {
        return CLIDoctorFinding{
            "storage_file_system_full", "error",
            fileSystem + (noFiles ? " and room for no more files" : "") +
                ", so changes of the database and new snapshots cannot be written. Free space on " +
                space->mountPoint.string() + "; then run the doctor again.",
            commands};
    }
    // Reached when the free bytes lie below the warning floor but not below `storageSpaceFloor`,
    // and files can still be made.
    return warning("storage_file_system_low",
                   fileSystem +
                       ". The database opens and its changes fit, but the next versions of larger "
                       "documents may not; free space on " +
                       space->mountPoint.string() + " soon.",
                   commands);
}

/// "staging_versions_passed_over" (a warning) while the newest version of a file the broker passed
/// over, because the storage volume had too little room, still waits to be copied (the account of
/// `PassedOverVersionsRecord` without `resumedAt`); nothing once copying went on, when it never
/// passed one over, or when the account cannot be read. Its commands answer without a database
/// unless `withDatabase`.
std::optional<CLIDoctorFinding> passedOverFinding(const std::string& program, const StoragePaths& paths,
                                                  bool withDatabase) {
    std::optional<PassedOverVersions> account;
    try {
        // The account is read from the staging folder and not from the database, which is why both
        // builders can ask for it.
        account = PassedOverVersionsRecord(paths.stagingDirectory(), FileManager::defaultManager()).load();
    } catch (const std::exception&) {
        return std::nullopt;  // The runtime log tells it too ("broker_staging_room").
    }
    // An account with `resumedAt` belongs to a shortage that is over, so it gives no finding
    // although the record is still there.
    if (!account || account->resumedAt) {
        return std::nullopt;
    }
    return warning(
        "staging_versions_passed_over",
        passedOverVersionsText(*account) + " Free space on the file system that holds the storage root " +
            paths.rootDirectory().string() + " so that they fit.",
        withDatabase ? std::vector<std::string>{cliCommandLine(program, "status get"),
                                                cliCommandLine(program, "logs recent")}
                     : std::vector<std::string>{cliCommandLine(program, "logs recent"),
                                                cliCommandLine(program, "paths get")});
}

/// "metadata_database_busy": `holder` holds the write lock of the database, so every change waits
/// for it.
CLIDoctorFinding busyDatabaseFinding(const std::string& program, const std::filesystem::path& databaseURL,
                                     const std::string& holder) {
    // This is a warning because the database is open and can be read; only changes are held up.
    // The time in the message is taken from `MetadataStore::busyTimeout`, so it follows the
    // store's own setting, but the word "seconds" is fixed here and has to agree with the unit of
    // that constant.
    return CLIDoctorFinding{
        "metadata_database_busy",
        "warning",
        sentenceStart(holder) + " holds the write lock of the metadata database " + databaseURL.string() +
            ", so every change waits for it and fails after " +
            std::to_string(MetadataStore::busyTimeout.count()) +
            " seconds (database_busy); reading goes on. If it does not let go, quit that program or end that "
            "process; then run the doctor again.",
        {cliCommandLine(program, "app foreground-status"), cliCommandLine(program, "doctor run")}};
}

/// "helper_not_running": monitoring is on while no helper runs or reports, so nothing is captured.
CLIDoctorFinding helperNotRunningFinding(const std::string& program, const CLIRuntimeIdentity& identity,
                                         HelperRegistrationState registration) {
    // The number comes from the same window that `isHelperDown` judges by, so the message and the
    // test cannot drift apart. The word "seconds" is fixed text and has to agree with the unit of
    // the window.
    std::string message = "Monitoring is on, but no helper runs or has reported in the last " +
                          std::to_string(helperHeartbeatWindow.count()) +
                          " seconds, so nothing is captured: changed files wait in the staging queue.";
    // Only this registration state points to the program itself. With no expected path the
    // sentence reads "The helper program of the bundle is missing or cannot be run". For the other
    // states the cause is not known here, so the message sends the reader to the runtime log.
    if (registration == HelperRegistrationState::notFound) {
        message += " The helper program " +
                   identity.helper.expectedBundlePath.value_or(std::string("of the bundle")) +
                   " is missing or cannot be run; reinstall Quillstash or make the program executable.";
    } else {
        message += " The runtime log says why its launch failed.";
    }
    return CLIDoctorFinding{
        "helper_not_running",
        "error",
        std::move(message),
        {cliCommandLine(program, "helper status"), cliCommandLine(program, "logs recent --limit 20")}};
}

}  // namespace

// Each source adds one to the counter of its status, and the total is the size of the list. Two
// ready sources and a paused one give total 3, ready 2 and paused 1. The switch has no default, so
// a new status needs its own case and counter; without them it would show in the total alone and
// the parts would no longer add up.
CLIDoctorSourceCounts CLIDoctorSourceCounts::fromSources(const std::vector<RecoverySource>& sources) {
    CLIDoctorSourceCounts counts;
    counts.total = static_cast<std::int64_t>(sources.size());
    for (const auto& source : sources) {
        switch (source.status) {
            case RecoverySourceStatus::ready:
                ++counts.ready;
                break;
            case RecoverySourceStatus::needsPermission:
                ++counts.needsPermission;
                break;
            case RecoverySourceStatus::invalid:
                ++counts.invalid;
                break;
            case RecoverySourceStatus::needsAttention:
                ++counts.needsAttention;
                break;
            case RecoverySourceStatus::paused:
                ++counts.paused;
                break;
            case RecoverySourceStatus::processing:
                ++counts.processing;
                break;
        }
    }
    return counts;
}

// Applies the rules to what the caller has already gathered; the current time and the sources come
// in as arguments, which lets both builders share them. The checks are independent of each other,
// except for the chain of broker states, of which at most one is reported. An empty `knownSources`
// means that there is no database to ask, which is different from a list with no sources in it.
std::vector<CLIDoctorFinding> doctorFindings(const CLIRuntimeIdentity& runtimeIdentity,
                                             const CLIForegroundStatus& app,
                                             const CLIHelperStatusResult& helper,
                                             const std::optional<std::vector<RecoverySource>>& knownSources,
                                             const CLIBrokerLockSnapshot& broker,
                                             const CLIDoctorHeartbeat& heartbeat) {
    // The static empty list gives the reference something to refer to when the sources are
    // unknown, without copying the list when they are known.
    static const std::vector<RecoverySource> noSources;
    const std::vector<RecoverySource>& sources = knownSources ? *knownSources : noSources;
    const std::string program = doctorProgram(runtimeIdentity);
    const auto cli = [&](std::string_view words) { return cliCommandLine(program, words); };
    const std::string startApp = programCommandLine(program);
    std::vector<CLIDoctorFinding> findings;
    if (runtimeIdentity.isRawBuildExecutable) {
        findings.push_back(
            warning("raw_build_execution",
                    "The current process is running from a raw .build executable instead of a bundled .app.",
                    {startApp, cli("doctor run")}));
    }
    // The check above concerns the process that runs the doctor; this one concerns the raw builds
    // found among the running processes. Both findings can appear in one report.
    if (!app.rawBuildExecutables.empty()) {
        findings.push_back(warning(
            "raw_build_process_active",
            "A raw .build InkvaultApp process is active and may interfere with bundled runtime behavior.",
            {startApp, cli("app foreground-status")}));
    }
    // A helper is expected beside the application only in a bundle, so a raw build does not get
    // this error on top of its own warning.
    if (runtimeIdentity.isBundledApp && !runtimeIdentity.helper.exists) {
        findings.push_back(CLIDoctorFinding{"bundled_helper_missing",
                                            "error",
                                            "The bundled helper could not be found alongside the app bundle.",
                                            {buildBundleCommand, cli("paths get")}});
    }
    // The result carries the registration state as text, so it is compared with the text of the
    // enumerator.
    if (helper.registrationState == rawValue(HelperRegistrationState::requiresApproval)) {
        findings.push_back(warning("helper_requires_approval",
                                   "The bundled helper still requires autostart approval.",
                                   {cli("helper status"), startApp}));
    }
    const auto hasStatus = [&](RecoverySourceStatus status) {
        return std::any_of(sources.begin(), sources.end(),
                           [&](const RecoverySource& source) { return source.status == status; });
    };
    if (knownSources && hasStatus(RecoverySourceStatus::needsPermission)) {
        findings.push_back(warning("source_permission_denied",
                                   "At least one recovery source is persisted in a needs-permission state.",
                                   {cli("source list"), startApp}));
    }
    // The test for known sources matters here because `none_of` is true for an empty list. A
    // database without sources should give this warning, but a database that could not be read
    // should not.
    if (knownSources && std::none_of(sources.begin(), sources.end(),
                                     [](const RecoverySource& source) { return source.isConfirmed(); })) {
        findings.push_back(warning("no_confirmed_sources",
                                   "No confirmed recovery sources are currently configured.",
                                   {startApp, cli("source recommended")}));
    }
    // The chain goes from the most specific state of the broker to the most general, and the first
    // match ends it. A broker that cannot run again would otherwise also be told as one that does
    // not respond or has an old heartbeat, with advice that does not fit it.
    if (app.heldBroker && app.heldBroker->cannotRunAgain) {
        // It never copies again: what matters is whether another broker watches in its place.
        const bool replaced = app.heldBroker->watchingBrokerPID.has_value();
        // The severity depends on the replacement: with another broker watching this is a warning,
        // and without one it is an error.
        findings.push_back(CLIDoctorFinding{
            "broker_cannot_be_ended",
            replaced ? "warning" : "error",
            app.heldBroker->message +
                (replaced ? " Nothing is lost meanwhile; if the process stays, look at the disk or mount it "
                            "waits on."
                          : " If no broker watches a minute from now, run the doctor again; look at the disk "
                            "or mount it waits on."),
            {cli("status get"), cli("logs recent"), cli("doctor run")}});
    } else if (app.brokerNotResponding) {
        // Whoever holds the database: a broker that does not respond neither watches nor copies.
        findings.push_back(CLIDoctorFinding{
            "broker_not_responding",
            "error",
            app.brokerNotResponding->message +
                " If it still does not respond a minute from now, end that process (or continue a stopped "
                "one); then run the doctor again.",
            {cli("status get"), cli("logs recent"), cli("doctor run")}});
    } else if (app.brokerWaitingForDatabase) {
        // Its heartbeat waits for the hold: the holder is what may need ending, never the broker.
        findings.push_back(warning(
            "broker_waiting_for_database",
            app.brokerWaitingForDatabase->message +
                " Its heartbeat may be older than the normal freshness window until then; leave the broker "
                "running. If that program does not let go of the database, quit it or end that process; then "
                "run the doctor again.",
            {cli("status get"), cli("logs recent"), cli("doctor run")}));
    } else if (heartbeat.brokerHeartbeatAt &&
               !RuntimeLivenessPolicy::isHeartbeatFresh(*heartbeat.brokerHeartbeatAt, heartbeat.now,
                                                        brokerHeartbeatWindow)) {
        // Reached only when none of the states above explains the silence. A broker with no
        // recorded heartbeat gives no finding here, since there is nothing whose age could be
        // judged.
        findings.push_back(warning("stale_broker_heartbeat",
                                   "The broker heartbeat is older than the normal freshness window.",
                                   {cli("admin broker-lock"), cli("app foreground-status")}));
    }
    // Both pids have to be known before they are compared. A lock with pid 812 beside a service
    // state with 947 is a mismatch; a lock beside a state with no broker pid is not.
    if (broker.brokerPID && broker.serviceStateBrokerPID &&
        *broker.brokerPID != *broker.serviceStateBrokerPID) {
        findings.push_back(
            warning("broker_lock_ambiguous",
                    "The persisted broker lock PID does not match the broker PID recorded in service state.",
                    {cli("admin broker-lock"), cli("admin service-state")}));
    }
    if (!knownSources) {
        // Without a database only what needs none answers; a finding keeps at least one command.
        for (auto& finding : findings) {
            // For example, the finding on autostart approval loses "helper status", which needs
            // the database, and keeps the command that starts the application.
            std::erase_if(finding.suggestedCommands, [&](const std::string& commandLine) {
                return !answersWithoutDatabase(program, commandLine);
            });
            // Filtering can take the last command away. "paths get" takes its place because it
            // answers without a database.
            if (finding.suggestedCommands.empty()) {
                finding.suggestedCommands.push_back(cli("paths get"));
            }
        }
    }
    return findings;
}

namespace {

/// "helper_waiting_for_database" (a warning: the helper runs and begins its work by itself once the
/// database opens) for `waiting`.
CLIDoctorFinding helperWaitingFinding(const std::string& program, const CLIHelperStoreWait& waiting) {
    return CLIDoctorFinding{"helper_waiting_for_database",
                            "warning",
                            waiting.message,
                            {cliCommandLine(program, "logs recent"), cliCommandLine(program, "paths get")}};
}

}  // namespace

// Gathers the report over an open database. The service state, the processes and the broker lock
// come from one call of `readServiceState`; sources, events and settings are read after it. The
// common rules run next, followed by the checks that need the file system, the log or the locks.
CLIDoctorResult buildDoctorResult(const CLIRunContext& context, const ApplicationBundle& bundle) {
    CLIDoctorResult result;
    // The system's own processes: those of this user that serve the run's storage root.
    const CLIRunEnvironment& environment = context.environment;
    const Clock& clock = environment.clock();
    const ProcessLivenessProbe& liveness = environment.processLiveness();
    result.runtimeIdentity = CLIRuntimeIdentity::current(bundle);
    result.storage = CLIPathsSnapshot::StorageSnapshot::fromStoragePaths(environment.storagePaths());
    // The service state as status get reads it, by the same rule.
    CLIServiceReading reading = readServiceState(context);
    const HelperRegistrationState registration = reading.registration;
    // These two refer into `reading`, so it has to stay alive to the end of the function. Moving
    // its `processes` out further down leaves them untouched.
    const ServiceState& evaluated = reading.evaluated;
    const ServiceState& persisted = reading.stored;
    result.helper =
        CLIHelperStatusResult{std::string(rawValue(registration)),
                              CLIServiceStateRecord::fromServiceState(evaluated, clock, liveness)};
    const std::vector<RecoverySource> sources = context.sources.listSources();
    const std::vector<HealthEvent> events = context.events.recentEvents(recentEventLimit);
    // The processes are moved and not copied, so the code below reads them from `result.app`.
    result.app = std::move(reading.processes);
    // The lock is set beside the stored service state and not the evaluated one, because the check
    // for differing broker pids speaks of what was recorded.
    result.broker = CLIBrokerLockSnapshot::fromLock(reading.brokerLock, persisted, clock, liveness);

    const bool monitoringEnabled = context.settings.loadSettings().monitoringEnabled;
    std::string logUnreadable;
    result.recentLogErrors = recentLogErrors(result.storage.runtimeLog, logUnreadable);

    // The time is taken once, so that the heartbeats of the broker and the helper are judged at
    // the same moment.
    const Date now = clock.now();
    result.findings = doctorFindings(result.runtimeIdentity, result.app, result.helper, sources,
                                     result.broker, CLIDoctorHeartbeat{persisted.brokerLastHeartbeatAt, now});
    const std::string program = doctorProgram(result.runtimeIdentity);
    // Appended apart from the common rules because it looks at the program on disk, which
    // `doctorFindings` does not do.
    if (auto finding = helperProgramFinding(program, result.runtimeIdentity)) {
        result.findings.push_back(std::move(*finding));
    }
    // A helper that does not run is an error only while monitoring is on; with monitoring off
    // nothing is reported about it here.
    if (monitoringEnabled && isHelperDown(result.app, result.helper, evaluated, now)) {
        result.findings.push_back(helperNotRunningFinding(program, result.runtimeIdentity, registration));
    }
    if (reading.helperWaitingForDatabase) {
        result.findings.push_back(helperWaitingFinding(program, *reading.helperWaitingForDatabase));
    }
    if (auto finding = storageSpaceFinding(program, environment.storagePaths())) {
        result.findings.push_back(std::move(*finding));
    }
    if (auto finding = passedOverFinding(program, environment.storagePaths(), /*withDatabase=*/true)) {
        result.findings.push_back(std::move(*finding));
    }
    if (!logUnreadable.empty()) {
        result.findings.push_back(unreadableLogFinding(program, result.storage.runtimeLog, logUnreadable));
    }
    // The pids are joined into one finding, so processes 812 and 947 appear as "812, 947". The
    // list is taken from `result.app`, which has to be filled before this.
    if (const auto holders =
            processesHoldingReplacedDatabase(result.app, environment.storagePaths().metadataDatabaseURL());
        !holders.empty()) {
        std::string pids;
        for (const auto pid : holders) {
            pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
        }
        result.findings.push_back(CLIDoctorFinding{
            "metadata_database_detached",
            "error",
            "A running Quillstash process (pid " + pids +
                ") still has open a metadata database that was removed or replaced while it ran; it no "
                "longer reads or writes it. Quit it and start Quillstash again.",
            {cliCommandLine(program, "app foreground-status"), programCommandLine(program)}});
    }
    // A hold of the write lock does not stop the reads above, so the report is complete and the
    // hold is added as one more finding.
    if (const auto writer = heldDatabaseWriteLock(environment)) {
        result.findings.push_back(busyDatabaseFinding(program,
                                                      environment.storagePaths().metadataDatabaseURL(),
                                                      databaseLockHolderText(writer, environment)));
    }
    result.sources = CLIDoctorSourceCounts::fromSources(sources);
    for (const auto& event : events) {
        result.recentEvents.push_back(CLIHealthEventRecord::fromHealthEvent(event));
    }
    // The inventory repeats four values of `result.app` in a section of their own. They are
    // copied, so the application section keeps them too.
    result.processes =
        CLIDoctorProcessInventory{result.app.foregroundApplications, result.app.hiddenBrokerPID,
                                  result.app.helperApplications, result.app.rawBuildExecutables};
    return result;
}

// Gives the same report when the database cannot be opened, with `error` in its place. Sections
// that would come from records are filled from empty ones so that the result keeps its shape, and
// `unknownSections` then names them, so that a reader does not take an empty value for a fact.
CLIDoctorResult buildDoctorResultWithoutDatabase(const StoragePaths& storagePaths,
                                                 const MetadataDatabaseUnavailableError& error,
                                                 HelperRegistrationState registration,
                                                 const ApplicationBundle& bundle, const ProcessTable& table,
                                                 const Clock& clock) {
    CLIDoctorResult result;
    result.runtimeIdentity = CLIRuntimeIdentity::current(bundle);
    result.storage = CLIPathsSnapshot::StorageSnapshot::fromStoragePaths(storagePaths);
    // Nothing is recorded without a database: no heartbeat, no broker, no lock.
    ServiceState recorded;
    // The registration is passed in by the caller, so it is the one thing entered in the otherwise
    // empty service state.
    recorded.helperRegistrationState = registration;
    result.helper = CLIHelperStatusResult{std::string(rawValue(registration)),
                                          CLIServiceStateRecord::fromServiceState(recorded, clock)};
    // The processes are found through the storage root itself, so they can be listed without a
    // record of their pids.
    const StorageRootProcessScope scope(storagePaths.rootDirectory(), table);
    const ScopedProcessLivenessProbe liveness(scope, table);
    result.app = CLIForegroundStatus::current(ServiceState{}, ::getpid(), table, scope, clock);
    // With neither a lock nor a recorded broker there are no two pids to compare, so the rule on
    // an ambiguous lock stays silent.
    result.broker = CLIBrokerLockSnapshot::fromLock(std::nullopt, ServiceState{}, clock, liveness);
    std::string logUnreadable;
    result.recentLogErrors = recentLogErrors(result.storage.runtimeLog, logUnreadable);
    // The sources are unknown, not absent: nothing is said about them.
    result.findings = doctorFindings(result.runtimeIdentity, result.app, result.helper, std::nullopt,
                                     result.broker, CLIDoctorHeartbeat{std::nullopt, clock.now()});
    // Both answer without a database.
    const std::string program = doctorProgram(result.runtimeIdentity);
    // A writer that holds the write lock before building the index is a busy database, as the
    // commands that wait for it say.
    const auto lock = error.details().find("lock");
    // The problem has to be a lock, the detail has to be present and its value has to match; the
    // test against `end` comes before the iterator is read. With "writeBeforeIndex" the finding
    // gets the code "metadata_database_busy", and in other cases the code that belongs to the
    // problem.
    const bool heldBeforeIndex = error.problem() == MetadataDatabaseProblem::locked &&
                                 lock != error.details().end() && lock->second == "writeBeforeIndex";
    // This is an error even under the code "metadata_database_busy", which `busyDatabaseFinding`
    // gives as a warning: there the database is open, here the run has to do without it.
    result.findings.push_back(
        CLIDoctorFinding{heldBeforeIndex ? std::string("metadata_database_busy")
                                         : std::string(metadataDatabaseErrorCode(error.problem())),
                         "error",
                         error.message(),
                         {cliCommandLine(program, "paths get"), cliCommandLine(program, "logs recent")}});
    // No service state can be read here, so the search starts from the helper's lock file. The
    // message of the error is handed over as the text of what is being waited for.
    if (auto waiting = helperWaitingForStore(storagePaths.helperLockURL(), std::nullopt,
                                             [&] { return error.message(); })) {
        result.findings.push_back(helperWaitingFinding(program, *waiting));
    }
    if (auto finding = helperProgramFinding(program, result.runtimeIdentity)) {
        result.findings.push_back(std::move(*finding));
    }
    // A full disk is already the problem told by the database finding, so the check of the file
    // system would say the same thing twice.
    if (error.problem() != MetadataDatabaseProblem::diskFull) {
        if (auto finding = storageSpaceFinding(program, storagePaths)) {
            result.findings.push_back(std::move(*finding));
        }
    }
    // Passing false picks commands that work in this situation. This finding is added after
    // `doctorFindings` has filtered its own commands, so it has to choose suitable ones itself.
    if (auto finding = passedOverFinding(program, storagePaths, /*withDatabase=*/false)) {
        result.findings.push_back(std::move(*finding));
    }
    // The reason was set while the log was read further up; an empty one means that the read did
    // not fail.
    if (!logUnreadable.empty()) {
        result.findings.push_back(unreadableLogFinding(program, result.storage.runtimeLog, logUnreadable));
    }
    // Copied from `result.app`, as in the report with a database. The pid of the hidden broker is
    // among the values marked as unknown below, because the service state behind it was empty.
    result.processes =
        CLIDoctorProcessInventory{result.app.foregroundApplications, result.app.hiddenBrokerPID,
                                  result.app.helperApplications, result.app.rawBuildExecutables};
    // What the service state, the lock, the sources and the events would have said: a hidden
    // broker is known as such only by its record.
    result.unknownSections = {"app.hiddenBrokerPID",
                              "app.hiddenBrokerRunning",
                              "broker",
                              "helper.serviceState",
                              "processes.hiddenBrokerPID",
                              "recentEvents",
                              "sources"};
    return result;
}

}  // namespace inkvault
