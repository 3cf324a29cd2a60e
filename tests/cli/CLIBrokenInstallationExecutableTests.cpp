// Broken installations as a user meets them: each state laid out on disk, then the bundle's
// executable run through a shell, exactly as a person would type what it prints, from a folder
// whose name has a space. Where a permission is the fault the program runs as the unprivileged user
// nobody (the tests run as root, who may read and write anything). The store is compared before and
// after (its rows, read from a copy), and side files the commands leave beside the database must be
// ones its owner can write.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultCore/model/InterruptedWorkPolicy.hpp"
#include "InkvaultCore/model/RecoveryOperation.hpp"
#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/service/RestoreService.hpp"
#include "InkvaultCore/service/StartupMaintenanceSummary.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/ProcessInfo.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/SmallFileSystem.hpp"
#include "tests/support/StoreSeeding.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOutcome;

constexpr uid_t nobodyUser = 65534;
constexpr gid_t nobodyGroup = 65534;

/// Every file and folder under `path` (and it) made nobody's.
void giveToNobody(const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), nobodyUser, nobodyGroup), 0) << path;
    if (fs::is_directory(fs::symlink_status(path))) {
        for (const auto& entry : fs::recursive_directory_iterator(path)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), nobodyUser, nobodyGroup), 0) << entry.path();
        }
    }
}

std::string fileBytes(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(path, error))) {
        return "(none)";
    }
    return testing::readFile(path);
}

