// The hidden broker as the bundle holds it (`InkvaultApp --inkvault-broker-hidden`), in processes of
// its own over a temporary storage root, home and XDG folders, beside the bundle's own helper.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <nlohmann/json.hpp>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "InkvaultCore/capture/SnapshotIngestor.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "InkvaultCore/store/StorageRootProcessScope.hpp"
#include "platform/ExclusiveFileLock.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/ProcessTable.hpp"
#include "platform/SHA256.hpp"
#include "tests/broker/BrokerSystem.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/CgroupFreezer.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/ProgramProcess.hpp"
#include "tests/support/ProgramRun.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/WriteThrottle.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::appExecutable;
using testing::eventually;
using testing::helperExecutable;
using testing::HiddenBrokerExecutableTest;
using testing::ProgramProcess;
using testing::RunningSystem;
using testing::ScopedEnvironmentVariable;
using testing::StrayProcessGuard;
using testing::writeVersion;

TEST_F(HiddenBrokerExecutableTest, WithMonitoringOffItEndsAfterItsFirstRefresh) {
    auto broker = startBroker();
    EXPECT_EQ(broker.waitForExit(60s), 0);
    EXPECT_EQ(lockHolder(), std::nullopt);
    EXPECT_EQ(serviceState().brokerLastHeartbeatAt, std::nullopt);
    EXPECT_EQ(brokerLog(), (std::vector<std::string>{"Hidden broker started.", "Hidden broker stopped."}));
}

TEST_F(HiddenBrokerExecutableTest, TheLockHolderStagesAWrittenRecoveryFileAndTheHelperMakesItASnapshot) {
    setMonitoringEnabled(true);
    const auto recoveryFolder = makeFolder("Recovery");
    const auto source = addSource(recoveryFolder, RecoverySourceType::customFolder, /*bookmarked=*/true);
    // Started together, as `RunningSystem` does.
    ProgramProcess helper(helperExecutable);
    auto broker = startBroker();
    ASSERT_TRUE(eventually([&] { return serviceState().helperPID == helper.pid(); }, 30s));
    ASSERT_TRUE(eventually([&] { return lockHolder() == broker.pid(); }, 30s));
    ASSERT_TRUE(eventually([&] { return reload(source.id).status == RecoverySourceStatus::ready; }, 30s))
        << "the broker watches the source";
    const auto state = serviceState();
    EXPECT_EQ(state.brokerPID, broker.pid());
    EXPECT_EQ(state.brokerMode, BrokerMode::hidden);
    EXPECT_EQ(state.brokerStartupResult, "Hidden broker is alive.");

    // A file written while the first pass takes its baseline counts as already there, so a version
    // is written again until one is staged; each version differs.
    std::vector<std::string> written;
    const auto snapshotHashes = [&] { return database.column("SELECT blob_sha256 FROM snapshot"); };
    bool captured = false;
    for (int version = 0; version < 4 && !captured; ++version) {
        std::string content = "Recovery text, version " + std::to_string(version) + "\n";
        while (content.size() < 8192) {
            content += content;
        }
        testing::writeFile(recoveryFolder / "Document1.asd", content);
        written.push_back(testing::sha256Hex(content));
        captured = eventually([&] { return !snapshotHashes().empty(); }, 15s);
    }
    ASSERT_TRUE(captured) << "no version became a snapshot";
    const auto hashes = snapshotHashes();
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_NE(std::find(written.begin(), written.end(), hashes.front()), written.end());
    EXPECT_TRUE(
        eventually([&] { return database.scalar("SELECT status FROM staged_candidate") == "ingested"; }));
    EXPECT_EQ(database.scalar("SELECT source_id FROM snapshot"), source.id.uuidString());
    EXPECT_TRUE(broker.isRunning());
}

TEST_F(HiddenBrokerExecutableTest, AFileWrittenWhileNoBrokerRanIsStagedByTheNextOneAndOnlyTheFirstPassSeeds) {
    setMonitoringEnabled(true);
    const auto recoveryFolder = makeFolder("Recovery");
    const auto present = recoveryFolder / "Present Before.asd";
    testing::writeFile(present, "there before the folder was ever watched");
    addSource(recoveryFolder, RecoverySourceType::customFolder, /*bookmarked=*/true);
    const auto stagedPaths = [&] {
        return database.column("SELECT original_display_path FROM staged_candidate");
    };
    {
        auto broker = startBroker();
        ASSERT_TRUE(eventually([&] { return !log("directory_activity_seeded_baseline").empty(); }, 30s))
            << "the first broker's first pass over the folder";
        broker.signal(SIGTERM);
        ASSERT_EQ(broker.waitForExit(30s), 0);
    }
    EXPECT_TRUE(stagedPaths().empty());

    // No broker runs (and no helper that would start one): Office writes a recovery file and, having
    // crashed too, never writes it again.
    const auto written = recoveryFolder / "Written Meanwhile.asd";
    testing::writeFile(written, "written while nothing watched");

    auto next = startBroker();
    ASSERT_TRUE(eventually([&] { return !stagedPaths().empty(); }, 30s)) << "the next broker stages it";
    EXPECT_EQ(stagedPaths(), std::vector<std::string>{written.native()});
    EXPECT_EQ(log("directory_activity_seeded_baseline").size(), 1u);
    next.signal(SIGTERM);
    EXPECT_EQ(next.waitForExit(30s), 0);
}

