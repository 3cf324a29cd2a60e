// The whole system as a person or a script uses it: the bundle's command line starts the helper and
// the hidden broker, a recovery file written into a watched folder becomes a snapshot, the snapshot
// is previewed and restored twice, maintenance and the doctor find nothing wrong, and switching
// monitoring and launch at login off ends every process the system started. Bad input fails with
// its exit code and leaves the store and the folders as they were.
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/service/HelperLoginItem.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "tests/acceptance/InstalledSystem.hpp"
#include "tests/capture/PreviewTestDocuments.hpp"
#include "tests/support/StoreSeeding.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using WholeSystemTest = testing::InstalledSystem;

const std::string unknownID = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

TEST_F(WholeSystemTest, ARecoveryFileBecomesASnapshotThatIsRestoredTwiceAndEverythingStopsCleanly) {
    // A recovery folder, then monitoring: the helper registers as a login item and starts, and so
    // does the hidden broker.
    const auto added = succeed({"source", "add", "--path", recoveryFolder.string()});
    ASSERT_EQ(added["source"]["displayPath"], recoveryFolder.string());
    const std::string sourceID = added["source"]["id"];
    succeed({"monitoring", "enable"});
    // The root's own autostart entry, which hands the helper this root.
    const auto autostartEntry =
        folder / "config/autostart" / (helperLoginItemConfiguration(storageRoot).identifier + ".desktop");
    ASSERT_TRUE(std::filesystem::exists(autostartEntry));
    EXPECT_NE(testing::readFile(autostartEntry).find("INKVAULT_STORAGE_ROOT=" + storageRoot.string()),
              std::string::npos);

    nlohmann::json serviceState;
    ASSERT_TRUE(waitForBothToRun(serviceState)) << serviceState.dump();
    const pid_t brokerPID = serviceState["brokerPID"];
    const pid_t helperPID = serviceState["helperPID"];
    ASSERT_TRUE(waitUntil([&] {
        return succeed({"source", "get", "--source-id", sourceID})["status"] == "ready";
    })) << "the broker watches the folder";

    // Word writes its recovery file. One written while the broker takes its first look at the
    // folder counts as already there, so a new version is written until one is captured.
    const auto recoveryFile = recoveryFolder / "AutoRecovery save of Budget.asd";
    std::vector<std::string> writtenHashes;
    std::vector<std::string> writtenLines;
    nlohmann::json histories;
    for (int version = 1; version <= 4 && histories.empty(); ++version) {
        writtenLines.push_back("The budget for the coming year, version " + std::to_string(version));
        const Bytes document = testing::wordPackage({writtenLines.back()});
        testing::writeFile(recoveryFile, document);
        writtenHashes.push_back(testing::sha256Hex(
            std::string_view(reinterpret_cast<const char*>(document.data()), document.size())));
        waitUntil(
            [&] {
                histories = succeed({"history", "list"})["items"];
                return !histories.empty();
            },
            20s);
    }
    ASSERT_EQ(histories.size(), 1u) << "no version became a snapshot";
    EXPECT_EQ(histories[0]["snapshotCount"], 1);
    EXPECT_EQ(histories[0]["sourceKinds"], nlohmann::json::array({"wordRecoveryFile"}));
    const std::string historyID = histories[0]["id"];
    const auto snapshots = succeed({"snapshot", "list", "--history-id", historyID})["items"];
    ASSERT_EQ(snapshots.size(), 1u);
    const std::string snapshotID = snapshots[0]["id"];
    const std::string snapshotHash = snapshots[0]["blobSHA256"];
    const auto version = std::find(writtenHashes.begin(), writtenHashes.end(), snapshotHash);
    ASSERT_NE(version, writtenHashes.end()) << "the snapshot holds a version that was written";
    EXPECT_EQ(snapshots[0]["fileName"], "AutoRecovery save of Budget.asd");
    EXPECT_EQ(snapshots[0]["sourceID"], sourceID);

    // Its text, then two copies of it: neither replaces the other.
    const auto preview = succeed(
        {"snapshot", "preview", "--history-id", historyID, "--snapshot-id", snapshotID, "--mode", "full"});
    EXPECT_EQ(preview["availability"], "available");
    EXPECT_EQ(preview["previewKind"], "text");
    const auto& line = writtenLines[static_cast<std::size_t>(version - writtenHashes.begin())];
    EXPECT_EQ(preview["lines"], nlohmann::json::array({{{"kind", "plain"}, {"text", line}}}));

    const auto copies = folder / "Copies";
    std::set<std::string> copyPaths;
    for (int copy = 0; copy < 2; ++copy) {
        const auto restored = succeed({"snapshot", "restore-copy", "--snapshot-id", snapshotID,
                                       "--destination", copies.string(), "--no-open"});
        const auto& operation = restored["operation"];
        EXPECT_EQ(operation["status"], "completed");
        const std::string path = operation["artifactPath"];
        EXPECT_EQ(std::filesystem::path(path).parent_path(), copies);
        EXPECT_EQ(testing::sha256Hex(testing::readFile(path)), snapshotHash) << path;
        copyPaths.insert(path);
    }
    EXPECT_EQ(copyPaths.size(), 2u);
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(copies), std::filesystem::directory_iterator()), 2);

    // Nothing to clean up, maintenance keeps the snapshot, and the doctor finds nothing.
    const auto cleanup = succeed({"cleanup", "status"});
    EXPECT_EQ(cleanup["advisoryState"], "clean");
    EXPECT_EQ(cleanup["isActionable"], false);
    const auto maintenance = succeed({"maintenance", "run"});
    EXPECT_EQ(maintenance["message"], "Maintenance finished. Nothing needed pruning or compaction.");
    EXPECT_EQ(succeed({"snapshot", "list", "--history-id", historyID})["items"], snapshots);
    const auto doctor = succeed({"doctor", "run"});
    EXPECT_EQ(doctor["findings"], nlohmann::json::array());
    EXPECT_EQ(doctor["recentLogErrors"], nlohmann::json::array());
    EXPECT_EQ(doctor["app"]["hiddenBrokerPID"], brokerPID);
    EXPECT_EQ(doctor["app"]["foregroundGUIRunning"], false);

    // Monitoring off ends the hidden broker; launch at login off ends the helper. Each exits cleanly
    // (a sanitizer's report would make it fail), and nothing of the system is left running.
    succeed({"monitoring", "disable"});
    EXPECT_TRUE(waitUntil([&] { return hasEnded(brokerPID); })) << "the hidden broker ends";
    EXPECT_FALSE(hasEnded(helperPID)) << "the helper keeps running while it is a login item";
    succeed({"settings", "launch-at-login", "disable"});
    EXPECT_TRUE(waitUntil([&] { return hasEnded(helperPID); })) << "the helper ends";
    EXPECT_TRUE(noProcessLeft());
    EXPECT_FALSE(std::filesystem::exists(autostartEntry));
    // The helper is this test's (its launcher, the command line, has ended); so is the broker when
    // the command line started it, else the helper, which started it first, has reaped it.
    EXPECT_TRUE(endedProcesses().contains(helperPID));
    for (const auto& [pid, status] : endedProcesses()) {
        EXPECT_EQ(status, 0) << "process " << pid;
    }

    // A destination that cannot be made a folder fails the restore; the failure is kept in the
    // snapshot's recovery history and no file is written.
    testing::writeFile(folder / "plain.txt", std::string_view("not a folder"));
    const auto files = fileTree();
    const auto failed = cli({"snapshot", "restore-copy", "--snapshot-id", snapshotID, "--destination",
                             (folder / "plain.txt/Copies").string(), "--no-open"});
    EXPECT_EQ(failed.status, 6);
    EXPECT_EQ(failed.errorCode(), "command_failed");
    EXPECT_EQ(fileTree(), files);
    const auto operations = succeed({"snapshot", "operations", "--snapshot-id", snapshotID})["operations"];
    ASSERT_EQ(operations.size(), 3u);
    EXPECT_EQ(operations[0]["status"], "failed");
    EXPECT_FALSE(operations[0].contains("artifactPath"));
}

