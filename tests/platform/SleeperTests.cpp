/*
 * Checks that the system sleeper gives true after the whole duration and false when a stop
 * request, made before or during the wait, cuts it short.
 */
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Sleeper.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;

TEST(SystemSleeperTest, SleepsTheWholeDurationUnlessStopped) {
    std::stop_source unstopped;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(SystemSleeper::shared().sleep(20ms, unstopped.get_token()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_TRUE(SystemSleeper::shared().sleep(0ns, unstopped.get_token()));

    std::stop_source stopped;
    stopped.request_stop();
    // With an hour to wait, the test ends soon only if the earlier request is noticed.
    EXPECT_FALSE(SystemSleeper::shared().sleep(1h, stopped.get_token()));
}

TEST(SystemSleeperTest, AStopRequestEndsAWaitUnderWay) {
    std::stop_source source;
    std::promise<void> started;
    auto result = std::async(std::launch::async, [&] {
        started.set_value();
        return SystemSleeper::shared().sleep(1h, source.get_token());
    });
    started.get_future().wait();
    // The promise is set just before the call to `sleep`; the pause gives the thread time to be
    // inside it.
    std::this_thread::sleep_for(10ms);
    source.request_stop();
    EXPECT_FALSE(result.get());
}

}  // namespace
}  // namespace inkvault
