/*
 * Checks how the processes of a fake table, the recorded service state and the locks on a storage
 * root's files are judged: which are windows, the hidden broker or the helper, and which are held,
 * unresponsive or waiting for the database. Most tests fill the table and a state, call
 * `CLIForegroundStatus::current`, and compare both the fields and the JSON written from them.
 * Locks on files are played by file managers that answer in place of the system, so no second
 * process is started. Ages come from moving recorded times against a manual clock. The tests at
 * the end leave the table out: they measure ages, snapshots and liveness directly, and the last
 * one takes a real file lock.
 */
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/cli/CLIProcessInventory.hpp"
#include "InkvaultApp/cli/CLIRecords.hpp"
#include "InkvaultCore/store/StorageRootProcessScope.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

/// Bundles of the application and the helper on disk (their information files are read), whose
/// processes a fake process table lists; unless a test says otherwise they serve the storage root
/// of the scope.
class CLIProcessInventoryTest : public ::testing::Test {
  protected:
    // The members are already built when this body runs, so `folder` exists and the information
    // files are on disk before a test looks at a process. The application's bundle name differs
    // from its executable's name on purpose of the checks: "Quillstash" in a result can only have
    // been read from this file. The helper's bundle carries an identifier and no name.
    CLIProcessInventoryTest() {
        testing::writeFile(folder / "InkvaultApp.app/Contents/Info.json",
                           R"({"CFBundleIdentifier":"dev.inkvault.app","CFBundleName":"Quillstash"})");
        testing::writeFile(folder / "InkvaultMonitor.app/Contents/Info.json",
                           R"({"CFBundleIdentifier":"dev.inkvault.monitor"})");
    }