/// A command given bad input, with the exit status and error code it must fail with. Words that
/// name something of the system's store are written as placeholders, filled in for the test's
/// own: "{history}", "{snapshot}" and "{source}" (a history, a snapshot and a watched folder that
/// exist), "{unknown}" (an identifier nothing has), "{folder}" (the test's folder, which holds a
/// plain file "plain.txt") and "{root}" (the storage root).
struct BadInput {
    std::vector<std::string> words;
    int status;
    std::string code;
};

void PrintTo(const BadInput& input, std::ostream* out) {
    for (const auto& word : input.words) {
        *out << word << ' ';
    }
    *out << "-> " << input.code;
}

const std::vector<BadInput> badInputs{
    {{"snapshot", "list", "--history-id", "{unknown}"}, 3, "history_not_found"},
    {{"snapshot", "list", "--history-id", "not-a-uuid"}, 2, "invalid_argument"},
    {{"snapshot", "list"}, 2, "missing_argument"},
    {{"history", "get", "--history-id", "{unknown}"}, 3, "history_not_found"},
    {{"history", "delete", "--history-id", "{unknown}", "--force"}, 3, "history_not_found"},
    {{"history", "delete", "--history-id", "{history}"}, 2, "force_required"},
    {{"snapshot", "preview", "--history-id", "{history}", "--snapshot-id", "{unknown}", "--mode", "full"},
     3,
     "snapshot_not_found"},
    {{"snapshot", "preview", "--history-id", "{history}", "--snapshot-id", "{snapshot}", "--mode",
      "sideways"},
     2,
     "invalid_argument"},
    {{"snapshot", "operations", "--snapshot-id", "{unknown}"}, 3, "snapshot_not_found"},
    {{"snapshot", "restore-copy", "--snapshot-id", "{unknown}", "--destination", "{folder}/Copies",
      "--no-open"},
     3,
     "snapshot_not_found"},
    {{"snapshot", "restore-copy", "--snapshot-id", "{snapshot}", "--destination", "{root}/Copies",
      "--no-open"},
     2,
     "path_inside_storage_root"},
    {{"snapshot", "restore-copy", "--snapshot-id", "{snapshot}", "--destination"}, 2, "missing_argument"},
    {{"snapshot", "restore-copy", "--snapshot-id", "{snapshot}", "--no-open"}, 2, "path_required"},
    {{"source", "get", "--source-id", "{unknown}"}, 3, "source_not_found"},
    {{"source", "add"}, 2, "path_required"},
    {{"source", "add", "--path", "{folder}/does/not/exist"}, 3, "directory_not_found"},
    {{"source", "add", "--path", "{folder}/plain.txt"}, 3, "directory_not_found"},
    {{"source", "add", "--path", "{root}/Blobs"}, 2, "source_inside_storage_root"},
    {{"source", "replace", "--source-id", "{source}", "--path", "{root}"}, 2, "source_inside_storage_root"},
    {{"source", "scan", "--source-id", "{unknown}"}, 3, "source_not_found"},
    {{"source", "enable", "--source-id", "{unknown}"}, 3, "source_not_found"},
    {{"source", "remove", "--source-id", "{unknown}", "--force"}, 3, "source_not_found"},
    {{"source", "remove", "--source-id", "{source}"}, 2, "force_required"},
    {{"logs", "recent", "--limit", "many"}, 2, "invalid_argument"},
    {{"events", "list", "--limit", "-3"}, 2, "invalid_argument"},
    {{"monitoring"}, 2, "invalid_usage"},
    {{"frobnicate"}, 2, "unknown_command"},
};

