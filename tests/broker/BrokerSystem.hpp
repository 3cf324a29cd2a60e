// The bundle's helper and hidden broker in processes of their own over a temporary storage root,
// home and XDG folders: the fixture of the tests that run them (`*ExecutableTest`).
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/UUID.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/ProgramProcess.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

using namespace std::chrono_literals;

inline const std::filesystem::path bundle = INKVAULT_APP_BUNDLE;
inline const std::filesystem::path appExecutable = bundle / "Contents/MacOS/InkvaultApp";
inline const std::filesystem::path helperExecutable =
    bundle / "Contents/Library/LoginItems/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor";

/// Sends SIGKILL to a process that is not the test's child when it goes out of scope, unless it has
/// ended by then.
class StrayProcessGuard {
  public:
    ~StrayProcessGuard() {
        if (pid_ > 0 && isProcessAlive(pid_)) {
            ::kill(pid_, SIGKILL);
        }
    }
    void watch(pid_t pid) { pid_ = pid; }

  private:
    pid_t pid_ = 0;
};

struct HiddenBrokerExecutableTest : ::testing::Test, testing::CapturePipelineFixture {
    ScopedEnvironmentVariable storageRoot{"INKVAULT_STORAGE_ROOT", paths.rootDirectory().string()};
    ScopedEnvironmentVariable configHome{"XDG_CONFIG_HOME", (folder / "config").string()};
    ScopedEnvironmentVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
    ScopedEnvironmentVariable dataDirectories{"XDG_DATA_DIRS", (folder / "system").string()};
    ScopedEnvironmentVariable unmanagedHelper{"INKVAULT_USE_MANAGED_HELPER", std::string("0")};
    ScopedEnvironmentVariable noDisplay{"DISPLAY", std::nullopt};
    ScopedEnvironmentVariable noWayland{"WAYLAND_DISPLAY", std::nullopt};
    testing::RawDatabase database{paths.metadataDatabaseURL()};

    void setMonitoringEnabled(bool enabled) { AppSettingsRepository(store()).setMonitoringEnabled(enabled); }
    std::optional<std::int64_t> lockHolder() {
        const auto lock = BrokerLockRepository(store()).load("main");
        return lock ? std::optional(lock->brokerPID) : std::nullopt;
    }
    ServiceState serviceState() { return ServiceStateRepository(store()).load(); }
    std::vector<std::string> brokerLog() {
        std::vector<std::string> messages;
        for (const auto& entry : log("hidden_broker")) {
            messages.push_back(entry.message);
        }
        return messages;
    }
    static ProgramProcess startBroker() {
        return ProgramProcess(appExecutable, {"--inkvault-broker-hidden"});
    }
    /// The versions queued more than once (one file's same size and time), and the contents held by
    /// more than one snapshot.
    std::vector<std::string> recordedTwice() { return testing::versionsRecordedTwice(database); }
};

/// Writes `name` with content of its own into the folder; the content's SHA-256.
inline std::string writeVersion(const std::filesystem::path& folder, const std::string& name,
                                const std::string& text) {
    std::string content = text + " " + UUID::random().uuidString() + "\n";
    while (content.size() < 8192) {
        content += content;
    }
    testing::writeFile(folder / name, content);
    return testing::sha256Hex(content);
}

/// A helper and a hidden broker of the bundle over one watched folder, watched and one version
/// captured, so the road from the folder to a snapshot is known to work.
struct RunningSystem {
    explicit RunningSystem(HiddenBrokerExecutableTest& owner) : test(owner) {
        test.setMonitoringEnabled(true);
        source = test.addSource(recoveryFolder, RecoverySourceType::customFolder, /*bookmarked=*/true);
        // Started together: a helper that finds no process of the application at its first check
        // starts a broker of its own there and then.
        helper.emplace(helperExecutable);
        broker.emplace(appExecutable, std::vector<std::string>{"--inkvault-broker-hidden"});
        EXPECT_TRUE(eventually([&] { return test.serviceState().helperPID == helper->pid(); }, 30s));
        EXPECT_TRUE(eventually([&] { return test.lockHolder() == broker->pid(); }, 30s));
        EXPECT_TRUE(
            eventually([&] { return test.reload(source.id).status == RecoverySourceStatus::ready; }, 30s));
        bool captured = false;
        for (int version = 0; version < 4 && !captured; ++version) {
            const auto hash =
                writeVersion(recoveryFolder, "Document1.asd", "Before, version " + std::to_string(version));
            captured = eventually([&] { return hasSnapshot(hash); }, 15s);
        }
        EXPECT_TRUE(captured) << "the road works before anything hangs";
    }

    bool hasSnapshot(const std::string& hash) {
        const auto hashes = test.database.column("SELECT blob_sha256 FROM snapshot");
        return std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
    }
    /// Ends the helper and the broker with SIGTERM at once; each exits with 0.
    void stop() {
        helper->signal(SIGTERM);
        broker->signal(SIGTERM);
        EXPECT_EQ(helper->waitForExit(30s), 0);
        EXPECT_EQ(broker->waitForExit(30s), 0);
    }
    std::vector<std::string> events(const std::string& type) {
        return test.database.column("SELECT message FROM health_event WHERE event_type = '" + type + "'");
    }

    HiddenBrokerExecutableTest& test;
    std::filesystem::path recoveryFolder = test.makeFolder("Recovery");
    RecoverySource source;
    std::optional<ProgramProcess> helper;
    std::optional<ProgramProcess> broker;
    StrayProcessGuard strayBroker;
    StrayProcessGuard strayHelper;
};

}  // namespace inkvault::testing
