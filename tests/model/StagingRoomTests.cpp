/*
 * Checks the decision whether a copy may be staged without using up the free space that must
 * remain on the volume. Each table row gives the needs, the free bytes, the size of the copy and
 * the bytes of copies already under way, and states the expected answer. Several rows sit exactly
 * at the limit or one byte below it, so a change to any part of the sum shows up.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/model/StagingRoom.hpp"

namespace inkvault {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = StagingRoomPolicy::mebibyte;

TEST(StagingRoomPolicyTest, ACopyIsLetThroughOnlyWhenTheFloorStaysFreeBesideIt) {
    struct Case {
        const char* description;
        // Filled by position in the table: volume size, waiting rows, current log size, blob size,
        // and room for the newest versions of files in hand.
        StagingRoomPolicy::Needs needs;
        std::uint64_t available;
        std::uint64_t copy;
        std::uint64_t underWay;
        bool letThrough;
    };
    // 64 MiB volume: a margin of 3.2 MiB (a twentieth), 256 KiB for the runtime log.
    constexpr std::uint64_t volume = 64 * MiB;
    // Integer division drops the fraction: 67,108,864 / 20 is 3,355,443, and with 262,144 for the
    // log the base is 3,617,587 bytes.
    constexpr std::uint64_t base = volume / 20 + 256 * KiB;
    // In the first row the sum is 3,617,587 + 65,536 for one waiting row + 2,097,152 for copy and
    // blob = 5,780,275 bytes. Exactly that much free space is enough. For the last two volume
    // sizes a twentieth would be 0.8 MiB and 204.8 MiB, but the margin is held at 1 MiB and 64
    // MiB.
    const std::vector<Case> cases = {
        {"one row, the log at its checkpoint size, the blob beside the copy: just enough",
         {volume, 1, 5 * MiB, 1 * MiB, 0},
         base + 64 * KiB + 1 * MiB + 1 * MiB,
         1 * MiB,
         0,
         true},
        {"one byte less", {volume, 1, 5 * MiB, 1 * MiB, 0}, base + 64 * KiB + 2 * MiB - 1, 1 * MiB, 0, false},
        {"a new log may still grow by 5 MiB",
         {volume, 1, 0, 1 * MiB, 0},
         base + 64 * KiB + 2 * MiB,
         1 * MiB,
         0,
         false},
        {"a log larger than its checkpoint size grows no more",
         {volume, 1, 9 * MiB, 1 * MiB, 0},
         base + 64 * KiB + 2 * MiB,
         1 * MiB,
         0,
         true},
        {"copies under way take their room first",
         {volume, 2, 5 * MiB, 1 * MiB, 0},
         base + 2 * 64 * KiB + 2 * MiB + 512 * KiB,
         1 * MiB,
         512 * KiB,
         true},
        {"700 rows waiting keep 43.75 MiB for their captures",
         {volume, 700, 5 * MiB, 100 * KiB, 0},
         base + 700 * 64 * KiB + 200 * KiB,
         100 * KiB,
         0,
         true},
        {"a 701st row does not fit in that room",
         {volume, 701, 5 * MiB, 100 * KiB, 0},
         base + 700 * 64 * KiB + 200 * KiB,
         100 * KiB,
         0,
         false},
        {"a 16 MiB volume keeps 1 MiB for the user's other programs",
         {16 * MiB, 1, 5 * MiB, 1 * MiB, 0},
         1 * MiB + 256 * KiB + 64 * KiB + 2 * MiB - 1,
         1 * MiB,
         0,
         false},
        {"a 4 GiB volume keeps 64 MiB, not a twentieth",
         {4096 * MiB, 1, 5 * MiB, 1 * MiB, 0},
         64 * MiB + 256 * KiB + 64 * KiB + 2 * MiB,
         1 * MiB,
         0,
         true},
        {"the newest version of each file in hand is kept free",
         {volume, 3, 5 * MiB, 1 * MiB, 3 * MiB},
         base + 3 * 64 * KiB + 2 * MiB + 3 * MiB - 1,
         1 * MiB,
         0,
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StagingRoomPolicy::leavesRoom(c.needs, c.available, c.copy, c.underWay), c.letThrough)
            << c.description;
    }
}

}  // namespace
}  // namespace inkvault
