// The helper executable in processes of its own, over a temporary storage root that the test fills as
// the broker does (the staging service copies a recovery file into `Staging`, then inserts its row).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/BlobStoreLock.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "InkvaultCore/watch/LastStagedCopies.hpp"
#include "InkvaultMonitor/MonitorProgram.hpp"
#include "tests/monitor/MonitorProcess.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/ProgramProcess.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::MonitorProcess;

struct HelperProcessFixture : testing::CapturePipelineFixture {
    testing::ScopedEnvironmentVariable storageRoot{"INKVAULT_STORAGE_ROOT", paths.rootDirectory().string()};
    std::filesystem::path recoveryFolder = makeFolder("Recovery");
    RecoverySource source = addSource(recoveryFolder);
    std::shared_ptr<BrokerStagingService> staging = makeStagingService();
    testing::RawDatabase database{paths.metadataDatabaseURL()};
    /// Staged row identifier → the SHA-256 of the content staged with it.
    std::map<UUID, std::string> stagedHashes;

    /// Writes "Document<n>.asd" with content of its own into the recovery folder and stages it as the
    /// broker does; returns the row.
    StagedCandidate stageDocument(int n) {
        std::string content = "Document " + std::to_string(n) + " " + UUID::random().uuidString() + "\n";
        while (content.size() < 4096) {
            content += content;
        }
        const auto file = recoveryFolder / ("Document" + std::to_string(n) + ".asd");
        testing::writeFile(file, content);
        clock.advance(Seconds(1));  // queued in the order written
        const auto row = staging->stageWatchedCandidate(source, file);
        if (!row) {
            throw std::runtime_error("not staged: " + file.string());
        }
        stagedHashes.emplace(row->id, testing::sha256Hex(content));
        return *row;
    }

    /// Every staged row by its identifier, whatever its status: read in one transaction, so that a
    /// row a helper moves between two statuses meanwhile is seen once, not missed.
    std::map<UUID, StagedCandidate> rows() {
        return store().withImmediateTransaction([&] {
            std::map<UUID, StagedCandidate> all;
            for (const auto status : allCases<StagedCandidateStatus>()) {
                for (auto& candidate : queue(status)) {
                    all.emplace(candidate.id, std::move(candidate));
                }
            }
            return all;
        });
    }

    StagedCandidate row(const UUID& id) {
        auto all = rows();
        const auto found = all.find(id);
        if (found == all.end()) {
            throw std::runtime_error("no row " + id.uuidString());
        }
        return std::move(found->second);
    }

    /// How many snapshots hold each content hash.
    std::map<std::string, int> snapshotsByHash() {
        std::map<std::string, int> counts;
        for (const auto& hash : database.column("SELECT blob_sha256 FROM snapshot")) {
            ++counts[hash];
        }
        return counts;
    }

    /// Every staged content is held by exactly one snapshot, and no snapshot holds anything else.
    void expectEachStagedVersionOnce() {
        std::map<std::string, int> expected;
        for (const auto& [id, hash] : stagedHashes) {
            expected[hash] = 1;
        }
        EXPECT_EQ(snapshotsByHash(), expected);
    }

    /// The files in `Staging` but the broker's memory of its last copies, which stays there.
    std::vector<std::string> queueFilesLeft() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(paths.stagingDirectory())) {
            if (entry.path().filename() != LastStagedCopies::fileName) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    ServiceState serviceState() { return ServiceStateRepository(store()).load(); }

    /// Holds the blob store exclusively, as a long compaction does: an ingest then stops just before
    /// it stores its blob, outside any database transaction, until the hold ends.
    BlobStoreLock holdBlobStore() const { return BlobStoreLock(paths, BlobStoreLock::Mode::exclusive); }

    /// Waits until `helper` has claimed the row, and so has its ingest under way; false when it does not.
    bool waitUntilClaimedBy(const UUID& id, const MonitorProcess& helper) {
        return eventually([&] {
            const StagedCandidate candidate = row(id);
            return candidate.claimedBy == claimedByHelper(helper) &&
                   candidate.status == StagedCandidateStatus::ingesting;
        });
    }

    static std::string claimedByHelper(const MonitorProcess& helper) {
        return "InkvaultMonitor:" + std::to_string(helper.pid());
    }

    std::vector<testing::RuntimeLogEntry> helperLog(const std::string& category) const {
        return log(category);
    }
};