    // The executable goes in front of the given arguments, as a process sees them, so callers pass
    // only the flags that tell a hidden broker or a command-line run from a window. The start time
    // is fixed 100,000,000 s before the fixture's clock, so such a process is older than the
    // records the tests make. Flags such as `killPending` keep their defaults and are set by the
    // tests that need them.
    RunningProcess app(pid_t pid, std::vector<std::string> arguments = {}, bool terminated = false) const {
        const std::string executable = (folder / "InkvaultApp.app/Contents/MacOS/InkvaultApp").string();
        arguments.insert(arguments.begin(), executable);
        return RunningProcess{pid, executable, arguments, Date(1'700'000'000), terminated};
    }

    // No start time is given, so a helper made here cannot be ruled out as having started after
    // its recorded heartbeat.
    RunningProcess helper(pid_t pid) const {
        const std::string executable =
            (folder / "InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor").string();
        return RunningProcess{pid, executable, {executable}, std::nullopt, false};
    }

    // Keeps the order of the records, so a comparison with a list of pids also checks the order in
    // which the processes are reported.
    static std::vector<std::int64_t> pids(const std::vector<CLIProcessRecord>& records) {
        std::vector<std::int64_t> result;
        for (const auto& record : records) {
            result.push_back(record.pid);
        }
        return result;
    }

    /// A process of the table that is neither application nor helper.
    RunningProcess plain(pid_t pid, std::optional<Date> launchDate = std::nullopt) const {
        // The path lies in neither bundle, so such a process counts only through a pid that a
        // record or a lock names. That lets a test look at the rule for recorded pids alone.
        return RunningProcess{pid, "/usr/bin/plain", {"/usr/bin/plain"}, launchDate, false};
    }

    // Passes neither a broker lock nor a file manager nor a database lookup, which leaves those to
    // the defaults of the call. Tests that need one of them call `CLIForegroundStatus::current`
    // themselves.
    CLIForegroundStatus current(const ServiceState& state) const {
        return CLIForegroundStatus::current(state, self, table, scope, clock);
    }

    // The order of these members matters, since they are initialised as declared: `root` is made
    // from `folder`, `table` from `root`, and `scope` from both. Moving one above what it uses
    // would read an object that is not built yet.
    testing::TemporaryDirectory folder;
    std::filesystem::path root = folder / "root";
    testing::FakeProcessTable table{root};
    StorageRootProcessScope scope{root, table};
    ManualClock clock{Date(1'800'000'000)};
    // The real pid of the test process, although the table is a fake: a listed process with this
    // pid stands for the one that asks.
    const std::int64_t self = ::getpid();
};

TEST_F(CLIProcessInventoryTest, NothingRunning) {
    const auto status = current(ServiceState{});
    EXPECT_EQ(status.currentPID, self);
    EXPECT_FALSE(status.foregroundGUIRunning);
    EXPECT_FALSE(status.hiddenBrokerRunning);
    EXPECT_FALSE(status.helperRunning);
    // Whole objects are compared, so this also proves that fields without a value, such as
    // `hiddenBrokerPID`, `heldBroker` or `brokerWaitingForDatabase`, are left out rather than
    // written as null. Both sides are parsed first, so the order of keys and the line breaks in
    // the raw string do not count.
    EXPECT_EQ(nlohmann::json::parse(writeJSONEnvelope(status, false)),
              nlohmann::json::parse(R"({"currentPID":)" + std::to_string(self) +
                                    R"(,"foregroundApplications":[],"foregroundGUIRunning":false,
                                    "helperApplications":[],"helperRunning":false,"hiddenBrokerRunning":false,
                                    "rawBuildExecutables":[]})"));
}

TEST_F(CLIProcessInventoryTest, WindowedInstancesAreForegroundAndAHiddenBrokerNeverIs) {
    // Each entry but 400 and 500 has one reason not to be a window: 700 and 701 carry the hidden
    // flag, 900 is a command-line run, the next is the asking process, and 300 has ended.
    table.listed = {app(700, {"--inkvault-broker-hidden"}),
                    app(701, {"--inkvault-broker-hidden"}),
                    app(400),
                    app(900, {"--inkvault-cli", "status", "get"}),
                    app(static_cast<pid_t>(self)),
                    app(300, {}, /*terminated=*/true),
                    helper(500)};
    ServiceState state;
    state.brokerMode = BrokerMode::hidden;
    state.brokerPID = 700;
    auto status = current(state);
    // Command-line runs, the process itself, ended processes and processes started as the hidden
    // broker (701 has not recorded itself yet) are never foreground instances.
    EXPECT_EQ(pids(status.foregroundApplications), (std::vector<std::int64_t>{400}));
    EXPECT_EQ(pids(status.helperApplications), (std::vector<std::int64_t>{500}));
    EXPECT_TRUE(status.helperRunning);
    const auto record = nlohmann::json::parse(writeJSONEnvelope(status.foregroundApplications.at(0), false));
    EXPECT_EQ(record["activationPolicy"], "regular");
    EXPECT_EQ(record["localizedName"], "Quillstash");
    // 1,700,000,000 s after the start of 1970 is 22:13:20 UTC on 14 November 2023, the start time
    // that `app` gives to each process.
    EXPECT_EQ(record["launchDate"], "2023-11-14T22:13:20Z");

    // A windowed broker is a foreground instance; a hidden one stays none whatever is recorded.
    state.brokerMode = BrokerMode::foreground;
    // The record now names the window, and nothing names 700 as hidden any more. It must still
    // stay out of the list, so its arguments decide and not the recorded mode.
    state.brokerPID = 400;
    status = current(state);
    EXPECT_EQ(pids(status.foregroundApplications), (std::vector<std::int64_t>{400}));
}

TEST_F(CLIProcessInventoryTest, OnlyProcessesOfThisUserThatServeThisStorageRootCount) {
    const auto otherRoot = folder / "other";
    // The folders and the link have to exist on disk: the link can be recognised as the same root
    // only by resolving it.
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(otherRoot);
    std::filesystem::create_directory_symlink(root, folder / "link");
    table.listed = {app(400), app(401), app(402), app(403), app(404), app(405), helper(500), helper(501)};
    // An app without an entry here would serve the scope's root. 400 names another root, 401
    // belongs to another user, and 403 to 405 end up at default roots, so for `scope` only 402 is
    // left, which comes through the link.
    table.environments[400] = {{"INKVAULT_STORAGE_ROOT", otherRoot.string()}};
    table.users[401] = ::getuid() + 1;
    // The same folder through a link, and the data home's default root spelled by the variables.
    table.environments[402] = {{"INKVAULT_STORAGE_ROOT", (folder / "link").string() + "/"}};
    table.environments[403] = {{"XDG_DATA_HOME", (folder / "data").string()}};
    table.environments[404] = {{"HOME", (folder / "home").string()}};
    // The variables are tried in turn: the empty root is passed over, then the relative data home,
    // so `HOME` decides and gives `home/.local/share` as the data home. 404 reaches the same place
    // with `HOME` alone.
    table.environments[405] = {{"INKVAULT_STORAGE_ROOT", ""},
                               {"XDG_DATA_HOME", "relative/data"},
                               {"HOME", (folder / "home").string()}};
    table.environments[500] = {{"INKVAULT_STORAGE_ROOT", otherRoot.string()}};
    // Both records are as fresh as they can be and both pids are listed. If the storage root were
    // not compared, 500 would pass for this root's helper and 400 for its hidden broker.
    ServiceState state;
    state.helperPID = 500;
    state.lastHeartbeatAt = clock.now();
    state.brokerMode = BrokerMode::hidden;
    state.brokerPID = 400;
    state.brokerLastHeartbeatAt = clock.now();

    auto status = current(state);
    EXPECT_EQ(pids(status.foregroundApplications), (std::vector<std::int64_t>{402}));
    EXPECT_EQ(pids(status.helperApplications), (std::vector<std::int64_t>{501}));
    EXPECT_FALSE(status.hiddenBrokerRunning) << "the recorded broker serves another root";

    // The default root is the data home followed by two fixed folders. With `XDG_DATA_HOME` set to
    // `data` under the test's folder, process 403 therefore serves exactly this path. The table
    // and the state stay as they are below; only the scope changes, and with it the answer.
    const auto defaultRoot = folder / "data/group.dev.inkvault.shared/Inkvault";
    const StorageRootProcessScope defaultScope(defaultRoot, table);
    status = CLIForegroundStatus::current(state, self, table, defaultScope, clock);
    EXPECT_EQ(pids(status.foregroundApplications), (std::vector<std::int64_t>{403}));
    const StorageRootProcessScope homeScope(folder / "home/.local/share/group.dev.inkvault.shared/Inkvault",
                                            table);
    status = CLIForegroundStatus::current(state, self, table, homeScope, clock);
    EXPECT_EQ(pids(status.foregroundApplications), (std::vector<std::int64_t>{404, 405}))
        << "an empty root variable and a relative data home are passed over";

    // Without any instance of its own, the helper runs only when its recorded process is ours.
    table.listed = {helper(500)};
    // The recorded pid and its heartbeat are good, yet 500 still has the environment that names
    // the other root. Erasing that entry is the only change before the next check, so it alone
    // turns the answer.
    EXPECT_FALSE(current(state).helperRunning);
    table.environments.erase(500);
    EXPECT_TRUE(current(state).helperRunning);
}

TEST_F(CLIProcessInventoryTest, ARecordedProcessThatStartedAfterItsRecordIsAnother) {
    // The two records have different ages, 30 s and 5 s, so each start time has to be compared
    // with its own process's record. Both are fresh enough to count as running, which leaves the
    // start time as the only reason for a "no".
    ServiceState state;
    state.helperPID = 600;
    state.lastHeartbeatAt = clock.now() - 30;
    state.brokerMode = BrokerMode::hidden;
    state.brokerPID = 601;
    state.brokerLastHeartbeatAt = clock.now() - 5;
    // Start times are known to the second: one up to a second after the record is the same process.
    for (const auto& [startedAfterRecord, running] :
         std::vector<std::pair<double, bool>>{{-100, true}, {1, true}, {1.5, false}}) {
        // Plain processes are listed because a helper from its bundle would count as running by
        // itself, whatever its start time. With the helper's record at 30 s before now, an offset
        // of 1.5 puts the start at 28.5 s before now: too late to be the process that wrote the
        // record.
        table.listed = {plain(600, *state.lastHeartbeatAt + startedAfterRecord),
                        plain(601, *state.brokerLastHeartbeatAt + startedAfterRecord)};
        const auto status = current(state);
        EXPECT_EQ(status.helperRunning, running) << startedAfterRecord;
        EXPECT_EQ(status.hiddenBrokerRunning, running) << startedAfterRecord;
    }
    table.listed = {plain(600), plain(601)};
    EXPECT_TRUE(current(state).helperRunning) << "no start time: the process is taken as recorded";
}

TEST_F(CLIProcessInventoryTest, TheHiddenBrokerRunsWhileItsHeartbeatIsAtMostTwentySecondsOld) {
    table.listed = {plain(static_cast<pid_t>(self))};
    ServiceState state;
    state.brokerMode = BrokerMode::hidden;
    state.brokerPID = self;  // alive
    // The freshness rule every reader shares: at most the window old, at most the window ahead.
    for (const auto& [age, running] : std::vector<std::pair<double, bool>>{
             {20, true}, {20.4, false}, {-3, true}, {-20, true}, {-20.5, false}}) {
        state.brokerLastHeartbeatAt = clock.now() - age;
        const auto status = current(state);
        EXPECT_EQ(status.hiddenBrokerRunning, running) << age;
        EXPECT_EQ(status.hiddenBrokerPID.has_value(), running) << age;
        EXPECT_EQ(nlohmann::json::parse(writeJSONEnvelope(status, false)).contains("hiddenBrokerPID"),
                  running);
    }
    // A fresh heartbeat is not enough: pid 0 names no process that could be the broker.
    state.brokerLastHeartbeatAt = clock.now();
    state.brokerPID = 0;
    EXPECT_FALSE(current(state).hiddenBrokerRunning);
}

/// The threads of the listed pids wait inside the kernel ("D"); every other process's do not.
class ThreadsInDiskWait final : public FileManager {
  public:
    std::set<std::int64_t> waiting;
    // Reports a single thread whose id is the pid plus one. On Linux the main thread's id equals
    // the pid, so this is another thread, as it must be for a process whose main thread has ended.
    std::optional<ProcessIOActivity> processIOActivity(std::int64_t pid) const override {
        return ProcessIOActivity{{},
                                 {ThreadIOActivity{pid + 1, std::nullopt, waiting.contains(pid), {}, {}}}};
    }
};

TEST_F(CLIProcessInventoryTest, ABrokerWhoseMainThreadEndedIsNamedAsHeldAndIsNoWindow) {
    const auto ended = [](RunningProcess process) {
        process.mainThreadEnded = true;
        return process;
    };
    // 300 s is far past the 20 s for which a hidden broker's heartbeat counts, so no row can pass
    // as a running hidden broker.
    const Date recordedAt = clock.now() - 300;
    struct Case {
        const char* name;
        std::vector<RunningProcess> listed;
        std::optional<std::int64_t> recordedBroker;
        std::optional<std::int64_t> lockHolder;
        std::optional<std::int64_t> held;
        bool waitsForDisk = false;
    };
    // Two conditions meet in these rows: the main thread has ended, and the process is known as a
    // broker, through the state, through the lock, or as an instance of the application that is no
    // command-line run. Where a record exists, the start time is compared too: 700 started 5 s
    // before it and is held, 706 started 5 s after it and is a different process under the same
    // pid.
    const Case cases[] = {
        {"the recorded broker", {ended(plain(700, recordedAt - 5))}, 700, std::nullopt, 700, true},
        {"the lock's holder, its heartbeat cleared", {ended(plain(701))}, std::nullopt, 701, 701},
        // Its own stop cleared its records before the kill reached it: only the table tells.
        {"a hidden broker recorded nowhere",
         {ended(app(702, {"--inkvault-broker-hidden"}))},
         std::nullopt,
         std::nullopt,
         702,
         true},
        {"a window recorded nowhere", {ended(app(703))}, std::nullopt, std::nullopt, 703},
        {"a recorded broker whose main thread runs", {plain(704), app(705)}, 704, 704, std::nullopt},
        {"a later process under the lock's pid", {ended(plain(706, recordedAt + 5))}, 706, 706, std::nullopt},
        {"a command-line run",
         {ended(app(707, {"--inkvault-cli", "status", "get"}))},
         std::nullopt,
         std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        table.listed = c.listed;
        ServiceState state;
        state.brokerPID = c.recordedBroker;
        state.brokerLastHeartbeatAt = recordedAt;
        state.brokerMode = BrokerMode::hidden;
        std::optional<BrokerLock> lock;
        // Only some rows have a lock. Its two dates are the same stale moment as the heartbeat, so
        // the start times in the rows can be measured against either record.
        if (c.lockHolder) {
            lock = BrokerLock{"main", *c.lockHolder, "INSTANCE", recordedAt, recordedAt, "1.0"};
        }
        ThreadsInDiskWait threads;
        // The pid is entered only for rows that expect a wait, so the others get a thread that
        // does not wait and must be given the other ending of the message.
        if (c.waitsForDisk && c.held) {
            threads.waiting.insert(*c.held);
        }
        const auto status = CLIForegroundStatus::current(state, self, table, scope, clock, lock, threads);
        EXPECT_FALSE(status.hiddenBrokerRunning) << "its heartbeat is stale";
        if (!c.held) {
            EXPECT_EQ(status.heldBroker, std::nullopt);
            continue;
        }
        // An assertion that fails leaves the whole test, rows still to come included. That is
        // wanted here, since the lines below read the optional's value.
        ASSERT_TRUE(status.heldBroker.has_value());
        EXPECT_EQ(status.heldBroker->pid, *c.held);
        EXPECT_EQ(
            status.heldBroker->message,
            "The broker (pid " + std::to_string(*c.held) + ") still runs after its main thread has ended" +
                (c.waitsForDisk ? ": the kernel holds it in an uninterruptible wait for the disk; it ends "
                                  "once the disk answers."
                                : ", until its last thread ends.") +
                " No other broker is started while it runs.");
        EXPECT_TRUE(status.foregroundApplications.empty())
            << "a process without its main thread shows no window";
        EXPECT_EQ(nlohmann::json::parse(writeJSONEnvelope(status, false))["heldBroker"]["pid"], *c.held);
    }
    // Of another root, it is none of this root's.
    table.listed = {ended(app(708, {"--inkvault-broker-hidden"}))};
    // The same hidden broker as in the row for 702, which was reported without any record. The
    // environment naming another root is the only thing that keeps it out.
    table.environments[708] = {{"INKVAULT_STORAGE_ROOT", (folder / "other").string()}};
    EXPECT_EQ(current(ServiceState{}).heldBroker, std::nullopt);
}

/// What the system lists of the locks on the test's database, broker watch lock and helper lock:
/// the database's write lock (byte 120 of its "-shm", as SQLite takes it) held by `databaseHolder`,
/// the watch lock held by `watcher`, the helper lock by `helper`; `programs` are the programs of
/// processes the table does not list.
class HeldLocks final : public FileManager {
  public:
    // The files must be written before their status is taken, because the device and inode that
    // the answers below are matched against exist only then. Tests build a new object for each row
    // in the same folder, which writes the files empty again, so a beat left in the watch lock by
    // an earlier row is gone.
    explicit HeldLocks(const std::filesystem::path& folder)
        : database(folder / "inkvault.sqlite"),
          watchLock(folder / "broker-watch.lock"),
          helperLock(folder / "helper.lock") {
        for (const auto& file :
             {database, std::filesystem::path(database.string() + "-shm"), watchLock, helperLock}) {
            testing::writeFile(file, "");
        }
        shm_ = itemStatus(database.string() + "-shm");
        watch_ = itemStatus(watchLock);
        helper_ = itemStatus(helperLock);
    }

    /// Where the processes are looked for, a holder looked at for `confirmation`.
    CLIDatabaseHoldLookup lookup(
        std::chrono::milliseconds confirmation = std::chrono::milliseconds(0)) const {
        // A zero confirmation suits holds that last as long as the object. For a momentary hold
        // the tests pass 200 ms, so that a second look takes place and finds the lock gone.
        return CLIDatabaseHoldLookup{.databaseURL = database,
                                     .brokerWatchLockURL = watchLock,
                                     .confirmation = confirmation,
                                     .helperLockURL = helperLock};
    }

    std::filesystem::path database;
    std::filesystem::path watchLock;
    std::filesystem::path helperLock;
    /// The database's holder: a process, or none for a lock of an open file description.
    std::optional<std::optional<std::int64_t>> databaseHolder;
    /// Seen by the first look only: a transaction that ends at once.
    bool momentary = false;
    std::optional<std::int64_t> watcher;
    std::optional<std::int64_t> helper;
    std::map<std::int64_t, std::string> programs;

    std::optional<std::vector<AdvisoryFileLock>> advisoryLocks(std::uint64_t device,
                                                               std::uint64_t inode) const override {
        // The order of the conditions matters: `looks_` goes up only for a look at the "-shm" file
        // with a momentary hold. On the first look it is 0, so the lock is reported and the count
        // becomes 1; on the second, 1 > 0 gives the empty list. Other files are answered with an
        // empty list and do not use up the one look.
        if (device != shm_.device || inode != shm_.inode || !databaseHolder || (momentary && looks_++ > 0)) {
            return std::vector<AdvisoryFileLock>{};
        }
        // The range starts and ends at byte 120, so one byte is locked. The pid is passed on as it
        // is, possibly empty: a lock that belongs to an open file description names no process.
        return std::vector<AdvisoryFileLock>{{*databaseHolder, true, 120, 120}};
    }
    std::optional<std::vector<std::int64_t>> wholeFileLockHolders(std::uint64_t device,
                                                                  std::uint64_t inode) const override {
        // Each lock file answers only with its own holder, told apart by device and inode. With no
        // holder set the answer is an empty list, not an absent one: the look succeeded and found
        // nobody.
        if (device == watch_.device && inode == watch_.inode && watcher) {
            return std::vector<std::int64_t>{*watcher};
        }
        if (device == helper_.device && inode == helper_.inode && helper) {
            return std::vector<std::int64_t>{*helper};
        }
        return std::vector<std::int64_t>{};
    }
    std::optional<std::string> processProgram(std::int64_t pid) const override {
        const auto program = programs.find(pid);
        // A pid without an entry gives no program. The wrapping in `std::optional` gives both
        // branches a common type.
        return program == programs.end() ? std::nullopt : std::optional(program->second);
    }
    /// No thread of the table's processes waits inside the kernel.
    std::optional<ProcessIOActivity> processIOActivity(std::int64_t) const override { return std::nullopt; }

  private:
    FileStatus shm_;
    FileStatus watch_;
    FileStatus helper_;
    // Changed from a const method, hence mutable. It belongs to one object, so a row that needs a
    // momentary hold starts again at 0 with its own `HeldLocks`.
    mutable int looks_ = 0;
};

TEST_F(CLIProcessInventoryTest,
       ABrokerWithSIGKILLPendingCannotBeEndedAndTheBrokerThatWatchesInItsPlaceIsNamed) {
    // Sets both flags explicitly, since a pending kill is reported the same way whether or not the
    // main thread has already ended; the second row has both and still expects the message of a
    // broker that cannot be ended.
    const auto killPending = [](RunningProcess process, bool mainThreadEnded) {
        process.killPending = true;
        process.mainThreadEnded = mainThreadEnded;
        return process;
    };
    const std::vector<std::string> hidden{"--inkvault-broker-hidden"};
    const Date recordedAt = clock.now() - 300;
    struct Case {
        const char* name;
        std::vector<RunningProcess> listed;
        std::optional<std::int64_t> recordedBroker;
        std::optional<std::int64_t> watcher;
        std::optional<std::int64_t> watching;
    };
    // 700 is the held broker in each row. What varies is whether the state still names it and who
    // holds the watch lock. A successor is named only if the lock's holder is a different process,
    // so the last row, where 700 itself still holds it, expects none.
    const Case cases[] = {
        {"its successor took the watch lock over",
         {killPending(app(700, hidden), false), app(702, hidden)},
         700,
         702,
         702},
        {"recorded nowhere (the ender cleared its records), its successor watches",
         {killPending(app(700, hidden), true), app(702, hidden)},
         std::nullopt,
         702,
         702},
        {"before its successor has started",
         {killPending(app(700, hidden), false)},
         700,
         std::nullopt,
         std::nullopt},
        {"it still holds the watch lock", {killPending(app(700, hidden), false)}, 700, 700, std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        table.listed = row.listed;
        ServiceState state;
        state.brokerPID = row.recordedBroker;
        state.brokerLastHeartbeatAt = recordedAt;
        state.brokerMode = BrokerMode::hidden;
        HeldLocks locks(folder / "Metadata");
        locks.watcher = row.watcher;
        // No database holder is set in `locks`, so the lookup serves only to find who holds the
        // watch lock.
        const auto status = CLIForegroundStatus::current(state, self, table, scope, clock, std::nullopt,
                                                         locks, locks.lookup());
        ASSERT_TRUE(status.heldBroker.has_value());
        EXPECT_EQ(status.heldBroker->pid, 700);
        EXPECT_TRUE(status.heldBroker->cannotRunAgain);
        EXPECT_EQ(status.heldBroker->watchingBrokerPID, row.watching);
        EXPECT_EQ(
            status.heldBroker->message,
            "The broker (pid 700) cannot be ended: SIGKILL is pending for it, but the kernel holds it. It "
            "never runs again, so it neither watches nor copies, and it ends once the kernel lets it go. " +
                (row.watching ? "Another broker (pid 702) watches the recovery folders in its place."
                              : std::string("No broker watches the recovery folders until the helper has "
                                            "started another in its place.")));
        // One process is told of in one place only: a pending kill takes it out of the report on
        // brokers that do not respond.
        EXPECT_EQ(status.brokerNotResponding, std::nullopt) << "it is told as one that cannot be ended";
        EXPECT_EQ(nlohmann::json::parse(writeJSONEnvelope(status, false))["heldBroker"]["cannotRunAgain"],
                  true);
    }
}

TEST_F(CLIProcessInventoryTest, ABrokerThatRunsWhileAnotherProgramHoldsTheDatabaseRunsAndWaits) {
    // The path and the first argument differ, so the expected "/usr/bin/sqlite3" shows that a
    // holder is named by its executable path and not by how it was called.
    const auto sqlite = [](pid_t pid) {
        return RunningProcess{pid, "/usr/bin/sqlite3", {"sqlite3", "inkvault.sqlite"}, std::nullopt, false};
    };
    const auto ended = [](RunningProcess process) {
        process.mainThreadEnded = true;
        return process;
    };
    const std::vector<std::string> hidden{"--inkvault-broker-hidden"};
    struct Case {
        const char* name;
        std::vector<RunningProcess> listed;
        std::optional<std::int64_t> recordedBroker{};
        BrokerMode mode = BrokerMode::hidden;
        double heartbeatAge = 60;
        // Two levels of optional: empty outside means that nobody holds the database, empty inside
        // means that it is held by a lock that names no process. Assigning a plain
        // `std::optional<std::int64_t>` fills the outer level even if it is empty itself, which
        // the row for the open file description relies on.
        std::optional<std::optional<std::int64_t>> databaseHolder{};
        std::optional<std::int64_t> watcher{};
        /// The broker that waits (none: no broker waits), whether `hiddenBrokerRunning`, and the
        /// holder it names.
        std::optional<std::int64_t> waiting{};
        bool hiddenRunning = false;
        std::optional<std::int64_t> holderPID{};
        std::optional<std::string> holderProgram{};
        bool momentary = false;
        /// The broker is a window: a foreground instance.
        bool window = false;
        /// The holder in words, where it is one of the root's own.
        std::optional<std::string> holderText{};
    };
    const std::optional<std::int64_t> sqlitePID = 900;
    // Together the rows give the rule. A broker waits if it is an instance of the application, no
    // command-line run, its main thread runs, it holds the watch lock, its own heartbeat is stale,
    // and someone else holds the database for longer than a moment. The root's helper and windows
    // do not count as such a holder; a command-line run of the root does. The recorded pid is not
    // needed: 702 is found through the watch lock alone.
    const std::vector<Case> cases{
        {.name = "the recorded hidden broker",
         .listed = {app(700, hidden), sqlite(900)},
         .recordedBroker = 700,
         .databaseHolder = sqlitePID,
         .watcher = 700,
         .waiting = 700,
         .hiddenRunning = true,
         .holderPID = 900,
         .holderProgram = "/usr/bin/sqlite3"},
        {.name = "no hold: a stale heartbeat is no running broker",
         .listed = {app(700, hidden), sqlite(900)},
         .recordedBroker = 700,
         .watcher = 700},
        {.name = "the broker holds the database itself",
         .listed = {app(700, hidden)},
         .recordedBroker = 700,
         .databaseHolder = std::optional<std::int64_t>(700),
         .watcher = 700},
        {.name = "a hold for a moment only",
         .listed = {app(700, hidden), sqlite(900)},
         .recordedBroker = 700,
         .databaseHolder = sqlitePID,
         .watcher = 700,
         .momentary = true},
        {.name = "a fresh heartbeat: running, and it does not wait",
         .listed = {app(700, hidden), sqlite(900)},
         .recordedBroker = 700,
         .heartbeatAge = 5,
         .databaseHolder = sqlitePID,
         .watcher = 700,
         .hiddenRunning = true},
        {.name = "the recorded broker ended; the one that watches started inside the hold",
         .listed = {app(702, hidden), sqlite(900)},
         .recordedBroker = 700,
         .databaseHolder = sqlitePID,
         .watcher = 702,
         .waiting = 702,
         .hiddenRunning = true,
         .holderPID = 900,
         .holderProgram = "/usr/bin/sqlite3"},
        {.name = "nothing recorded; a holder that the table does not list",
         .listed = {app(702, hidden)},
         .mode = BrokerMode::inactive,
         .databaseHolder = std::optional<std::int64_t>(901),
         .watcher = 702,
         .waiting = 702,
         .hiddenRunning = true,
         .holderPID = 901,
         .holderProgram = "/usr/bin/sqlitebrowser"},
        {.name = "a lock of an open file description",
         .listed = {app(700, hidden)},
         .recordedBroker = 700,
         .databaseHolder = std::optional<std::int64_t>(),
         .watcher = 700,
         .waiting = 700,
         .hiddenRunning = true},
        {.name = "a window that watches stays a foreground instance",
         .listed = {app(703), sqlite(900)},
         .recordedBroker = 703,
         .mode = BrokerMode::foreground,
         .databaseHolder = sqlitePID,
         .watcher = 703,
         .waiting = 703,
         .holderPID = 900,
         .holderProgram = "/usr/bin/sqlite3",
         .window = true},
        {.name = "a window that watches, not recorded yet",
         .listed = {app(703), sqlite(900)},
         .mode = BrokerMode::inactive,
         .databaseHolder = sqlitePID,
         .watcher = 703,
         .waiting = 703,
         .holderPID = 900,
         .holderProgram = "/usr/bin/sqlite3",
         .window = true},
        {.name = "a window with a fresh heartbeat does not wait",
         .listed = {app(703), sqlite(900)},
         .recordedBroker = 703,
         .mode = BrokerMode::foreground,
         .heartbeatAge = 5,
         .databaseHolder = sqlitePID,
         .watcher = 703},
        {.name = "the process that watches is no instance of the application",
         .listed = {plain(704), sqlite(900)},
         .mode = BrokerMode::inactive,
         .databaseHolder = sqlitePID,
         .watcher = 704},
        {.name = "a command-line run holds the watch lock",
         .listed = {app(705, {"--inkvault-cli", "source", "scan"}), sqlite(900)},
         .mode = BrokerMode::inactive,
         .databaseHolder = sqlitePID,
         .watcher = 705},
        {.name = "a broker the kernel holds waits for the disk, not for the database",
         .listed = {ended(app(700, hidden)), sqlite(900)},
         .recordedBroker = 700,
         .databaseHolder = sqlitePID,
         .watcher = 700},
        {.name = "the root's helper holds the database: judged by the same rule, it excuses no broker",
         .listed = {app(700, hidden), helper(500)},
         .recordedBroker = 700,
         .databaseHolder = std::optional<std::int64_t>(500),
         .watcher = 700},
        {.name = "a window of the root holds it",
         .listed = {app(700, hidden), app(703)},
         .recordedBroker = 700,
         .databaseHolder = std::optional<std::int64_t>(703),
         .watcher = 700},
        {.name = "a command-line run of the root holds it: the broker waits",
         .listed = {app(700, hidden), app(705, {"--inkvault-cli", "maintenance", "run"})},
         .recordedBroker = 700,
         .databaseHolder = std::optional<std::int64_t>(705),
         .watcher = 700,
         .waiting = 700,
         .hiddenRunning = true,
         .holderPID = 705,
         .holderProgram = app(705).executablePath,
         .holderText = "a Quillstash process (the command-line run \"maintenance run\", pid 705, " +
                       app(705).executablePath + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        table.listed = c.listed;
        ServiceState state;
        state.brokerPID = c.recordedBroker;
        state.brokerMode = c.mode;
        // The default age of 60 s is past the broker's 20 s and the rows with 5 s are within it,
        // so the age alone decides between a broker that waits and one that simply runs.
        state.brokerLastHeartbeatAt = clock.now() - c.heartbeatAge;
        HeldLocks files(folder / "Metadata");
        files.databaseHolder = c.databaseHolder;
        files.momentary = c.momentary;
        files.watcher = c.watcher;
        // 901 is not in the table, so its program can only come from the file manager. Holders
        // that the table lists are named from there.
        files.programs[901] = "/usr/bin/sqlitebrowser";
        const auto lookup =
            files.lookup(c.momentary ? std::chrono::milliseconds(200) : std::chrono::milliseconds(0));
        const auto status =
            CLIForegroundStatus::current(state, self, table, scope, clock, std::nullopt, files, lookup);
        EXPECT_EQ(status.hiddenBrokerRunning, c.hiddenRunning);
        // For a waiting broker the pid is that of the process found, which may differ from the
        // recorded one: with 700 recorded and gone, 702 is expected. The fallback of 700 serves
        // the row with the fresh heartbeat, which runs without waiting.
        EXPECT_EQ(status.hiddenBrokerPID,
                  c.hiddenRunning ? std::optional<std::int64_t>(c.waiting.value_or(700)) : std::nullopt);
        ASSERT_EQ(status.brokerWaitingForDatabase.has_value(), c.waiting.has_value());
        if (!c.waiting) {
            continue;
        }
        const auto& waiting = *status.brokerWaitingForDatabase;
        EXPECT_EQ(waiting.pid, *c.waiting);
        EXPECT_EQ(waiting.holderPID, c.holderPID);
        EXPECT_EQ(waiting.holderProgram, c.holderProgram);
        // A holder is worded in three ways: as one of the root's own runs with its command, as
        // another process with its pid and program, or, for a lock that names no process, as
        // another process and nothing more.
        const std::string holder = c.holderText  ? *c.holderText
                                   : c.holderPID ? "another process (pid " + std::to_string(*c.holderPID) +
                                                       ", " + *c.holderProgram + ")"
                                                 : "another process";
        EXPECT_EQ(waiting.message,
                  "The broker (pid " + std::to_string(*c.waiting) +
                      ") runs and waits for the metadata database, which " + holder +
                      " holds: it watches the recovery folders and copies their new versions "
                      "meanwhile, and records its heartbeat once the database is free.");
        // Reached only by rows in which a broker waits. A window that waits is still listed as a
        // window, and `hiddenRunning` stays false for it; a hidden broker that waits is no window.
        EXPECT_EQ(pids(status.foregroundApplications),
                  c.window ? std::vector<std::int64_t>{*c.waiting} : std::vector<std::int64_t>{});
        EXPECT_EQ(nlohmann::json::parse(writeJSONEnvelope(status, false))["brokerWaitingForDatabase"]["pid"],
                  *c.waiting);
    }

    // Without a look at the database, nothing else is asked: the heartbeat's rule alone.
    table.listed = {app(700, hidden), sqlite(900)};
    ServiceState state;
    state.brokerPID = 700;
    state.brokerMode = BrokerMode::hidden;
    state.brokerLastHeartbeatAt = clock.now() - 60;
    HeldLocks files(folder / "Metadata");
    files.databaseHolder = std::optional<std::int64_t>(900);
    files.watcher = 700;
    // The same situation as the first row, down to the locks that `files` reports. Only the lookup
    // is left out, and with it the heartbeat of 60 s counts as stale and no wait is found.
    const auto status = CLIForegroundStatus::current(state, self, table, scope, clock, std::nullopt, files);
    EXPECT_FALSE(status.hiddenBrokerRunning);
    EXPECT_EQ(status.brokerWaitingForDatabase, std::nullopt);
}

TEST_F(CLIProcessInventoryTest,
       ABrokerThatIsStoppedOrWhoseBeatStandsStillDoesNotRespondAndIsNeverSaidToCopy) {
    const std::vector<std::string> hidden{"--inkvault-broker-hidden"};
    const auto stopped = [](RunningProcess process) {
        process.isStopped = true;
        return process;
    };
    struct Case {
        const char* name;
        RunningProcess broker;
        /// Recorded as the hidden broker, by a heartbeat 60 s old.
        bool recorded = false;
        /// Another program (pid 900) holds the database.
        bool held = true;
        /// Who wrote the watch lock's last beat, and how long ago; none: never beaten.
        std::optional<std::int64_t> beatBy{};
        double beatAge = 0;
        /// Whether it does not respond, stopped or by its beat's age; else it waits for the database.
        bool notResponding = false;
        bool isStopped = false;
        std::optional<std::int64_t> beatAgeSeconds{};
    };
    // Two signs make a broker unresponsive: a stopped process, whatever its beat and whether or
    // not the database is held, or its own beat standing still, as at 30 s but not at 5 s. A beat
    // written by another pid says nothing about this broker, so 699's beat of 300 s ago is
    // ignored, and so is a lock without any beat. When the process is stopped, no age of the beat
    // is reported.
    const std::vector<Case> cases{
        {.name = "recorded and stopped, inside a hold",
         .broker = stopped(app(700, hidden)),
         .recorded = true,
         .beatBy = 700,
         .beatAge = 2,
         .notResponding = true,
         .isStopped = true},
        {.name = "recorded nowhere, its beat standing still for 30 s, inside a hold",
         .broker = app(700, hidden),
         .beatBy = 700,
         .beatAge = 30,
         .notResponding = true,
         .beatAgeSeconds = 30},
        {.name = "stopped, no hold",
         .broker = stopped(app(700, hidden)),
         .recorded = true,
         .held = false,
         .notResponding = true,
         .isStopped = true},
        {.name = "recorded nowhere, its beat 5 s old: it waits",
         .broker = app(700, hidden),
         .beatBy = 700,
         .beatAge = 5},
        {.name = "an older build that never beats, after one that did: it waits",
         .broker = app(700, hidden),
         .beatBy = 699,
         .beatAge = 300},
        {.name = "an older build, the lock never beaten: it waits", .broker = app(700, hidden)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        table.listed = {c.broker};
        ServiceState state;
        if (c.recorded) {
            state.brokerPID = 700;
            state.brokerMode = BrokerMode::hidden;
            state.brokerLastHeartbeatAt = clock.now() - 60;
        }
        HeldLocks files(folder / "Metadata");
        if (c.held) {
            files.databaseHolder = std::optional<std::int64_t>(900);
        }
        files.watcher = 700;
        files.programs[900] = "/usr/bin/sqlite3";
        if (c.beatBy) {
            // A beat is the writer's pid filled up with spaces to 20 characters and a line break:
            // "700" gets 17 spaces, 21 bytes in all. A pid that fits 64 bits has at most 19
            // digits, so the subtraction cannot go below zero.
            std::string text = std::to_string(*c.beatBy);
            testing::writeFile(files.watchLock, text.append(20 - text.size(), ' ') + "\n");
            // The age of the beat is the file's modification time, so it must be set after the
            // text is written, as writing would set it to the real present. The first entry is the
            // access time, which is left alone; the second is the modification time: for an age of
            // 30 s, 1,799,999,970.
            const timespec times[2] = {
                {0, UTIME_OMIT}, {static_cast<time_t>(clock.now().timeIntervalSince1970() - c.beatAge), 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, files.watchLock.c_str(), times, 0), 0);
        }
        const auto lookup = files.lookup();
        const auto status =
            CLIForegroundStatus::current(state, self, table, scope, clock, std::nullopt, files, lookup);
        const auto json = nlohmann::json::parse(writeJSONEnvelope(status, false));
        // Each row that gets in here has the database held and a heartbeat that is stale or
        // absent, so the broker must be reported as waiting, and counts as running for that reason
        // alone.
        if (!c.notResponding) {
            EXPECT_EQ(status.brokerNotResponding, std::nullopt);
            ASSERT_TRUE(status.brokerWaitingForDatabase.has_value());
            EXPECT_EQ(status.brokerWaitingForDatabase->pid, 700);
            EXPECT_TRUE(status.hiddenBrokerRunning);
            continue;
        }
        // Neither running as the hidden broker nor waiting: nothing says that it copies.
        EXPECT_FALSE(status.hiddenBrokerRunning);
        EXPECT_EQ(status.hiddenBrokerPID, std::nullopt);
        EXPECT_EQ(status.brokerWaitingForDatabase, std::nullopt);
        // Searches the whole output, since the phrase belongs to the message of a waiting broker
        // and could come in through another field. The message expected below speaks of copying
        // too, but in other words.
        EXPECT_EQ(json.dump().find("copies their new versions meanwhile"), std::string::npos);
        ASSERT_TRUE(status.brokerNotResponding.has_value());
        const auto& unresponsive = *status.brokerNotResponding;
        EXPECT_EQ(unresponsive.pid, 700);
        EXPECT_EQ(unresponsive.stopped, c.isStopped);
        EXPECT_EQ(unresponsive.beatAgeSeconds, c.beatAgeSeconds);
        EXPECT_EQ(unresponsive.message,
                  "The broker (pid 700) does not respond: " +
                      (c.isStopped
                           ? std::string("its process is stopped (as by SIGSTOP or a debugger)")
                           : "it has given no sign of life for " + std::to_string(*c.beatAgeSeconds) + " s") +
                      ", so it neither watches the recovery folders nor copies their new versions. The "
                      "helper ends such a broker and starts another in its place.");
        EXPECT_EQ(json["brokerNotResponding"]["pid"], 700);
    }
}

TEST_F(CLIProcessInventoryTest, AHelperThatRunsWhileAnotherProgramHoldsTheDatabaseWaitsAsTheBrokerDoes) {
    const auto sqlite = [](pid_t pid) {
        return RunningProcess{pid, "/usr/bin/sqlite3", {"sqlite3", "inkvault.sqlite"}, std::nullopt, false};
    };
    const std::int64_t helperPID = 500;
    // Taken from the policy and not written as a number, so the rows stay stale if the window
    // changes. The row with 70 s below is expected to be fresh, so the helper's window is much
    // longer than the 20 s of the broker.
    const double staleAge = RuntimeLivenessPolicy::helperHeartbeatFreshnessWindow.count() + 5;
    struct Case {
        const char* name;
        std::vector<RunningProcess> listed;
        /// The holder of the helper lock.
        std::optional<std::int64_t> lockHolder = 500;
        /// The recorded helper and the age of its heartbeat (none: no heartbeat).
        std::optional<std::int64_t> recorded = 500;
        std::optional<double> heartbeatAge{};
        std::optional<std::optional<std::int64_t>> databaseHolder{};
        bool momentary = false;
        bool waits = false;
        /// The holder as the message names it, where it is one of the root's own.
        std::optional<std::string> holderText{};
    };
    const std::optional<std::int64_t> sqlitePID = 900;
    // The helper is known by the lock it holds, and its heartbeat counts only if it is recorded
    // under the same pid. That is why the row with 499 recorded waits although the heartbeat is
    // just 5 s old: it belongs to an earlier helper. As with the broker, the helper's own hold, a
    // momentary one and that of the root's other background process are no reason to wait, while a
    // command-line run is.
    const std::vector<Case> cases{
        {.name = "its heartbeat is past the helper's window inside another program's hold",
         .listed = {helper(500), sqlite(900)},
         .heartbeatAge = staleAge,
         .databaseHolder = sqlitePID,
         .waits = true},
        {.name = "it started inside the hold: no heartbeat of its own yet",
         .listed = {helper(500), sqlite(900)},
         .recorded = 499,
         .heartbeatAge = 5,
         .databaseHolder = sqlitePID,
         .waits = true},
        {.name = "nothing recorded",
         .listed = {helper(500), sqlite(900)},
         .recorded = std::nullopt,
         .databaseHolder = sqlitePID,
         .waits = true},
        {.name = "a lock of an open file description",
         .listed = {helper(500)},
         .heartbeatAge = staleAge,
         .databaseHolder = std::optional<std::int64_t>(),
         .waits = true},
        {.name = "a command-line run of the root holds it",
         .listed = {helper(500), app(705, {"--inkvault-cli", "maintenance", "run"})},
         .heartbeatAge = staleAge,
         .databaseHolder = std::optional<std::int64_t>(705),
         .waits = true,
         .holderText = "a Quillstash process (the command-line run \"maintenance run\", pid 705, " +
                       app(705).executablePath + ")"},
        {.name = "its own heartbeat is fresh",
         .listed = {helper(500), sqlite(900)},
         .heartbeatAge = 70,
         .databaseHolder = sqlitePID},
        {.name = "no hold: a stale heartbeat is no waiting helper",
         .listed = {helper(500)},
         .heartbeatAge = staleAge},
        {.name = "a hold for a moment only",
         .listed = {helper(500), sqlite(900)},
         .heartbeatAge = staleAge,
         .databaseHolder = sqlitePID,
         .momentary = true},
        {.name = "no process holds the helper lock",
         .listed = {sqlite(900)},
         .lockHolder = std::nullopt,
         .heartbeatAge = staleAge,
         .databaseHolder = sqlitePID},
        {.name = "the helper holds the database itself",
         .listed = {helper(500)},
         .heartbeatAge = staleAge,
         .databaseHolder = std::optional<std::int64_t>(500)},
        {.name = "the root's broker holds it: judged by the same rule, it excuses no helper",
         .listed = {helper(500), app(700, {"--inkvault-broker-hidden"})},
         .heartbeatAge = staleAge,
         .databaseHolder = std::optional<std::int64_t>(700)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        table.listed = c.listed;
        ServiceState state;
        state.helperPID = c.recorded;
        // Without an age the state keeps no heartbeat at all, which is different from an old one.
        if (c.heartbeatAge) {
            state.lastHeartbeatAt = clock.now() - *c.heartbeatAge;
        }
        HeldLocks files(folder / "Metadata");
        files.databaseHolder = c.databaseHolder;
        files.momentary = c.momentary;
        files.helper = c.lockHolder;
        const auto lookup =
            files.lookup(c.momentary ? std::chrono::milliseconds(200) : std::chrono::milliseconds(0));
        // Asked directly and not through the foreground status, so the table, the scope and the
        // file manager are the same ones but only the helper is judged.
        const auto waiting = helperWaitingForHold(state, lookup, clock, table, scope, files);
        ASSERT_EQ(waiting.has_value(), c.waits);
        if (!c.waits) {
            continue;
        }
        // Safe to read here, because each row that waits has a holder set. The result may still be
        // empty: that is the lock without a process.
        const auto holderPID = *c.databaseHolder;
        EXPECT_EQ(waiting->pid, helperPID);
        EXPECT_EQ(waiting->holderPID, holderPID);
        const std::string holder =
            c.holderText ? *c.holderText
            : holderPID  ? "another process (pid " + std::to_string(*holderPID) + ", /usr/bin/sqlite3)"
                         : "another process";
        EXPECT_EQ(
            waiting->message,
            "The helper (pid 500) runs and waits for the metadata database, which " + holder +
                " holds: it keeps the broker running meanwhile, captures the versions the broker copies "
                "once the database is free, and records its heartbeat then.");
    }
}

TEST_F(CLIProcessInventoryTest, RawBuildsAreTheDevelopmentExecutablesOfTheApplication) {
    // Only 10 fits: 11 merely begins with the application's name, 12 lies in "build" without the
    // dot, and the last one is the asking process itself, left out even though its path would fit.
    table.listed = {
        RunningProcess{10, "/src/.build/release/InkvaultApp", {}, Date(1), false},
        RunningProcess{11, "/src/.build/release/InkvaultAppTests", {}, std::nullopt, false},
        RunningProcess{12, "/src/build/InkvaultApp", {}, std::nullopt, false},
        RunningProcess{static_cast<pid_t>(self), "/src/.build/debug/InkvaultApp", {}, std::nullopt, false}};
    const auto raw = rawBuildExecutables(self, table);
    ASSERT_EQ(pids(raw), (std::vector<std::int64_t>{10}));
    // Compared as text, so the order of the keys, the missing spaces and the line break at the end
    // are part of what is checked. Process 10 has a start time, yet this record carries none.
    EXPECT_EQ(writeJSONEnvelope(raw[0], false),
              "{\"executablePath\":\"/src/.build/release/InkvaultApp\",\"isActive\":true,\"pid\":10}\n");
}

TEST(CLIHeartbeatAgeTest, AgesRoundHalvesAwayFromZeroAndNeverGoBelowZero) {
    const ManualClock clock(Date(1'800'000'000));
    // 2.5 has an exact binary form, so the subtraction from the clock keeps the half and the
    // rounding to 3 is reliable. Heartbeats from the future give 0. 1e30 s does not fit into 64
    // bits, whose largest value is about 9.2e18, so no age is given rather than a wrong one.
    const std::vector<std::pair<double, std::optional<std::int64_t>>> cases{
        {2.4, 2}, {2.5, 3}, {0, 0}, {-3, 0}, {-0.4, 0}, {1e30, std::nullopt}};
    for (const auto& [age, expected] : cases) {
        EXPECT_EQ(heartbeatAgeSeconds(clock.now() - age, clock), expected) << age;
    }
    EXPECT_FALSE(heartbeatAgeSeconds(std::nullopt, clock).has_value());
    // A time that is not a number compares false with everything, so it has to end as "no age"
    // too.
    EXPECT_FALSE(heartbeatAgeSeconds(Date(std::nan("")), clock).has_value());
}

TEST(CLIBrokerLockSnapshotTest, TheLockBesideTheServiceState) {
    const ManualClock clock(Date(1'800'000'000));
    ServiceState state;
    state.brokerPID = 418;
    state.brokerLastHeartbeatAt = clock.now() - 7.5;
    state.brokerMode = BrokerMode::hidden;
    // Without a lock only the parts taken from the service state are written, next to a broker
    // that is not alive; the lock's own fields are absent from the object. The age of 7.5 s is
    // reported as 8.
    EXPECT_EQ(nlohmann::json::parse(
                  writeJSONEnvelope(CLIBrokerLockSnapshot::fromLock(std::nullopt, state, clock), false)),
              nlohmann::json::parse(R"({"brokerProcessAlive":false,"serviceStateBrokerHeartbeatAgeSeconds":8,
                                       "serviceStateBrokerMode":"hidden","serviceStateBrokerPID":418})"));
    // The lock names the test's own pid, because no table is passed here: the process has to exist
    // on the system to be found alive.
    const BrokerLock lock{"main",   ::getpid(), "INSTANCE", Date(1'799'999'000), Date(1'799'999'990),
                          "1.0 (1)"};
    const auto snapshot = CLIBrokerLockSnapshot::fromLock(lock, ServiceState{}, clock);
    EXPECT_TRUE(snapshot.brokerProcessAlive);
    EXPECT_EQ(snapshot.lockID, "main");
    EXPECT_EQ(snapshot.appVersion, "1.0 (1)");
    EXPECT_FALSE(snapshot.serviceStateBrokerPID.has_value());
    // The state still names 418 as broker, but liveness is judged by the lock's pid, and 0 names
    // no process.
    EXPECT_FALSE(CLIBrokerLockSnapshot::fromLock(BrokerLock{"main", 0, "", {}, {}, ""}, state, clock)
                     .brokerProcessAlive);
}

TEST(CLIServiceStateRecordTest, AgesAndLivenessAreMeasuredWhenTheRecordIsMade) {
    const ManualClock clock(Date(1'800'000'000));
    ServiceState state;
    state.lastHeartbeatAt = clock.now() - 2.5;
    state.helperPID = ::getpid();
    state.brokerPID = 0;
    state.brokerMode = BrokerMode::foreground;
    // The age and the liveness are worked out in this call and stored in the record: 2.5 s becomes
    // 3, the test's own pid is alive, and pid 0 is not.
    const auto json = nlohmann::json::parse(
        writeJSONEnvelope(CLIServiceStateRecord::fromServiceState(state, clock), false));
    EXPECT_EQ(json["lastHeartbeatAgeSeconds"], 3);
    EXPECT_EQ(json["helperProcessAlive"], true);
    EXPECT_EQ(json["brokerProcessAlive"], false);
    EXPECT_EQ(json["brokerMode"], "foreground");
    EXPECT_EQ(json["aggregateStatus"], "paused");
    // The state has no broker heartbeat, so neither the time nor its age is written. `contains` is
    // needed for this: on a const object, reading a missing key with `[]` is undefined.
    EXPECT_FALSE(json.contains("brokerLastHeartbeatAt"));
    EXPECT_FALSE(json.contains("brokerHeartbeatAgeSeconds"));
}

}  // namespace
}  // namespace inkvault

namespace inkvault {
namespace {

TEST(CLIHelperStoreWaitTest, TheHolderOfTheHelperLockWithoutAHeartbeatOfItsOwnWaitsForTheDatabase) {
    const testing::TemporaryDirectory folder;
    const auto lockFile = folder / "helper.lock";
    testing::writeFile(lockFile, "");
    const FileManager& files = FileManager::defaultManager();
    int reasonsAsked = 0;
    // Counts how often the reason is asked for, so the test can show that it is worked out only
    // when a message needs it.
    const auto why = [&] {
        ++reasonsAsked;
        return std::string("the file system is full.");
    };
    // The lock file exists but nobody has locked it, so its mere presence does not make a waiting
    // helper.
    EXPECT_EQ(helperWaitingForStore(lockFile, std::nullopt, why), std::nullopt) << "no helper holds the lock";
    EXPECT_EQ(reasonsAsked, 0);

    // The test process plays the helper by taking the lock itself. The handle must live until the
    // end of the test, or the rows below would find no holder.
    const auto lock = files.openFile(lockFile, O_RDONLY);
    ASSERT_TRUE(files.tryLockFile(lock, FileLockMode::exclusive, lockFile));
    const std::int64_t self = ::getpid();
    const auto recorded = [](std::optional<std::int64_t> pid, std::optional<Date> heartbeat) {
        ServiceState state;
        state.helperPID = pid;
        state.lastHeartbeatAt = heartbeat;
        return std::optional(state);
    };
    const struct {
        const char* name;
        std::optional<ServiceState> recorded;
        bool waits;
    } cases[]{
        {"nothing can be read", std::nullopt, true},
        {"nothing recorded", recorded(std::nullopt, std::nullopt), true},
        {"an earlier helper's heartbeat", recorded(self + 1, Date(1'700'000'000)), true},
        {"its pid without a heartbeat", recorded(self, std::nullopt), true},
        {"its own heartbeat", recorded(self, Date(1'700'000'000)), false},
    };
    for (const auto& testCase : cases) {
        const auto waiting = helperWaitingForStore(lockFile, testCase.recorded, why);
        ASSERT_EQ(waiting.has_value(), testCase.waits) << testCase.name;
        if (waiting) {
            EXPECT_EQ(waiting->pid, self);
            EXPECT_EQ(waiting->message, "The helper (pid " + std::to_string(self) +
                                            ") runs and waits for the metadata database, which it cannot "
                                            "open: the file system is full. It tries again after a pause of "
                                            "at most a minute and begins its work once the database opens.");
        }
    }
    // Four of the five rows wait, and each asks once. The row with its own heartbeat and the check
    // before the lock was taken add nothing.
    EXPECT_EQ(reasonsAsked, 4);
}

}  // namespace
}  // namespace inkvault