TEST_F(HiddenBrokerExecutableTest, VersionsThatLandWhileTheirPredecessorsStabilizeAreEachRecordedOnce) {
    RunningSystem system(*this);
    ASSERT_FALSE(HasFailure());
    // Each document gets a new version every two seconds: each lands while the one before it is
    // being sampled for stability (from 1.5 s on), so its file is seen changed again around its copy.
    std::map<std::string, std::string> newest;
    for (int round = 1; round <= 6; ++round) {
        for (const std::string name : {"Budget.asd", "Minutes.asd", "Letter.asd"}) {
            newest[name] =
                writeVersion(system.recoveryFolder, name, name + ", version " + std::to_string(round));
        }
        std::this_thread::sleep_for(2s);
    }
    EXPECT_TRUE(eventually(
        [&] {
            return std::all_of(newest.begin(), newest.end(),
                               [&](const auto& version) { return system.hasSnapshot(version.second); });
        },
        60s))
        << "the newest version of each document is captured";
    // A second copy of a version would come a few seconds after the first.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(recordedTwice(), std::vector<std::string>{}) << testing::readFile(logger->logFileURL());
    system.stop();
}

TEST_F(HiddenBrokerExecutableTest, ASecondHiddenBrokerIsRefusedAndEndsLeavingTheFirstOnesHeartbeat) {
    setMonitoringEnabled(true);
    auto first = startBroker();
    ASSERT_TRUE(eventually([&] { return lockHolder() == first.pid(); }, 30s));
    ASSERT_TRUE(eventually([&] { return serviceState().brokerPID == first.pid(); }, 30s));
    const auto recorded = serviceState();

    auto second = startBroker();
    EXPECT_EQ(second.waitForExit(60s), 0);
    EXPECT_EQ(lockHolder(), first.pid());
    EXPECT_TRUE(first.isRunning());
    // The second one's shutdown left the first one's heartbeat as it was.
    const auto state = serviceState();
    EXPECT_EQ(state.brokerPID, first.pid());
    EXPECT_EQ(state.brokerInstanceID, recorded.brokerInstanceID);
    EXPECT_EQ(state.brokerMode, BrokerMode::hidden);
    EXPECT_TRUE(state.brokerLastHeartbeatAt.has_value());
    EXPECT_EQ(state.brokerStartupResult, "Hidden broker is alive.");
}

TEST_F(HiddenBrokerExecutableTest, ATerminationSignalEndsItAndReleasesTheLock) {
    setMonitoringEnabled(true);
    for (const int signalNumber : {SIGTERM, SIGINT}) {
        auto broker = startBroker();
        ASSERT_TRUE(eventually([&] { return lockHolder() == broker.pid(); }, 30s));
        ASSERT_TRUE(eventually([&] { return serviceState().brokerPID == broker.pid(); }, 30s));

        broker.signal(signalNumber);
        EXPECT_EQ(broker.waitForExit(30s), 0) << signalNumber;
        EXPECT_EQ(lockHolder(), std::nullopt) << signalNumber;
        const auto state = serviceState();
        EXPECT_EQ(state.brokerPID, std::nullopt);
        EXPECT_EQ(state.brokerMode, BrokerMode::inactive);
        EXPECT_EQ(state.brokerStartupResult, "App broker exited.");
    }
}

TEST_F(HiddenBrokerExecutableTest, TheHelperStartsTheHiddenBrokerFromTheBundleWhenNoneLives) {
    setMonitoringEnabled(true);
    ProgramProcess helper(helperExecutable);
    StrayProcessGuard strayBroker;
    std::optional<std::int64_t> brokerPID;
    ASSERT_TRUE(eventually(
        [&] {
            brokerPID = lockHolder();
            return brokerPID.has_value();
        },
        60s))
        << "the helper starts a broker: none of the application runs, so at its first check";
    strayBroker.watch(static_cast<pid_t>(*brokerPID));

    const auto process = ProcessTable::system().process(static_cast<pid_t>(*brokerPID));
    ASSERT_TRUE(process.has_value());
    EXPECT_EQ(std::filesystem::path(process->executablePath), std::filesystem::canonical(appExecutable));
    ASSERT_EQ(process->arguments.size(), 2u);
    EXPECT_EQ(std::filesystem::canonical(process->arguments[0]), std::filesystem::canonical(appExecutable));
    EXPECT_EQ(process->arguments[1], "--inkvault-broker-hidden");
    EXPECT_TRUE(eventually([&] { return serviceState().brokerMode == BrokerMode::hidden; }, 30s));

    ::kill(static_cast<pid_t>(*brokerPID), SIGTERM);
    EXPECT_TRUE(eventually([&] { return !isProcessAlive(*brokerPID) && !lockHolder(); }, 30s));
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(30s), 0);
}