/// SIGTERM, and the helper ends with status 0.
void expectCleanStop(MonitorProcess& helper) {
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(), 0);
}

TEST(MonitorProcessTest, OfTwoHelpersStartedTogetherOneServesAndIngestsEveryRowOnce) {
    HelperProcessFixture f;
    MonitorProcess first;
    MonitorProcess second;
    ASSERT_TRUE(eventually([&] { return first.isRunning() != second.isRunning(); }));
    MonitorProcess& serving = first.isRunning() ? first : second;
    MonitorProcess& refused = first.isRunning() ? second : first;
    EXPECT_EQ(refused.waitForExit(), 0);
    const auto lifecycle = f.helperLog("helper_lifecycle");
    ASSERT_EQ(std::count_if(lifecycle.begin(), lifecycle.end(),
                            [](const auto& entry) {
                                return entry.message ==
                                       "Another helper already serves this storage root; this one exits.";
                            }),
              1);

    for (int n = 0; n < 200; ++n) {
        f.stageDocument(n);
        if (n % 25 == 0) {
            std::this_thread::sleep_for(20ms);  // bursts and pauses, as Office saves come
        }
    }
    ASSERT_TRUE(eventually([&] { return f.queue(StagedCandidateStatus::ingested).size() == 200; }, 180s))
        << f.queue(StagedCandidateStatus::ingested).size() << " ingested";

    const auto rows = f.rows();
    for (const auto& [id, hash] : f.stagedHashes) {
        const StagedCandidate& row = rows.at(id);
        EXPECT_EQ(row.sha256, hash);
        EXPECT_EQ(row.attemptCount, 1) << "claimed exactly once";
        EXPECT_EQ(row.claimedBy, HelperProcessFixture::claimedByHelper(serving));
    }
    f.expectEachStagedVersionOnce();
    EXPECT_EQ(f.queueFilesLeft(), std::vector<std::string>{});

    expectCleanStop(serving);
}

TEST(MonitorProcessTest, AHelperKilledDuringAnIngestLeavesItsClaimToTheNextOne) {
    HelperProcessFixture f;
    BlobStoreLock compaction = f.holdBlobStore();
    const UUID id = f.stageDocument(1).id;
    {
        MonitorProcess killed;
        ASSERT_TRUE(f.waitUntilClaimedBy(id, killed));
        killed.kill();
    }
    EXPECT_EQ(f.row(id).status, StagedCandidateStatus::ingesting);

    MonitorProcess next;
    ASSERT_TRUE(f.waitUntilClaimedBy(id, next));
    EXPECT_EQ(f.row(id).attemptCount, 2);
    compaction.release();
    ASSERT_TRUE(eventually([&] { return f.row(id).status == StagedCandidateStatus::ingested; }));
    f.expectEachStagedVersionOnce();
    const auto released = f.helperLog("helper_queue");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].details.at("count"), "1");
    expectCleanStop(next);
}

TEST(MonitorProcessTest, HelpersKilledAtRandomLoseNothingIngestNothingTwiceAndLeaveNoClaim) {
    HelperProcessFixture f;
    for (int n = 0; n < 40; ++n) {
        f.stageDocument(n);
    }
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> lifetimeMilliseconds(20, 400);
    for (int kill = 0; kill < 8; ++kill) {
        MonitorProcess helper;
        std::this_thread::sleep_for(std::chrono::milliseconds(lifetimeMilliseconds(random)));
        helper.kill();
    }
    MonitorProcess last;
    // The killed helpers may have drained the queue already; the last one is asked to stop only once
    // it runs (a signal before its handlers are installed would end it as the signal's default does).
    ASSERT_TRUE(eventually([&] { return f.serviceState().helperPID == last.pid(); }));
    ASSERT_TRUE(eventually(
        [&] {
            return std::ranges::none_of(f.rows(), [](const auto& entry) {
                return entry.second.status == StagedCandidateStatus::staged ||
                       entry.second.status == StagedCandidateStatus::ingesting;
            });
        },
        120s));

    f.expectEachStagedVersionOnce();
    // A helper killed after a snapshot committed but before its row was marked leaves a row whose
    // file is gone; the next helper can only mark it failed. Its version is safe in the snapshot.
    for (const auto& row : f.queue(StagedCandidateStatus::failed)) {
        EXPECT_EQ(row.errorMessage, "The staged candidate file is missing.") << row.stagedRelativePath;
    }
    EXPECT_EQ(f.queueFilesLeft(), std::vector<std::string>{});
    expectCleanStop(last);
}

