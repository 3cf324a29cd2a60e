// The broker lock between processes: the application model as a broker in processes of its own
// (`tests/programs/BrokerProcess.cpp`) over one storage root.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "platform/ProcessTable.hpp"
#include "tests/app/AppModelFixture.hpp"
#include "tests/support/TestSupport.hpp"

extern char** environ;

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

/// A broker process with its arguments, in the test's environment; killed and reaped when it goes
/// out of scope while it still runs.
class BrokerProcess {
  public:
    explicit BrokerProcess(std::vector<std::string> arguments, const char* program = INKVAULT_BROKER_PROCESS_PATH) {
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("the broker process did not start");
        }
    }
    ~BrokerProcess() {
        if (!exitStatus_) {
            kill();
        }
    }
    BrokerProcess(const BrokerProcess&) = delete;
    BrokerProcess& operator=(const BrokerProcess&) = delete;

    pid_t pid() const { return pid_; }
    void kill() {
        ::kill(pid_, SIGKILL);
        waitForExit(20s);
    }
    /// The exit status, or nothing while it still runs after `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        eventually(
            [this] {
                int status = 0;
                if (!exitStatus_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return exitStatus_.has_value();
            },
            timeout);
        return exitStatus_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
};

/// A storage root of its own with monitoring on, whose brokers the test starts.
class AppModelBrokerProcessTests : public ::testing::Test {
  protected:
    /// Who holds the broker lock now.
    std::optional<std::int64_t> holder() const {
        const auto lock = locks.load("main");
        return lock ? std::optional(lock->brokerPID) : std::nullopt;
    }

    testing::TemporaryDirectory folder;
    testing::ScopedEnvironmentVariable storageRoot{"INKVAULT_STORAGE_ROOT", (folder.path() / "Inkvault").string()};
    testing::ScopedEnvironmentVariable unmanaged{"INKVAULT_USE_MANAGED_HELPER", "0"};
    testing::ScopedEnvironmentVariable home{"HOME", folder.path().string()};
    const std::shared_ptr<InkvaultContainer> container = [] {
        auto made = InkvaultContainer::makeDefault();
        made->appSettingsRepository().setMonitoringEnabled(true);
        return made;
    }();
    const BrokerLockRepository locks = container->brokerLockRepository();
};

TEST_F(AppModelBrokerProcessTests, OneProcessHoldsTheLockTheOthersAreRefusedUntilItGoesStale) {

    BrokerProcess first({});
    ASSERT_TRUE(eventually([&] { return holder() == first.pid(); }, 30s));
    const auto firstHeartbeat = locks.load("main")->heartbeatAt;

    // A second foreground broker, whose clock the test moves, is refused while the first refreshes.
    const auto offsetFile = folder.path() / "clock-offset";
    BrokerProcess second({"--clock-offset-file", offsetFile.string()});
    // A hidden broker that is refused terminates.
    BrokerProcess hidden({"--hidden"});
    EXPECT_EQ(hidden.waitForExit(30s), 0);
    // The holder refreshes every 5 s, and keeps the lock meanwhile.
    EXPECT_TRUE(eventually([&] { return locks.load("main")->heartbeatAt > firstHeartbeat; }, 30s))
        << "the holder refreshes its lock";
    EXPECT_EQ(holder(), first.pid());
    EXPECT_FALSE(second.waitForExit(0ms).has_value()) << "a refused foreground broker keeps running";

    // The holder dies without releasing the lock; once it is 21 s old for the second broker, that
    // one's next tick takes it over and records its heartbeat.
    first.kill();
    std::ofstream(offsetFile) << 21;
    ASSERT_TRUE(eventually([&] { return holder() == second.pid(); }, 30s));
    EXPECT_TRUE(eventually(
        [&] { return container->serviceStateRepository().load().brokerPID == second.pid(); }, 30s));
}

TEST_F(AppModelBrokerProcessTests, TheStaleLockOfABrokerTheKernelHoldsIsNotTakenOverUntilItEnds) {

    // It takes the lock, then its main thread ends while another thread runs on.
    std::optional<BrokerProcess> held;
    held.emplace(std::vector<std::string>{}, INKVAULT_HELD_BROKER_PROCESS);
    const pid_t heldPID = held->pid();
    ASSERT_TRUE(eventually([&] {
        const auto process = ProcessTable::system().process(heldPID);
        return holder() == heldPID && process && process->mainThreadEnded;
    }, 30s));

    // For a broker whose clock runs 21 s ahead its lock is stale, yet it is refused: a hidden one ends.
    const auto offsetFile = folder.path() / "clock-offset";
    std::ofstream(offsetFile) << 21;
    {
        BrokerProcess refused({"--hidden", "--clock-offset-file", offsetFile.string()});
        EXPECT_EQ(refused.waitForExit(60s), 0) << "a hidden broker that is refused the lock ends";
    }
    EXPECT_EQ(holder(), heldPID);

    // Once it has ended, the stale lock is taken over.
    held.reset();
    BrokerProcess next({"--hidden", "--clock-offset-file", offsetFile.string()});
    EXPECT_TRUE(eventually([&] { return holder() == next.pid(); }, 60s));
    EXPECT_FALSE(next.waitForExit(0ms).has_value());
}

}  // namespace
}  // namespace inkvault
