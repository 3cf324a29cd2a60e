/*
 * Checks the doctor at two levels: `doctorFindings` as a function of plain values, and
 * `buildDoctorResult` over a storage root on disk. The first group starts from a `Situation` that
 * gives no finding, changes parts of it and compares the codes, severities, messages and commands
 * that come back. The second group writes a log, settings, service state or a passed-over record
 * into a `ContainerRoot` and builds a new report after a change, so its steps depend on their
 * order. Between them, a guidance test feeds suggested command lines to the argument parser. Where
 * codes are compared as vectors, their order counts as well as their presence.
 */
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "InkvaultApp/cli/CLIDoctor.hpp"
#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "InkvaultCore/watch/PassedOverVersionsRecord.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

/// Everything healthy: nothing to find.
struct Situation {
    // These six members are the arguments of `doctorFindings`, in the order it takes them. They
    // are open to change so that a test can alter one condition and leave the rest healthy.
    CLIRuntimeIdentity identity;
    CLIForegroundStatus app;
    CLIHelperStatusResult helper{"enabled", {}};
    std::vector<RecoverySource> sources;
    CLIBrokerLockSnapshot broker;
    // No heartbeat is recorded at first, which by itself gives no finding. The report's time is a
    // fixed number, so the ages in the tests are exact and do not depend on the wall clock.
    CLIDoctorHeartbeat heartbeat{std::nullopt, Date(1'800'000'000)};

    /// A broker heartbeat recorded `age` seconds before the report (negative: ahead of its clock).
    void brokerHeartbeatAged(double age) { heartbeat.brokerHeartbeatAt = heartbeat.now - age; }
    /// The broker (pid 700) runs while sqlite3 (pid 900) holds the database.
    void brokerWaitsForTheDatabase() {
        // The message is supplied ready-made, because the finding repeats it word for word and
        // then adds its advice.
        app.brokerWaitingForDatabase = CLIBrokerDatabaseWait{
            700, 900, "/usr/bin/sqlite3",
            "The broker (pid 700) runs and waits for the metadata database, which another "
            "process (pid 900, /usr/bin/sqlite3) holds: it watches the recovery folders "
            "and copies their new versions meanwhile, and records its heartbeat once the "
            "database is free."};
    }

    Situation() {
        // The defaults of the members alone would not be healthy: a bundled app needs its helper
        // to exist, and at least one confirmed source must be there. A custom folder counts as
        // confirmed without `isUserConfirmedDefault`, which a suggested folder needs.
        identity.isBundledApp = true;
        identity.helper.exists = true;
        RecoverySource custom;
        custom.sourceType = RecoverySourceType::customFolder;
        custom.status = RecoverySourceStatus::ready;
        sources.push_back(custom);
    }

    // Evaluates the current values anew at each call and keeps the order in which the findings
    // come, so callers can check both the set and the order.
    std::vector<std::string> codes() const {
        std::vector<std::string> result;
        for (const auto& finding : doctorFindings(identity, app, helper, sources, broker, heartbeat)) {
            result.push_back(finding.code);
        }
        return result;
    }
};

TEST(CLIDoctorFindingsTest, EachConditionAloneGivesItsFinding) {
    struct Case {
        const char* name;
        std::function<void(Situation&)> change;
        std::vector<std::string> codes;
    };
    // The heartbeat rows probe both edges of a 20 s window: 20 passes and 20.5 does not, so the
    // age must not be cut to whole seconds before it is compared. A heartbeat ahead of the clock
    // gets the same allowance: 20 s passes, 30 s does not.
    const std::vector<Case> cases{
        {"healthy", [](Situation&) {}, {}},
        // A raw build outside a bundle does not miss a bundled helper.
        {"raw build",
         [](Situation& s) {
             // The reset drops both values the constructor set, `isBundledApp` and
             // `helper.exists`. The single expected code thus shows that a missing helper counts
             // only for a bundled app.
             s.identity = {};
             s.identity.isRawBuildExecutable = true;
         },
         {"raw_build_execution"}},
        {"another raw build",
         [](Situation& s) { s.app.rawBuildExecutables.push_back({}); },
         {"raw_build_process_active"}},
        {"helper missing",
         [](Situation& s) { s.identity.helper.exists = false; },
         {"bundled_helper_missing"}},
        {"approval",
         [](Situation& s) { s.helper.registrationState = "requiresApproval"; },
         {"helper_requires_approval"}},
        {"permission",
         [](Situation& s) { s.sources[0].status = RecoverySourceStatus::needsPermission; },
         {"source_permission_denied"}},
        {"no sources", [](Situation& s) { s.sources.clear(); }, {"no_confirmed_sources"}},
        {"an unconfirmed suggestion",
         [](Situation& s) { s.sources[0].sourceType = RecoverySourceType::wordAutoRecoverySuggested; },
         {"no_confirmed_sources"}},
        {"a confirmed suggestion",
         [](Situation& s) {
             // Same source type as in the row before; the confirmation alone makes the finding go
             // away.
             s.sources[0].sourceType = RecoverySourceType::wordAutoRecoverySuggested;
             s.sources[0].isUserConfirmedDefault = true;
         },
         {}},
        // One freshness rule for every reader: at most the window old, and at most the window ahead.
        {"heartbeat 20 s", [](Situation& s) { s.brokerHeartbeatAged(20); }, {}},
        {"heartbeat 20.5 s", [](Situation& s) { s.brokerHeartbeatAged(20.5); }, {"stale_broker_heartbeat"}},
        {"heartbeat 21 s", [](Situation& s) { s.brokerHeartbeatAged(21); }, {"stale_broker_heartbeat"}},
        {"heartbeat 20 s ahead", [](Situation& s) { s.brokerHeartbeatAged(-20); }, {}},
        {"heartbeat 30 s ahead",
         [](Situation& s) { s.brokerHeartbeatAged(-30); },
         {"stale_broker_heartbeat"}},
        {"pids differ",
         [](Situation& s) {
             // Both PIDs are present and differ, 412 against 418. The next row sets just one of
             // them, and with nothing to compare there is no ambiguity.
             s.broker.brokerPID = 412;
             s.broker.serviceStateBrokerPID = 418;
         },
         {"broker_lock_ambiguous"}},
        {"no lock row", [](Situation& s) { s.broker.serviceStateBrokerPID = 418; }, {}},
        // A heartbeat that only another program's hold of the database keeps from being written.
        {"a stale heartbeat of a broker that waits for the database",
         [](Situation& s) {
             // A heartbeat 60 s old would be stale by itself. The wait explains its age, so one
             // finding takes the place of the other instead of both being listed.
             s.brokerHeartbeatAged(60);
             s.brokerWaitsForTheDatabase();
         },
         {"broker_waiting_for_database"}},
        {"a broker that waits, recorded nowhere",
         [](Situation& s) { s.brokerWaitsForTheDatabase(); },
         {"broker_waiting_for_database"}},
        // A broker that does not respond neither watches nor copies, whoever holds the database.
        {"a stale heartbeat of a broker that does not respond",
         [](Situation& s) {
             // Here too the cause replaces the symptom: the silent broker is reported and its 60 s
             // old heartbeat is not listed besides.
             s.brokerHeartbeatAged(60);
             s.app.brokerNotResponding =
                 CLIUnresponsiveBroker{700, true, std::nullopt, "The broker (pid 700) does not respond."};
         },
         {"broker_not_responding"}},
    };
    for (const auto& [name, change, codes] : cases) {
        // A new healthy situation for each row, so no change carries over. Comparing the whole
        // list then proves that the condition gives its own code and no other.
        Situation situation;
        change(situation);
        EXPECT_EQ(situation.codes(), codes) << name;
    }
}

// The conditions are set in the reverse of the expected order, from the broker lock back to the
// raw build. The indexes used further down rest on this order: 2 is the missing helper, 3 the
// approval and 6 the ambiguous lock.
TEST(CLIDoctorFindingsTest, FindingsTogetherKeepTheirFixedOrder) {
    Situation situation;
    situation.broker.brokerPID = 1;
    situation.broker.serviceStateBrokerPID = 2;
    situation.brokerHeartbeatAged(99);
    situation.sources.clear();
    situation.helper.registrationState = "requiresApproval";
    situation.identity.helper.exists = false;
    situation.app.rawBuildExecutables.push_back({});
    situation.identity.isRawBuildExecutable = true;
    EXPECT_EQ(
        situation.codes(),
        (std::vector<std::string>{"raw_build_execution", "raw_build_process_active", "bundled_helper_missing",
                                  "helper_requires_approval", "no_confirmed_sources",
                                  "stale_broker_heartbeat", "broker_lock_ambiguous"}));
    // Taken while `executablePath` is still unset, so the commands fall back to the bare name
    // `InkvaultApp`. The second call, after the path is set, must name that path instead.
    const auto findings = doctorFindings(situation.identity, situation.app, situation.helper,
                                         situation.sources, situation.broker, situation.heartbeat);
    EXPECT_EQ(findings[2].severity, "error");
    EXPECT_EQ(findings[2].suggestedCommands.back(), "InkvaultApp --inkvault-cli paths get");
    // The running program, where the identity knows it, as one shell word.
    situation.identity.executablePath = "/opt/My Apps/InkvaultApp.app/Contents/MacOS/InkvaultApp";
    const auto named = doctorFindings(situation.identity, situation.app, situation.helper, situation.sources,
                                      situation.broker, situation.heartbeat);
    EXPECT_EQ(named[2].suggestedCommands.back(),
              "'/opt/My Apps/InkvaultApp.app/Contents/MacOS/InkvaultApp' --inkvault-cli paths get");
    // The space in `My Apps` makes the quotes necessary. They enclose the program alone, with the
    // arguments outside; the last suggestion is the program without arguments, which starts the
    // application.
    EXPECT_EQ(named[3].suggestedCommands,
              (std::vector<std::string>{
                  "'/opt/My Apps/InkvaultApp.app/Contents/MacOS/InkvaultApp' --inkvault-cli helper status",
                  "'/opt/My Apps/InkvaultApp.app/Contents/MacOS/InkvaultApp'"}));
    EXPECT_EQ(findings[6].message,
              "The persisted broker lock PID does not match the broker PID recorded in service state.");
    EXPECT_EQ(findings[6].severity, "warning");
}

TEST(CLIDoctorFindingsTest, ABrokerWaitingForTheDatabaseIsNamedWithItsHolderAndNeverSuggestedForEnding) {
    Situation situation;
    situation.brokerHeartbeatAged(60);
    situation.brokerWaitsForTheDatabase();
    situation.identity.executablePath = "/opt/InkvaultApp";
    // The heartbeat is 60 s old and the broker waits, yet one finding is expected. The program
    // path has no character that needs quoting, so it appears bare in the commands below.
    const auto findings = doctorFindings(situation.identity, situation.app, situation.helper,
                                         situation.sources, situation.broker, situation.heartbeat);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].code, "broker_waiting_for_database");
    EXPECT_EQ(findings[0].severity, "warning");
    // The finding's text is the message of the wait plus fixed advice. The advice speaks of ending
    // the program that holds the database and tells the user to leave the broker running.
    EXPECT_EQ(
        findings[0].message,
        situation.app.brokerWaitingForDatabase->message +
            " Its heartbeat may be older than the normal freshness window until then; leave the broker "
            "running. If that program does not let go of the database, quit it or end that process; then "
            "run the doctor again.");
    // The suggestions only look at the state: status, logs and another doctor run. None of them
    // ends a process.
    EXPECT_EQ(findings[0].suggestedCommands,
              (std::vector<std::string>{"/opt/InkvaultApp --inkvault-cli status get",
                                        "/opt/InkvaultApp --inkvault-cli logs recent",
                                        "/opt/InkvaultApp --inkvault-cli doctor run"}));
}