TEST(MonitorProcessTest, TheHeartbeatStaysFreshThroughALongIngest) {
    HelperProcessFixture f;
    BlobStoreLock compaction = f.holdBlobStore();
    const UUID id = f.stageDocument(1).id;
    MonitorProcess helper;
    ASSERT_TRUE(f.waitUntilClaimedBy(id, helper));
    const Date claimedAt = f.row(id).claimedAt.value();

    // An ingest held up for more than ten seconds, two heartbeat intervals and then some: the
    // heartbeat must go on meanwhile, again and again.
    std::set<double> heartbeatsDuringIngest;
    const auto end = std::chrono::steady_clock::now() + 2 * HelperSchedule::heartbeatInterval + 2s;
    while (std::chrono::steady_clock::now() < end) {
        const ServiceState state = f.serviceState();
        if (state.lastHeartbeatAt && *state.lastHeartbeatAt > claimedAt) {
            heartbeatsDuringIngest.insert(state.lastHeartbeatAt->timeIntervalSince1970());
            EXPECT_EQ(state.helperPID, helper.pid());
        }
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(f.row(id).status, StagedCandidateStatus::ingesting) << "the ingest was under way all along";
    EXPECT_GE(heartbeatsDuringIngest.size(), 2u);
    EXPECT_TRUE(ServiceStateRepository(f.store()).heartbeatIsFresh(
        RuntimeLivenessPolicy::helperHeartbeatFreshnessWindow));

    compaction.release();
    ASSERT_TRUE(eventually([&] { return f.row(id).status == StagedCandidateStatus::ingested; }));
    expectCleanStop(helper);
}

TEST(MonitorProcessTest, SigtermLetsTheIngestUnderWayFinishThenClearsTheHeartbeat) {
    HelperProcessFixture f;
    BlobStoreLock compaction = f.holdBlobStore();
    const UUID underWay = f.stageDocument(1).id;
    MonitorProcess helper;
    ASSERT_TRUE(f.waitUntilClaimedBy(underWay, helper));
    const UUID waiting = f.stageDocument(2).id;

    helper.signal(SIGTERM);
    ASSERT_TRUE(eventually([&] {
        const auto entries = f.helperLog("helper_lifecycle");
        return std::any_of(entries.begin(), entries.end(), [](const auto& entry) {
            return entry.message == "Stopping after the ingest under way, if any.";
        });
    }));
    EXPECT_TRUE(helper.isRunning()) << "it waits for the ingest under way";
    compaction.release();

    EXPECT_EQ(helper.waitForExit(), 0);
    EXPECT_EQ(f.row(underWay).status, StagedCandidateStatus::ingested);
    EXPECT_EQ(f.row(waiting).status, StagedCandidateStatus::staged) << "nothing is claimed after the stop";
    const ServiceState state = f.serviceState();
    EXPECT_EQ(state.lastHeartbeatAt, std::nullopt);
    EXPECT_EQ(state.helperPID, std::nullopt);
    EXPECT_EQ(state.lastStartupResult, "Helper stopped.");
}

TEST(MonitorProcessTest, EitherTerminationSignalEndsAnIdleHelperCleanly) {
    for (const int signalNumber : {SIGTERM, SIGINT}) {
        HelperProcessFixture f;
        MonitorProcess helper;
        ASSERT_TRUE(eventually([&] { return f.serviceState().helperPID == helper.pid(); }));
        EXPECT_EQ(f.serviceState().lastStartupResult, "Helper started.");
        EXPECT_TRUE(ServiceStateRepository(f.store()).heartbeatIsFresh(
            RuntimeLivenessPolicy::helperHeartbeatFreshnessWindow));

        helper.signal(signalNumber);
        EXPECT_EQ(helper.waitForExit(), 0) << signalNumber;
        EXPECT_EQ(f.serviceState().lastHeartbeatAt, std::nullopt) << signalNumber;
        const auto entries = f.helperLog("helper_lifecycle");
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().message, "Helper stopped.");
    }
}