TEST_F(HiddenBrokerExecutableTest, AStoppedBrokerIsReplacedByTheHelperAndAVersionWrittenMeanwhileIsCaptured) {
    RunningSystem system(*this);
    ASSERT_FALSE(HasFailure());
    const pid_t stopped = system.broker->pid();
    system.broker->signal(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return testing::isStopped(stopped); }));
    const auto written = writeVersion(system.recoveryFolder, "Written While Hung.asd", "Written while hung");

    // Captured within 90 s of the hang: the helper ends the stopped broker and starts another.
    std::optional<std::int64_t> replacement;
    ASSERT_TRUE(eventually(
        [&] {
            replacement = lockHolder();
            if (replacement && *replacement != stopped) {
                system.strayBroker.watch(static_cast<pid_t>(*replacement));
            }
            return system.hasSnapshot(written);
        },
        87s))
        << "no snapshot of the version written while the broker hung (the runtime log follows)\n"
        << testing::readFile(logger->logFileURL());
    EXPECT_TRUE(system.broker->waitForExit(5s).has_value()) << "the stopped broker was ended";
    ASSERT_TRUE(replacement.has_value());
    EXPECT_NE(*replacement, stopped);
    const auto told = system.events("broker_replaced");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("(pid " + std::to_string(stopped) + ") stopped responding"), std::string::npos);
    std::vector<std::string> launches;
    for (const auto& entry : log("helper_broker_launch")) {
        launches.push_back(entry.message);
    }
    EXPECT_NE(std::find(launches.begin(), launches.end(),
                        "Started the application as hidden broker in place of the broker that hung."),
              launches.end());
    system.helper->signal(SIGTERM);
    EXPECT_EQ(system.helper->waitForExit(30s), 0);
}

/// The broker other than `gone` that holds the broker watch lock (watched as a stray broker) within
/// `limit`; nothing when none does by then.
std::optional<std::int64_t> anotherWatches(RunningSystem& system, pid_t gone, std::chrono::seconds limit) {
    std::optional<std::int64_t> holder;
    const bool found = eventually(
        [&] {
            holder = ExclusiveFileLock::holder(system.test.paths.brokerWatchLockURL(),
                                               FileManager::defaultManager());
            if (holder && *holder != gone) {
                system.strayBroker.watch(static_cast<pid_t>(*holder));
            }
            return holder && *holder != gone;
        },
        limit);
    return found ? holder : std::nullopt;
}

/// Seconds since `since`, printed and recorded with the test's result as `name`.
double measured(const std::string& name, std::chrono::steady_clock::time_point since) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    std::cout << "[ measured ] " << name << ": " << seconds << "\n";
    ::testing::Test::RecordProperty(name, std::to_string(seconds));
    return seconds;
}

TEST_F(HiddenBrokerExecutableTest,
       ABrokerKilledIsReplacedWithinSecondsAndAVersionWrittenMeanwhileIsCaptured) {
    RunningSystem system(*this);
    ASSERT_FALSE(HasFailure());
    const pid_t killed = system.broker->pid();
    const auto killedAt = std::chrono::steady_clock::now();
    system.broker->kill();
    const auto written =
        writeVersion(system.recoveryFolder, "Written After The Kill.asd", "Written after the kill");

    // Its heartbeat and lock stay fresh for up to 20 s: the helper is told of its end at once, and the
    // next broker takes its lock over.
    const auto next = anotherWatches(system, killed, 60s);
    ASSERT_TRUE(next.has_value()) << "no broker watches after the kill (the runtime log follows)\n"
                                  << testing::readFile(logger->logFileURL());
    const double took = measured("seconds_from_sigkill_to_next_broker_watching", killedAt);
    // A generous bound on a loaded machine; the figure itself is the measurement.
    EXPECT_LT(took, 19.0) << "the next broker waited for the killed one's heartbeat to grow old";
    EXPECT_TRUE(eventually([&] { return system.hasSnapshot(written); }, 60s))
        << "no snapshot of the version written after the kill (the runtime log follows)\n"
        << testing::readFile(logger->logFileURL());
    EXPECT_TRUE(eventually([&] { return lockHolder() == next && serviceState().brokerPID == next; }, 30s));
    EXPECT_TRUE(system.events("broker_replaced").empty()) << "it ended by itself: nothing was ended";
    EXPECT_TRUE(recordedTwice().empty());
    system.helper->signal(SIGTERM);
    EXPECT_EQ(system.helper->waitForExit(30s), 0);
}

