/*
 * Checks what the process table and its helper functions report about live processes: the test
 * program itself and idle helper programs started for the purpose. The helpers are brought into a
 * chosen state by signals, a cgroup freezer or environment variables, and the tests then compare
 * what the table, the liveness probes and the readers of single process files say about it.
 * Several of these roads describe the same process, so a change to one has to keep them in
 * agreement. A signal takes effect some time after it is sent, so the tests poll with `eventually`
 * before they assert a state that a signal brings about.
 */
#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/FileManager.hpp"
#include "platform/LoginItem.hpp"
#include "platform/ProcessIO.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/ProcessOpenFiles.hpp"
#include "platform/ProcessScope.hpp"
#include "platform/ProcessTable.hpp"
#include "platform/UUID.hpp"
#include "tests/support/CgroupFreezer.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/ProgramProcess.hpp"
#include "tests/support/TestSupport.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespaces, since inside
// them it would name another variable, and it hands this process's environment to `posix_spawn`
// below.
extern char** environ;

namespace inkvault {
namespace {

TEST(ProcessTableTest, TheRunningProcessIsInTheTableWithItsArgumentsAndStart) {
    const auto self = ProcessTable::system().process(::getpid());
    ASSERT_TRUE(self.has_value());
    // Only the file name is compared, so the build folder does not matter, but renaming the test
    // binary breaks this line.
    EXPECT_EQ(std::filesystem::path(self->executablePath).filename(), "inkvault_platform_tests");
    ASSERT_FALSE(self->arguments.empty());
    EXPECT_FALSE(self->isTerminated);
    ASSERT_TRUE(self->launchDate.has_value());
    // A process cannot have started after now; the added second leaves room for two clock readings
    // that differ slightly.
    EXPECT_LE(self->launchDate->timeIntervalSince1970(),
              SystemClock::shared().now().timeIntervalSince1970() + 1);
    const auto all = ProcessTable::system().allProcesses();
    // Listings come in ascending pid order. Later tests rely on it when they compare results by
    // position.
    EXPECT_TRUE(
        std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; }));
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const auto& p) { return p.pid == ::getpid(); }));
    // Pid 0 has no entry under /proc, and to `kill` it means the caller's whole process group, so
    // a lookup must give nothing.
    EXPECT_FALSE(ProcessTable::system().process(0).has_value());
}

TEST(ProcessTableTest, AStoppedProcessIsToldAsStoppedUntilItIsContinued) {
    testing::ProgramProcess process(testing::idleProcessExecutable());
    // Looks the process up afresh at each call, so polling sees the change. A process that is not
    // listed counts as not stopped.
    const auto stopped = [&] {
        const auto listed = ProcessTable::system().process(process.pid());
        return listed && listed->isStopped;
    };
    EXPECT_FALSE(stopped());
    process.signal(SIGSTOP);
    // `kill` may return before the target has stopped, so a single lookup here could still find it
    // running.
    EXPECT_TRUE(testing::eventually(stopped));
    process.signal(SIGCONT);
    EXPECT_TRUE(testing::eventually([&] { return !stopped(); }));
}