TEST(CLIDoctorFindingsTest, ABrokerThatDoesNotRespondIsAnErrorThatNeverSaysItCopies) {
    Situation situation;
    situation.brokerHeartbeatAged(60);
    // Built with `false` and 30 here, while the table of single conditions uses `true` and no
    // number; both lead to the same code.
    situation.app.brokerNotResponding = CLIUnresponsiveBroker{
        700, false, 30,
        "The broker (pid 700) does not respond: it has given no sign of life for 30 s, so it neither watches "
        "the recovery folders nor copies their new versions. The helper ends such a broker and starts "
        "another in its place."};
    situation.identity.executablePath = "/opt/InkvaultApp";
    const auto findings = doctorFindings(situation.identity, situation.app, situation.helper,
                                         situation.sources, situation.broker, situation.heartbeat);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].code, "broker_not_responding");
    // An error, where a broker that waits for the database is a warning: the waiting one still
    // watches and copies, this one does neither.
    EXPECT_EQ(findings[0].severity, "error");
    // The broker's own message comes first, unchanged, and the finding adds what to do after it.
    EXPECT_EQ(findings[0].message,
              situation.app.brokerNotResponding->message +
                  " If it still does not respond a minute from now, end that process (or continue a stopped "
                  "one); then run the doctor again.");
    EXPECT_EQ(findings[0].suggestedCommands,
              (std::vector<std::string>{"/opt/InkvaultApp --inkvault-cli status get",
                                        "/opt/InkvaultApp --inkvault-cli logs recent",
                                        "/opt/InkvaultApp --inkvault-cli doctor run"}));
}