TEST(MonitorProcessTest, ARemovedDatabaseStopsTheHelperAndLeavesItsStagedFileForLater) {
    HelperProcessFixture f;
    MonitorProcess helper;
    const UUID first = f.stageDocument(1).id;
    ASSERT_TRUE(eventually([&] { return f.row(first).status == StagedCandidateStatus::ingested; }));
    // The next ingest waits before its blob, outside any transaction, while the database goes.
    BlobStoreLock compaction = f.holdBlobStore();
    const StagedCandidate second = f.stageDocument(2);
    ASSERT_TRUE(f.waitUntilClaimedBy(second.id, helper));

    std::filesystem::remove(f.paths.metadataDatabaseURL());
    compaction.release();

    EXPECT_EQ(helper.waitForExit(), 1) << "it ends instead of writing into the removed file";
    EXPECT_FALSE(std::filesystem::exists(f.paths.metadataDatabaseURL())) << "no database is made anew";
    EXPECT_TRUE(std::filesystem::exists(f.paths.stagingDirectory() / second.stagedRelativePath))
        << "the staged copy stays for a helper that has a database";
    const auto lifecycle = f.helperLog("helper_lifecycle");
    ASSERT_FALSE(lifecycle.empty());
    EXPECT_EQ(lifecycle.back().message, "Helper stopped.");
    EXPECT_TRUE(std::any_of(lifecycle.begin(), lifecycle.end(), [](const auto& entry) {
        return entry.severity == "ERROR" &&
               entry.message.starts_with("The metadata database was removed while the helper ran.");
    }));
    EXPECT_FALSE(f.helperLog("metadata_database").empty());
}

/// The session and the open descriptors of a process, from /proc.
struct ProcessFacts {
    pid_t session = 0;
    std::vector<std::string> openFiles;
};

ProcessFacts processFacts(pid_t pid) {
    ProcessFacts facts;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid pgrp session: the name may hold blanks, so count from its ")".
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    pid_t group = 0;
    fields >> state >> parent >> group >> facts.session;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        facts.openFiles.push_back(std::filesystem::read_symlink(entry.path(), error).string());
    }
    return facts;
}

/// The helper inside an application bundle of the test's, whose application stands in as a script
/// that notes how it was started (its pid and arguments, one line each time, in `record`) and then
/// waits.
struct BundledHelper {
    explicit BundledHelper(const std::filesystem::path& folder)
        : bundle(folder / "Inkvault Test.app"),
          executable(bundle /
                     "Contents/Library/LoginItems/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor"),
          record(folder / "launches.txt"),
          recordVariable("INKVAULT_TEST_LAUNCH_RECORD", record.string()) {
        std::filesystem::create_directories(executable.parent_path());
        std::filesystem::copy_file(testing::monitorExecutable(), executable);
        const auto application = bundle / "Contents/MacOS/InkvaultApp";
        testing::writeFile(application,
                           "#!/bin/sh\n"
                           "echo \"$$ $*\" >> \"$INKVAULT_TEST_LAUNCH_RECORD\"\n"
                           "exec sleep 120\n");
        std::filesystem::permissions(application, std::filesystem::perms::owner_all);
    }
    /// Ends the applications the helper started.
    ~BundledHelper() {
        if (std::filesystem::exists(record)) {
            for (const auto& line : testing::readLines(record)) {
                ::kill(static_cast<pid_t>(std::stol(line)), SIGKILL);
            }
        }
    }

    std::filesystem::path bundle;
    std::filesystem::path executable;
    std::filesystem::path record;
    testing::ScopedEnvironmentVariable recordVariable;
};