/// Every row of every table of the database at `database` (with its write-ahead log), read from a
/// copy so that the files themselves are not touched; the file's bytes when it is no database.
std::string storeDump(const fs::path& database) {
    if (!fs::is_regular_file(fs::symlink_status(database))) {
        return "(no database file)";
    }
    testing::TemporaryDirectory copy;
    fs::copy_file(database, copy / "copy.sqlite");
    const fs::path log = database.string() + "-wal";
    if (fs::is_regular_file(fs::symlink_status(log))) {
        fs::copy_file(log, copy / "copy.sqlite-wal");
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((copy / "copy.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "(not a database) " + fileBytes(database);
    }
    std::string dump;
    const auto collect = [](void* text, int count, char** values, char**) {
        auto& out = *static_cast<std::string*>(text);
        for (int i = 0; i < count; ++i) {
            out += values[i] != nullptr ? values[i] : "NULL";
            out += '|';
        }
        out += '\n';
        return 0;
    };
    for (const char* select :
         {"SELECT * FROM app_settings;", "SELECT * FROM recovery_source;", "SELECT * FROM service_state;",
          "SELECT * FROM broker_lock;", "SELECT * FROM staged_candidate;",
          "SELECT * FROM protected_action_request;", "SELECT * FROM health_event;",
          "SELECT * FROM capture_attempt;", "SELECT * FROM blob_ref;", "SELECT * FROM document_history;",
          "SELECT * FROM snapshot;", "SELECT * FROM snapshot_preview;", "SELECT * FROM recovery_operation;",
          "SELECT * FROM recovery_artifact_cleanup;", "SELECT * FROM binding_evidence;",
          "SELECT * FROM watch_baseline;", "SELECT * FROM watch_candidate;"}) {
        dump += std::string(select) + "\n";
        if (sqlite3_exec(db, select, collect, &dump, nullptr) != SQLITE_OK) {
            dump += std::string("(") + sqlite3_errmsg(db) + ")\n";
        }
    }
    sqlite3_close(db);
    return dump;
}

class CLIBrokenInstallationExecutableTest;

/// A state-changing command a state answers with a failure: its words, its code, the detail that
/// names what is at fault, and its exit status.
struct RefusedChange {
    const char* words;
    const char* code;
    const char* detail;
    std::function<fs::path(const CLIBrokenInstallationExecutableTest&)> named;
    int exitStatus = 6;
};

/// One broken installation: how it is laid out, as whom its commands run, what a command that needs
/// the database answers, what the doctor finds and which file both name.
struct BrokenInstallation {
    const char* name = "";
    bool asNobody = false;
    std::function<void(CLIBrokenInstallationExecutableTest&)> layOut = {};
    /// The failure of a command that needs the database (`status get`); empty: it answers.
    std::string databaseFailure = {};
    int databaseExit = 6;
    /// The failure of the commands that read the runtime log; empty: they answer.
    std::string logFailure = {};
    /// Codes the doctor must report; the first one's message names `fault`.
    std::vector<std::string> findings = {};
    /// The file or folder at fault; none: the database (or, for the log's rows, the runtime log).
    std::function<fs::path(const CLIBrokenInstallationExecutableTest&)> fault = {};
    /// More that the first finding's message (and the database failure's) must say.
    std::vector<std::string> mentions = {};
    /// Commands that change state, run after the store was compared, and how they fail.
    std::vector<RefusedChange> refusedChanges = {};
    /// What mends the state; a change must then succeed.
    std::function<void(CLIBrokenInstallationExecutableTest&)> mend = {};
};

/// A row is told by its name where a test's parameter is printed.
void PrintTo(const BrokenInstallation& row, std::ostream* out) {
    *out << row.name;
}

/// A folder of its own for each test, with its storage root, its homes and the bundle's program
/// that the test's commands run.
class StorageRootFixture : public ::testing::Test {
  public:  // the rows' lay-outs reach it
    StorageRootFixture() {
        fs::create_directories(shellFolder);
        fs::create_directories(home);
        // nobody must reach the folders the test made, and own its home and the storage root.
        fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                           fs::perms::group_read | fs::perms::others_read);
    }

    /// `commandLine` run by /bin/sh from the folder with a space in its name, as nobody when asked
    /// (through setpriv, with its own home), with the test's storage root and folders.
    ProcessOutcome shell(const std::string& commandLine) const {
        const std::string script = "cd " + programCommandLine(shellFolder.string()) + " && " + commandLine;
        const auto environment = commandEnvironment();
        if (asNobody) {
            return testing::runProcess(
                "/usr/bin/setpriv",
                {"--reuid=" + std::to_string(nobodyUser), "--regid=" + std::to_string(nobodyGroup),
                 "--clear-groups", "/bin/sh", "-c", script},
                environment);
        }
        return testing::runProcess("/bin/sh", {"-c", script}, environment);
    }

    /// The variables the test's commands run with (an empty value unsets one): the storage root
    /// (none where it is the data home's), the folders and the helper's switches.
    std::map<std::string, std::string> commandEnvironment() const {
        return {
            {"HOME", home.string()},
            {"XDG_DATA_HOME", dataHome().string()},
            {"XDG_CONFIG_HOME", configHome().string()},
            {"XDG_DATA_DIRS", (folder / "system-data").string()},
            {"INKVAULT_STORAGE_ROOT", rootInDataHome ? "" : root.string()},
            {"INKVAULT_USE_MANAGED_HELPER", managedHelper ? "" : "0"},
            {"INKVAULT_ALLOW_WORKSPACE_HELPER_LAUNCH", ""},
            {"INKVAULT_INTERNAL_CLI", ""},
            {"INKVAULT_ALLOW_NON_TTY_INTERACTIVE", ""},
        };
    }

    /// The commands find the storage root where the data home keeps it, as without
    /// INKVAULT_STORAGE_ROOT.
    void useStorageRootInDataHome() {
        rootInDataHome = true;
        root = dataHome() / InkvaultBundleConfiguration::appGroupIdentifier / "Inkvault";
    }

    /// Ends the process that holds the database for the test, as it would end by itself.
    void releaseHolder() {
        if (holder) {
            holder->channel().send("done");
            EXPECT_EQ(holder->wait(), 0);
            holder.reset();
        }
        stoppedCommand.reset();
    }

    /// `InkvaultApp --inkvault-cli <words>` as its guidance would print it.
    ProcessOutcome cli(std::string_view words) const {
        return shell(cliCommandLine(program.string(), words));
    }

    /// Runs `status get` once so that a whole storage root with its database exists, owned by
    /// whoever runs the test's commands.
    void makeStorageRoot() {
        const auto made = cli("status get");
        ASSERT_EQ(made.status, 0) << made.standardOutput << made.standardError;
        ASSERT_TRUE(fs::exists(database()));
    }

    /// The commands run from a copy of the bundle whose helper program lost its execute permission.
    void useBundleWithHelperThatCannotRun() {
        const fs::path bundle = folder / "Apps" / "InkvaultApp.app";
        if (!fs::exists(bundle)) {
            fs::create_directories(bundle.parent_path());
            fs::copy(fs::canonical(testing::appExecutable()).parent_path().parent_path().parent_path(),
                     bundle, fs::copy_options::recursive);
        }
        program = bundle / "Contents/MacOS/InkvaultApp";
        ASSERT_TRUE(fs::is_regular_file(helperProgram()));
        fs::permissions(helperProgram(), fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_read);
    }

    fs::path helperProgram() const {
        return program.parent_path().parent_path() /
               "Library/LoginItems/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor";
    }
    fs::path configHome() const { return folder / "config"; }
    fs::path dataHome() const { return folder / "data"; }
    fs::path database() const { return root / "Metadata" / "inkvault.sqlite"; }
    fs::path sideFile(const char* suffix) const { return database().string() + suffix; }
    fs::path runtimeLog() const { return root / "Logs" / "runtime.log"; }

    testing::TemporaryDirectory folder;
    fs::path shellFolder = folder / "a folder with spaces";
    fs::path home = folder / "home";
    fs::path root = folder / "root";
    fs::path program = fs::canonical(testing::appExecutable());
    bool asNobody = false;
    bool managedHelper = false;
    bool rootInDataHome = false;
    /// A process that holds the database, while a state needs one: a forked child, or a command of
    /// the bundle stopped inside its write (killed when it goes); its pid.
    std::unique_ptr<testing::ForkedChild> holder;
    std::unique_ptr<testing::ChildProcess> stoppedCommand;
    pid_t holderPID = 0;
};

/// The rows' states (its parameter) and the tests of single states alike.
class CLIBrokenInstallationExecutableTest : public StorageRootFixture,
                                            public ::testing::WithParamInterface<BrokenInstallation> {
  public:
    /// Answers every check of `row` in the state laid out now.
    void checkState(const BrokenInstallation& row);
};

/// The last JSON document a command printed (a stream may have said it started first).
nlohmann::json lastDocument(const ProcessOutcome& outcome) {
    const auto& text = outcome.standardOutput;
    const auto start = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
    return nlohmann::json::parse(start == std::string::npos ? text : text.substr(start + 1));
}

/// The detail `key` of a failure's error; "(none)" when it has none.
std::string detailOf(const nlohmann::json& error, const char* key) {
    const auto details = error.find("details");
    if (details == error.end() || !details->contains(key)) {
        return "(none)";
    }
    return (*details)[key].get<std::string>();
}

void CLIBrokenInstallationExecutableTest::checkState(const BrokenInstallation& row) {
    const std::string databaseBefore = fileBytes(database());
    const std::string dumpBefore = storeDump(database());
    std::set<std::string> sideFilesBefore;
    for (const char* suffix : {"-wal", "-shm"}) {
        if (fs::exists(fs::symlink_status(sideFile(suffix)))) {
            sideFilesBefore.insert(suffix);
        }
    }
    const fs::path fault = row.fault ? row.fault(*this) : row.logFailure.empty() ? database() : runtimeLog();
    const auto saysWhatIsAtFault = [&](const std::string& message) {
        EXPECT_NE(message.find(fault.string()), std::string::npos) << "names " << fault << ": " << message;
        for (const auto& mention : row.mentions) {
            EXPECT_NE(message.find(mention), std::string::npos) << mention << ": " << message;
        }
        if (holderPID != 0) {
            EXPECT_NE(message.find("pid " + std::to_string(holderPID) + ", "), std::string::npos)
                << "names the holder " << holderPID << ": " << message;
        }
    };
    // While a process holds the database, the doctor finds it without waiting for the store's busy
    // timeout, and a command that waited it out names the holder at once.
    const auto timedCLI = [&](std::string_view words, std::chrono::seconds within) {
        const auto started = std::chrono::steady_clock::now();
        auto outcome = cli(words);
        if (holderPID != 0) {
            EXPECT_LT(std::chrono::steady_clock::now() - started, within) << words;
        }
        return outcome;
    };
    constexpr auto doctorWithin = std::chrono::seconds(10);
    constexpr auto busyCommandWithin = MetadataStore::busyTimeout + std::chrono::seconds(10);

    std::vector<std::string> suggested;
    const auto gatherGuidance = [&](const nlohmann::json& failure) {
        if (failure.contains("agent")) {
            for (const std::string commandLine : failure["agent"]["suggestedCommands"]) {
                suggested.push_back(commandLine);
            }
        }
    };
    // What needs no database answers, in every state.
    for (const char* words : {"help", "paths get", "logs path", "doctor run"}) {
        const auto outcome =
            timedCLI(words, std::string_view(words) == "doctor run" ? doctorWithin : busyCommandWithin);
        EXPECT_EQ(outcome.status, 0) << words << ": " << outcome.standardOutput << outcome.standardError;
    }
    for (const char* words : {"logs recent --limit 5", "logs tail --limit 1 --timeout 1"}) {
        const auto outcome = cli(words);
        if (row.logFailure.empty()) {
            EXPECT_EQ(outcome.status, 0) << words << ": " << outcome.standardOutput;
            continue;
        }
        EXPECT_EQ(outcome.status, 6) << words << ": " << outcome.standardOutput;
        const auto document = lastDocument(outcome);
        if (!document.contains("error")) {
            continue;
        }
        const auto& error = document["error"];
        EXPECT_EQ(error["code"], row.logFailure) << words;
        EXPECT_NE(error["message"].get<std::string>().find(runtimeLog().string()), std::string::npos);
        gatherGuidance(error);
    }
    // A command that reads the database.
    const auto status = timedCLI("status get", busyCommandWithin);
    if (row.databaseFailure.empty()) {
        EXPECT_EQ(status.status, 0) << status.standardOutput;
    } else if (const auto failure = nlohmann::json::parse(status.standardOutput);
               !failure.contains("error")) {
        ADD_FAILURE() << "status get answered: " << status.standardOutput;
    } else {
        EXPECT_EQ(status.status, row.databaseExit) << status.standardOutput;
        const auto& error = failure["error"];
        EXPECT_EQ(error["code"], row.databaseFailure);
        EXPECT_EQ(detailOf(error, "databasePath"), database().string());
        saysWhatIsAtFault(error["message"]);
        gatherGuidance(error);
    }

    // The doctor names the cause and the file at fault, and marks what it could not read.
    const auto doctor = timedCLI("doctor run", doctorWithin);
    ASSERT_EQ(doctor.status, 0) << doctor.standardOutput << doctor.standardError;
    const auto report = nlohmann::json::parse(doctor.standardOutput)["result"];
    std::set<std::string> codes;
    for (const auto& finding : report["findings"]) {
        codes.insert(finding["code"].get<std::string>());
        for (const std::string commandLine : finding["suggestedCommands"]) {
            suggested.push_back(commandLine);
        }
    }
    for (const auto& code : row.findings) {
        EXPECT_TRUE(codes.contains(code)) << code << " in " << report["findings"].dump();
    }
    for (const auto& finding : report["findings"]) {
        if (!row.findings.empty() && finding["code"] == row.findings.front()) {
            saysWhatIsAtFault(finding["message"]);
        }
    }
    const bool databaseUnread = !row.databaseFailure.empty();
    if (databaseUnread) {
        EXPECT_FALSE(codes.contains("no_confirmed_sources")) << "the sources are unknown, not absent";
        EXPECT_FALSE(codes.contains("source_permission_denied"));
        EXPECT_TRUE(report["recentEvents"].empty());
        for (const char* section : {"sources", "broker", "helper.serviceState", "recentEvents"}) {
            EXPECT_NE(std::find(report["unknownSections"].begin(), report["unknownSections"].end(), section),
                      report["unknownSections"].end())
                << section << " is unknown while the database cannot be read";
        }
        EXPECT_EQ(report["sources"]["total"], 0) << "the keys callers read stay";
    } else {
        EXPECT_EQ(report["unknownSections"], nlohmann::json::array());
    }
    if (!row.logFailure.empty()) {
        EXPECT_TRUE(report["recentLogErrors"].empty());
    }

    // Every suggestion, run exactly as printed, answers.
    const auto runSuggestions = [&] {
        for (const auto& commandLine : suggested) {
            if (commandLine == programCommandLine(program.string())) {
                continue;  // the program alone opens the window: a person's step on a desktop
            }
            EXPECT_TRUE(commandLine.starts_with(programCommandLine(program.string()) + " ")) << commandLine;
            const auto outcome = shell(commandLine);
            EXPECT_EQ(outcome.status, 0)
                << commandLine << ": " << outcome.standardOutput << outcome.standardError;
        }
        suggested.clear();
    };
    ASSERT_FALSE(suggested.empty());
    runSuggestions();

    // Nothing of it changed the store, and a side file a read left can be written by its owner.
    EXPECT_EQ(fileBytes(database()), databaseBefore) << "nothing changed or replaced the database";
    EXPECT_EQ(storeDump(database()), dumpBefore) << "the store's rows are as they were";
    for (const char* suffix : {"-wal", "-shm"}) {
        struct stat side {};
        if (sideFilesBefore.contains(suffix) || ::lstat(sideFile(suffix).c_str(), &side) != 0) {
            continue;
        }
        struct stat owner {};
        ASSERT_EQ(::stat(database().c_str(), &owner), 0) << "a side file beside no database: " << suffix;
        EXPECT_EQ(side.st_uid, owner.st_uid) << suffix;
        EXPECT_NE(side.st_mode & S_IWUSR, 0u) << suffix << " left that its owner cannot write";
    }

    // Changes that the state refuses name what is at fault; their guidance answers too.
    for (const auto& change : row.refusedChanges) {
        const auto outcome = timedCLI(change.words, busyCommandWithin);
        EXPECT_EQ(outcome.status, change.exitStatus) << change.words << ": " << outcome.standardOutput;
        const auto failure = nlohmann::json::parse(outcome.standardOutput);
        if (!failure.contains("error")) {
            ADD_FAILURE() << change.words << " answered: " << outcome.standardOutput;
            continue;
        }
        const auto& error = failure["error"];
        EXPECT_EQ(error["code"], change.code) << change.words;
        EXPECT_EQ(detailOf(error, change.detail), change.named(*this).string()) << change.words;
        EXPECT_NE(error["message"].get<std::string>().find(change.named(*this).string()), std::string::npos);
        if (holderPID != 0) {
            saysWhatIsAtFault(error["message"]);
        }
        gatherGuidance(error);
    }
    runSuggestions();

    // Once mended, a change goes through: nothing the reads left stands in its way.
    if (row.mend) {
        row.mend(*this);
        const auto changed = cli("monitoring disable");
        EXPECT_EQ(changed.status, 0) << changed.standardOutput;
    }
}

/// Holds the database in a forked process with SQLite's exclusive locking, as another program may;
/// ends when the test says so.
void holdDatabaseExclusively(CLIBrokenInstallationExecutableTest& t) {
    const fs::path database = t.database();
    t.holder =
        std::make_unique<testing::ForkedChild>([database](const testing::ForkedChild::Channel& channel) {
            testing::RawDatabase held(database);
            held.exec("PRAGMA locking_mode = EXCLUSIVE;");
            (void)held.scalar("SELECT COUNT(*) FROM app_settings;");
            channel.send(std::to_string(::getpid()));
            return channel.receive(std::chrono::minutes(5)) == "done" ? 0 : 1;
        });
    const auto pid = t.holder->channel().receive();
    ASSERT_TRUE(pid.has_value());
    t.holderPID = std::stoi(*pid);
}

/// Holds the database's write lock in a forked process, inside a transaction begun as SQLite's
/// exclusive one in WAL mode (which lets readers go on), as another program may; ends when the test
/// says so.
void holdDatabaseInsideAWrite(CLIBrokenInstallationExecutableTest& t) {
    const fs::path database = t.database();
    t.holder =
        std::make_unique<testing::ForkedChild>([database](const testing::ForkedChild::Channel& channel) {
            testing::RawDatabase held(database);
            held.exec("BEGIN EXCLUSIVE; UPDATE app_settings SET monitoring_enabled = monitoring_enabled;");
            channel.send(std::to_string(::getpid()));
            return channel.receive(std::chrono::minutes(5)) == "done" ? 0 : 1;
        });
    const auto pid = t.holder->channel().receive();
    ASSERT_TRUE(pid.has_value());
    t.holderPID = std::stoi(*pid);
}

/// The processes that hold a write lock on byte `byte` of `file`, as the system lists the locks.
std::set<pid_t> writeLockHolders(const fs::path& file, std::uint64_t byte) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) {
        return {};
    }
    std::set<pid_t> holders;
    std::istringstream lines(testing::readFile("/proc/locks"));
    for (std::string line; std::getline(lines, line);) {
        // "<n>: POSIX  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>"
        std::istringstream words(line);
        std::string number, kind, advisory, access, pid, item, start, end;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (words >> number >> kind >> advisory >> access >> pid >> item >> start >> end && kind == "POSIX" &&
            access == "WRITE" && std::sscanf(item.c_str(), "%x:%x:%llu", &major, &minor, &inode) == 3 &&
            ::makedev(major, minor) == status.st_dev && inode == status.st_ino &&
            std::stoull(start) <= byte && (end == "EOF" || std::stoull(end) >= byte)) {
            holders.insert(std::stoi(pid));
        }
    }
    return holders;
}