TEST_F(HiddenBrokerExecutableTest,
       ABrokerTheKernelHoldsIsReplacedWithinTheHangWindowAndLeavesNothingOnceLetGo) {
    auto made = testing::CgroupFreezer::make();
    if (const auto* why = std::get_if<std::string>(&made)) {
        GTEST_SKIP() << "A process cannot be frozen on this machine (" << *why
                     << "); this test needs root and cgroup v1 freezer or cgroup v2 cgroup.freeze.";
    }
    RunningSystem system(*this);
    // Thawed before the system's processes are ended, whatever ends the test.
    const auto freezer = std::move(std::get<std::unique_ptr<testing::CgroupFreezer>>(made));
    ASSERT_FALSE(HasFailure());
    const pid_t frozen = system.broker->pid();
    const auto& files = FileManager::defaultManager();
    ASSERT_TRUE(freezer->add(frozen));
    ASSERT_TRUE(freezer->freeze());
    const auto frozenAt = std::chrono::steady_clock::now();
    const auto written = writeVersion(system.recoveryFolder, "Written While Frozen.asd",
                                      "Written while the broker was frozen");

    // Neither SIGTERM nor SIGKILL ends it while it is frozen (under cgroup v1: v2 lets SIGKILL end it),
    // yet another broker watches within the hang window, and captures what was written meanwhile.
    const auto replacement = anotherWatches(system, frozen, 90s);
    ASSERT_TRUE(replacement.has_value())
        << "no other broker watches while one is frozen (the runtime log follows)\n"
        << testing::readFile(logger->logFileURL());
    (void)measured("seconds_from_freeze_to_another_broker_watching", frozenAt);
    EXPECT_TRUE(eventually([&] { return system.hasSnapshot(written); }, 60s))
        << "no snapshot of the version written while the broker was frozen (the runtime log follows)\n"
        << testing::readFile(logger->logFileURL());
    const auto told = system.events("broker_replaced");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("(pid " + std::to_string(frozen) + ") stopped responding"), std::string::npos);
    if (freezer->keepsKillPending()) {
        EXPECT_TRUE(system.broker->isRunning()) << "the kernel holds it";
        EXPECT_NE(told[0].find("SIGKILL is pending for it, so it never runs again"), std::string::npos)
            << told[0];
        // What the command line tells of it.
        const auto status = testing::runProcess(appExecutable, {"--inkvault-cli", "status", "get"});
        ASSERT_EQ(status.status, 0) << status.standardError;
        const auto held = nlohmann::json::parse(status.standardOutput)["result"]["broker"]["heldBroker"];
        ASSERT_TRUE(held.is_object()) << status.standardOutput;
        EXPECT_EQ(held["pid"], frozen);
        EXPECT_EQ(held["cannotRunAgain"], true);
        EXPECT_EQ(held["watchingBrokerPID"], *replacement);
    }

    // Let go: it ends at once, having copied nothing more, and one broker runs.
    ASSERT_TRUE(freezer->thaw());
    EXPECT_EQ(system.broker->waitForExit(30s), 128 + SIGKILL);
    EXPECT_TRUE(eventually(
        [&] { return lockHolder() == replacement && serviceState().brokerPID == replacement; }, 30s));
    EXPECT_EQ(ExclusiveFileLock::holder(paths.brokerWatchLockURL(), files), replacement);
    EXPECT_TRUE(isProcessAlive(*replacement));
    for (const auto& item : std::filesystem::directory_iterator(paths.rootDirectory())) {
        EXPECT_NE(item.path().extension(), ".next") << item.path() << " is left of a takeover";
    }
    for (const auto& item : std::filesystem::directory_iterator(paths.stagingDirectory())) {
        EXPECT_NE(item.path().extension(), ".partial") << item.path() << " is left of the frozen broker";
    }
    EXPECT_TRUE(recordedTwice().empty()) << "a version recorded twice";
    system.helper->signal(SIGTERM);
    EXPECT_EQ(system.helper->waitForExit(30s), 0);
}

TEST_F(HiddenBrokerExecutableTest, AStoppedHelperIsReplacedByTheBrokerAndAVersionStagedMeanwhileIsCaptured) {
    RunningSystem system(*this);
    ASSERT_FALSE(HasFailure());
    const pid_t stopped = system.helper->pid();
    system.helper->signal(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return testing::isStopped(stopped); }));
    const auto written = writeVersion(system.recoveryFolder, "Written While Hung.asd", "Written while hung");

    std::optional<std::int64_t> replacement;
    ASSERT_TRUE(eventually(
        [&] {
            (void)system.helper->isRunning();  // reaps it once ended, as a parent does
            replacement = serviceState().helperPID;
            if (replacement && *replacement != stopped) {
                system.strayHelper.watch(static_cast<pid_t>(*replacement));
            }
            return system.hasSnapshot(written);
        },
        87s))
        << "no snapshot of the version staged while the helper hung (the runtime log follows)\n"
        << testing::readFile(logger->logFileURL());
    EXPECT_TRUE(system.helper->waitForExit(5s).has_value()) << "the stopped helper was ended";
    EXPECT_TRUE(replacement && *replacement != stopped);
    const auto told = system.events("helper_replaced");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("(pid " + std::to_string(stopped) + ") stopped responding"), std::string::npos);
    EXPECT_TRUE(system.broker->isRunning());
    system.broker->signal(SIGTERM);
    EXPECT_EQ(system.broker->waitForExit(30s), 0);
}

