// Two systems of the same user side by side, each with its own storage root, home and XDG folders:
// the helper, the hidden broker and the windows of one are never taken for those of the other. And
// a helper or broker that died is started again, however fresh the heartbeat it left.
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/acceptance/InstalledSystem.hpp"
#include "tests/capture/PreviewTestDocuments.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;

class StorageRootProcessTest : public testing::InstalledSystem {
  protected:
    StorageRootProcessTest() {
        std::filesystem::create_directories(other / "home");
        std::filesystem::create_directories(otherRecoveryFolder);
    }

    /// A run of the command line of the other system.
    nlohmann::json succeedInOther(const std::vector<std::string>& words) {
        const auto run = cli(words, std::nullopt, otherEnvironment);
        EXPECT_EQ(run.document.value("ok", false), true) << run.document.dump();
        return run.result();
    }

    /// Writes new versions of a Word recovery file until one of them is a snapshot; whether one was.
    bool captureARecoveryFile() {
        const auto recoveryFile = recoveryFolder / "AutoRecovery save of Plan.asd";
        for (int version = 1; version <= 4; ++version) {
            testing::writeFile(recoveryFile,
                               testing::wordPackage({"The plan, version " + std::to_string(version)}));
            if (waitUntil([&] { return !succeed({"history", "list"})["items"].empty(); }, 20s)) {
                return true;
            }
        }
        return false;
    }

    std::filesystem::path other = folder / "other";
    std::filesystem::path otherRecoveryFolder = other / "Recovery";
    std::map<std::string, std::string> otherEnvironment{
        {"HOME", (other / "home").string()},
        {"XDG_CONFIG_HOME", (other / "config").string()},
        {"XDG_DATA_HOME", (other / "data").string()},
        {"XDG_DATA_DIRS", (other / "system").string()},
        {"XDG_CACHE_HOME", (other / "cache").string()},
        {"XDG_STATE_HOME", (other / "state").string()},
        {"INKVAULT_STORAGE_ROOT", (other / "root").string()},
    };
};

TEST_F(StorageRootProcessTest, AnotherRootsHelperAndHiddenBrokerLeaveThisSystemAlone) {
    // The other system monitors its own folder: its helper and hidden broker run.
    succeedInOther({"source", "add", "--path", otherRecoveryFolder.string()});
    succeedInOther({"monitoring", "enable"});
    nlohmann::json otherState;
    const auto otherStatus = [&] { return succeedInOther({"status", "get"}); };
    ASSERT_TRUE(waitForBothToRun(otherStatus, otherState)) << otherState.dump();
    const pid_t otherHelper = otherState["helperPID"];
    const pid_t otherBroker = otherState["brokerPID"];

    // This system changes its state beside them and starts a helper and a hidden broker of its own.
    const auto added = succeed({"source", "add", "--path", recoveryFolder.string()});
    ASSERT_EQ(added["source"]["displayPath"], recoveryFolder.string());
    succeed({"monitoring", "enable"});
    // Right after: its own hidden broker, which may not have recorded itself yet, is no window.
    const auto second = folder / "Second";
    std::filesystem::create_directories(second);
    succeed({"source", "add", "--path", second.string()});
    nlohmann::json state;
    ASSERT_TRUE(waitForBothToRun(state)) << state.dump();
    const pid_t helper = state["helperPID"];
    const pid_t broker = state["brokerPID"];
    EXPECT_NE(helper, otherHelper);
    EXPECT_NE(broker, otherBroker);
    const auto app = succeed({"app", "foreground-status"});
    EXPECT_EQ(app["foregroundGUIRunning"], false);
    ASSERT_EQ(app["helperApplications"].size(), 1u) << app.dump();
    EXPECT_EQ(app["helperApplications"][0]["pid"], helper);

    // Its recovery file is staged by its broker and ingested by its helper.
    ASSERT_TRUE(captureARecoveryFile()) << "no version became a snapshot";
    EXPECT_TRUE(succeedInOther({"history", "list"})["items"].empty());

    // Switching this system off ends its processes and nothing of the other one.
    succeed({"monitoring", "disable"});
    succeed({"settings", "launch-at-login", "disable"});
    EXPECT_TRUE(waitUntil([&] { return hasEnded(helper) && hasEnded(broker); }));
    EXPECT_FALSE(hasEnded(otherHelper));
    EXPECT_FALSE(hasEnded(otherBroker));
    EXPECT_TRUE(bothRun(succeedInOther({"status", "get"})["serviceState"]));

    succeedInOther({"monitoring", "disable"});
    succeedInOther({"settings", "launch-at-login", "disable"});
    EXPECT_TRUE(noProcessLeft());
}

TEST_F(StorageRootProcessTest, AHelperAndHiddenBrokerThatDiedAreStartedAgain) {
    succeed({"source", "add", "--path", recoveryFolder.string()});
    succeed({"monitoring", "enable"});
    nlohmann::json state;
    ASSERT_TRUE(waitForBothToRun(state)) << state.dump();
    const pid_t helper = state["helperPID"];
    const pid_t broker = state["brokerPID"];

    ::kill(helper, SIGKILL);
    ::kill(broker, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return hasEnded(helper) && hasEnded(broker); }));

    // Their heartbeats still look fresh; the command starts a helper all the same (nothing else
    // would: no window runs).
    succeed({"monitoring", "enable"});
    ASSERT_TRUE(waitUntil(
        [&] {
            state = succeed({"status", "get"})["serviceState"];
            return state["helperProcessAlive"] == true && state["helperPID"] != helper;
        },
        30s))
        << state.dump();
    // The helper starts a hidden broker once the dead broker's lock and heartbeat are stale.
    ASSERT_TRUE(waitUntil([&] {
        state = succeed({"status", "get"})["serviceState"];
        return bothRun(state) && state["brokerPID"] != broker;
    })) << state.dump();

    succeed({"monitoring", "disable"});
    succeed({"settings", "launch-at-login", "disable"});
    EXPECT_TRUE(noProcessLeft());
}

}  // namespace
}  // namespace inkvault