TEST(ProcessTableTest, AProcessTheKernelHoldsWithSIGKILLPendingIsToldAsOneThatNeverRunsAgain) {
    auto made = testing::CgroupFreezer::make();
    // `make` gives either a freezer or the reason why there is none; the reason ends the test as
    // skipped, not failed.
    if (const auto* why = std::get_if<std::string>(&made)) {
        GTEST_SKIP() << "A process cannot be frozen on this machine (" << *why << ").";
    }
    const auto& freezer = std::get<std::unique_ptr<testing::CgroupFreezer>>(made);
    // The state under test needs a freezer that holds SIGKILL back. Under one that lets the kill
    // through, the process would end and the wait for a pending kill below would run out.
    if (!freezer->keepsKillPending()) {
        GTEST_SKIP() << "Only the cgroup v2 freezer is offered, which lets SIGKILL end a frozen process.";
    }
    testing::ProgramProcess held(testing::idleProcessExecutable());
    // The control: it stays outside the frozen group and gets no signal, so both roads must say
    // that no kill is pending for it.
    testing::ProgramProcess running(testing::idleProcessExecutable());
    ASSERT_TRUE(freezer->add(held.pid()));
    ASSERT_TRUE(freezer->freeze());
    // Asked between freezing and killing, so that being frozen alone is not mistaken for a pending
    // kill.
    EXPECT_FALSE(isKillPending(held.pid())) << "frozen, nothing sent";
    EXPECT_FALSE(ProcessTable::system().process(held.pid())->killPending);
    held.signal(SIGKILL);
    ASSERT_TRUE(testing::eventually([&] { return isKillPending(held.pid()); }));
    const auto process = ProcessTable::system().process(held.pid());
    ASSERT_TRUE(process.has_value()) << "the kernel still holds it";
    EXPECT_TRUE(process->killPending);
    // The three answers hold together: a kill is pending, yet the process is neither terminated
    // nor gone. Code that waits for it to end by liveness alone would wait for as long as the
    // freeze lasts.
    EXPECT_FALSE(process->isTerminated);
    EXPECT_TRUE(isProcessAlive(held.pid()));
    EXPECT_FALSE(isKillPending(running.pid()));
    EXPECT_FALSE(ProcessTable::system().process(running.pid())->killPending);
    EXPECT_TRUE(FileManager::defaultManager().processKillPending(held.pid()));
    // Let go, it ends at once.
    ASSERT_TRUE(freezer->thaw());
    // An end by signal is told as 128 plus its number, here 128 + 9 = 137. The thaw has to come
    // first, since the frozen process cannot act on the signal.
    EXPECT_EQ(held.waitForExit(std::chrono::seconds(20)), 128 + SIGKILL);
}

TEST(ProcessTableTest, AListingKeepsTheProcessesOfTheExecutablesItsFilterKeepsWholly) {
    const testing::TemporaryDirectory folder;
    // The path has the layout of an application bundle, which the check of
    // `liesInApplicationBundle` at the end of the test needs.
    const auto executable = folder / "Listed.app/Contents/MacOS/Listed";
    testing::installIdleProcess(executable);
    const testing::ChildProcess first(executable, false, {"--first"});
    const testing::ChildProcess second(executable, false, {"--second"});

    std::vector<std::string> asked;
    // The filter notes each path it is asked about and keeps exact matches only, so `asked` also
    // shows the processes it turned down.
    const auto listed = ProcessTable::system().processes([&](std::string_view path) {
        asked.emplace_back(path);
        return path == executable.string();
    });
    // Every process was asked about; only the two were kept, each as the table gives it alone.
    const std::string ownExecutable = ProcessTable::system().process(::getpid())->executablePath;
    EXPECT_TRUE(std::find(asked.begin(), asked.end(), ownExecutable) != asked.end());
    ASSERT_EQ(listed.size(), 2u);
    // Pid numbers wrap around, so the process started second may have the smaller one; the order
    // is taken from the numbers, not from the starts.
    EXPECT_EQ(listed[0].pid, std::min(first.pid(), second.pid()));
    EXPECT_EQ(listed[1].pid, std::max(first.pid(), second.pid()));
    for (const auto& process : listed) {
        EXPECT_EQ(process, ProcessTable::system().process(process.pid));
        // The executable's path comes first, then the one option given at the start.
        EXPECT_EQ(process.arguments.size(), 2u);
    }
    EXPECT_TRUE(liesInApplicationBundle(executable.string()));
    EXPECT_FALSE(liesInApplicationBundle((folder / "Listed").string()));
}

