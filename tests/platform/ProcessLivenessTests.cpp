/*
 * Checks isProcessAlive on the running test, on numbers that can name no process, on a reaped
 * child, and on a process of another user. Forked children hand their result back as an exit
 * status, which the parent evaluates.
 */
#include <cerrno>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ProcessLiveness.hpp"

namespace inkvault {
namespace {

TEST(ProcessLivenessTests, LiveEndedAndImpossibleProcessIDs) {
    EXPECT_TRUE(isProcessAlive(getpid()));
    // To kill(), 0 and negative numbers mean groups of processes. The two large values do not fit
    // a pid_t: cut to 32 bits, 2147483648 would turn negative and the largest 64-bit number would
    // become -1.
    for (const std::int64_t impossible : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-42},
                                          std::int64_t{std::numeric_limits<pid_t>::max()} + 1,
                                          std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_FALSE(isProcessAlive(impossible)) << impossible;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    // An ended child keeps its pid until it is waited for.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(isProcessAlive(child)) << "a reaped process is gone";
}

TEST(ProcessLivenessTests, ProcessOfAnotherUserCountsAsAlive) {
    // A child running as an unprivileged user probes init, which belongs to root: the probe is
    // refused with EPERM, and the process still counts as alive.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (getuid() == 0 && setuid(65534) != 0) {
            _exit(3);
        }
        // Tests the premise first: unless the probe is refused with EPERM, status 2 makes the
        // parent skip.
        if (::kill(1, 0) == 0 || errno != EPERM) {
            _exit(2);
        }
        _exit(isProcessAlive(1) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "init is not another user's process here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace inkvault