// The severity hangs on whether another broker has taken over: with PID 702 watching it is a
// warning, with none it is an error. The advice changes along with it.
TEST(CLIDoctorFindingsTest, ABrokerThatCannotBeEndedIsAnErrorUntilAnotherWatchesInItsPlace) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> watching;
        const char* severity;
        const char* advice;
    };
    const Case cases[] = {
        {"another broker watches in its place", 702, "warning",
         " Nothing is lost meanwhile; if the process stays, look at the disk or mount it waits on."},
        {"none watches yet", std::nullopt, "error",
         " If no broker watches a minute from now, run the doctor again; look at the disk or mount it waits "
         "on."},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Situation situation;
        situation.brokerHeartbeatAged(60);
        // The `true` is what makes the held broker a finding; the last part of this test passes
        // `false` and expects none.
        situation.app.heldBroker =
            CLIHeldBrokerRecord{700, "The broker (pid 700) cannot be ended.", true, row.watching};
        situation.identity.executablePath = "/opt/InkvaultApp";
        const auto findings = doctorFindings(situation.identity, situation.app, situation.helper,
                                             situation.sources, situation.broker, situation.heartbeat);
        ASSERT_EQ(findings.size(), 1u) << "in place of the stale heartbeat";
        EXPECT_EQ(findings[0].code, "broker_cannot_be_ended");
        EXPECT_EQ(findings[0].severity, row.severity);
        EXPECT_EQ(findings[0].message, "The broker (pid 700) cannot be ended." + std::string(row.advice));
    }
    // One the kernel holds without SIGKILL pending is no finding of its own.
    Situation situation;
    // The heartbeat is left unrecorded here, so an empty list shows that the held broker adds
    // nothing by itself.
    situation.app.heldBroker =
        CLIHeldBrokerRecord{700, "The broker (pid 700) still runs.", false, std::nullopt};
    EXPECT_TRUE(situation.codes().empty());
}