/// Whether the shared-memory file `sharedMemory` holds a built index: its header's two copies (48
/// bytes each) agree and say it is initialized (byte 12).
bool indexBuilt(const fs::path& sharedMemory) {
    const std::string bytes = testing::readFile(sharedMemory);
    constexpr std::size_t headerBytes = 48;
    return bytes.size() >= 2 * headerBytes && bytes[12] == 1 &&
           bytes.compare(0, headerBytes, bytes, headerBytes, headerBytes) == 0;
}

/// Runs `maintenance run` of the bundle over the storage root, holding many expired recovery runs
/// for it to prune, until a run is caught inside a write: it holds the write lock of WAL mode (byte
/// 120 of the database's shared-memory file) when the test stops it with SIGSTOP, and still holds it
/// once stopped. A run caught between its writes, or not at all, is ended and another tried.
void stopOwnCommandInsideItsWrite(CLIBrokenInstallationExecutableTest& t) {
    constexpr std::uint64_t writeLockByte = 120;
    const fs::path sharedMemory = t.sideFile("-shm");
    auto environment = processEnvironment();
    for (const auto& [name, value] : t.commandEnvironment()) {
        if (value.empty()) {
            environment.erase(name);
        } else {
            environment[name] = value;
        }
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
        {
            testing::RawDatabase store(t.database());
            store.exec("DELETE FROM recovery_operation;");
            store.exec(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                "INSERT INTO recovery_operation (id, snapshot_id, source_id, kind, status, message, "
                "artifact_path, created_at, updated_at) SELECT printf('run-%d', i), 'snapshot', 'source', '" +
                std::string(rawValue(RecoveryOperationKind::restoreCopy)) + "', '" +
                std::string(rawValue(RecoveryOperationStatus::completed)) + "', '', NULL, 1, 1 FROM n;");
        }
        auto command = std::make_unique<testing::ChildProcess>(
            t.program, std::vector<std::string>{"--inkvault-cli", "maintenance", "run"},
            testing::ChildProcessSetting{
                .environment = environment, .currentDirectory = t.shellFolder, .userID = {}});
        const pid_t pid = command->pid();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const auto ended = [pid] {
            const auto stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
            const auto state = stat.rfind(") ");
            return state == std::string::npos || stat.substr(state + 2, 1) == "Z";
        };
        while (std::chrono::steady_clock::now() < deadline && !ended() &&
               !writeLockHolders(sharedMemory, writeLockByte).contains(pid)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (::kill(pid, SIGSTOP) != 0) {
            continue;
        }
        while (!testing::isStopped(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A run caught while it built the index (the first to open the database holds the write lock
        // for that too) keeps readers out as well: not the state wanted here.
        if (testing::isStopped(pid) && writeLockHolders(sharedMemory, writeLockByte).contains(pid) &&
            indexBuilt(sharedMemory)) {
            t.stoppedCommand = std::move(command);
            t.holderPID = pid;
            return;
        }
    }
    FAIL() << "no run of maintenance run was caught inside its write";
}

/// Blobs stored where the database's own belong.
void blobBesideTheDatabase(CLIBrokenInstallationExecutableTest& t) {
    testing::writeFile(t.root / "Blobs" / "ab" / std::string(64, 'a'), "captured");
}

/// `path` given to `user` (root, or nobody with nobody's group) with `mode`.
void owned(const fs::path& path, uid_t user, fs::perms mode) {
    ASSERT_EQ(::lchown(path.c_str(), user, user == 0 ? 0 : nobodyGroup), 0) << path;
    fs::permissions(path, mode);
}

constexpr auto readWrite =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
constexpr auto readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;

fs::path helperProgram(const CLIBrokenInstallationExecutableTest& t) {
    return t.helperProgram();
}

/// Where a database path that is a link leads: into a folder that does not exist.
fs::path linkTarget(const CLIBrokenInstallationExecutableTest& t) {
    return t.folder / "gone" / "inkvault.sqlite";
}

/// The pid of the process that holds the database, as a detail names it.
fs::path holderPIDText(const CLIBrokenInstallationExecutableTest& t) {
    return std::to_string(t.holderPID);
}

/// The broken installations, one row each.
std::vector<BrokenInstallation> brokenInstallations() {
    return {
        {.name = "missing database beside stored blobs",
         .layOut = blobBesideTheDatabase,
         .databaseFailure = "metadata_database_missing",
         .findings = {"metadata_database_missing"}},
        {.name = "empty database beside stored blobs",
         .layOut =
             [](auto& t) {
                 blobBesideTheDatabase(t);
                 testing::writeFile(t.database(), "");
             },
         .databaseFailure = "metadata_database_missing",
         .findings = {"metadata_database_missing"}},
        {.name = "a database file that is not SQLite",
         .layOut =
             [](auto& t) {
                 t.makeStorageRoot();
                 testing::writeFile(t.database(), std::string(8192, 'x'));
             },
         .databaseFailure = "metadata_database_unavailable",
         .findings = {"metadata_database_unavailable"}},
        // Moving the file aside alone would only lead to the refusal of a new database beside the
        // blobs: the way out keeps them.
        {.name = "a database file that is not SQLite beside stored blobs",
         .layOut =
             [](auto& t) {
                 t.makeStorageRoot();
                 blobBesideTheDatabase(t);
                 testing::writeFile(t.database(), std::string(8192, 'x'));
             },
         .databaseFailure = "metadata_database_unavailable",
         .findings = {"metadata_database_unavailable"},
         .mentions = {"from a backup", "move it and the folder", "/Blobs out of the storage root"}},
        {.name = "a database its owner cannot read",
         .asNobody = true,
         .layOut =
             [](auto& t) {
                 t.makeStorageRoot();
                 fs::permissions(t.database(), fs::perms::none);
             },
         .databaseFailure = "metadata_database_unavailable",
         .findings = {"metadata_database_unavailable"}},
        // SQLite would open it for reading and leave side files with its mode: refused before that.
        {.name = "a database read-only for its owner",
         .asNobody = true,
         .layOut =
             [](auto& t) {
                 t.makeStorageRoot();
                 owned(t.database(), nobodyUser, readOnly);
             },
         .databaseFailure = "metadata_database_unavailable",
         .findings = {"metadata_database_unavailable"},
         .mentions = {"inkvault.sqlite-wal", "mode 0444"},
         .mend = [](auto& t) { owned(t.database(), nobodyUser, readWrite); }},
        {.name = "a database owned by another user",
         .asNobody = true,
         .layOut =
             [](auto& t) {
                 t.makeStorageRoot();
                 owned(t.database(), 0, readWrite);
             },
         .databaseFailure = "metadata_database_unavailable",
         .findings = {"metadata_database_unavailable"},
         .mentions = {"belongs to root (uid 0)"},
         .mend = [](auto& t) { owned(t.database(), nobodyUser, readWrite); }},
        {.name = "a write-ahead log its owner cannot read",
         .asNobody = true,
         .layOut =
             [](auto& t) {
                 t.makeStorageRoot();
                 testing::writeFile(t.sideFile("-wal"), "");
                 owned(t.sideFile("-wal"), 0, fs::perms::none);
             },
         .databaseFailure = "metadata_database_unavailable",
         .findings = {"metadata_database_unavailable"},
         .fault = [](const auto& t) { return t.sideFile("-wal"); },
         .mentions = {"do not delete it"},
         .mend = [](auto& t) { owned(t.sideFile("-wal"), nobodyUser, readWrite); }},
        {.name = "a database held exclusively by another process",
         .layOut =
             [](auto& t) {
                 t.makeStorageRoot();
                 holdDatabaseExclusively(t);
             },
         .databaseFailure = "database_busy",
         .databaseExit = 7,
         .findings = {"metadata_database_locked"},
         .mentions = {"Another process (pid "}},
        // In WAL mode a writer keeps readers going: what reads answers, every change waits for it
        // and then names it, and the doctor names it at once.
        {.name = "a database another program holds inside a write",
         .layOut =
             [](auto& t) {
                 t.makeStorageRoot();
                 holdDatabaseInsideAWrite(t);
             },
         .findings = {"metadata_database_busy"},
         .mentions = {"Another process (pid "},
         .refusedChanges = {{"monitoring disable", "database_busy", "holderPID", holderPIDText, 7}},
         .mend = [](auto& t) { t.releaseHolder(); }},
        {.name = "a database a command of the storage root holds inside a write, stopped there",
         .layOut =
             [](auto& t) {
                 t.makeStorageRoot();
                 stopOwnCommandInsideItsWrite(t);
             },
         .findings = {"metadata_database_busy"},
         .mentions = {"A Quillstash process (the command-line run \"maintenance run\", pid "},
         .refusedChanges = {{"monitoring disable", "database_busy", "holderPID", holderPIDText, 7}},
         .mend = [](auto& t) { t.releaseHolder(); }},
        {.name = "a database path that is a loop of symbolic links beside stored blobs",
         .layOut =
             [](auto& t) {
                 t.makeStorageRoot();
                 blobBesideTheDatabase(t);
                 fs::remove(t.database());
                 fs::create_symlink(t.database().filename(), t.database());
             },
         .databaseFailure = "metadata_database_unavailable",
         .findings = {"metadata_database_unavailable"},
         .mentions = {"symbolic link", "Too many levels of symbolic links",
                      "Point the link at the database file"}},
        // Neither a permission problem nor a missing database: `cp` does not write through the link.
        {.name = "a database path that is a link into a folder that does not exist",
         .layOut =
             [](auto& t) {
                 t.makeStorageRoot();
                 fs::remove(t.database());
                 fs::create_symlink(linkTarget(t), t.database());
             },
         .databaseFailure = "metadata_database_unavailable",
         .findings = {"metadata_database_unavailable"},
         .fault = linkTarget,
         .mentions = {"is a symbolic link", "in a folder that does not exist",
                      "Point the link at the database file"}},
        {.name = "a database path that is a link into a folder that does not exist beside stored blobs",
         .layOut =
             [](auto& t) {
                 t.makeStorageRoot();
                 blobBesideTheDatabase(t);
                 fs::remove(t.database());
                 fs::create_symlink(linkTarget(t), t.database());
             },
         .databaseFailure = "metadata_database_unavailable",
         .findings = {"metadata_database_unavailable"},
         .fault = linkTarget,
         .mentions = {"is a symbolic link", "in a folder that does not exist",
                      "Point the link at the database file", "/Blobs out of the storage root"}},
        {.name = "a Metadata that is a plain file",
         .layOut =
             [](auto& t) {
                 fs::create_directories(t.root);
                 testing::writeFile(t.root / "Metadata", "not a folder");
             },
         .databaseFailure = "metadata_database_unavailable",
         .findings = {"metadata_database_unavailable"},
         .fault = [](const auto& t) { return t.root / "Metadata"; },
         .mentions = {" is not a folder", "Move it out of"}},
        {.name = "a read-only Metadata folder",
         .asNobody = true,
         .layOut =
             [](auto& t) {
                 t.makeStorageRoot();
                 fs::permissions(t.root / "Metadata", fs::perms::owner_read | fs::perms::owner_exec);
             },
         .databaseFailure = "metadata_database_unavailable",
         .findings = {"metadata_database_unavailable"}},
        {.name = "a read-only storage root",
         .asNobody = true,
         .layOut =
             [](auto& t) {
                 fs::create_directories(t.root);
                 giveToNobody(t.root);
                 fs::permissions(t.root, fs::perms::owner_read | fs::perms::owner_exec);
             },
         .databaseFailure = "metadata_database_unavailable",
         .findings = {"metadata_database_unavailable"},
         .fault = [](const auto& t) { return t.root / "Metadata"; }},
        {.name = "a storage root that cannot be created",
         .layOut =
             [](auto& t) {
                 testing::writeFile(t.folder / "a file", "not a folder");
                 t.root = t.folder / "a file" / "root";
             },
         .databaseFailure = "metadata_database_unavailable",
         .findings = {"metadata_database_unavailable"},
         .fault = [](const auto& t) { return t.folder / "a file"; }},
        // The storage root's folders are not made yet: the data home that holds them is at fault.
        {.name = "a data home its user may not write, the storage root not made yet",
         .asNobody = true,
         .layOut =
             [](auto& t) {
                 t.useStorageRootInDataHome();
                 fs::create_directories(t.dataHome());
                 owned(t.dataHome(), nobodyUser,
                       readOnly | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
             },
         .databaseFailure = "metadata_database_unavailable",
         .findings = {"metadata_database_unavailable"},
         .fault = [](const auto& t) { return t.dataHome(); },
         .mentions = {"cannot be written", "belongs to nobody (uid 65534) with mode 0555"},
         .mend = [](auto& t) { owned(t.dataHome(), nobodyUser, fs::perms::owner_all | readOnly); }},
        {.name = "a runtime log that is a folder",
         .layOut =
             [](auto& t) {
                 t.makeStorageRoot();
                 fs::remove(t.runtimeLog());
                 fs::create_directories(t.runtimeLog());
             },
         .logFailure = "runtime_log_unreadable",
         .findings = {"runtime_log_unreadable"}},
        {.name = "a runtime log its owner cannot read",
         .asNobody = true,
         .layOut =
             [](auto& t) {
                 t.makeStorageRoot();
                 if (!fs::exists(t.runtimeLog())) {
                     testing::writeFile(t.runtimeLog(), "");
                     giveToNobody(t.runtimeLog());
                 }
                 fs::permissions(t.runtimeLog(), fs::perms::none);
             },
         .logFailure = "runtime_log_unreadable",
         .findings = {"runtime_log_unreadable"}},
        // Whatever the monitoring switch: the doctor says it, and what would register it fails.
        {.name = "a helper program that cannot run, monitoring off",
         .layOut =
             [](auto& t) {
                 t.managedHelper = true;
                 t.useBundleWithHelperThatCannotRun();
                 t.makeStorageRoot();
             },
         .findings = {"bundled_helper_not_runnable"},
         .fault = helperProgram,
         .mentions = {"cannot be run (Permission denied)"},
         .refusedChanges = {{"helper register", "helper_not_started", "helperPath", helperProgram},
                            {"settings launch-at-login enable", "helper_not_started", "helperPath",
                             helperProgram}}},
        // Nothing to make executable: switching monitoring on names it at once, as registering does.
        {.name = "a missing helper program",
         .layOut =
             [](auto& t) {
                 t.managedHelper = true;
                 t.useBundleWithHelperThatCannotRun();
                 fs::remove(t.helperProgram());
                 t.makeStorageRoot();
                 fs::create_directories(t.folder / "Recovery");
                 testing::StoreSeeder(
                     *std::make_shared<InkvaultContainer>(StoragePaths(t.root),
                                                          std::make_shared<testing::FixedServiceManager>()))
                     .source({.displayPath = (t.folder / "Recovery").string()});
             },
         .findings = {"bundled_helper_not_runnable"},
         .fault = helperProgram,
         .mentions = {" is missing, "},
         .refusedChanges = {{"monitoring enable", "helper_not_started", "helperPath", helperProgram},
                            {"helper register", "helper_not_started", "helperPath", helperProgram}}},
        {.name = "an autostart folder that is not writable",
         .asNobody = true,
         .layOut =
             [](auto& t) {
                 t.managedHelper = true;
                 t.makeStorageRoot();
                 fs::create_directories(t.configHome() / "autostart");
                 owned(t.configHome() / "autostart", 0,
                       readOnly | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
             },
         .refusedChanges = {{"helper register", "helper_not_started", "autostartFolder",
                             [](const auto& t) { return t.configHome() / "autostart"; }}}},
    };
}

/// Each row in a storage root of its own, as whoever the row names.
TEST_P(CLIBrokenInstallationExecutableTest,
       EachStateAnswersWhatNeedsNoDatabaseAndEverySuggestionAnswersAsPrinted) {
    const auto& row = GetParam();
    asNobody = row.asNobody;
    if (asNobody) {
        giveToNobody(home);
        fs::create_directories(root);
        giveToNobody(root);
        fs::create_directories(configHome());
        giveToNobody(configHome());
        // Proof that the program runs as nobody: root could read anything.
        const auto who = shell("id -u");
        ASSERT_EQ(who.standardOutput, std::to_string(nobodyUser) + "\n") << who.standardError;
    }
    row.layOut(*this);
    checkState(row);
    releaseHolder();
}

/// A row's test is named after it: its words, each run of other characters one underscore.
std::string rowTestName(const ::testing::TestParamInfo<BrokenInstallation>& info) {
    return testing::testNameOfWords(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(EachBrokenState, CLIBrokenInstallationExecutableTest,
                         ::testing::ValuesIn(brokenInstallations()), rowTestName);

TEST_F(CLIBrokenInstallationExecutableTest,
       AFullFileSystemIsNamedWithItsFreeSpaceAndEverythingReturnsOnceFreed) {
    const fs::path disk = folder / "small disk";
    const testing::MountedFileSystem mounted(disk);
    if (!mounted.error().empty()) {
        GTEST_SKIP() << "A small file system cannot be mounted here (" << mounted.error()
                     << "), so the state of a full file system is not tried.";
    }
    root = disk / "root";
    makeStorageRoot();
    const auto mountPoint = [&](const CLIBrokenInstallationExecutableTest&) { return disk; };

    {
        // Nothing keeps the database open: opening it cannot make its side files.
        SCOPED_TRACE("full, the database closed");
        testing::fillUp(disk / "filler");
        checkState({.name = "full",
                    .databaseFailure = "metadata_database_disk_full",
                    .findings = {"metadata_database_disk_full"},
                    .fault = mountPoint,
                    .mentions = {" free of ", "less than the "}});
        const auto status = nlohmann::json::parse(cli("status get").standardOutput)["error"];
        EXPECT_EQ(status["details"]["fileSystem"], disk.string());
        // The reads made nothing on the full disk, not even an empty side file.
        for (const char* suffix : {"-wal", "-shm"}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(sideFile(suffix))))
                << suffix << " left beside the database";
        }
        fs::remove(disk / "filler");
    }
    {
        // A process keeps the database open (as the helper does): it opens and reads, the doctor
        // says the file system is full, and a change fails naming it.
        SCOPED_TRACE("full, the database open in another process");
        testing::ForkedChild reader([database = database()](const testing::ForkedChild::Channel& channel) {
            testing::RawDatabase open(database);
            (void)open.scalar("SELECT COUNT(*) FROM app_settings;");
            channel.send("open");
            return channel.receive(std::chrono::minutes(5)) == "done" ? 0 : 1;
        });
        ASSERT_EQ(reader.channel().receive(), "open");
        testing::fillUp(disk / "filler");
        const auto doctor = cli("doctor run");
        ASSERT_EQ(doctor.status, 0) << doctor.standardOutput;
        const auto report = nlohmann::json::parse(doctor.standardOutput)["result"];
        EXPECT_EQ(report["unknownSections"], nlohmann::json::array());
        bool named = false;
        for (const auto& finding : report["findings"]) {
            if (finding["code"] == "storage_file_system_full") {
                named = finding["message"].get<std::string>().find("(mounted at " + disk.string() + ")") !=
                        std::string::npos;
            }
        }
        EXPECT_TRUE(named) << report["findings"].dump();
        EXPECT_EQ(cli("status get").status, 0);
        const auto change = cli("monitoring disable");
        EXPECT_EQ(change.status, 6) << change.standardOutput;
        EXPECT_EQ(nlohmann::json::parse(change.standardOutput)["error"]["code"],
                  "metadata_database_disk_full");
        reader.channel().send("done");
        EXPECT_EQ(reader.wait(), 0);
    }
    // Room again: everything is as before.
    fs::remove(disk / "filler");
    EXPECT_EQ(cli("status get").status, 0);
    EXPECT_EQ(cli("monitoring disable").status, 0);
    const auto doctor = nlohmann::json::parse(cli("doctor run").standardOutput)["result"];
    for (const auto& finding : doctor["findings"]) {
        EXPECT_NE(finding["code"], "storage_file_system_full");
    }
}

TEST_F(CLIBrokenInstallationExecutableTest, AHelperThatCannotRunIsReportedByTheCommandTheLogAndTheDoctor) {
    useBundleWithHelperThatCannotRun();
    managedHelper = true;
    struct EndBrokers {
        fs::path executable;
        ~EndBrokers() { EXPECT_TRUE(testing::killProcessesRunning(executable)); }
    } endBrokers{program};
    {
        const StoragePaths paths(root);
        paths.prepareDirectories(FileManager::defaultManager());
        const auto container =
            std::make_shared<InkvaultContainer>(paths, std::make_shared<testing::FixedServiceManager>());
        testing::StoreSeeder(*container).source({.displayPath = (folder / "Recovery").string()});
    }
    fs::create_directories(folder / "Recovery");

    // Said at once, as `helper register` says it, not after a wait for a helper that cannot start.
    const auto started = std::chrono::steady_clock::now();
    const auto enabled = cli("monitoring enable");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(enabled.status, 6) << enabled.standardOutput;
    auto error = nlohmann::json::parse(enabled.standardOutput)["error"];
    EXPECT_EQ(error["code"], "helper_not_started");
    EXPECT_EQ(error["details"]["helperPath"], helperProgram().string());
    EXPECT_TRUE(error["message"].get<std::string>().starts_with(
        "Monitoring enabled. But the helper program " + helperProgram().string() +
        " cannot be run (Permission denied)"))
        << "the change was made and says so: " << error["message"];
    std::vector<std::string> suggested = error["agent"]["suggestedCommands"];

    const auto log = testing::readFile(runtimeLog());
    EXPECT_NE(log.find("[ERROR] [helper_launch] The helper did not start: the helper program " +
                       helperProgram().string() + " cannot be run (Permission denied)."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("accepted"), std::string::npos) << log;

    const auto doctor = cli("doctor run");
    ASSERT_EQ(doctor.status, 0) << doctor.standardOutput;
    std::set<std::string> found;
    const auto report = nlohmann::json::parse(doctor.standardOutput);
    for (const auto& finding : report["result"]["findings"]) {
        if (finding["code"] == "helper_not_running" || finding["code"] == "bundled_helper_not_runnable") {
            found.insert(finding["code"].get<std::string>());
            EXPECT_EQ(finding["severity"], "error");
            for (const std::string commandLine : finding["suggestedCommands"]) {
                suggested.push_back(commandLine);
            }
        }
    }
    EXPECT_EQ(found, (std::set<std::string>{"helper_not_running", "bundled_helper_not_runnable"}))
        << doctor.standardOutput;
    for (const auto& commandLine : suggested) {
        const auto outcome = shell(commandLine);
        EXPECT_EQ(outcome.status, 0) << commandLine << ": " << outcome.standardOutput;
    }
}

TEST_F(CLIBrokenInstallationExecutableTest, AResultThatCannotBeWrittenIsAFailureAndAReaderThatWentIsNot) {
    // A full device: the result is lost, so the run fails and says so on standard error.
    const auto full = shell(cliCommandLine(program.string(), "status get") + " > /dev/full");
    EXPECT_EQ(full.status, 6);
    EXPECT_NE(full.standardError.find("could not write the result"), std::string::npos) << full.standardError;
    EXPECT_EQ(full.standardError.find("change was made"), std::string::npos);
    EXPECT_EQ(std::count(full.standardError.begin(), full.standardError.end(), '\n'), 1);

    // A change that was made says so.
    const auto changed = shell(cliCommandLine(program.string(), "monitoring disable") + " > /dev/full");
    EXPECT_EQ(changed.status, 6) << changed.standardError;
    EXPECT_NE(changed.standardError.find("its change was made"), std::string::npos) << changed.standardError;

    // A reader that went away keeps the result's status (the shell prints it on standard error).
    const auto gone = shell("{ " + cliCommandLine(program.string(), "help") + "; echo $? >&2; } | true");
    EXPECT_EQ(gone.standardError, "0\n");
}

/// Leaves exactly `bytes` (whole pages) free on the file system of `filler`'s folder: fills it up
/// with `filler`, then gives back that much of it.
void leaveRoom(const fs::path& filler, std::uint64_t bytes) {
    fs::remove(filler);
    testing::fillUp(filler);
    const auto size = fs::file_size(filler);
    fs::resize_file(filler, size > bytes ? size - bytes : 0);
}

/// How much room is left on a small file system that holds the storage root, whether another process
/// has the database open (its side files are then there), and what each kind of command answers.
struct RoomLeft {
    const char* name;
    std::uint64_t freeBytes;
    bool heldOpen;
    /// The error code of the reads (`status get`, `source list`); empty: they answer.
    std::string readFailure;
    /// The error code of the change (`monitoring disable`); empty: it answers.
    std::string changeFailure;
    /// The doctor's one finding about room ("code/severity"); empty: none.
    std::string doctorFinding;
    /// The size of the file system, as tmpfs takes it.
    const char* diskSize = "8m";
};

void PrintTo(const RoomLeft& row, std::ostream* out) {
    *out << row.name;
}

class CLIRoomLeftExecutableTest : public StorageRootFixture,
                                  public ::testing::WithParamInterface<RoomLeft> {};

TEST_P(CLIRoomLeftExecutableTest, WhatFitsIsDoneAndWhatDoesNotIsRefusedWithTheRoomItNeeds) {
    const RoomLeft& row = GetParam();
    const fs::path disk = folder / "small disk";
    const testing::MountedFileSystem mounted(disk, row.diskSize);
    if (!mounted.error().empty()) {
        GTEST_SKIP() << "A small file system cannot be mounted here (" << mounted.error() << ").";
    }
    root = disk / "root";
    makeStorageRoot();
    std::unique_ptr<testing::ForkedChild> reader;
    if (row.heldOpen) {
        reader = std::make_unique<testing::ForkedChild>([database = database()](const auto& channel) {
            testing::RawDatabase open(database);
            (void)open.scalar("SELECT COUNT(*) FROM app_settings;");
            channel.send("open");
            return channel.receive(std::chrono::minutes(5)) == "done" ? 0 : 1;
        });
        ASSERT_EQ(reader->channel().receive(), "open");
    }
    const fs::path filler = disk / "filler";
    // Each command meets the same room (the runtime log takes some of it).
    const auto run = [&](std::string_view words) {
        leaveRoom(filler, row.freeBytes);
        return cli(words);
    };
    const auto expectAnswer = [&](std::string_view words, const std::string& failure) {
        SCOPED_TRACE(std::string(words));
        const auto outcome = run(words);
        const auto document = lastDocument(outcome);
        if (failure.empty()) {
            EXPECT_EQ(outcome.status, 0) << outcome.standardOutput;
            return;
        }
        EXPECT_EQ(outcome.status, 6) << outcome.standardOutput;
        EXPECT_EQ(document["error"]["code"], failure) << outcome.standardOutput;
        const std::string message = document["error"]["message"];
        // A write that failed may have taken some of the room before it did: the room is said as
        // found after it.
        EXPECT_NE(message.find((row.heldOpen ? std::string() : byteCountText(row.freeBytes)) + " free of "),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find(disk.string()), std::string::npos) << message;
        if (!row.heldOpen) {
            // The open was refused before anything was written, so no call said so.
            EXPECT_EQ(message.find("No space left on device"), std::string::npos) << message;
            EXPECT_NE(message.find("less than the "), std::string::npos) << message;
        }
    };
    expectAnswer("status get", row.readFailure);
    expectAnswer("source list", row.readFailure);
    expectAnswer("monitoring disable", row.changeFailure);

    const auto doctor = run("doctor run");
    ASSERT_EQ(doctor.status, 0) << doctor.standardOutput;
    const auto report = lastDocument(doctor)["result"];
    // The doctor could read the store exactly where the reads could.
    EXPECT_EQ(report["unknownSections"].empty(), row.readFailure.empty()) << report.dump();
    std::vector<std::string> aboutRoom;
    for (const auto& finding : report["findings"]) {
        const std::string code = finding["code"];
        if (code.starts_with("storage_file_system") || code == "metadata_database_disk_full") {
            aboutRoom.push_back(code + "/" + finding["severity"].get<std::string>());
            // The doctor's own open may have taken some of the room.
            EXPECT_NE(finding["message"].get<std::string>().find(" free of "), std::string::npos)
                << finding.dump();
        }
    }
    EXPECT_EQ(aboutRoom, row.doctorFinding.empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{row.doctorFinding});
    if (!row.heldOpen) {
        // Whatever was refused made nothing on the disk.
        for (const char* suffix : {"-wal", "-shm"}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(sideFile(suffix)))) << suffix << " left behind";
        }
    }
    if (reader) {
        reader->channel().send("done");
        EXPECT_EQ(reader->wait(), 0);
    }
}

std::vector<RoomLeft> roomsLeft() {
    constexpr const char* diskFull = "metadata_database_disk_full";
    constexpr std::uint64_t KiB = 1024;
    constexpr std::uint64_t MiB = 1024 * KiB;
    return {
        {"none, the database closed", 0, false, diskFull, diskFull, "metadata_database_disk_full/error"},
        {"none, the database open", 0, true, "", diskFull, "storage_file_system_full/error"},
        // Less than the shared-memory index that the first connection writes.
        {"24 KiB, the database closed", 24 * KiB, false, diskFull, diskFull,
         "metadata_database_disk_full/error"},
        // Either side of the room a small change writes (a log header and three frames, 12.1 KiB).
        {"12 KiB, the database open", 12 * KiB, true, "", diskFull, "storage_file_system_full/error"},
        {"16 KiB, the database open", 16 * KiB, true, "", "", "storage_file_system_low/warning"},
        {"24 KiB, the database open", 24 * KiB, true, "", "", "storage_file_system_low/warning"},
        {"868 KiB, the database closed", 868 * KiB, false, "", "", "storage_file_system_low/warning"},
        {"868 KiB, the database open", 868 * KiB, true, "", "", "storage_file_system_low/warning"},
        {"1100 KiB, the database closed", 1100 * KiB, false, "", "", "storage_file_system_low/warning"},
        {"1100 KiB, the database open", 1100 * KiB, true, "", "", "storage_file_system_low/warning"},
        // Either side of the room under which the doctor warns.
        {"63 MiB, the database closed", 63 * MiB, false, "", "", "storage_file_system_low/warning", "66m"},
        {"65 MiB, the database closed", 65 * MiB, false, "", "", "", "66m"},
    };
}

std::string roomTestName(const ::testing::TestParamInfo<RoomLeft>& info) {
    return testing::testNameOfWords(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(EachAmountOfRoom, CLIRoomLeftExecutableTest, ::testing::ValuesIn(roomsLeft()),
                         roomTestName);

TEST_F(CLIBrokenInstallationExecutableTest,
       ARestoreCopyRefusedForRoomSaysACopyItWroteAndLeavesNothingUnfinished) {
    const fs::path disk = folder / "small disk";
    const testing::MountedFileSystem mounted(disk, "8m");
    if (!mounted.error().empty()) {
        GTEST_SKIP() << "A small file system cannot be mounted here (" << mounted.error() << ").";
    }
    root = disk / "root";
    makeStorageRoot();
    SnapshotRecord snapshot;
    {
        const auto container = std::make_shared<InkvaultContainer>(
            StoragePaths(root), std::make_shared<testing::FixedServiceManager>());
        testing::StoreSeeder seed(*container);
        const auto source = seed.source({.displayPath = (folder / "Excel").string()});
        snapshot = seed.snapshot({.historyID = seed.history().id,
                                  .sourceID = source.id,
                                  .content = "workbook bytes",
                                  .sourceKind = "excelRecoveryFile",
                                  .fileName = "Budget.xlsx"});
    }
    // The copy goes to another file system: only the storage root's lacks room.
    const fs::path copies = folder / "copies";
    const std::string restored =
        "Restored copy as " + RestoreService::restoredCopyFileName(snapshot, "xlsx") + ".";
    const auto operationCount = [&] {
        return testing::RawDatabase(database()).scalar("SELECT COUNT(*) FROM recovery_operation;");
    };

    // From a disk too full to record the operation to one with room for all of it, the writes of
    // the run are refused one after the other.
    std::set<std::string> seen;
    for (std::uint64_t kib = 36; kib <= 128; kib += 4) {
        SCOPED_TRACE(std::to_string(kib) + " KiB free");
        const std::string operationsBefore = operationCount();
        leaveRoom(disk / "filler", kib * 1024);
        const auto outcome = cli("snapshot restore-copy --no-open --snapshot-id " + snapshot.id.uuidString() +
                                 " --destination " + programCommandLine(copies.string()));
        fs::remove(disk / "filler");
        const bool written = fs::exists(copies) && !fs::is_empty(copies);
        fs::remove_all(copies);
        if (outcome.status == 0) {
            EXPECT_TRUE(written);
            seen.insert("restored");
            break;
        }
        EXPECT_EQ(outcome.status, 6) << outcome.standardOutput;
        const auto error = lastDocument(outcome)["error"];
        EXPECT_EQ(error["code"], "metadata_database_disk_full") << outcome.standardOutput;
        if (written) {
            EXPECT_EQ(detailOf(error, "changeMade"), restored);
            EXPECT_TRUE(
                error["message"].get<std::string>().starts_with(restored + " But then the command failed: "))
                << outcome.standardOutput;
            seen.insert("written, then refused");
        } else {
            EXPECT_EQ(detailOf(error, "changeMade"), "(none)") << outcome.standardOutput;
            seen.insert(operationCount() == operationsBefore ? "refused before anything"
                                                             : "refused once the operation began");
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"refused before anything", "refused once the operation began",
                                           "written, then refused", "restored"}));

    // An hour on, the start-up maintenance of a later run ends what the full disk kept from ending.
    {
        const ManualClock later(SystemClock::shared().now() + InterruptedWorkPolicy::abandonedRestoreCopyAge +
                                Seconds(1));
        const auto container = std::make_shared<InkvaultContainer>(
            StoragePaths(root), std::make_shared<testing::FixedServiceManager>(), later);
        (void)container->runStartupMaintenanceWithSummary();
    }
    EXPECT_EQ(
        testing::RawDatabase(database())
            .column("SELECT status FROM recovery_operation WHERE status NOT IN ('completed', 'failed');"),
        std::vector<std::string>{});
}

TEST_F(CLIBrokenInstallationExecutableTest, AMonitoringEnableRefusedForRoomLeavesItOffOrSaysThatItIsOn) {
    const fs::path disk = folder / "small disk";
    const testing::MountedFileSystem mounted(disk, "8m");
    if (!mounted.error().empty()) {
        GTEST_SKIP() << "A small file system cannot be mounted here (" << mounted.error() << ").";
    }
    root = disk / "root";
    // Once every write of the switch fits, the enable ends at once, for a helper that cannot run:
    // it starts nothing.
    useBundleWithHelperThatCannotRun();
    managedHelper = true;
    struct EndBrokers {
        fs::path executable;
        ~EndBrokers() { EXPECT_TRUE(testing::killProcessesRunning(executable)); }
    } endBrokers{program};
    makeStorageRoot();
    {
        const auto container = std::make_shared<InkvaultContainer>(
            StoragePaths(root), std::make_shared<testing::FixedServiceManager>());
        testing::StoreSeeder(*container).source({.displayPath = (folder / "Recovery").string()});
    }
    fs::create_directories(folder / "Recovery");
    const auto monitoringOn = [&] {
        return testing::RawDatabase(database()).scalar("SELECT monitoring_enabled FROM app_settings;") == "1";
    };

    std::set<std::string> seen;
    for (std::uint64_t kib = 32; kib <= 96; kib += 2) {
        SCOPED_TRACE(std::to_string(kib) + " KiB free");
        leaveRoom(disk / "filler", kib * 1024);
        const auto outcome = cli("monitoring enable");
        fs::remove(disk / "filler");
        EXPECT_EQ(outcome.status, 6) << outcome.standardOutput;
        const auto error = lastDocument(outcome)["error"];
        if (error["code"] == "helper_not_started") {
            EXPECT_TRUE(monitoringOn());
            seen.insert("enabled");
            break;
        }
        EXPECT_EQ(error["code"], "metadata_database_disk_full") << outcome.standardOutput;
        if (monitoringOn()) {
            // The switch was written, and so was none of what would put it back.
            EXPECT_EQ(detailOf(error, "changeMade"), "Monitoring enabled.");
            EXPECT_TRUE(error["message"].get<std::string>().starts_with(
                "Monitoring enabled. But then the command failed: "))
                << outcome.standardOutput;
            seen.insert("refused, and said to be on");
            const auto disabled = cli("monitoring disable");
            ASSERT_EQ(disabled.status, 0) << disabled.standardOutput;
        } else {
            EXPECT_EQ(detailOf(error, "changeMade"), "(none)") << outcome.standardOutput;
            seen.insert("refused, and left off");
        }
    }
    EXPECT_EQ(seen,
              (std::set<std::string>{"refused, and left off", "refused, and said to be on", "enabled"}));
}

TEST_F(CLIBrokenInstallationExecutableTest, AWriterStoppedBeforeItBuiltTheIndexIsNamedAsBusy) {
    makeStorageRoot();
    // No process has the database open: its side files are gone. The holder makes a fresh
    // shared-memory file and takes its write lock (byte 120), as a writer does before building the
    // index, and stops there.
    ASSERT_FALSE(fs::exists(sideFile("-shm")));
    testing::ForkedChild writer([shm = sideFile("-shm")](const auto& channel) {
        const int descriptor = ::open(shm.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 120;
        lock.l_len = 1;
        if (descriptor < 0 || ::fcntl(descriptor, F_SETLK, &lock) != 0) {
            return 2;
        }
        channel.send(std::to_string(::getpid()));
        return channel.receive(std::chrono::minutes(5)) == "done" ? 0 : 1;
    });
    const auto pid = writer.channel().receive();
    ASSERT_TRUE(pid.has_value());
    const std::string named = "pid " + *pid + ", ";

    const auto doctorStarted = std::chrono::steady_clock::now();
    const auto doctor = cli("doctor run");
    const auto doctorTook = std::chrono::steady_clock::now() - doctorStarted;
    ASSERT_EQ(doctor.status, 0) << doctor.standardOutput;
    bool busy = false;
    const nlohmann::json report = lastDocument(doctor);
    for (const auto& finding : report.at("result").at("findings")) {
        if (finding.value("code", std::string()) == "metadata_database_busy") {
            busy = true;
            EXPECT_NE(finding.value("message", std::string()).find(named), std::string::npos)
                << finding.dump();
        }
    }
    EXPECT_TRUE(busy) << doctor.standardOutput;

    // A command waits as for a busy database (SQLite's locking protocol gives up after some ten
    // seconds) and answers as busy, naming the holder.
    const auto commandStarted = std::chrono::steady_clock::now();
    const auto outcome = cli("status get");
    const auto commandTook = std::chrono::steady_clock::now() - commandStarted;
    EXPECT_EQ(outcome.status, 7) << outcome.standardOutput;
    const auto error = lastDocument(outcome)["error"];
    EXPECT_EQ(error["code"], "database_busy") << outcome.standardOutput;
    EXPECT_NE(error.value("message", std::string()).find(named), std::string::npos) << outcome.standardOutput;
    // The doctor answered without that wait (it confirms the holder for a second): a doctor that
    // waited would take as long as the command, run in the same conditions, and it took less than
    // half as long.
    const auto milliseconds = [](auto duration) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) +
               " ms";
    };
    EXPECT_LT(2 * doctorTook, commandTook)
        << "the doctor took " << milliseconds(doctorTook) << ", the command " << milliseconds(commandTook);
    writer.channel().send("done");
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_EQ(cli("monitoring disable").status, 0);
}

TEST_F(CLIBrokenInstallationExecutableTest, AStoreOnAReadOnlyMountSaysToRemountIt) {
    const fs::path disk = folder / "small disk";
    const testing::MountedFileSystem mounted(disk);
    if (!mounted.error().empty()) {
        GTEST_SKIP() << "A small file system cannot be mounted here (" << mounted.error() << ").";
    }
    root = disk / "root";
    makeStorageRoot();
    ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    // A store made before the mount went read-only, and one that is yet to be made there.
    for (const fs::path& storageRoot : {disk / "root", disk / "new root"}) {
        SCOPED_TRACE(storageRoot.string());
        root = storageRoot;
        const auto outcome = cli("status get");
        EXPECT_EQ(outcome.status, 6) << outcome.standardOutput;
        const auto error = lastDocument(outcome)["error"];
        const std::string message = error["message"];
        EXPECT_NE(message.find("mounted read-only"), std::string::npos) << message;
        EXPECT_NE(message.find("Remount " + disk.string() + " read-write"), std::string::npos) << message;
        EXPECT_NE(message.find("INKVAULT_STORAGE_ROOT"), std::string::npos) << message;
        EXPECT_EQ(message.find("the user who owns"), std::string::npos) << message;
        EXPECT_EQ(error["agent"]["reason"], "metadata_database_read_only_file_system");
        const auto doctor = cli("doctor run");
        ASSERT_EQ(doctor.status, 0) << doctor.standardOutput;
        bool said = false;
        const nlohmann::json report = lastDocument(doctor);
        for (const auto& finding : report.at("result").at("findings")) {
            said = said || finding.value("message", std::string()) == message;
        }
        EXPECT_TRUE(said) << doctor.standardOutput;
    }
}

}  // namespace
}  // namespace inkvault