/// A row's test is named after its words and its code: each run of other characters one
/// underscore.
std::string badInputName(const ::testing::TestParamInfo<BadInput>& info) {
    std::string name;
    const auto append = [&](std::string_view text) {
        for (const char character : text) {
            if (std::isalnum(static_cast<unsigned char>(character)) != 0) {
                name += character;
            } else if (!name.empty() && name.back() != '_') {
                name += '_';
            }
        }
        if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    };
    for (const auto& word : info.param.words) {
        append(word);
    }
    append(info.param.code);
    name.pop_back();
    return name;
}

/// The installed system with nothing running, over a store that holds a watched folder and a
/// history with one snapshot, as monitoring leaves it.
class WholeSystemBadInputTest : public testing::InstalledSystem,
                                public ::testing::WithParamInterface<BadInput> {
  protected:
    void SetUp() override {
        const auto added = succeed({"source", "add", "--path", recoveryFolder.string()});
        ASSERT_TRUE(added.contains("source")) << added.dump();
        const std::string sourceID = added["source"]["id"];
        {
            const StoragePaths paths(storageRoot);
            MetadataStore store(paths.metadataDatabaseURL(),
                                std::make_shared<RuntimeDiagnosticsLogger>(paths.logsDirectory()));
            testing::StoreSeeder seed(store, paths);
            const auto history = seed.history({.title = "Budget"});
            const auto snapshot = seed.snapshot({.historyID = history.id,
                                                 .sourceID = *UUID::fromString(sourceID),
                                                 .fileName = "AutoRecovery save of Budget.asd"});
            placeholders_ = {{"{history}", history.id.uuidString()},
                             {"{snapshot}", snapshot.id.uuidString()},
                             {"{source}", sourceID},
                             {"{unknown}", unknownID},
                             {"{folder}", folder.path().string()},
                             {"{root}", storageRoot.string()}};
        }
        testing::writeFile(folder / "plain.txt", std::string_view("not a folder"));
    }

    /// `words` with their placeholders filled in.
    std::vector<std::string> filledIn(const std::vector<std::string>& words) const {
        std::vector<std::string> filled;
        for (std::string word : words) {
            for (const auto& [placeholder, value] : placeholders_) {
                if (const auto at = word.find(placeholder); at != std::string::npos) {
                    word.replace(at, placeholder.size(), value);
                }
            }
            filled.push_back(std::move(word));
        }
        return filled;
    }

  private:
    std::map<std::string, std::string> placeholders_;
};

TEST_P(WholeSystemBadInputTest, FailsWithItsExitCodeAndChangesNothing) {
    const auto rows = databaseRows();
    const auto files = fileTree();
    const auto run = cli(filledIn(GetParam().words));
    EXPECT_EQ(run.status, GetParam().status) << run.document.dump();
    EXPECT_EQ(run.errorCode(), GetParam().code);
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(databaseRows(), rows);
    EXPECT_EQ(fileTree(), files);
    EXPECT_TRUE(noProcessLeft(0ms)) << "bad input started nothing";
}

INSTANTIATE_TEST_SUITE_P(EachBadInput, WholeSystemBadInputTest, ::testing::ValuesIn(badInputs), badInputName);

}  // namespace
}  // namespace inkvault
