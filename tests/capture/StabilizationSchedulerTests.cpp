/*
 * Runs a stabilization scheduler through debounce, sampling, retries, cancellation and shutdown,
 * and checks the handler calls, elapsed time and log entries that result. Most tests share a
 * fixture that holds a real candidate file and a manual executor and timer, so total times can be
 * compared exactly. A typical test makes the fixture and a scheduler from it, schedules the
 * candidate, runs until idle and then reads the recorded calls and the log. The scheduler works
 * with objects of the fixture, so it is declared after it and destroyed first. The last test uses
 * a real thread pool and short real waits instead.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/StabilizationScheduler.hpp"
#include "tests/support/ManualExecution.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::ManualExecution;
using testing::readRuntimeLog;
using testing::RuntimeLogEntry;
using testing::TemporaryDirectory;
using testing::writeFile;

// Keeps order and duplicates, so comparing the result with one list checks which entries were
// logged, how many and in what sequence.
std::vector<std::string> categoriesOf(const std::vector<RuntimeLogEntry>& entries) {
    std::vector<std::string> categories;
    for (const auto& entry : entries) {
        categories.push_back(entry.category);
    }
    return categories;
}

/// A candidate in a recovery folder, a manual executor and timer for a scheduler, a runtime log,
/// and the handler calls it records.
struct SchedulerFixture {
    // Declared first because the logger and the candidate path are built from it. Members are
    // initialised in declaration order and destroyed in reverse, so this object also outlives the
    // logger.
    TemporaryDirectory directory;
    ManualClock clock{Date(1'800'000'000)};
    ManualExecution run;
    RuntimeDiagnosticsLogger logger{directory / "Logs", FileManager::defaultManager(), clock};
    RecoverySource source;
    std::filesystem::path candidate = directory / "Recovery" / "~WRD0003.tmp";

    struct Call {
        std::filesystem::path location;
        // The state of the stop token at the moment of the call; a later cancellation does not
        // change it.
        bool cancelled;
        std::chrono::nanoseconds at;  // since the fixture was made
    };
    // Held by handler() for each append. The tests read the calls without it, once runUntilIdle()
    // has returned.
    std::mutex mutex;
    std::vector<Call> handled;

    SchedulerFixture() {
        // details() repeats this text as the expected source_id, so both must change together. The
        // result is dereferenced unchecked, so the text must stay a valid UUID.
        source.id = *UUID::fromString("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
        source.displayPath = (directory / "Recovery").string();
        writeFile(candidate, "first version");
    }

    /// With the product's timings (unless told otherwise), the fixture's log and manual execution.
    StabilizationScheduler makeScheduler(int observationsPerAttempt = 3, int maxRetryCount = 4) {
        // The unnamed result is built directly in the caller's variable, so no copy or move is
        // needed. It is given the fixture's logger, executor and timer, so the fixture has to
        // outlive it.
        return StabilizationScheduler(1500ms, 750ms, observationsPerAttempt, maxRetryCount, &logger,
                                      run.executor, run.timer);
    }

    // The handler keeps a pointer to this fixture and expects the fixture's source, so it may be
    // used only while the fixture lives and for candidates scheduled with that source.
    StabilizationScheduler::StableHandler handler() {
        return [this](const RecoverySource& stableSource, const std::filesystem::path& url,
                      std::stop_token token) {
            EXPECT_EQ(stableSource, source);
            std::lock_guard lock(mutex);
            handled.push_back({url, token.stop_requested(), run.elapsed()});
        };
    }

    /// Between two samples, the candidate grows by one byte.
    std::function<void()> growingCandidate() {
        // The counter is behind a shared pointer, so copies of the function go on with one count
        // and the const call operator can still advance it. Successive calls write 1, 2, 3 and so
        // on bytes, so neighbouring versions differ in length, however coarse the file times are.
        return [this, writes = std::make_shared<std::size_t>(0)] {
            writeFile(candidate, std::string(++*writes, 'x'));
        };
    }

    std::vector<RuntimeLogEntry> log() const { return readRuntimeLog(logger.logFileURL()); }

    // Gives the complete map, so comparing it with an entry also fails on a surplus or absent key.
    // With no attempt the number is left out, as in candidate_scheduled; candidate_gave_up stores
    // its total under another key, so details(5, "attempts") adds attempts = "5".
    std::map<std::string, std::string> details(std::optional<int> attempt,
                                               const char* key = "attempt") const {
        std::map<std::string, std::string> result{{"candidate_path", candidate.string()},
                                                  {"source_id", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"}};
        if (attempt) {
            result[key] = std::to_string(*attempt);
        }
        return result;
    }
};

// Three observations per attempt are an upper limit: the attempt ends as soon as two successive
// samples agree, here at 1500 + 750 = 2250ms, and no third one is waited for.
TEST(StabilizationSchedulerTest, AnUnchangingFileIsStableAfterTwoSamples) {
    SchedulerFixture fixture;
    auto scheduler = fixture.makeScheduler();
    scheduler.schedule(fixture.source, fixture.candidate, fixture.handler());
    fixture.run.runUntilIdle();
    ASSERT_EQ(fixture.handled.size(), 1u);
    EXPECT_EQ(fixture.handled[0].location, fixture.candidate);
    EXPECT_FALSE(fixture.handled[0].cancelled);
    // The debounce, then one observation interval between the two samples that agree.
    EXPECT_EQ(fixture.handled[0].at, 2250ms);
    EXPECT_TRUE(scheduler.pendingCandidatePaths().empty());

    const auto entries = fixture.log();
    ASSERT_EQ(categoriesOf(entries), (std::vector<std::string>{"candidate_scheduled", "candidate_stable"}));
    EXPECT_EQ(entries[0].severity, "INFO");
    EXPECT_EQ(entries[0].message, "Scheduled candidate for stabilization.");
    // The scheduled entry names the source path and has no attempt number; the later entries are
    // the other way round.
    auto scheduledDetails = fixture.details(std::nullopt);
    scheduledDetails["source_path"] = fixture.source.displayPath;
    EXPECT_EQ(entries[0].details, scheduledDetails);
    EXPECT_EQ(entries[1].severity, "INFO");
    EXPECT_EQ(entries[1].message, "Candidate stabilized and will be processed.");
    EXPECT_EQ(entries[1].details, fixture.details(1));
}

// The expected total is 1500ms of debounce plus 5 * 3 * 750 = 11250ms of sampling, which leaves
// 6000ms of the 18750ms for the four retry waits. Four retries mean five attempts, because the
// first one is not a retry.
TEST(StabilizationSchedulerTest, AFileThatKeepsChangingIsGivenUpAfterEveryRetry) {
    SchedulerFixture fixture;
    auto scheduler = fixture.makeScheduler();
    scheduler.schedule(fixture.source, fixture.candidate, fixture.handler());
    // The callback runs when a wait ends, before the step that follows it. The first write
    // therefore comes before the first sample, and each later sample finds one more byte than the
    // one before.
    fixture.run.runUntilIdle(fixture.growingCandidate());
    EXPECT_TRUE(fixture.handled.empty());
    // Debounce, five attempts of three samples each with a wait after every sample, and four retry
    // waits between them.
    EXPECT_EQ(fixture.run.elapsed(), 18750ms);
    EXPECT_TRUE(scheduler.pendingCandidatePaths().empty());

    const auto entries = fixture.log();
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries.front().category, "candidate_scheduled");
    // Entry 0 is the scheduling, entries 1 to 5 are the attempts and entry 6 is the giving up. The
    // fifth attempt also logs candidate_unstable before the final warning.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        const auto& entry = entries[static_cast<std::size_t>(attempt)];
        EXPECT_EQ(entry.category, "candidate_unstable");
        EXPECT_EQ(entry.severity, "INFO");
        EXPECT_EQ(entry.message, "Candidate is still changing; retrying stabilization.");
        EXPECT_EQ(entry.details, fixture.details(attempt));
    }
    EXPECT_EQ(entries.back().category, "candidate_gave_up");
    EXPECT_EQ(entries.back().severity, "WARNING");
    EXPECT_EQ(entries.back().message, "Candidate never stabilized within the retry window.");
    EXPECT_EQ(entries.back().details, fixture.details(5, "attempts"));
}

// Stability needs two samples to compare, so 1 is raised to 2, and -3 retries become 0. One
// attempt remains, and its second sample is followed by a wait too: 1500 + 750 + 750 = 3000ms.
TEST(StabilizationSchedulerTest, ATooSmallAttemptCountCountsAsTwoAndRetriesAsNone) {
    SchedulerFixture fixture;
    auto scheduler = fixture.makeScheduler(1, -3);
    EXPECT_EQ(scheduler.observationsPerAttempt(), 2);
    EXPECT_EQ(scheduler.maxRetryCount(), 0);
    scheduler.schedule(fixture.source, fixture.candidate, fixture.handler());
    fixture.run.runUntilIdle(fixture.growingCandidate());
    EXPECT_TRUE(fixture.handled.empty());
    EXPECT_EQ(fixture.run.elapsed(), 1500ms + 750ms + 750ms);
    const auto entries = fixture.log();
    EXPECT_EQ(categoriesOf(entries),
              (std::vector<std::string>{"candidate_scheduled", "candidate_unstable", "candidate_gave_up"}));
    EXPECT_EQ(entries.back().details, fixture.details(1, "attempts"));
}

// Anything but a regular file at the path ends the task in its first attempt. Four retries are
// allowed here, yet the log holds a single candidate_missing with attempt 1.
TEST(StabilizationSchedulerTest, MissingFilesFoldersAndLinksAreNotCandidates) {
    struct Case {
        const char* name;
        std::function<void(SchedulerFixture&)> prepare;
        // The other cases change the path before scheduling; this one leaves the file in place
        // until the debounce has run.
        bool removedDuringTheDebounce = false;
    };
    const Case cases[] = {
        {"deleted during the debounce", [](SchedulerFixture&) {}, true},
        {"a folder at the path",
         [](SchedulerFixture& fixture) {
             // A directory cannot be created over an existing file, so the file goes first.
             std::filesystem::remove(fixture.candidate);
             std::filesystem::create_directory(fixture.candidate);
         }},
        {"a symbolic link at the path",
         [](SchedulerFixture& fixture) {
             // The link leads to a regular file with the original content, so the expected result
             // requires that the link itself is examined and not followed.
             std::filesystem::rename(fixture.candidate, fixture.directory / "elsewhere.asd");
             std::filesystem::create_symlink(fixture.directory / "elsewhere.asd", fixture.candidate);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case gives it its own folder and log; otherwise entries of
        // earlier cases would be counted again.
        SchedulerFixture fixture;
        c.prepare(fixture);
        auto scheduler = fixture.makeScheduler();
        scheduler.schedule(fixture.source, fixture.candidate, fixture.handler());
        fixture.run.runUntilIdle([&] {
            // The first call comes as the debounce ends, before any sample. Removing a path that
            // is already gone only returns false, so further calls would do no harm.
            if (c.removedDuringTheDebounce) {
                std::filesystem::remove(fixture.candidate);
            }
        });
        EXPECT_TRUE(fixture.handled.empty());
        const auto entries = fixture.log();
        ASSERT_EQ(categoriesOf(entries),
                  (std::vector<std::string>{"candidate_scheduled", "candidate_missing"}));
        EXPECT_EQ(entries[1].severity, "WARNING");
        EXPECT_EQ(entries[1].message, "Candidate disappeared before stabilization completed.");
        EXPECT_EQ(entries[1].details, fixture.details(1));
    }
}

// Scheduling a path again drops the task that was waiting for it. Three reports thus log three
// candidate_scheduled entries, but lead to one candidate_stable and one handler call; the replaced
// tasks log nothing about their end.
TEST(StabilizationSchedulerTest, ANewReportForAPathReplacesItsPendingTask) {
    SchedulerFixture fixture;
    // Declared before the scheduler because the handler writes to it, so it is still there while
    // the scheduler's destructor waits for its tasks.
    std::vector<std::string> pendingDuringHandler;
    auto scheduler = fixture.makeScheduler();
    auto handler = fixture.handler();
    for (int report = 0; report < 3; ++report) {
        scheduler.schedule(fixture.source, fixture.candidate,
                           [&, handler](const RecoverySource& source, const std::filesystem::path& url,
                                        std::stop_token token) {
                               pendingDuringHandler = scheduler.pendingCandidatePaths();
                               handler(source, url, token);
                           });
    }
    EXPECT_EQ(scheduler.pendingCandidatePaths(), std::vector<std::string>{fixture.candidate.string()});
    fixture.run.runUntilIdle();
    ASSERT_EQ(fixture.handled.size(), 1u);
    EXPECT_FALSE(fixture.handled[0].cancelled);
    // The task that calls the handler is still in the table while the handler runs.
    EXPECT_EQ(pendingDuringHandler, std::vector<std::string>{fixture.candidate.string()});

    const auto entries = fixture.log();
    // Counting by category makes the check independent of the order of the entries.
    std::map<std::string, int> counts;
    for (const auto& entry : entries) {
        ++counts[entry.category];
    }
    EXPECT_EQ(counts, (std::map<std::string, int>{{"candidate_scheduled", 3}, {"candidate_stable", 1}}));
}

TEST(StabilizationSchedulerTest, CancelAllDuringTheDebounceEndsEveryTaskSilentlyAtOnce) {
    SchedulerFixture fixture;
    const auto other = fixture.directory / "Recovery" / "Other.asd";
    writeFile(other, "other");
    auto scheduler = fixture.makeScheduler();
    scheduler.schedule(fixture.source, fixture.candidate, fixture.handler());
    scheduler.schedule(fixture.source, other, fixture.handler());
    // Runs only the steps posted to the executor. The timer is left alone, so no time passes and
    // each task stops at its debounce wait.
    fixture.run.executor.runUntilIdle();
    // Both wait for their debounce, on the timer alone.
    EXPECT_EQ(fixture.run.timer.pendingCount(), 2u);
    EXPECT_EQ(fixture.run.executor.pendingCount(), 0u);

    // Takes the waits off the timer instead of letting them run out, which is why the run below
    // ends with 0ns elapsed and no further log entry.
    scheduler.cancelAll();
    EXPECT_TRUE(scheduler.pendingCandidatePaths().empty());
    EXPECT_EQ(fixture.run.timer.pendingCount(), 0u);
    fixture.run.runUntilIdle();
    EXPECT_EQ(fixture.run.elapsed(), 0ns);
    EXPECT_TRUE(fixture.handled.empty());
    EXPECT_EQ(categoriesOf(fixture.log()),
              (std::vector<std::string>{"candidate_scheduled", "candidate_scheduled"}));
}

// Cancellation cuts a debounce short, but an attempt that has begun still takes its next sample,
// logs candidate_stable and calls the handler. The handler has to look at its stop token to learn
// that the work is no longer wanted.
TEST(StabilizationSchedulerTest, AnAttemptUnderWayFinishesAndItsHandlerSeesTheCancellation) {
    SchedulerFixture fixture;
    auto scheduler = fixture.makeScheduler();
    scheduler.schedule(fixture.source, fixture.candidate, fixture.handler());
    int waits = 0;
    // The first sample has been taken when the second wait ends: cancel then.
    fixture.run.runUntilIdle([&] {
        // Wait 1 is the debounce and wait 2 the interval after the first sample. Cancelling at
        // wait 1 would come before any sample had been taken.
        if (++waits == 2) {
            scheduler.cancelAll();
        }
    });
    ASSERT_EQ(fixture.handled.size(), 1u);
    EXPECT_TRUE(fixture.handled[0].cancelled);
    EXPECT_EQ(categoriesOf(fixture.log()),
              (std::vector<std::string>{"candidate_scheduled", "candidate_stable"}));
}

TEST(StabilizationSchedulerTest, WorksTheSameWithoutALogger) {
    SchedulerFixture fixture;
    // Built by hand because makeScheduler() passes the fixture's logger. That logger receives
    // nothing here, so its log must read as empty.
    StabilizationScheduler scheduler(1500ms, 750ms, 3, 4, nullptr, fixture.run.executor, fixture.run.timer);
    scheduler.schedule(fixture.source, fixture.candidate, fixture.handler());
    fixture.run.runUntilIdle();
    EXPECT_EQ(fixture.handled.size(), 1u);
    EXPECT_TRUE(fixture.log().empty());
}

TEST(StabilizationSchedulerTest, DurationsAreWholeNanoseconds) {
    ManualExecution run;
    const auto make = [&](double debounce, double interval) {
        return StabilizationScheduler(Seconds(debounce), Seconds(interval), 3, 4, nullptr, run.executor,
                                      run.timer);
    };
    const auto scheduler = make(1.5, 0.75);
    EXPECT_EQ(scheduler.debounceNanoseconds(), std::chrono::milliseconds(1500));
    EXPECT_EQ(scheduler.observationIntervalNanoseconds(), std::chrono::milliseconds(750));
    // 1e-10 seconds is 0.1ns, less than one whole nanosecond, and becomes zero without an error.
    // An interval of zero is accepted as well.
    EXPECT_EQ(make(1e-10, 0).debounceNanoseconds(), std::chrono::nanoseconds::zero());
    // Each bad value is paired with a valid one, so both arguments are shown to be checked
    // separately. NaN needs its own case because every ordered comparison with it is false, so a
    // test for "less than zero" alone would let it pass.
    for (const double invalid :
         {-0.5, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_THROW(make(invalid, 0.75), std::invalid_argument);
        EXPECT_THROW(make(1.5, invalid), std::invalid_argument);
    }
}

TEST(StabilizationSchedulerTest, OneWorkerServesEveryPendingCandidateAndTheDestructorWaitsForThem) {
    // The process-wide timer and a pool of one thread: waiting candidates hold no thread, so the
    // one worker takes every step of all of them; the scheduler's end waits for them all.
    SchedulerFixture fixture;
    ThreadPoolExecutor pool(1);
    std::promise<std::thread::id> worker;
    // The pool's only thread reports its id. The get() below blocks until it has, so the id is
    // known before the first candidate is scheduled.
    pool.post([&] { worker.set_value(std::this_thread::get_id()); });
    const auto workerID = worker.get_future().get();
    constexpr int candidateCount = 64;
    std::mutex mutex;
    std::set<std::thread::id> handlerThreads;
    int handledCount = 0;
    {
        // The inner block ends the scheduler before the checks. Its destructor returns only when
        // the 64 handlers have run, so the count and the set can then be read without the mutex.
        StabilizationScheduler scheduler(20ms, 10ms, 3, 4, &fixture.logger, pool);
        for (int index = 0; index < candidateCount; ++index) {
            const auto candidate = fixture.directory / "Recovery" / ("~WRD" + std::to_string(index) + ".tmp");
            writeFile(candidate, "unchanging");
            scheduler.schedule(fixture.source, candidate,
                               [&](const RecoverySource&, const std::filesystem::path&, std::stop_token) {
                                   std::lock_guard lock(mutex);
                                   handlerThreads.insert(std::this_thread::get_id());
                                   ++handledCount;
                               });
        }
    }
    EXPECT_EQ(handledCount, candidateCount);
    // Equality with a set of one id also shows that neither the test's own thread nor a timer
    // thread called a handler.
    EXPECT_EQ(handlerThreads, std::set<std::thread::id>{workerID});
}

}  // namespace
}  // namespace inkvault