TEST(ProcessTableTest, AProcessFileThatCannotBeReadGivesNothingRatherThanAnError) {
    // A folder opens but cannot be read, as the file of a process that ends between the open and
    // the read cannot (ESRCH): both give nothing.
    EXPECT_EQ(readProcessFile(::getpid(), "task"), std::nullopt);
    // Here the open itself fails, while the folder above fails only at the read.
    EXPECT_EQ(readProcessFile(::getpid(), "no-such-entry"), std::nullopt);
    const auto arguments = processArguments(::getpid());
    ASSERT_TRUE(arguments.has_value());
    EXPECT_EQ(arguments, ProcessTable::system().process(::getpid())->arguments);

    pid_t ended = 0;
    // A writable array, because `posix_spawn` takes pointers to non-const characters, which a
    // string literal does not give.
    char program[] = "/bin/true";
    char* const argv[] = {program, nullptr};
    ASSERT_EQ(::posix_spawn(&ended, program, nullptr, nullptr, argv, environ), 0);
    // Reaping removes the zombie's entry from the kernel's table. Without it the pid would still
    // be found below.
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    EXPECT_EQ(processArguments(ended), std::nullopt);
    EXPECT_EQ(ProcessTable::system().process(ended), std::nullopt);
}

TEST(ProcessTableTest,
     AProcessWhoseMainThreadEndedWhileAnotherRunsRunsOnEveryRoadAndIsReadThroughThatThread) {
    // As a process that SIGKILL ended but for a thread held in the kernel: its main thread is a
    // zombie, and what the threads share is read through the one that runs.
    const testing::TemporaryDirectory folder;
    testing::writeFile(folder / "copy.asd.partial", "x");
    // Both variables must be set before the program starts, since a child gets its environment at
    // its start.
    const testing::ScopedEnvironmentVariable exits{"INKVAULT_IDLE_PROCESS_MAIN_THREAD_EXITS",
                                                   std::string("1")};
    const testing::ScopedEnvironmentVariable holds{"INKVAULT_IDLE_PROCESS_HOLDS_OPEN",
                                                   (folder / "copy.asd.partial").string()};
    testing::ProgramProcess process(testing::idleProcessExecutable());
    const pid_t pid = process.pid();
    ASSERT_TRUE(testing::eventually([&] {
        const auto stat = readProcessFile(pid, "stat");
        // The name in `stat` may itself hold spaces and parentheses, so the fields are counted
        // from behind it. The first of them is the state, and Z means zombie.
        return stat && statFieldsAfterName(*stat).front() == "Z";
    })) << "its main thread ended";

    const auto found = ProcessTable::system().process(pid);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->executablePath, testing::idleProcessExecutable().string());
    EXPECT_EQ(found->arguments, std::vector<std::string>{testing::idleProcessExecutable().string()});
    EXPECT_FALSE(found->isTerminated);
    EXPECT_TRUE(found->launchDate.has_value());
    // The direct reader and the table must both turn to the running thread; if only one did, the
    // two would differ here.
    EXPECT_EQ(processArguments(pid), found->arguments);
    const auto environment = ProcessTable::system().environment(pid);
    ASSERT_TRUE(environment.has_value());
    EXPECT_EQ(environment->at("INKVAULT_IDLE_PROCESS_MAIN_THREAD_EXITS"), "1");
    EXPECT_TRUE(ProcessTable::system().currentDirectory(pid).has_value());
    // A main thread that has ended has given up its memory, open files and current directory, so
    // /proc/<pid> can no longer show them. The directory used is that of a thread which still
    // runs, under /proc/<pid>/task/.
    EXPECT_NE(processDirectory(pid).string().find("/task/"), std::string::npos);
    EXPECT_EQ(openFilesInFolder(pid, folder.path()),
              std::vector<std::filesystem::path>{folder / "copy.asd.partial"});
    EXPECT_TRUE(found->mainThreadEnded);
    // Every road says it runs: the probes, the signal test and the listings.
    const ScopedProcessLivenessProbe liveness(ProcessScope::currentUser());
    EXPECT_TRUE(liveness.isAlive(pid)) << "a thread of it still runs";
    EXPECT_TRUE(isProcessAlive(pid));
    EXPECT_FALSE(isZombieProcess(pid));
    // Gives the whole record from a filtered listing, or nothing, so that it can be compared field
    // for field with the single lookup.
    const auto listed = [&] {
        const auto processes = ProcessTable::system().processes([](std::string_view executable) {
            return executable == testing::idleProcessExecutable().string();
        });
        const auto it = std::find_if(processes.begin(), processes.end(),
                                     [&](const RunningProcess& candidate) { return candidate.pid == pid; });
        return it == processes.end() ? std::nullopt : std::optional(*it);
    };
    EXPECT_EQ(listed(), found);
    // The pid is searched for instead of comparing the whole list, since other processes of the
    // same idle program may run at the same time.
    const auto running = runningProcessIDs(testing::idleProcessExecutable());
    EXPECT_NE(std::find(running.begin(), running.end(), pid), running.end());

    // Its last thread ends; not yet reaped, it is a zombie, which no road counts.
    process.signal(SIGKILL);
    EXPECT_TRUE(testing::eventually([&] { return isZombieProcess(pid); })) << "its last thread ended";
    EXPECT_FALSE(liveness.isAlive(pid));
    EXPECT_FALSE(isProcessAlive(pid)) << "the signal test alone counts a zombie";
    EXPECT_EQ(listed(), std::nullopt);
    const auto after = runningProcessIDs(testing::idleProcessExecutable());
    EXPECT_EQ(std::find(after.begin(), after.end(), pid), after.end());
    // Comes last because collecting the exit status reaps the process; the checks above need it to
    // be a zombie still.
    EXPECT_EQ(process.waitForExit(), 128 + SIGKILL);
}