TEST_F(HiddenBrokerExecutableTest,
       AHelperFrozenWhileItHoldsTheDatabaseIsReplacedWithinAMinuteAsVersionsArrive) {
    setMonitoringEnabled(true);
    const auto recoveryFolder = makeFolder("Recovery");
    const auto source = addSource(recoveryFolder, RecoverySourceType::customFolder, /*bookmarked=*/true);
    // A helper stand-in of this storage root (its environment names it), recorded as the helper: it
    // takes the database's write lock when told, as a helper inside a write does. No other helper
    // runs; the broker starts one once it has ended this one.
    std::optional<ProgramProcess> standIn;
    {
        const ScopedEnvironmentVariable holds("INKVAULT_IDLE_PROCESS_HOLDS_DATABASE",
                                              paths.metadataDatabaseURL().string());
        const ScopedEnvironmentVariable onSignal("INKVAULT_IDLE_PROCESS_HOLDS_DATABASE_ON_SIGUSR1",
                                                 std::string("1"));
        standIn.emplace(testing::idleProcessExecutable());
    }
    const pid_t frozen = standIn->pid();
    std::this_thread::sleep_for(1100ms);  // its record comes after its start
    ServiceStateRepository(store()).recordHeartbeat(frozen, AggregateMonitoringStatus::monitoring,
                                                    "Helper started.");
    auto broker = startBroker();
    StrayProcessGuard strayHelper;
    ASSERT_TRUE(eventually([&] { return lockHolder() == broker.pid(); }, 30s));
    ASSERT_TRUE(eventually([&] { return reload(source.id).status == RecoverySourceStatus::ready; }, 30s));
    // The versions below are new to the watch only once it has taken stock of the folder.
    ASSERT_TRUE(
        eventually([&] { return !database.column("SELECT source_id FROM watch_baseline").empty(); }, 30s));

    // It freezes inside a write: the write lock, then SIGSTOP. From then on every write of the
    // broker waits out the store's busy timeout.
    ASSERT_TRUE(eventually([&] {
        standIn->signal(SIGUSR1);  // again, in case one came before it waited for it
        const auto holder = databaseWriteLockHolder(paths.metadataDatabaseURL());
        return holder && holder->pid == frozen;
    }));
    standIn->signal(SIGSTOP);
    const auto frozenAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return testing::isStopped(frozen); }));

    // Versions arrive all along, each one a copy made while the database is held.
    std::atomic<bool> arriving = true;
    std::vector<std::string> arrived;  // written by the thread below, read once it has been joined
    std::thread versions([&] {
        for (int version = 1; arriving; ++version) {
            arrived.push_back(
                writeVersion(recoveryFolder, "Arriving.asd", "Arriving version " + std::to_string(version)));
            for (int tick = 0; tick < 60 && arriving; ++tick) {
                std::this_thread::sleep_for(100ms);
            }
        }
    });
    std::this_thread::sleep_for(3s);
    const auto written = writeVersion(recoveryFolder, "Written While Frozen.asd", "Written while frozen");

    const bool ended = eventually([&] { return !standIn->isRunning(); }, 90s);
    const auto took = std::chrono::steady_clock::now() - frozenAt;
    EXPECT_TRUE(ended) << "the frozen helper is ended";
    EXPECT_LT(took, 60s) << "ended " << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                         << " s after it froze";

    const auto hasSnapshot = [&](const std::string& hash) {
        const auto hashes = database.column("SELECT blob_sha256 FROM snapshot");
        return std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
    };
    std::optional<std::int64_t> replacement;
    const bool captured = eventually(
        [&] {
            replacement = serviceState().helperPID;
            if (replacement && *replacement != frozen) {
                strayHelper.watch(static_cast<pid_t>(*replacement));
            }
            return hasSnapshot(written);
        },
        90s);
    arriving = false;
    versions.join();
    ASSERT_TRUE(captured)
        << "no snapshot of the version written while the helper was frozen (the runtime log "
           "follows)\n"
        << testing::readFile(logger->logFileURL());
    EXPECT_TRUE(replacement && *replacement != frozen);
    // No version in hand is lost: every one that stood its 6 s becomes a snapshot, and every copy in
    // the staging folder has its row (none was left behind when its insert met the held database).
    EXPECT_TRUE(eventually([&] { return std::all_of(arrived.begin(), arrived.end(), hasSnapshot); }, 60s))
        << "a version that arrived was not captured (the runtime log follows)\n"
        << testing::readFile(logger->logFileURL());
    const auto named = database.column("SELECT staged_relative_path FROM staged_candidate");
    for (const auto& item : std::filesystem::directory_iterator(paths.stagingDirectory())) {
        const std::string name = item.path().filename().string();
        if (SnapshotIngestor::isStagingQueueFileName(name)) {
            EXPECT_NE(std::find(named.begin(), named.end(), name), named.end())
                << name << " stays in the staging folder without a row";
        }
    }
    const auto told =
        database.column("SELECT message FROM health_event WHERE event_type = 'helper_replaced'");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("(pid " + std::to_string(frozen) + ") stopped responding"), std::string::npos);
    EXPECT_TRUE(broker.isRunning());
    if (replacement) {
        ::kill(static_cast<pid_t>(*replacement), SIGTERM);
        EXPECT_TRUE(eventually([&] { return !isProcessAlive(*replacement); }, 30s));
    }
    broker.signal(SIGTERM);
    EXPECT_EQ(broker.waitForExit(30s), 0);
}

}  // namespace
}  // namespace inkvault

namespace inkvault {
namespace {

/// Why a test that throttles the broker's disk is skipped, for `why` no throttle could be made.
std::string noThrottle(const std::string& why) {
    return "The broker's disk writes cannot be throttled on this machine (" + why +
           "); this test needs cgroup v1 blkio throttle.write_bps_device or cgroup v2 io.max, as root.";
}

/// Writes a file of `size` bytes of varied text; the SHA-256 of its content.
std::string writeLargeFile(const std::filesystem::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    SHA256 hasher;
    std::string block;
    for (std::size_t written = 0, index = 0; written < size; written += block.size(), ++index) {
        block = "Large recovery text, block " + std::to_string(index) + "\n";
        block.resize(std::min<std::size_t>(64 * 1024, size - written), static_cast<char>('a' + index % 26));
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()));
    }
    return hexDigest(hasher.finalize());
}

