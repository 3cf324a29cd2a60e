#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultMonitor/PendingArrivals.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using Time = PendingArrivals::Time;

const Time start{std::chrono::hours(1)};

TEST(PendingArrivalsTest, LooksSoonAfterAnArrivalAndMoreSlowlyTheLongerItsRowIsMissing) {
    PendingArrivals arrivals;
    EXPECT_EQ(arrivals.recheckDelay(start), std::nullopt);
    arrivals.noteArrived("A.asd", start);
    arrivals.noteArrived("A.asd", start + 3s);  // a second event keeps the first arrival's time

    const struct {
        std::chrono::nanoseconds waited;
        std::optional<std::chrono::nanoseconds> delay;
    } cases[] = {
        {0s, 5ms},                  // the first look
        {10ms, 5ms},                // a quarter of the wait is still below the first look
        {2s, 500ms},                // a quarter of the wait
        {10s, 1s},                  // never slower than once a second
        {20s, 1s},                  // the limit itself still counts
        {20s + 1ns, std::nullopt},  // then the file is given up
    };
    for (const auto& c : cases) {
        EXPECT_EQ(arrivals.recheckDelay(start + c.waited), c.delay) << (c.waited / 1ms) << " ms";
    }
    EXPECT_EQ(arrivals.waitingCount(), 0u);
}

TEST(PendingArrivalsTest, AClaimEndsTheWaitWhetherItCameBeforeOrAfterTheArrival) {
    PendingArrivals arrivals;
    arrivals.noteArrived("Older.asd", start);
    arrivals.noteArrived("Newer.asd", start + 4s);
    arrivals.noteClaimed("Older.asd", start + 4s);
    EXPECT_EQ(arrivals.recheckDelay(start + 4s), 5ms) << "only the newer file waits";

    arrivals.noteClaimed("Quick.asd", start + 4s);  // its row was claimed before its event was read
    arrivals.noteClaimed("Newer.asd", start + 4s);
    arrivals.noteArrived("Quick.asd", start + 5s);
    EXPECT_EQ(arrivals.recheckDelay(start + 5s), std::nullopt);

    // A claim remembered that long ago no longer hides a new file of the same name.
    arrivals.noteClaimed("Reused.asd", start);
    arrivals.noteArrived("Reused.asd", start + 21s);
    EXPECT_EQ(arrivals.recheckDelay(start + 21s), 5ms);
}

}  // namespace
}  // namespace inkvault
