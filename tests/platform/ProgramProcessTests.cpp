// The tests' programs in processes of their own (`ProgramProcess`): they end with the test that
// started them, also when it ends without its destructors.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/ProcessLiveness.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/ProgramProcess.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;

TEST(ProgramProcessTest, AProgramEndsWithATestThatCrashedWithoutEndingIt) {
    // The test's process, which starts a program and then aborts (an exception nobody catches): no
    // destructor ends the program, which would otherwise run on and hold the runner's output open.
    testing::ForkedChild crashingTest([](const auto& channel) {
        testing::ProgramProcess program(testing::idleProcessExecutable());
        channel.send(std::to_string(program.pid()));
        (void)channel.receive(5min);
        std::abort();
        return 0;
    });
    const auto started = crashingTest.channel().receive();
    ASSERT_TRUE(started.has_value());
    const pid_t program = std::stoi(*started);
    ASSERT_TRUE(isProcessAlive(program));

    crashingTest.channel().send("crash");
    EXPECT_EQ(crashingTest.wait(), -1);
    EXPECT_TRUE(testing::eventually([&] { return !isProcessAlive(program); }, 30s))
        << "the program of the crashed test still runs";
    if (isProcessAlive(program)) {
        ::kill(program, SIGKILL);
    }
}

TEST(ProgramProcessTest, AProgramThatCannotRunIsRefusedWithTheReason) {
    const testing::TemporaryDirectory folder;
    try {
        testing::ProgramProcess missing(folder / "missing");
        ADD_FAILURE() << "started " << missing.pid();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::error_code(ENOENT, std::generic_category())) << error.what();
    }
}

}  // namespace
}  // namespace inkvault
