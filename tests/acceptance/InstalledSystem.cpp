/*
 * Runs the installed app as a child process in folders of the test's own and turns its printed
 * JSON into results a test can check. `cli` is the base: `succeed` adds the checks for a good
 * answer, and the waits for the broker and helper poll through `succeed`. The constructor makes
 * this process the subreaper, so processes the app leaves behind become its children, and
 * `waitpid` can tell when the last one is gone. `reapEnded` notes their ends in `ended_`, which
 * `hasEnded` reads after reaping. The destructor kills whatever children remain.
 */
#include "tests/acceptance/InstalledSystem.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sstream>
#include <system_error>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ProcessTable.hpp"
#include "tests/support/FileFaults.hpp"
#include "tests/support/StoreTestSupport.hpp"

namespace inkvault::testing {

namespace {

using namespace std::chrono_literals;

/// The processes whose parent is this one (the fourth field of /proc/<pid>/stat).
std::vector<pid_t> childProcesses() {
    std::vector<pid_t> children;
    for (const auto& process : ProcessTable::system().allProcesses()) {
        const auto stat = readProcessFile(process.pid, "stat");
        // "<pid> (<name>) <state> <ppid> …": the name may hold blanks and parentheses.
        const auto close = stat ? stat->rfind(')') : std::string::npos;
        // A process can end between the listing and this read; with no stat text there is no
        // parenthesis to find, and it is left out.
        if (close == std::string::npos) {
            continue;
        }
        // Reading starts after the last parenthesis: "42 (a) b) S 7" leaves " S 7", so the state
        // is "S" and the parent 7.
        std::istringstream rest(stat->substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == ::getpid()) {
            children.push_back(process.pid);
        }
    }
    return children;
}

}  // namespace

const nlohmann::json& CommandRun::result() const {
    // Static, because the function returns a reference: the null value must outlive the call. The
    // failed expectation below does not stop the test, so a caller may go on with this null.
    static const nlohmann::json none;
    EXPECT_EQ(status, 0) << document.dump() << standardError;
    if (status != 0 || !document.is_object() || !document.contains("result")) {
        return none;
    }
    // This reference points into the run's own document and is good only as long as the run is.
    return document["result"];
}

std::string CommandRun::errorCode() const {
    if (!document.is_object() || !document.contains("error")) {
        return "";
    }
    return document["error"].value("code", "");
}

InstalledSystem::InstalledSystem()
    : bundle(std::filesystem::canonical(INKVAULT_APP_BUNDLE)),
      appExecutable(bundle / "Contents/MacOS/InkvaultApp") {
    // The helper and the hidden broker outlive the command that starts them; as this process's
    // descendants they come back to it, not to the machine's first process, when their parent ends.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "PR_SET_CHILD_SUBREAPER");
    }
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(recoveryFolder);
}

