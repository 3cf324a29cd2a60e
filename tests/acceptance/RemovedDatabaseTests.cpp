// The metadata database deleted while the installed system runs: the helper and the hidden broker
// notice, stop writing into the deleted file and end; no new, empty database hides the captured
// snapshots; commands fail saying so, and the doctor reports it.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/acceptance/InstalledSystem.hpp"
#include "tests/capture/PreviewTestDocuments.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using WholeSystemTest = testing::InstalledSystem;

TEST_F(WholeSystemTest, ADatabaseRemovedWhileTheSystemRunsIsReportedAndNeverReplacedByAnEmptyOne) {
    succeed({"source", "add", "--path", recoveryFolder.string()});
    succeed({"monitoring", "enable"});
    nlohmann::json serviceState;
    ASSERT_TRUE(waitForBothToRun(serviceState)) << serviceState.dump();
    const pid_t brokerPID = serviceState["brokerPID"];
    const pid_t helperPID = serviceState["helperPID"];

    // Something is captured, so the blob store holds a blob. (A version written while the broker
    // takes its first look at the folder counts as already there.)
    const auto recoveryFile = recoveryFolder / "AutoRecovery save of Minutes.asd";
    bool captured = false;
    for (int version = 1; version <= 4 && !captured; ++version) {
        testing::writeFile(recoveryFile,
                           testing::wordPackage({"Minutes, version " + std::to_string(version)}));
        captured = waitUntil([&] { return !succeed({"history", "list"})["items"].empty(); }, 20s);
    }
    ASSERT_TRUE(captured);

    const auto database = storageRoot / "Metadata" / "inkvault.sqlite";
    std::filesystem::remove(database);

    // Both notice, stop and end; the helper says it ended because of the database.
    ASSERT_TRUE(waitUntil([&] { return hasEnded(helperPID) && hasEnded(brokerPID); }, 30s));
    EXPECT_EQ(endedProcesses().at(helperPID), 1);

    const auto status = cli({"status", "get"});
    EXPECT_EQ(status.status, 6);
    EXPECT_EQ(status.errorCode(), "metadata_database_missing");
    EXPECT_EQ(status.document["error"]["details"]["problem"], "missing");

    const auto doctor = succeed({"doctor", "run"});
    ASSERT_FALSE(doctor["findings"].empty());
    EXPECT_EQ(doctor["findings"].back()["code"], "metadata_database_missing");
    std::vector<std::string> categories;
    for (const auto& entry : doctor["recentLogErrors"]) {
        categories.push_back(entry["category"]);
    }
    EXPECT_NE(std::find(categories.begin(), categories.end(), "metadata_database"), categories.end())
        << "the processes that had it open wrote what they found to the runtime log";

    EXPECT_FALSE(std::filesystem::exists(database)) << "no process made a new, empty database";
    EXPECT_TRUE(noProcessLeft());
}

}  // namespace
}  // namespace inkvault
