// Broken installations as a user meets them: each state laid out on disk, then the bundle's
// executable run through a shell, exactly as a person would type what it prints, from a folder
// whose name has a space. Where a permission is the fault the program runs as the unprivileged user
// nobody (the tests run as root, who may read and write anything).
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/StoreSeeding.hpp"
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
    if (!fs::is_regular_file(path, error)) {
        return "(none)";
    }
    return testing::readFile(path);
}

class CLIBrokenInstallationExecutableTest : public ::testing::Test {
  public:  // the rows' lay-outs reach it
    CLIBrokenInstallationExecutableTest() {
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
        const std::map<std::string, std::string> environment{
            {"HOME", home.string()},
            {"XDG_DATA_HOME", (folder / "data").string()},
            {"XDG_CONFIG_HOME", (folder / "config").string()},
            {"XDG_DATA_DIRS", (folder / "system-data").string()},
            {"INKVAULT_STORAGE_ROOT", root.string()},
            {"INKVAULT_USE_MANAGED_HELPER", managedHelper ? "" : "0"},
            {"INKVAULT_ALLOW_WORKSPACE_HELPER_LAUNCH", ""},
            {"INKVAULT_INTERNAL_CLI", ""},
            {"INKVAULT_ALLOW_NON_TTY_INTERACTIVE", ""},
        };
        if (asNobody) {
            return testing::runProcess("/usr/bin/setpriv",
                                       {"--reuid=" + std::to_string(nobodyUser),
                                        "--regid=" + std::to_string(nobodyGroup), "--clear-groups", "/bin/sh",
                                        "-c", script},
                                       environment);
        }
        return testing::runProcess("/bin/sh", {"-c", script}, environment);
    }

    /// `InkvaultApp --inkvault-cli <words>` as its guidance would print it.
    ProcessOutcome cli(std::string_view words) const { return shell(cliCommandLine(program.string(), words)); }

    /// Runs `status get` once so that a whole storage root with its database exists, owned by
    /// whoever runs the test's commands.
    void makeStorageRoot() {
        const auto made = cli("status get");
        ASSERT_EQ(made.status, 0) << made.standardOutput << made.standardError;
        ASSERT_TRUE(fs::exists(database()));
    }

    fs::path database() const { return root / "Metadata" / "inkvault.sqlite"; }
    fs::path runtimeLog() const { return root / "Logs" / "runtime.log"; }

    testing::TemporaryDirectory folder;
    fs::path shellFolder = folder / "a folder with spaces";
    fs::path home = folder / "home";
    fs::path root = folder / "root";
    fs::path program = fs::canonical(testing::appExecutable());
    bool asNobody = false;
    bool managedHelper = false;
};

/// One broken installation: how it is laid out, as whom its commands run, what a command that needs
/// the database answers and what the doctor finds.
struct BrokenInstallation {
    const char* name;
    bool asNobody;
    std::function<void(CLIBrokenInstallationExecutableTest&)> layOut;
    /// The failure of a command that needs the database; empty: it answers.
    std::string databaseFailure;
    /// The failure of the commands that read the runtime log; empty: they answer.
    std::string logFailure;
    /// Codes the doctor must report.
    std::vector<std::string> findings;
};