TEST(MonitorProcessTest, StartsTheHiddenBrokerFromItsOwnBundleOncePerCooldown) {
    HelperProcessFixture f;
    AppSettingsRepository(f.store()).setMonitoringEnabled(true);
    const BundledHelper bundled(f.folder.path());
    const auto& record = bundled.record;

    MonitorProcess helper(bundled.executable);
    // No broker has ever beaten and no process of the application runs: the helper starts one at
    // its first check.
    // The script's line is read once it is whole: the shell creates the file before it writes.
    ASSERT_TRUE(eventually(
        [&] { return std::filesystem::exists(record) && testing::readFile(record).ends_with('\n'); }, 40s));
    pid_t brokerPID = 0;
    std::string arguments;
    {
        std::istringstream line(testing::readFile(record));
        line >> brokerPID;
        std::getline(line >> std::ws, arguments);
    }
    EXPECT_EQ(arguments, "--inkvault-broker-hidden");
    const ProcessFacts facts = processFacts(brokerPID);
    EXPECT_EQ(facts.session, brokerPID) << "detached into a session of its own";
    for (const auto& file : facts.openFiles) {
        EXPECT_NE(file, f.paths.helperLockURL().string()) << "the helper lock must not outlive the helper";
    }
    // The helper writes its entry once the start has returned, which may be after the script ran.
    ASSERT_TRUE(eventually([&] { return !f.helperLog("helper_broker_launch").empty(); }));
    const auto launches = f.helperLog("helper_broker_launch");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].details.at("pid"), std::to_string(brokerPID));

    // The stand-in never records a heartbeat; later checks fall within the 60 s cooldown.
    std::this_thread::sleep_for(HelperSchedule::brokerCheckInterval + 1s);
    EXPECT_EQ(testing::readLines(record).size(), 1u);

    ::kill(brokerPID, SIGKILL);
    expectCleanStop(helper);
}

TEST(MonitorProcessTest, ABrokerFrozenWhileItHoldsTheDatabaseIsEndedAtTheCheckPaceWhileTheHeartbeatWaits) {
    HelperProcessFixture f;
    AppSettingsRepository(f.store()).setMonitoringEnabled(true);
    const BundledHelper bundled(f.folder.path());
    // A broker stand-in of this storage root (its environment names it), recorded as the hidden
    // broker, which beats as long as the test says so and takes the database's write lock when told.
    std::optional<testing::ProgramProcess> stoodIn;
    {
        const testing::ScopedEnvironmentVariable holds("INKVAULT_IDLE_PROCESS_HOLDS_DATABASE",
                                                       f.paths.metadataDatabaseURL().string());
        const testing::ScopedEnvironmentVariable onSignal("INKVAULT_IDLE_PROCESS_HOLDS_DATABASE_ON_SIGUSR1",
                                                          std::string("1"));
        stoodIn.emplace(testing::idleProcessExecutable());
    }
    testing::ProgramProcess& broker = *stoodIn;
    const auto beat = [&] {
        ServiceStateRepository(f.store()).recordBrokerHeartbeat(broker.pid(), BrokerMode::hidden,
                                                                "instance-A", "Hidden broker is alive.");
    };
    std::this_thread::sleep_for(1100ms);  // every record after its start
    beat();
    MonitorProcess helper(bundled.executable);
    ASSERT_TRUE(eventually([&] { return f.serviceState().helperPID == helper.pid(); }, 30s));

    // It freezes while it holds the database: its last beat, then the write lock (a transaction it
    // never ends) and SIGSTOP. From then on every heartbeat of the helper waits out the store's
    // busy timeout.
    beat();
    ASSERT_TRUE(eventually([&] {
        broker.signal(SIGUSR1);  // again, in case one came before it waited for it
        const auto holder = databaseWriteLockHolder(f.paths.metadataDatabaseURL());
        return holder && holder->pid == broker.pid();
    }));
    broker.signal(SIGSTOP);
    const auto frozenAt = std::chrono::steady_clock::now();
    // Stale after 20 s, and confirmed by checks 5 s apart 10 s later; checks that waited behind the
    // heartbeat (15 s, then 5 s to the next) would confirm it only about 20 s after that.
    const bool ended = eventually([&] { return !broker.isRunning(); }, 90s);
    const auto took = std::chrono::steady_clock::now() - frozenAt;
    ASSERT_TRUE(ended) << "the frozen broker is ended";
    EXPECT_LT(took, 46s) << "ended " << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                         << " s after it froze";
    EXPECT_TRUE(eventually([&] {
        return !f.database.column("SELECT id FROM health_event WHERE event_type = 'broker_replaced'").empty();
    })) << "the ending is told once the store takes it";
    expectCleanStop(helper);
}

}  // namespace
}  // namespace inkvault