TEST_F(HiddenBrokerExecutableTest, ABrokerWhoseDiskWritesAreThrottledStagesALargeFileAndIsNotEnded) {
    // Its staging copy's writes take about 40 s at this speed, twice the stall limit.
    constexpr std::uint64_t bytesPerSecond = 6 * 1024 * 1024;
    constexpr std::size_t largeSize = 256 * 1024 * 1024;
    auto made = testing::WriteThrottle::make(paths.rootDirectory(), bytesPerSecond);
    if (const auto* why = std::get_if<std::string>(&made)) {
        GTEST_SKIP() << noThrottle(*why);
    }
    const auto& throttle = std::get<std::unique_ptr<testing::WriteThrottle>>(made);
    RunningSystem system(*this);
    ASSERT_FALSE(HasFailure());
    const pid_t broker = system.broker->pid();
    ASSERT_TRUE(throttle->add(broker));

    const auto large = writeLargeFile(system.recoveryFolder / "Large.asd", largeSize);
    // Two small documents saved every 4 s while the large one is copied, as Office saves them; the
    // last version of each must not wait forever behind the large file.
    std::atomic<bool> largeCaptured = false;
    std::array<std::string, 2> lastVersions;
    std::thread saves([&] {
        for (int version = 1; version <= 30 && !largeCaptured; ++version) {
            for (std::size_t document = 0; document < lastVersions.size(); ++document) {
                lastVersions[document] =
                    writeVersion(system.recoveryFolder, "Small " + std::to_string(document + 1) + ".asd",
                                 "Small document " + std::to_string(document + 1) + ", version " +
                                     std::to_string(version));
            }
            for (int tick = 0; tick < 40 && !largeCaptured; ++tick) {
                std::this_thread::sleep_for(100ms);
            }
        }
    });
    const bool largeWasCaptured = eventually([&] { return system.hasSnapshot(large); }, 240s);
    largeCaptured = true;
    saves.join();
    ASSERT_TRUE(largeWasCaptured) << "the large file is captured";
    ASSERT_TRUE(eventually(
        [&] { return system.hasSnapshot(lastVersions[0]) && system.hasSnapshot(lastVersions[1]); }, 120s))
        << "the last version of each small document is captured";

    EXPECT_TRUE(system.broker->isRunning()) << "the working broker was not ended";
    EXPECT_EQ(lockHolder(), broker);
    EXPECT_TRUE(system.events("broker_replaced").empty());
    for (const auto& entry : log("broker_runtime")) {
        EXPECT_EQ(entry.message.find("made no progress"), std::string::npos)
            << "its heartbeat was never withheld: " << entry.message;
    }
    for (const auto& item : std::filesystem::directory_iterator(paths.stagingDirectory())) {
        EXPECT_NE(item.path().extension(), ".partial") << item.path();
    }
    system.broker->signal(SIGTERM);
    EXPECT_EQ(system.broker->waitForExit(30s), 0);
    system.helper->signal(SIGTERM);
    EXPECT_EQ(system.helper->waitForExit(30s), 0);
}

TEST_F(HiddenBrokerExecutableTest, AFileSetAsideAfterThreeKilledBrokersIsCapturedByAScanOfItsFolder) {
    // The brokers' disk writes are throttled so that each copy lasts long enough to be cut short.
    constexpr std::uint64_t bytesPerSecond = 8 * 1024 * 1024;
    constexpr std::size_t largeSize = 48 * 1024 * 1024;
    auto made = testing::WriteThrottle::make(paths.rootDirectory(), bytesPerSecond);
    if (const auto* why = std::get_if<std::string>(&made)) {
        GTEST_SKIP() << noThrottle(*why);
    }
    const auto& throttle = std::get<std::unique_ptr<testing::WriteThrottle>>(made);
    setMonitoringEnabled(true);
    const auto recoveryFolder = makeFolder("Recovery");
    testing::writeFile(recoveryFolder / "Present Before.asd", "there before the folder was ever watched");
    const auto source = addSource(recoveryFolder, RecoverySourceType::customFolder, /*bookmarked=*/true);
    std::set<std::string> partialsSeen;
    const auto newPartial = [&] {
        for (const auto& item : std::filesystem::directory_iterator(paths.stagingDirectory())) {
            if (item.path().extension() == ".partial" && partialsSeen.insert(item.path().filename()).second) {
                return true;
            }
        }
        return false;
    };

    std::string large;
    for (int ending = 1; ending <= 3; ++ending) {
        SCOPED_TRACE(ending);
        auto broker = startBroker();
        ASSERT_TRUE(throttle->add(broker.pid()));
        if (ending == 1) {
            ASSERT_TRUE(eventually([&] { return !log("directory_activity_seeded_baseline").empty(); }, 30s))
                << "the first pass over the folder";
            large = writeLargeFile(recoveryFolder / "Large.asd", largeSize);
        }
        ASSERT_TRUE(eventually(
            [&] { return std::filesystem::exists(paths.stagingDirectory()) && newPartial(); }, 60s))
            << "the broker copies the file";
        broker.kill();  // as the out-of-memory killer or a power cut would
        // Its lock is let go, as its replacer does, so the next broker need not wait for it to turn stale.
        database.exec("DELETE FROM broker_lock;");
    }

    auto broker = startBroker();
    ASSERT_TRUE(throttle->add(broker.pid()));
    const auto setAsideEvents = [&] {
        return database.column("SELECT message FROM health_event WHERE event_type = 'staging_set_aside'");
    };
    ASSERT_TRUE(eventually([&] { return !setAsideEvents().empty(); }, 30s))
        << "the next broker sets it aside";
    EXPECT_EQ(setAsideEvents().front().rfind("Large.asd is set aside: the broker was ended 3 times", 0), 0u);
    EXPECT_NE(setAsideEvents().front().find("It is tried again in 5 minutes"), std::string::npos);
    EXPECT_TRUE(database.column("SELECT id FROM staged_candidate").empty()) << "nothing of it is queued now";
    // A scan from the command line takes the broker lock itself (a live broker's lock refuses it),
    // so the broker goes first.
    broker.signal(SIGTERM);
    ASSERT_EQ(broker.waitForExit(30s), 0);

    // The user asks for a scan of its folder: it is tried at once, and, monitoring being on, the
    // command starts the helper (and a broker), which captures it.
    ProgramProcess scan(appExecutable,
                        {"--inkvault-cli", "source", "scan", "--source-id", source.id.uuidString()});
    EXPECT_EQ(scan.waitForExit(60s), 0);
    StrayProcessGuard startedHelper;
    StrayProcessGuard startedBroker;
    const auto captured = [&] {
        if (const auto helper = serviceState().helperPID) {
            startedHelper.watch(static_cast<pid_t>(*helper));
        }
        if (const auto holder = lockHolder()) {
            startedBroker.watch(static_cast<pid_t>(*holder));
        }
        const auto hashes = database.column("SELECT blob_sha256 FROM snapshot");
        return std::find(hashes.begin(), hashes.end(), large) != hashes.end();
    };
    EXPECT_TRUE(eventually(captured, 60s)) << "the unchanged file is captured (the runtime log follows)\n"
                                           << testing::readFile(logger->logFileURL());
}

