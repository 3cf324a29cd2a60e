/*
 * Checks that a watch follows one process at a time, reports its end once through a callback, and
 * answers hasEnded with true, false, or nothing for a pid it does not watch. Two idle programs are
 * started, the watch moves from the first to the second, and both are killed.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ProcessEndWatch.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/ProgramProcess.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;

TEST(ProcessEndWatchTest, TheEndOfTheProcessWatchedIsToldOnceAtOnceAndNoOtherOne) {
    std::mutex mutex;
    std::vector<std::int64_t> told;  // guarded by mutex
    // Returns a copy made under the lock, so the comparisons below need not hold it.
    const auto toldOf = [&] {
        const std::lock_guard lock(mutex);
        return told;
    };
    // Declared after the mutex and the vector its callback uses, so it is destroyed before them.
    ProcessEndWatch watch([&](std::int64_t pid) {
        const std::lock_guard lock(mutex);
        told.push_back(pid);
    });
    testing::ProgramProcess first(testing::idleProcessExecutable());
    testing::ProgramProcess second(testing::idleProcessExecutable());
    ASSERT_TRUE(watch.watch(first.pid()));
    EXPECT_EQ(watch.hasEnded(first.pid()), false);
    EXPECT_EQ(watch.hasEnded(second.pid()), std::nullopt) << "not the one watched";

    // Another one watched in its place: the first one's end is told no more.
    ASSERT_TRUE(watch.watch(second.pid()));
    first.kill();
    EXPECT_EQ(watch.hasEnded(first.pid()), std::nullopt);
    second.signal(SIGKILL);
    ASSERT_TRUE(testing::eventually([&] { return !toldOf().empty(); }, 20s));
    EXPECT_EQ(toldOf(), std::vector<std::int64_t>{second.pid()});
    // A killed child keeps its pid until it is reaped, so the pid's mere existence does not mean
    // that it still runs.
    EXPECT_EQ(watch.hasEnded(second.pid()), true) << "told while it waits to be reaped";
    (void)second.waitForExit();
    EXPECT_EQ(watch.hasEnded(second.pid()), true);

    // None watched; a pid that names no process cannot be watched.
    EXPECT_FALSE(watch.watch(std::nullopt));
    EXPECT_EQ(watch.hasEnded(second.pid()), std::nullopt);
    EXPECT_FALSE(watch.watch(second.pid())) << "reaped: no process has its pid";
    watch.stop();
    // A second report, or one about the first process, would make this 2.
    EXPECT_EQ(toldOf().size(), 1u);
}

}  // namespace
}  // namespace inkvault
