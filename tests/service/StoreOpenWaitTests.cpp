/*
 * Tests how opening the store is retried: which failures are worth waiting for, how the pauses
 * between attempts grow, and how a stop ends the wait. The retry loop receives its open, report
 * and pause steps as callbacks, so a scripted open can supply failures and record pauses without
 * sleeping. The real pause is tested separately with stop tokens.
 */
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/service/StoreOpenWait.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;

// One failure and the cause it must be classed as; an empty `cause` means the failure is not
// waited for. The exception pointer lets errors of unrelated types stand in one table with their
// own type kept.
struct OpenFailureCase {
    const char* name;
    std::exception_ptr error;
    std::optional<std::string_view> cause;
};

const std::filesystem::path databaseURL = "/root/Metadata/inkvault.sqlite";

// The message is the same for all problems, so these rows differ in the problem alone.
MetadataDatabaseUnavailableError unavailable(MetadataDatabaseProblem problem) {
    return MetadataDatabaseUnavailableError(problem, databaseURL, "The metadata database cannot be used.");
}

TEST(StoreOpenWaitTest, OnlyACauseThatPassesByItselfIsWaitedFor) {
    // The numbers are SQLite result codes; the low byte of an extended code is its primary code.
    // For example 261 is 256 + 5, a form of busy (5), and 4874 is 19 * 256 + 10, a form of I/O
    // error (10). Both I/O rows also carry a system error number, `ENOSPC` or `EDQUOT`, which
    // shows that room is what is lacking.
    const OpenFailureCase cases[]{
        // Causes that pass: room comes back, a holder lets go.
        {"SQLite's full disk", std::make_exception_ptr(MetadataStoreError("database or disk is full", 13)),
         "diskFull"},
        {"no room for the shared-memory file",
         std::make_exception_ptr(MetadataStoreError("disk I/O error", 4874, ENOSPC)), "diskFull"},
        {"over the quota", std::make_exception_ptr(MetadataStoreError("disk I/O error", 10, EDQUOT)),
         "diskFull"},
        {"the store's full file system",
         std::make_exception_ptr(fullFileSystemError(databaseURL, std::nullopt, "No space left on device")),
         "diskFull"},
        {"a folder of the root without room",
         std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "mkdir")), "diskFull"},
        {"busy", std::make_exception_ptr(MetadataStoreError("database is locked", 5)), "busy"},
        {"busy in recovery", std::make_exception_ptr(MetadataStoreError("database is locked", 261)), "busy"},
        {"a table locked", std::make_exception_ptr(MetadataStoreError("database table is locked", 6)),
         "busy"},
        {"held for another process alone",
         std::make_exception_ptr(lockedDatabaseError(databaseURL, "another process (pid 812)", 812)), "busy"},
        {"the locking protocol", std::make_exception_ptr(MetadataStoreError("locking protocol", 15)),
         "lockingProtocol"},
        // Causes that stay until someone mends them.
        {"a damaged database",
         std::make_exception_ptr(MetadataStoreError("database disk image is malformed", 11)), std::nullopt},
        {"no database", std::make_exception_ptr(unavailable(MetadataDatabaseProblem::notADatabase)),
         std::nullopt},
        {"a newer schema",
         std::make_exception_ptr(MetadataStoreError("The metadata database has a newer schema (version 9).")),
         std::nullopt},
        {"removed", std::make_exception_ptr(unavailable(MetadataDatabaseProblem::removed)), std::nullopt},
        {"replaced", std::make_exception_ptr(unavailable(MetadataDatabaseProblem::replaced)), std::nullopt},
        {"out of reach", std::make_exception_ptr(unavailable(MetadataDatabaseProblem::inaccessible)),
         std::nullopt},
        {"missing beside blobs", std::make_exception_ptr(unavailable(MetadataDatabaseProblem::missing)),
         std::nullopt},
        {"permission", std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "mkdir")),
         std::nullopt},
        {"not the store's", std::make_exception_ptr(std::runtime_error("something else")), std::nullopt},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(passingStoreOpenFailure(testCase.error), testCase.cause) << testCase.name;
    }
}