/// An ext4 file system of its own on a loop device, mounted at a folder, so that the device's
/// counters tell what its own processes write and nothing else; unmounted (lazily, since a process
/// the kernel holds may still have files open on it) and its device let go when it goes.
class LoopFileSystem {
  public:
    /// The mounted file system, or why this machine offers none.
    static std::variant<std::unique_ptr<LoopFileSystem>, std::string> make(
        const std::filesystem::path& image, const std::filesystem::path& mountPoint, std::uint64_t size) {
        if (::geteuid() != 0) {
            return std::string("the tests do not run as root");
        }
        {
            std::ofstream(image, std::ios::binary).flush();
            std::error_code error;
            std::filesystem::resize_file(image, size, error);
            if (error) {
                return "the image could not be made: " + error.message();
            }
        }
        if (testing::runProgram({"mkfs.ext4", "-q", "-F", image.string()}).exitCode != 0) {
            return std::string("mkfs.ext4 (e2fsprogs) could not make a file system");
        }
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) {
            return std::string("there is no /dev/loop-control");
        }
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        ::close(control);
        if (number < 0) {
            return std::string("no loop device is free");
        }
        auto made = std::unique_ptr<LoopFileSystem>(new LoopFileSystem("/dev/loop" + std::to_string(number)));
        const int device = ::open(made->device_.c_str(), O_RDWR | O_CLOEXEC);
        const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        loop_info64 info{};
        info.lo_flags = LO_FLAGS_AUTOCLEAR;  // the device goes with the last use of it
        const bool attached = device >= 0 && backing >= 0 && ::ioctl(device, LOOP_SET_FD, backing) == 0 &&
                              ::ioctl(device, LOOP_SET_STATUS64, &info) == 0;
        if (backing >= 0) {
            ::close(backing);
        }
        if (!attached) {
            if (device >= 0) {
                ::ioctl(device, LOOP_CLR_FD, 0);
                ::close(device);
            }
            return "the image could not be attached to " + made->device_;
        }
        std::filesystem::create_directories(mountPoint);
        const bool mounted = ::mount(made->device_.c_str(), mountPoint.c_str(), "ext4", 0, nullptr) == 0;
        ::close(device);  // the mount holds the device now
        if (!mounted) {
            return "the file system could not be mounted: " + std::string(std::strerror(errno));
        }
        made->mountPoint_ = mountPoint;
        return made;
    }

    ~LoopFileSystem() {
        if (!mountPoint_.empty()) {
            ::umount2(mountPoint_.c_str(), MNT_DETACH);
        }
    }

  private:
    explicit LoopFileSystem(std::string device) : device_(std::move(device)) {}

    std::string device_;
    std::filesystem::path mountPoint_;
};

/// The bundle's helper and hidden broker over a storage root on a file system of its own, with a
/// watched folder beside it.
struct StuckDiskExecutableTest : ::testing::Test {
    testing::TemporaryDirectory folder;
    std::filesystem::path disk = folder / "disk";
    std::filesystem::path root = disk / "Inkvault";
    std::filesystem::path recoveryFolder = folder / "Recovery";
    ScopedEnvironmentVariable home{"HOME", (folder / "home").string()};
    ScopedEnvironmentVariable storageRoot{"INKVAULT_STORAGE_ROOT", root.string()};
    ScopedEnvironmentVariable configHome{"XDG_CONFIG_HOME", (folder / "config").string()};
    ScopedEnvironmentVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
    ScopedEnvironmentVariable dataDirectories{"XDG_DATA_DIRS", (folder / "system").string()};
    ScopedEnvironmentVariable unmanagedHelper{"INKVAULT_USE_MANAGED_HELPER", std::string("0")};
    ScopedEnvironmentVariable noDisplay{"DISPLAY", std::nullopt};
    ScopedEnvironmentVariable noWayland{"WAYLAND_DISPLAY", std::nullopt};