InstalledSystem::~InstalledSystem() {
    // A test that failed half-way leaves no process behind.
    for (int round = 0; round < 100 && !noProcessLeft(0ms); ++round) {
        // Killing a child hands its own children to this process, so one pass may not reach them
        // all; later rounds do. With 50 ms between them, the 100 rounds sleep 5 s at most.
        for (const pid_t child : childProcesses()) {
            ::kill(child, SIGKILL);
        }
        std::this_thread::sleep_for(50ms);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

CommandRun InstalledSystem::cli(const std::vector<std::string>& words,
                                const std::optional<std::string>& standardInput,
                                const std::map<std::string, std::string>& environment) {
    std::vector<std::string> arguments{"--inkvault-cli"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    auto variables = systemEnvironment();
    // Applied last, so a caller's value replaces the one from `systemEnvironment`.
    for (const auto& [name, value] : environment) {
        variables[name] = value;
    }
    const auto outcome = runProcess(appExecutable, arguments, variables, standardInput);
    // With exceptions turned off, output that is not JSON becomes a discarded value, which the
    // expectation below reports together with the text.
    CommandRun run{outcome.status, nlohmann::json::parse(outcome.standardOutput, nullptr, false),
                   outcome.standardError};
    EXPECT_FALSE(run.document.is_discarded()) << "not one JSON document: " << outcome.standardOutput;
    return run;
}

std::map<std::string, std::string> InstalledSystem::systemEnvironment() const {
    // An empty value unsets the variable: nothing of the machine's desktop or of a developer's
    // own settings reaches the system under test.
    return {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (folder / "config").string()},
        {"XDG_DATA_HOME", (folder / "data").string()},
        {"XDG_DATA_DIRS", (folder / "system").string()},
        {"XDG_CACHE_HOME", (folder / "cache").string()},
        {"XDG_STATE_HOME", (folder / "state").string()},
        {"XDG_RUNTIME_DIR", ""},
        {"INKVAULT_STORAGE_ROOT", storageRoot.string()},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""},
        {"DBUS_SESSION_BUS_ADDRESS", ""},
        {"INKVAULT_USE_MANAGED_HELPER", ""},
        {"INKVAULT_ALLOW_WORKSPACE_HELPER_LAUNCH", ""},
        {"INKVAULT_ALLOW_NON_TTY_INTERACTIVE", ""},
        {"INKVAULT_INTERNAL_CLI", ""},
    };
}

nlohmann::json InstalledSystem::succeed(const std::vector<std::string>& words) {
    const auto run = cli(words);
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(run.document.value("ok", false), true) << run.document.dump();
    // Returned by value: the result is copied out before `run` ends.
    return run.result();
}

bool InstalledSystem::bothRun(const nlohmann::json& serviceState) {
    return serviceState["brokerMode"] == "hidden" && serviceState["brokerProcessAlive"] == true &&
           serviceState["helperProcessAlive"] == true;
}

bool InstalledSystem::waitForBothToRun(const std::function<nlohmann::json()>& status, nlohmann::json& state) {
    return waitUntil([&] {
        // `state` keeps the last answer even when the wait fails, so the caller can print it.
        state = status()["serviceState"];
        return bothRun(state);
    });
}

bool InstalledSystem::waitForBothToRun(nlohmann::json& state) {
    // Each poll is a whole command run with the expectations of `succeed`, so one failed answer
    // fails the test even if a later poll finds both running.
    return waitForBothToRun([&] { return succeed({"status", "get"}); }, state);
}

bool InstalledSystem::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tried before the clock is read, so even a zero timeout gives it one try.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(250ms);
    }
    return true;
}

void InstalledSystem::reapEnded() {
    int status = 0;
    pid_t pid = 0;
    // Takes any ended child of this process; a status collected here can't be collected by another
    // wait.
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        // Exit codes stay as they are and signals turn negative: exit 3 gives 3, an end by SIGKILL
        // gives -9.
        ended_[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
}

bool InstalledSystem::noProcessLeft(std::chrono::milliseconds timeout) {
    const auto noChild = [&] {
        reapEnded();
        // A return of 0 would mean children still run; only ECHILD says there are none.
        return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
    };
    return timeout == 0ms ? noChild() : waitUntil(noChild, timeout);
}

bool InstalledSystem::hasEnded(pid_t pid) {
    // Reaping comes first because an ended child not yet waited for still answers signal 0 as if
    // it lived.
    reapEnded();
    return ended_.contains(pid) || (::kill(pid, 0) != 0 && errno == ESRCH);
}

std::vector<std::string> InstalledSystem::databaseRows() const {
    RawDatabase database(storageRoot / "Metadata/inkvault.sqlite");
    return dumpEveryTable(database);
}

std::vector<std::string> InstalledSystem::fileTree() const {
    std::vector<std::string> entries;
    const auto metadata = storageRoot / "Metadata";
    const auto logs = storageRoot / "Logs";
    for (auto it = std::filesystem::recursive_directory_iterator(folder.path());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const auto& path = it->path();
        if (path == metadata || path == logs) {
            // Without this the iterator would still go down into the folder, although its own
            // entry is skipped.
            it.disable_recursion_pending();
            continue;
        }
        std::string entry = std::filesystem::relative(path, folder.path()).string();
        if (it->is_regular_file()) {
            // A file of 12 bytes is listed as "a/b 12" and a folder as "a/", so a changed size
            // shows when two lists are compared.
            entry += " " + std::to_string(it->file_size());
        } else if (it->is_directory()) {
            entry += "/";
        }
        entries.push_back(entry);
    }
    // Directory iteration has no set order; sorting makes lists taken at different times
    // comparable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace inkvault::testing
