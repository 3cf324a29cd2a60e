/*
 * Checks what the helper learns about other processes, largely by starting real ones. An idle
 * executable is put at the application's path in a temporary folder and started with the arguments
 * of one mode; the checks are asked about it, and it is killed before the next case. Checks built
 * for another storage root or without an application get the same questions and have to say no.
 * The last tests turn to the launcher: it refuses to work without an application, and it shares
 * one end watch with the checks, so the end of a started broker is reported without a check having
 * looked first.
 */
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "InkvaultCore/store/StorageRootProcessScope.hpp"
#include "InkvaultMonitor/SystemProcesses.hpp"
#include "platform/LoginItem.hpp"
#include "platform/ProcessEndWatch.hpp"
#include "platform/ProcessLaunch.hpp"
#include "platform/ProcessTable.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::eventually;
using testing::TemporaryDirectory;

TEST(SystemProcessesTest, TheApplicationIsFoundOnlyAroundAHelperInItsBundlesLoginItems) {
    // What has to follow the application's folder in the helper's path. The cases put different
    // folders before it: the folder may be renamed and its extension may be in capitals, but the
    // executable found inside is still named InkvaultApp.
    const std::string helperInApp =
        "Contents/Library/LoginItems/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor";
    // The third case shows that "." and "x/.." are resolved before the layout is compared. The
    // cases without a result break the layout in one place: no bundle at all, a helper bundle with
    // nothing around it, an outer folder without the extension, Helpers in place of LoginItems, an
    // inner folder without the extension, and a relative path.
    const struct {
        std::string helper;
        std::optional<std::string> application;
    } cases[] = {
        {"/Applications/InkvaultApp.app/" + helperInApp,
         "/Applications/InkvaultApp.app/Contents/MacOS/InkvaultApp"},
        {"/opt/Renamed Copy.APP/" + helperInApp, "/opt/Renamed Copy.APP/Contents/MacOS/InkvaultApp"},
        {"/opt/./InkvaultApp.app/x/../" + helperInApp, "/opt/InkvaultApp.app/Contents/MacOS/InkvaultApp"},
        {"/build/InkvaultMonitor/InkvaultMonitor", std::nullopt},
        {"/opt/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor", std::nullopt},
        {"/opt/InkvaultApp/" + helperInApp, std::nullopt},
        {"/opt/InkvaultApp.app/Contents/Library/Helpers/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor",
         std::nullopt},
        {"/opt/InkvaultApp.app/Contents/Library/LoginItems/InkvaultMonitor/Contents/MacOS/InkvaultMonitor",
         std::nullopt},
        {"InkvaultApp.app/" + helperInApp, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = enclosingApplicationExecutableURL(c.helper);
        EXPECT_EQ(found ? std::optional(found->string()) : std::nullopt, c.application) << c.helper;
    }
}

TEST(SystemProcessesTest, TheWindowedApplicationIsTheApplicationInNeitherOtherMode) {
    const TemporaryDirectory folder;
    const auto application = folder / "InkvaultApp.app/Contents/MacOS/InkvaultApp";
    // The file must exist before a process can be started from it. As it lies in a fresh temporary
    // folder, nothing runs from this path yet, which is why both questions are expected to be
    // answered with false before the first start.
    testing::installIdleProcess(application);
    // The started processes serve the storage root of the test's environment, not another one.
    const StorageRootProcessScope ownRoot = StorageRootProcessScope::forProcessEnvironment();
    const StorageRootProcessScope otherRoot(folder / "other root");
    const SystemProcessChecks processes(application, ownRoot);
    const SystemProcessChecks ofOtherRoot(application, otherRoot);
    const SystemProcessChecks withoutApplication(std::nullopt, ownRoot);
    EXPECT_FALSE(processes.isForegroundAppRunning());
    EXPECT_FALSE(processes.applicationRuns());

    // A window is what remains once the broker and command line arguments are ruled out, so an
    // option the checks do not know still counts as a window. A command line process is neither a
    // window nor a process of the application here.
    const struct {
        std::vector<std::string> arguments;
        bool windowed;
        /// Whether it is a process of the application: a window or a broker, maybe starting.
        bool application;
    } cases[] = {
        {{"--inkvault-broker-hidden"}, false, true},
        {{"--inkvault-cli", "status", "get"}, false, false},
        {{}, true, true},
        {{"--some-window-option"}, true, true},
    };
    for (const auto& c : cases) {
        const pid_t pid = startDetachedProcess(application, c.arguments);
        // The executable's link comes with the exec a moment before the arguments can be read.
        ASSERT_TRUE(eventually([&] {
            // The extra one is the program's own name, which comes first: "--inkvault-cli status
            // get" is ready once four arguments can be read. While they cannot be read the size is
            // 0, which matches no case, so the wait goes on.
            return !runningProcessIDs(application).empty() &&
                   processArguments(pid).value_or(std::vector<std::string>{}).size() ==
                       c.arguments.size() + 1;
        }));
        EXPECT_EQ(processes.isForegroundAppRunning(), c.windowed) << ::testing::PrintToString(c.arguments);
        EXPECT_FALSE(ofOtherRoot.isForegroundAppRunning()) << "a window of another root is not this helper's";
        EXPECT_FALSE(withoutApplication.isForegroundAppRunning());
        EXPECT_EQ(processes.applicationRuns(), c.application) << ::testing::PrintToString(c.arguments);
        EXPECT_FALSE(ofOtherRoot.applicationRuns());
        EXPECT_FALSE(withoutApplication.applicationRuns());
        ::kill(pid, SIGKILL);
        // The next case needs an empty table: a window left over from this one would still be
        // found and would spoil the answers expected for a broker or a command line process.
        ASSERT_TRUE(eventually([&] { return runningProcessIDs(application).empty(); }));
    }
}

TEST(SystemProcessesTest, AnApplicationWhoseMainThreadEndedIsAHeldBrokerAndNoWindow) {
    const TemporaryDirectory folder;
    const auto application = folder / "InkvaultApp.app/Contents/MacOS/InkvaultApp";
    testing::installIdleProcess(application);
    const StorageRootProcessScope ownRoot = StorageRootProcessScope::forProcessEnvironment();
    const SystemProcessChecks processes(application, ownRoot);
    const StorageRootProcessScope otherRoot(folder / "other root");
    const SystemProcessChecks ofOtherRoot(application, otherRoot);
    // The same arguments appear with the main thread ended and with it running, so the thread
    // alone makes the difference. With no arguments the process is a window while the thread runs
    // and a held broker afterwards. The command line mode is not held even when its main thread
    // has ended.
    const struct {
        std::vector<std::string> arguments;
        bool mainThreadEnds;
        bool windowed;
        bool held;
    } cases[] = {
        {{"--inkvault-broker-hidden"}, true, false, true},
        {{}, true, false, true},
        {{"--inkvault-cli", "status", "get"}, true, false, false},
        {{"--inkvault-broker-hidden"}, false, false, false},
        {{}, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments) + (c.mainThreadEnds ? ", main thread ended" : ""));
        // Set before the start, because a process receives its environment when it is started; a
        // later change here would not reach it.
        const testing::ScopedEnvironmentVariable exits{
            "INKVAULT_IDLE_PROCESS_MAIN_THREAD_EXITS",
            c.mainThreadEnds ? std::optional<std::string>("1") : std::nullopt};
        const pid_t pid = startDetachedProcess(application, c.arguments);
        ASSERT_TRUE(eventually([&] {
            // The main thread ends some time after the arguments become readable, so both are
            // awaited. Asking in between could still find a window where the case expects a held
            // broker.
            const auto process = ProcessTable::system().process(pid);
            return process && process->arguments.size() == c.arguments.size() + 1 &&
                   process->mainThreadEnded == c.mainThreadEnds;
        }));
        EXPECT_EQ(processes.isForegroundAppRunning(), c.windowed);
        EXPECT_EQ(processes.heldBroker(), c.held ? std::optional<std::int64_t>(pid) : std::nullopt);
        // The end of the main thread is not the end of the process: a held broker still counts as
        // alive.
        EXPECT_TRUE(processes.isProcessAlive(pid));
        EXPECT_EQ(ofOtherRoot.heldBroker(), std::nullopt) << "a broker of another root is not this helper's";
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(eventually([&] { return runningProcessIDs(application).empty(); }));
        EXPECT_EQ(processes.heldBroker(), std::nullopt) << "once it has ended";
    }
}