TEST(ProcessTableTest, ApplicationsAreTheBundleProcessesOutsideTheCommandLine) {
    const testing::TemporaryDirectory folder;
    // An identifier of this test alone, so processes of tests running beside it never count.
    const std::string identifier = "dev.inkvault.test." + UUID::random().uuidString();
    const auto bundle = folder / "Tool.app";
    const auto executable = bundle / "Contents/MacOS/Tool";
    testing::installIdleProcess(executable);
    // The identifier is what the search goes by, and the bundle name is what `localizedName` must
    // give back below.
    testing::writeFile(bundle / "Contents/Info.json",
                       "{\"CFBundleIdentifier\":\"" + identifier + "\",\"CFBundleName\":\"Tool\"}");

    const testing::ChildProcess windowed(executable);
    const testing::ChildProcess hidden(executable, false, {"--inkvault-broker-hidden"});
    // The marker is the second option here, so the command line is recognised even when it is not
    // the first argument.
    const testing::ChildProcess commandLine(executable, false, {"status", "--inkvault-cli"});
    // Three processes run, but the command-line one never counts, so the wait is for two.
    ASSERT_TRUE(testing::eventually([&] {
        return runningApplications(ProcessTable::system(), identifier, ProcessScope::currentUser()).size() ==
               2;
    }));
    const auto applications =
        runningApplications(ProcessTable::system(), identifier, ProcessScope::currentUser());
    std::vector<std::pair<pid_t, ApplicationActivationPolicy>> found;
    for (const auto& application : applications) {
        found.emplace_back(application.process.pid, application.activationPolicy);
        EXPECT_EQ(application.localizedName, "Tool");
        EXPECT_EQ(application.bundle.bundleURL(), bundle);
    }
    std::vector<std::pair<pid_t, ApplicationActivationPolicy>> expected{
        {windowed.pid(), ApplicationActivationPolicy::regular},
        {hidden.pid(), ApplicationActivationPolicy::accessory}};
    // `found` is left in the order the call gave, while the expected pairs are sorted by pid, so
    // this also fixes the order of the result.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(
        runningApplications(ProcessTable::system(), "dev.inkvault.test.none", ProcessScope::currentUser())
            .empty());

    // Only the processes of the scope are applications.
    class WithoutWindowed final : public ProcessScope {
      public:
        explicit WithoutWindowed(pid_t windowed) : windowed_(windowed) {}
        // Leaves out one pid and lets all others in, so of the two applications found above only
        // the hidden one remains.
        bool includes(pid_t pid) const override { return pid != windowed_; }

      private:
        pid_t windowed_;
    } scope(windowed.pid());
    const auto scoped = runningApplications(ProcessTable::system(), identifier, scope);
    ASSERT_EQ(scoped.size(), 1u);
    EXPECT_EQ(scoped[0].process.pid, hidden.pid());
}

}  // namespace
}  // namespace inkvault