    /// The brokers of the root that run now (and may still run their code: not one with SIGKILL
    /// pending, which never copies again).
    std::vector<pid_t> brokers() const {
        const StorageRootProcessScope scope(root);
        const std::string program = std::filesystem::canonical(appExecutable).string();
        std::vector<pid_t> found;
        for (const auto& process :
             ProcessTable::system().processes([&](std::string_view path) { return path == program; })) {
            if (std::find(process.arguments.begin(), process.arguments.end(), "--inkvault-broker-hidden") !=
                    process.arguments.end() &&
                !process.killPending && scope.includes(process.pid)) {
                found.push_back(process.pid);
            }
        }
        return found;
    }
};

TEST_F(StuckDiskExecutableTest,
       ABrokerWhoseCopyStandsStillOnTheDiskIsToldWithItsFileAndNothingIsLostOnceItMoves) {
    auto mounted = LoopFileSystem::make(folder / "disk.img", disk, 512 * 1024 * 1024);
    if (const auto* why = std::get_if<std::string>(&mounted)) {
        GTEST_SKIP() << "No file system of its own can be given to the storage root on this machine (" << *why
                     << "); this test needs root, loop devices and mkfs.ext4.";
    }
    auto made = testing::WriteThrottle::make(disk, 16 * 1024 * 1024);
    if (const auto* why = std::get_if<std::string>(&made)) {
        GTEST_SKIP() << noThrottle(*why);
    }
    const auto& throttle = std::get<std::unique_ptr<testing::WriteThrottle>>(made);
    std::filesystem::create_directories(recoveryFolder);
    testing::writeFile(recoveryFolder / "Present Before.asd", "there before the folder was ever watched");
    ProgramProcess add(appExecutable, {"--inkvault-cli", "source", "add", "--path", recoveryFolder.string()});
    ASSERT_EQ(add.waitForExit(60s), 0);
    testing::RawDatabase database(root / "Metadata/inkvault.sqlite");
    database.exec("UPDATE app_settings SET monitoring_enabled = 1;");
    const auto lockHolder = [&]() -> std::optional<pid_t> {
        const auto holders = database.column("SELECT broker_pid FROM broker_lock");
        return holders.empty() ? std::nullopt : std::optional<pid_t>(std::stoi(holders.front()));
    };
    const auto log = [&] { return testing::readFile(root / "Logs/runtime.log"); };

    ProgramProcess helper(helperExecutable);
    auto broker =
        std::make_unique<ProgramProcess>(appExecutable, std::vector<std::string>{"--inkvault-broker-hidden"});
    ASSERT_TRUE(throttle->add(broker->pid()));
    ASSERT_TRUE(eventually(
        [&] { return log().find("directory_activity_seeded_baseline") != std::string::npos; }, 60s))
        << "the broker watches the folder";
    constexpr std::size_t largeSize = 96 * 1024 * 1024;
    const auto large = writeLargeFile(recoveryFolder / "Large.asd", largeSize);
    const auto copied = [&]() -> std::uintmax_t {
        std::error_code error;
        for (const auto& item : std::filesystem::directory_iterator(root / "Staging", error)) {
            if (item.path().extension() == ".partial") {
                return std::filesystem::file_size(item.path(), error);
            }
        }
        return 0;
    };
    ASSERT_TRUE(eventually([&] { return copied() >= 16 * 1024 * 1024; }, 60s)) << "the copy is under way";

    // The disk stands still under the copy.
    ASSERT_TRUE(throttle->setLimit(1));
    const auto stalled = std::chrono::steady_clock::now();
    const auto told = [&] {
        return database.column("SELECT message FROM health_event WHERE event_type = 'broker_replaced'");
    };
    ASSERT_TRUE(eventually([&] { return !told().empty(); }, 150s))
        << "the stuck broker is ended or told of (the runtime log follows)\n"
        << log();
    EXPECT_LE(std::chrono::steady_clock::now() - stalled, 150s);
    const std::string message = told().front();
    if (message.find("could not be ended") != std::string::npos) {
        EXPECT_NE(message.find("Stuck file: " + (recoveryFolder / "Large.asd").string()), std::string::npos)
            << message;
        // However long it stays held, no second broker of the root that may still copy runs beside it.
        for (int look = 0; look < 5; ++look) {
            EXPECT_LE(brokers().size(), 1u);
            std::this_thread::sleep_for(1s);
        }
    }

    // The disk moves again: everything is captured.
    ASSERT_TRUE(throttle->setLimit(0));
    StrayProcessGuard replacement;
    const auto captured = [&] {
        if (const auto holder = lockHolder(); holder && *holder != broker->pid()) {
            replacement.watch(*holder);
        }
        return !database.column("SELECT id FROM snapshot WHERE blob_sha256 = '" + large + "'").empty();
    };
    EXPECT_TRUE(eventually(captured, 120s)) << "the large file is captured (the runtime log follows)\n"
                                            << log();
    EXPECT_LE(brokers().size(), 1u);
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(30s), 0);
    broker.reset();  // killed if it still runs
}

}  // namespace
}  // namespace inkvault