TEST_F(CLIBrokenInstallationExecutableTest, EachStateAnswersWhatNeedsNoDatabaseAndEverySuggestionAnswersAsPrinted) {
    const auto blobBesideTheDatabase = [](CLIBrokenInstallationExecutableTest& t) {
        testing::writeFile(t.root / "Blobs" / "ab" / std::string(64, 'a'), "captured");
    };
    const std::vector<BrokenInstallation> rows{
        {"missing database beside stored blobs", false, blobBesideTheDatabase, "metadata_database_missing", "",
         {"metadata_database_missing"}},
        {"empty database beside stored blobs", false,
         [&](auto& t) {
             blobBesideTheDatabase(t);
             testing::writeFile(t.database(), "");
         },
         "metadata_database_missing", "", {"metadata_database_missing"}},
        {"a database file that is not SQLite", false,
         [](auto& t) {
             t.makeStorageRoot();
             testing::writeFile(t.database(), std::string(8192, 'x'));
         },
         "metadata_database_unavailable", "", {"metadata_database_unavailable"}},
        {"a database its owner cannot read", true,
         [](auto& t) {
             t.makeStorageRoot();
             fs::permissions(t.database(), fs::perms::none);
         },
         "metadata_database_unavailable", "", {"metadata_database_unavailable"}},
        {"a read-only Metadata folder", true,
         [](auto& t) {
             t.makeStorageRoot();
             fs::permissions(t.root / "Metadata", fs::perms::owner_read | fs::perms::owner_exec);
         },
         "metadata_database_unavailable", "", {"metadata_database_unavailable"}},
        {"a read-only storage root", true,
         [](auto& t) {
             fs::create_directories(t.root);
             giveToNobody(t.root);
             fs::permissions(t.root, fs::perms::owner_read | fs::perms::owner_exec);
         },
         "metadata_database_unavailable", "", {"metadata_database_unavailable"}},
        {"a storage root that cannot be created", false,
         [](auto& t) {
             testing::writeFile(t.folder / "a file", "not a folder");
             t.root = t.folder / "a file" / "root";
         },
         "metadata_database_unavailable", "", {"metadata_database_unavailable"}},
        {"a runtime log that is a folder", false,
         [](auto& t) {
             t.makeStorageRoot();
             fs::remove(t.runtimeLog());
             fs::create_directories(t.runtimeLog());
         },
         "", "runtime_log_unreadable", {"runtime_log_unreadable"}},
        {"a runtime log its owner cannot read", true,
         [](auto& t) {
             t.makeStorageRoot();
             if (!fs::exists(t.runtimeLog())) {
                 testing::writeFile(t.runtimeLog(), "");
                 giveToNobody(t.runtimeLog());
             }
             fs::permissions(t.runtimeLog(), fs::perms::none);
         },
         "", "runtime_log_unreadable", {"runtime_log_unreadable"}},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TemporaryDirectory scratch;
        root = scratch / "root";
        fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        asNobody = row.asNobody;
        if (asNobody) {
            giveToNobody(home);
            fs::create_directories(root);
            giveToNobody(root);
            // Proof that the program runs as nobody: root could read anything.
            const auto who = shell("id -u");
            ASSERT_EQ(who.standardOutput, std::to_string(nobodyUser) + "\n") << who.standardError;
        }
        row.layOut(*this);
        const std::string databaseBefore = fileBytes(database());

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
            const auto outcome = cli(words);
            EXPECT_EQ(outcome.status, 0) << words << ": " << outcome.standardOutput << outcome.standardError;
        }
        for (const char* words : {"logs recent --limit 5", "logs tail --limit 1 --timeout 1"}) {
            const auto outcome = cli(words);
            if (row.logFailure.empty()) {
                EXPECT_EQ(outcome.status, 0) << words << ": " << outcome.standardOutput;
                continue;
            }
            EXPECT_EQ(outcome.status, 6) << words << ": " << outcome.standardOutput;
            // The failure envelope is the last line (a stream may have said it started).
            const auto lastLine = outcome.standardOutput.substr(
                outcome.standardOutput.rfind('\n', outcome.standardOutput.size() - 2) + 1);
            const auto error = nlohmann::json::parse(lastLine)["error"];
            EXPECT_EQ(error["code"], row.logFailure) << words;
            EXPECT_NE(error["message"].get<std::string>().find(runtimeLog().string()), std::string::npos);
            gatherGuidance(error);
        }
        // A command that reads the database.
        const auto status = cli("status get");
        if (row.databaseFailure.empty()) {
            EXPECT_EQ(status.status, 0) << status.standardOutput;
        } else {
            EXPECT_EQ(status.status, 6) << status.standardOutput;
            const auto error = nlohmann::json::parse(status.standardOutput)["error"];
            EXPECT_EQ(error["code"], row.databaseFailure);
            EXPECT_EQ(error["details"]["databasePath"], database().string());
            gatherGuidance(error);
        }

        // The doctor names the cause: the file's path, and the findings about what it cannot know
        // are left out.
        const auto doctor = cli("doctor run");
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
            if (finding["code"] == row.findings.front()) {
                const std::string path = row.logFailure.empty() ? database().string() : runtimeLog().string();
                const auto message = finding["message"].get<std::string>();
                EXPECT_TRUE(message.find(path) != std::string::npos ||
                            message.find(database().parent_path().string()) != std::string::npos ||
                            message.find(root.string()) != std::string::npos)
                    << message;
            }
        }
        if (!row.databaseFailure.empty()) {
            EXPECT_FALSE(codes.contains("no_confirmed_sources")) << "the sources are unknown, not absent";
            EXPECT_FALSE(codes.contains("source_permission_denied"));
            EXPECT_TRUE(report["recentEvents"].empty());
        }
        if (!row.logFailure.empty()) {
            EXPECT_TRUE(report["recentLogErrors"].empty());
        }

        // Every suggestion, run exactly as printed, answers.
        ASSERT_FALSE(suggested.empty());
        for (const auto& commandLine : suggested) {
            if (commandLine == programCommandLine(program.string())) {
                continue;  // the program alone opens the window: a person's step on a desktop
            }
            EXPECT_TRUE(commandLine.starts_with(programCommandLine(program.string()) + " ")) << commandLine;
            const auto outcome = shell(commandLine);
            EXPECT_EQ(outcome.status, 0) << commandLine << ": " << outcome.standardOutput << outcome.standardError;
        }
        EXPECT_EQ(fileBytes(database()), databaseBefore) << "nothing changed or replaced the database";
    }
}