/// The program the guidance of this test names: a path a shell must quote.
const std::string guidedProgram = "/opt/Quill's Apps/InkvaultApp.app/Contents/MacOS/InkvaultApp";

/// Whether the command line that guidance suggests can be run: the running program alone (it starts
/// the application) or in its command-line mode with words the parser accepts, or the build of the
/// bundle. The failure's description otherwise.
std::optional<std::string> whyNotRunnable(const std::string& commandLine) {
    // The expected spelling comes from `programCommandLine`, so this helper does not judge the
    // quoting itself. The test of the fixed order spells a quoted path out in full.
    const std::string program = programCommandLine(guidedProgram);
    if (commandLine == program) {
        return std::nullopt;
    }
    const std::string prefix = program + " --inkvault-cli ";
    if (commandLine.starts_with(prefix)) {
        // Rebuilds the argument list as the program would receive it, with its name and the mode
        // switch in front. The prefix is cut off before splitting because the program path
        // contains a space. The split goes by white space and knows no quotes, so it suits
        // arguments that are single plain words.
        std::vector<std::string> arguments{"InkvaultApp", "--inkvault-cli"};
        std::istringstream stream(commandLine.substr(prefix.size()));
        for (std::string word; stream >> word;) {
            arguments.push_back(word);
        }
        // The words are parsed but not run, so checking a command changes nothing. The parsed
        // value is dropped, as it matters only whether a `CLIError` is thrown.
        try {
            (void)CLIInvocation::fromArguments(arguments);
            return std::nullopt;
        } catch (const CLIError& error) {
            return "not a command: " + error.code();
        }
    }
    // Only the start of the build command is compared; the options after it are not checked.
    if (commandLine.starts_with("cmake -S . -B build/debug ")) {
        return std::nullopt;
    }
    return "names no program of the system";
}