TEST(SystemProcessesTest, AProcessIsAliveWhileItExistsAndServesTheHelpersRoot) {
    const StorageRootProcessScope ownRoot = StorageRootProcessScope::forProcessEnvironment();
    const SystemProcessChecks processes(std::nullopt, ownRoot);
    // The child leaves through _exit, so it does not run the test program's exit handlers or flush
    // its buffers a second time. Waiting for it also removes the zombie, after which the pid names
    // no process.
    const pid_t ended = ::fork();
    if (ended == 0) {
        ::_exit(0);
    }
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

    EXPECT_TRUE(processes.isProcessAlive(::getpid()));
    EXPECT_TRUE(processes.isRecordedProcessAlive(::getpid(), SystemClock::shared().now()));
    // The date lies 86400 seconds back, a day before now and so before this test program was
    // started.
    EXPECT_FALSE(processes.isRecordedProcessAlive(::getpid(), SystemClock::shared().now() - 24 * 3600.0))
        << "recorded before it started: another process under a reused pid";
    // The process plainly exists, so the answer can only come from the storage root it serves.
    EXPECT_FALSE(SystemProcessChecks(std::nullopt, StorageRootProcessScope("/another/root"))
                     .isProcessAlive(::getpid()));
    EXPECT_FALSE(processes.isProcessAlive(ended));
    // These numbers name no single process. To kill, 0 means the caller's process group and -1 all
    // processes it may signal, and the largest 64-bit value would turn into -1 if it were cut to
    // 32 bits.
    for (const std::int64_t none :
         {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_FALSE(processes.isProcessAlive(none)) << none;
    }
}

TEST(SystemProcessesTest, WithoutABundleThereIsNothingToLaunch) {
    DetachedBrokerLauncher launcher(std::nullopt);
    try {
        (void)launcher.launchHiddenBroker();
        FAIL() << "launched without an application";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(
            error.what(),
            "The helper does not run from inside an application bundle, so there is no application to "
            "start.");
    }
}

TEST(SystemProcessesTest, ABrokerStartedIsWatchedFromItsStartSoItsEndIsToldBeforeAnyCheckSawIt) {
    // Atomic because the callback may store the pid while the test is polling for it, and declared
    // before the watch so that it is destroyed after it.
    std::atomic<std::int64_t> endTold{0};
    ProcessEndWatch brokerEnd([&endTold](std::int64_t pid) { endTold = pid; });
    // The checks and the launcher below are given the same watch; that is how the checks can know
    // of a process they never looked at.
    const SystemProcessChecks processes(std::nullopt, StorageRootProcessScope::forProcessEnvironment(),
                                        ProcessTable::system(), std::nullopt, FileManager::defaultManager(),
                                        &brokerEnd);
    // The broker recorded before it, which has ended and is still the one recorded until the new one
    // beats.
    const pid_t recorded = ::fork();
    if (recorded == 0) {
        ::_exit(0);
    }
    ASSERT_GT(recorded, 0);
    ASSERT_EQ(::waitpid(recorded, nullptr, 0), recorded);

    DetachedBrokerLauncher launcher(testing::idleProcessExecutable(), &brokerEnd);
    const std::int64_t started = launcher.launchHiddenBroker();
    // The comparison is with a present false, not with an empty result: the watch has to know this
    // pid already and have it as still running.
    EXPECT_EQ(brokerEnd.hasEnded(started), std::optional<bool>(false));
    const Date now = SystemClock::shared().now();
    EXPECT_TRUE(processes.recordedBrokerEnded(recorded, now));
    EXPECT_EQ(brokerEnd.hasEnded(started), std::optional<bool>(false))
        << "asking of the broker recorded before leaves the one started watched";
    ASSERT_EQ(::kill(static_cast<pid_t>(started), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return endTold == started; })) << "the end of the broker started is told";
    // The date was taken after the launch, so it is not earlier than the process's start, and the
    // answer has to come from its end.
    EXPECT_TRUE(processes.recordedBrokerEnded(started, now));
}

}  // namespace
}  // namespace inkvault