TEST_F(CLIBrokenInstallationExecutableTest, AHelperThatCannotRunIsReportedByTheCommandTheLogAndTheDoctor) {
    // A copy of the bundle whose helper program lost its execute permission.
    const fs::path bundle = folder / "Apps" / "InkvaultApp.app";
    fs::create_directories(bundle.parent_path());
    fs::copy(program.parent_path().parent_path().parent_path(), bundle, fs::copy_options::recursive);
    const fs::path helper =
        bundle / "Contents/Library/LoginItems/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor";
    ASSERT_TRUE(fs::is_regular_file(helper));
    fs::permissions(helper, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    program = bundle / "Contents/MacOS/InkvaultApp";
    managedHelper = true;
    struct EndBrokers {
        fs::path executable;
        ~EndBrokers() { EXPECT_TRUE(testing::killProcessesRunning(executable)); }
    } endBrokers{program};
    {
        const StoragePaths paths(root);
        paths.prepareDirectories(FileManager::defaultManager());
        const auto container = std::make_shared<InkvaultContainer>(paths, std::make_shared<testing::FixedServiceManager>());
        testing::StoreSeeder(*container).source({.displayPath = (folder / "Recovery").string()});
    }
    fs::create_directories(folder / "Recovery");

    const auto enabled = cli("monitoring enable");
    EXPECT_EQ(enabled.status, 6) << enabled.standardOutput;
    const auto error = nlohmann::json::parse(enabled.standardOutput)["error"];
    EXPECT_EQ(error["code"], "helper_not_started");
    EXPECT_NE(error["message"].get<std::string>().find("Monitoring enabled."), std::string::npos)
        << "the change was made and says so";
    std::vector<std::string> suggested = error["agent"]["suggestedCommands"];

    const auto log = testing::readFile(runtimeLog());
    EXPECT_NE(log.find("[ERROR] [helper_launch] The helper did not start: the helper program is missing or "
                       "cannot be run."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("accepted"), std::string::npos) << log;

    const auto doctor = cli("doctor run");
    ASSERT_EQ(doctor.status, 0) << doctor.standardOutput;
    bool found = false;
    const auto report = nlohmann::json::parse(doctor.standardOutput);
    for (const auto& finding : report["result"]["findings"]) {
        if (finding["code"] == "helper_not_running") {
            found = true;
            EXPECT_EQ(finding["severity"], "error");
            for (const std::string commandLine : finding["suggestedCommands"]) {
                suggested.push_back(commandLine);
            }
        }
    }
    EXPECT_TRUE(found) << doctor.standardOutput;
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

}  // namespace
}  // namespace inkvault