TEST(CLIGuidanceTest, EverySuggestedCommandNamesTheRunningProgramAndACommandThatExists) {
    // Gathers complete command lines from two places, the errors and the findings, so that one
    // loop at the end can check them all.
    std::vector<std::string> suggested;
    for (const auto& error :
         {CLIError::bundledAppRequired("source.add"), CLIError::busyForegroundApp("source.add", 1),
          CLIError::busyBroker("healthy_broker_lock", 1), CLIError::pathRequired("--path", "source.add"),
          CLIError::databaseBusy("source.add", std::make_exception_ptr(std::runtime_error("busy"))),
          CLIError::metadataDatabaseUnavailable(
              "status.get", MetadataDatabaseUnavailableError(MetadataDatabaseProblem::missing,
                                                             "/r/Metadata/inkvault.sqlite", "gone", 1))}) {
        // ASSERT rather than EXPECT, because the optional is dereferenced right after.
        ASSERT_TRUE(error.agent().has_value()) << error.code();
        // As the failure envelope of a run of `guidedProgram` spells them.
        for (const auto& words : error.agent()->suggestedCommands) {
            // An error holds its commands as lists of words without a program, so the program is
            // added here. The findings further down already carry whole command lines.
            suggested.push_back(cliCommandLine(guidedProgram, words));
        }
    }
    // Three situations are needed because some conditions exclude each other. A source that lacks
    // permission has to exist, so the case without sources stands apart; a waiting broker would
    // hide the stale heartbeat, so it does too.
    Situation everything;
    everything.broker.brokerPID = 1;
    everything.broker.serviceStateBrokerPID = 2;
    everything.brokerHeartbeatAged(99);
    everything.helper.registrationState = "requiresApproval";
    everything.identity.helper.exists = false;
    everything.app.rawBuildExecutables.push_back({});
    everything.identity.isRawBuildExecutable = true;
    everything.sources.front().status = RecoverySourceStatus::needsPermission;
    Situation noSources;
    noSources.sources.clear();
    Situation waiting;
    waiting.brokerWaitsForTheDatabase();
    // The path must be set before `doctorFindings` runs, since the findings spell their commands
    // with it. Without it they would name the bare program, which `whyNotRunnable` does not
    // accept.
    everything.identity.executablePath = guidedProgram;
    noSources.identity.executablePath = guidedProgram;
    waiting.identity.executablePath = guidedProgram;
    for (const Situation* situation : {&everything, &noSources, &waiting}) {
        for (const auto& finding :
             doctorFindings(situation->identity, situation->app, situation->helper, situation->sources,
                            situation->broker, situation->heartbeat)) {
            suggested.insert(suggested.end(), finding.suggestedCommands.begin(),
                             finding.suggestedCommands.end());
        }
    }
    // Keeps the loop below from passing on an empty or nearly empty list.
    ASSERT_GE(suggested.size(), 20u);
    for (const auto& commandLine : suggested) {
        // On failure the output shows the reason that `whyNotRunnable` returned, next to the
        // command line itself.
        EXPECT_EQ(whyNotRunnable(commandLine), std::nullopt) << commandLine;
    }
}

TEST(CLIDoctorFindingsTest, WithoutADatabaseTheSourcesAreUnknownAndOnlyCommandsThatAnswerAreSuggested) {
    Situation situation;
    situation.helper.registrationState = "requiresApproval";
    situation.app.rawBuildExecutables.push_back({});
    situation.identity.isRawBuildExecutable = true;
    situation.identity.executablePath = "/opt/InkvaultApp";
    // `nullopt` means that the sources could not be read, which differs from an empty list: an
    // empty list gives `no_confirmed_sources`, `nullopt` must not.
    const auto findings = doctorFindings(situation.identity, situation.app, situation.helper, std::nullopt,
                                         situation.broker, situation.heartbeat);
    std::vector<std::string> codes;
    for (const auto& finding : findings) {
        codes.push_back(finding.code);
        // Narrowing the suggestions must not leave a finding with nothing to suggest.
        EXPECT_FALSE(finding.suggestedCommands.empty()) << finding.code;
        for (const auto& commandLine : finding.suggestedCommands) {
            // `doctor run` answers without a database; `app foreground-status` and `helper status`
            // read it.
            EXPECT_TRUE(commandLine == "/opt/InkvaultApp" ||
                        commandLine == "/opt/InkvaultApp --inkvault-cli doctor run" ||
                        commandLine == "/opt/InkvaultApp --inkvault-cli paths get")
                << finding.code << ": " << commandLine;
        }
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"raw_build_execution", "raw_build_process_active",
                                               "helper_requires_approval"}))
        << "nothing is said of sources that cannot be read";
}