/// An open that fails with the errors given, in turn, then succeeds; with the pauses and causes seen.
struct ScriptedOpen {
    // The default of 100 pauses exceeds the failures any script here lists, so a run without a
    // smaller limit is not stopped.
    explicit ScriptedOpen(std::vector<std::exception_ptr> failing, std::size_t allowed = 100)
        : failures(std::move(failing)), pausesAllowed(allowed) {}

    std::vector<std::exception_ptr> failures;
    // Counts failed and successful opens alike, and also picks the next failure to throw.
    std::size_t attempts = 0;
    std::vector<std::chrono::seconds> pauses;
    // Kept as strings of their own, because the callback receives just a view of the cause.
    std::vector<std::string> causes;
    std::size_t pausesAllowed;

    // Returns true once the open succeeds and false if a pause reports a stop. A failure that does
    // not pass by itself is thrown to the caller.
    bool run() {
        return openStoreWhenPossible(
            [&] {
                if (attempts < failures.size()) {
                    // The counter moves on before the exception leaves, so the failed attempt is
                    // counted and the next one meets the following failure.
                    std::rethrow_exception(failures[attempts++]);
                }
                ++attempts;
            },
            [&](std::string_view cause, const std::exception_ptr&) { causes.emplace_back(cause); },
            [&](std::chrono::seconds pause) {
                pauses.push_back(pause);
                // False plays the part of a stop. With one pause allowed, the first returns true
                // and the second false.
                return pauses.size() <= pausesAllowed;
            });
    }
};

const auto full = std::make_exception_ptr(MetadataStoreError("database or disk is full", 13));
const auto busy = std::make_exception_ptr(MetadataStoreError("database is locked", 5));

TEST(StoreOpenWaitTest, TriesAgainAfterPausesThatGrowToAMinuteAndTellsEachNewCauseOnce) {
    // Eight failures, so the ninth attempt is the one that succeeds.
    ScriptedOpen open({full, full, full, busy, busy, full, full, full});
    EXPECT_TRUE(open.run());
    EXPECT_EQ(open.attempts, 9u);
    // The pause doubles from 2 to 32 seconds, and the next doubling, 64, is cut to 60. The change
    // from full to busy at the fourth failure does not start it over.
    EXPECT_EQ(open.pauses, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
    // A cause is told when it differs from the one before it, so the full disk is told again after
    // the busy spell, but not at each repetition.
    EXPECT_EQ(open.causes, (std::vector<std::string>{"diskFull", "busy", "diskFull"}));
}

TEST(StoreOpenWaitTest, ACauseThatStaysEndsTheWaitAndAStopEndsItWithoutOpening) {
    const auto damaged = std::make_exception_ptr(MetadataStoreError("database disk image is malformed", 11));
    // The full disk is waited out once, then the damage is thrown at the second attempt.
    ScriptedOpen lasting({full, damaged});
    EXPECT_THROW(lasting.run(), MetadataStoreError);
    EXPECT_EQ(lasting.attempts, 2u);
    EXPECT_EQ(lasting.pauses.size(), 1u) << "no pause after a cause that stays";

    // The first failure is followed by a pause that ends normally, the second by one that reports
    // the stop, so the third failure is never reached.
    ScriptedOpen stopped({full, full, full}, /*allowed=*/1);
    EXPECT_FALSE(stopped.run());
    EXPECT_EQ(stopped.attempts, 2u) << "nothing is tried after the stop";
}

TEST(StoreOpenWaitTest, APauseEndsAtOnceOnAStop) {
    // A default token has no stop source and can never be stopped, so a pause of zero runs to its
    // end and returns true.
    EXPECT_TRUE(pauseUnlessStopped(0s, std::stop_token()));
    std::stop_source stopped;
    stopped.request_stop();
    // A pause of a day: only the stop can end it within the test's time.
    EXPECT_FALSE(pauseUnlessStopped(std::chrono::hours(24), stopped.get_token()));
    std::stop_source later;
    // Declared after `later`, so it is destroyed, and thereby joined, first; the reference it
    // captures stays valid. The delay of 50 ms is meant to let the pause begin, so that the stop
    // has to wake a wait already under way, unlike the case above, where it was requested
    // beforehand.
    std::jthread stopper([&later] {
        std::this_thread::sleep_for(50ms);
        later.request_stop();
    });
    EXPECT_FALSE(pauseUnlessStopped(std::chrono::hours(24), later.get_token()));
}

}  // namespace
}  // namespace inkvault