TEST(CLIDoctorTest, AnUnreadableRuntimeLogIsAFindingAndMonitoringWithoutAHelperIsAnother) {
    testing::ContainerRoot root;
    const ApplicationBundle bundle(root.folder / "Tool", root.folder / "Tool/Tool", {});
    testing::FakeProcessTable table;
    const testing::CoreRun run(root.container, table, root.clock);
    const auto log = root.paths.logsDirectory() / "runtime.log";
    // A directory under the log's name makes reading fail for whichever user runs the test, while
    // changed permissions would not stop root. The removal comes first because
    // `create_directories` cannot replace an existing file.
    std::filesystem::remove(log);
    std::filesystem::create_directories(log);

    const auto codesOf = [](const CLIDoctorResult& result) {
        std::vector<std::string> codes;
        for (const auto& finding : result.findings) {
            codes.push_back(finding.code);
        }
        return codes;
    };
    auto result = buildDoctorResult(run.context, bundle);
    // The failure to read shows up as a finding, not as an entry among the log's errors, and it
    // does not stop the rest of the report.
    EXPECT_TRUE(result.recentLogErrors.empty());
    // ASSERT, because the next checks take the last finding and rely on it being the one about the
    // log.
    ASSERT_EQ(codesOf(result), (std::vector<std::string>{"no_confirmed_sources", "runtime_log_unreadable"}));
    EXPECT_NE(result.findings.back().message.find(log.string()), std::string::npos);
    EXPECT_NE(result.findings.back().message.find("Is a directory"), std::string::npos);

    // Monitoring on, no helper process, no heartbeat: nothing is captured.
    auto settings = root.container->appSettingsRepository().load();
    // Loads, changes one field and saves, so the other settings keep their values. The report has
    // to be built again to see it.
    settings.monitoringEnabled = true;
    root.container->appSettingsRepository().save(settings);
    result = buildDoctorResult(run.context, bundle);
    EXPECT_EQ(codesOf(result), (std::vector<std::string>{"no_confirmed_sources", "helper_not_running",
                                                         "runtime_log_unreadable"}));
    // A helper that reported within its window is not down.
    ServiceState state = root.container->serviceStateRepository().load();
    // The edge of the helper's window: a heartbeat 75 s old still counts as running, 76 s does
    // not. The report was given the same clock, so the ages are measured on the clock they were
    // set by.
    state.lastHeartbeatAt = root.clock.now() - 75.0;
    root.container->serviceStateRepository().save(state);
    result = buildDoctorResult(run.context, bundle);
    EXPECT_EQ(codesOf(result), (std::vector<std::string>{"no_confirmed_sources", "runtime_log_unreadable"}));
    state.lastHeartbeatAt = root.clock.now() - 76.0;
    root.container->serviceStateRepository().save(state);
    result = buildDoctorResult(run.context, bundle);
    EXPECT_EQ(codesOf(result), (std::vector<std::string>{"no_confirmed_sources", "helper_not_running",
                                                         "runtime_log_unreadable"}));
}

TEST(CLIDoctorTest, AFreshStorageRootReportsOnlyTheMissingSources) {
    testing::ContainerRoot root;
    // Set before the report is built. It is the reason for the approval finding, which is expected
    // below beside the missing sources.
    root.manager->state = HelperRegistrationState::requiresApproval;
    const ApplicationBundle bundle(root.folder / "Tool", root.folder / "Tool/Tool", {});
    testing::FakeProcessTable table;
    const testing::CoreRun run(root.container, table, root.clock);
    const auto result = buildDoctorResult(run.context, bundle);

    EXPECT_EQ(result.sources, CLIDoctorSourceCounts{});
    EXPECT_TRUE(result.unknownSections.empty()) << "every section was read";
    EXPECT_TRUE(result.recentLogErrors.empty());
    EXPECT_TRUE(result.recentEvents.empty());
    // No broker has taken the lock in this new root, so there is no lock ID to report.
    EXPECT_FALSE(result.broker.lockID.has_value());
    EXPECT_EQ(result.helper.registrationState, "requiresApproval");
    EXPECT_EQ(result.storage.runtimeLog, (root.paths.logsDirectory() / "runtime.log").string());
    // The process table is a fake, yet the PID of the running program is the real one of this test
    // process.
    EXPECT_EQ(result.app.currentPID, ::getpid());
    std::vector<std::string> codes;
    for (const auto& finding : result.findings) {
        codes.push_back(finding.code);
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"helper_requires_approval", "no_confirmed_sources"}));
    // The report's own keys stand at the top level here, as `processes` is read without a `result`
    // around it. Empty groups must be written as empty arrays, not left out or null; comparing
    // parsed values leaves the order of keys aside.
    const auto json = nlohmann::json::parse(writeJSONEnvelope(result, false));
    EXPECT_EQ(json["processes"],
              nlohmann::json::parse(R"({"foregroundApp":[],"helper":[],"rawBuildApp":[]})"));
}

TEST(CLIDoctorTest, VersionsPassedOverAreAWarningUntilCopyingGoesOnWithWhatTheLastOnesCopyNeeded) {
    testing::ContainerRoot root;
    const ApplicationBundle bundle(root.folder / "Tool", root.folder / "Tool/Tool", {});
    testing::FakeProcessTable table;
    const testing::CoreRun run(root.container, table, root.clock);
    // Builds a whole new report at each call, so it sees what the record on disk says at that
    // moment. Findings with other codes, such as the one for missing sources, are ignored.
    const auto passedOver = [&]() -> std::optional<CLIDoctorFinding> {
        for (const auto& finding : buildDoctorResult(run.context, bundle).findings) {
            if (finding.code == "staging_versions_passed_over") {
                return finding;
            }
        }
        return std::nullopt;
    };
    EXPECT_EQ(passedOver(), std::nullopt) << "none was ever passed over";

    // The numbers make this a plain lack of room: the copy of 1,000,000 bytes and the floor of
    // 268,435,456 need 269,435,456 together, and 40,000,000 are free. The two dates lie 90 s
    // apart, which the message shows as 08:00:00 and 08:01:30.
    PassedOverVersions account;
    account.count = 2;
    account.firstPassedOverAt = Date(1'800'000'000);
    account.lastPassedOverAt = Date(1'800'000'090);
    account.lastCandidatePath = "/home/user/Recovery/Budget.asd";
    account.availableBytes = 40'000'000;
    account.copyBytes = 1'000'000;
    account.floorBytes = 268'435'456;
    account.filesWaiting = 2;
    // Saves into the staging directory of the same root, which is where the report finds it.
    const PassedOverVersionsRecord record(root.paths.stagingDirectory(), FileManager::defaultManager());
    record.save(account);
    const auto finding = passedOver();
    ASSERT_TRUE(finding.has_value()) << "copying is still held back";
    EXPECT_EQ(finding->severity, "warning");
    // The sizes go through `byteCountText`, so the test fixes which numbers are named and in what
    // place, not how they are formatted.
    EXPECT_EQ(finding->message,
              "New versions are being passed over, not copied: the broker has passed over 2 new versions of "
              "recovery files since 2027-01-15T08:00:00Z; the last, /home/user/Recovery/Budget.asd, at "
              "2027-01-15T08:01:30Z, the storage volume had " +
                  byteCountText(40'000'000) + " free, less than the " + byteCountText(269'435'456) +
                  " its copy needed (" + byteCountText(1'000'000) + " for the copy and the " +
                  byteCountText(268'435'456) +
                  " kept free for your other programs and the captures under way). 2 files wait for their "
                  "newest versions, each copied as soon as it fits. Free space on the file system that holds "
                  "the storage root " +
                  root.paths.rootDirectory().string() + " so that they fit.");
    // Only the ends of the commands are compared, which leaves the name of the program in front
    // open.
    ASSERT_EQ(finding->suggestedCommands.size(), 2u);
    EXPECT_TRUE(finding->suggestedCommands[0].ends_with(" --inkvault-cli status get"));
    EXPECT_TRUE(finding->suggestedCommands[1].ends_with(" --inkvault-cli logs recent"));

    // What else the last version may have been passed over for: never "less" room than it had.
    struct Cause {
        const char* description;
        /// The record, as the broker wrote it.
        std::string text;
        // A part of the message to search for, not the whole of it.
        std::string said;
        /// Whether the room is said to be less than what was needed: only where it was.
        bool less = false;
    };
    // Worked through: the copy and its floor need 1,000,000 + 27,000,000 = 28,000,000 bytes, and
    // 431,000,000 are free, so it fits alone. After the 410,000,000 of the 3 files ahead,
    // 21,000,000 remain, which is too little.
    PassedOverVersions forTurn = account;
    forTurn.turnCount = 1;
    forTurn.lastPassedOverFor = PassedOverFor::turn;
    forTurn.availableBytes = 431'000'000;
    forTurn.floorBytes = 27'000'000;
    forTurn.filesAhead = 3;
    forTurn.bytesAhead = 410'000'000;
    // With 300,000,000 bytes free and 269,435,456 needed, the numbers say that the copy fits, and
    // no turn is recorded. What is left as the cause is a refusal by the file system.
    PassedOverVersions refused = account;
    refused.availableBytes = 300'000'000;
    const auto recordURL = root.paths.stagingDirectory() / PassedOverVersionsRecord::fileName;
    // Saves through the record and reads the file back, so these causes carry the text that is
    // really written. Each call overwrites the file, which does no harm because the loop below
    // writes every text again before it is read.
    const auto written = [&](const PassedOverVersions& versions) {
        record.save(versions);
        return testing::readFile(recordURL);
    };
    // The handwritten records name no cause, so it follows from free room against floor:
    // 431,000,000 is more than 27,000,000 and means its turn, 40,000,000 is less than 268,435,456
    // and means room. Only the last row sets `less`.
    const std::vector<Cause> causes = {
        {"its turn, behind the files passed over before it", written(forTurn),
         "for its turn: the storage volume had " + byteCountText(431'000'000) +
             " free, room for its copy alone but not beside the newest versions of the 3 files passed over "
             "before it (" +
             byteCountText(410'000'000) + "), which are copied first"},
        {"an earlier version's record with more room than its floor: its turn",
         "4\t1800000000\t1800000090\t431000000\t27000000\t-\t/home/user/Recovery/Budget.asd\n"
         "files-waiting\t3\n",
         "for its turn: the storage volume had " + byteCountText(431'000'000) + " free, more than the " +
             byteCountText(27'000'000) + " kept free"},
        {"room the file system refused after all", written(refused),
         "the file system refused its copy for want of room (it had " + byteCountText(300'000'000) +
             " free)"},
        {"an earlier version's record with less room than its floor: room",
         "4\t1800000000\t1800000090\t40000000\t268435456\t-\t/home/user/Recovery/Budget.asd\n",
         "the storage volume had " + byteCountText(40'000'000) + " free, less than the " +
             byteCountText(268'435'456) + " kept free for your other programs and the captures under way.",
         true},
    };
    for (const auto& cause : causes) {
        SCOPED_TRACE(cause.description);
        testing::writeFile(recordURL, cause.text);
        const auto told = passedOver();
        ASSERT_TRUE(told.has_value());
        EXPECT_NE(told->message.find(cause.said), std::string::npos) << told->message;
        // Checks both ways: the words must appear where the room was too small and must be absent
        // elsewhere, so a wrong comparison of sizes cannot slip into the other messages.
        EXPECT_EQ(told->message.find("less than") != std::string::npos, cause.less) << told->message;
    }

    // Once copying went on, status get still shows the account, the doctor nothing.
    account.resumedAt = Date(1'800'000'300);
    // Replaces the handwritten text the loop left behind with the first account. Its count is
    // still 2 and its sizes still say too little room, so `resumedAt` alone ends the finding.
    record.save(account);
    EXPECT_EQ(passedOver(), std::nullopt);
}

TEST(CLIDoctorTest, KeepsTheLatestTwentyWarningsAndErrorsOfTheLastSixtyEntriesAndSurvivesATornLine) {
    testing::ContainerRoot root;
    std::string log;
    // 10 old errors that fall out of the window, then 60 entries of which 30 are warnings or errors.
    for (int i = 0; i < 70; ++i) {
        // The first ten are errors. After them even numbers are INFO, and odd ones alternate: 13
        // gives WARNING (13 % 4 is 1), 11 gives ERROR (11 % 4 is 3).
        const char* severity = i < 10 ? "ERROR" : (i % 2 == 0 ? "INFO" : (i % 4 == 1 ? "WARNING" : "ERROR"));
        log += "[t" + std::to_string(i) + "] [P] [" + severity + "] [c] m" + std::to_string(i) + "\n";
        if (i == 40) {
            // 0xC3 opens a two-byte UTF-8 character, but a newline follows, so the line is not
            // valid UTF-8. A reader that stopped here would lose entries 41 to 69, and the last
            // message would be m39.
            log += "  k=\xC3\n";  // a write torn inside a character
        }
    }
    testing::writeFile(root.paths.logsDirectory() / "runtime.log", log);
    const testing::FakeProcessTable table;
    const testing::CoreRun run(root.container, table, root.clock);
    // The last 60 entries are 10 to 69, and the odd ones from 11 on are the 30 warnings and
    // errors. The latest 20 of those run from 31 to 69.
    const auto result = buildDoctorResult(run.context, ApplicationBundle("/x", std::nullopt, {}));
    // ASSERT guards `front()` and `back()`, which must not be called on an empty vector. The
    // entries come oldest first.
    ASSERT_EQ(result.recentLogErrors.size(), 20u);
    EXPECT_EQ(result.recentLogErrors.front().message, "m31");
    EXPECT_EQ(result.recentLogErrors.back().message, "m69");
}

}  // namespace
}  // namespace inkvault
