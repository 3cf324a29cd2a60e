#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/StabilizationScheduler.hpp"
#include "tests/capture/FakeSleeper.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::FakeSleeper;
using testing::readRuntimeLog;
using testing::RuntimeLogEntry;
using testing::TemporaryDirectory;
using testing::writeFile;

std::vector<std::string> categoriesOf(const std::vector<RuntimeLogEntry>& entries) {
    std::vector<std::string> categories;
    for (const auto& entry : entries) {
        categories.push_back(entry.category);
    }
    return categories;
}

/// A candidate in a recovery folder, a scheduler with a fake sleeper and a runtime log, and the
/// handler calls it records.
struct SchedulerFixture {
    TemporaryDirectory directory;
    ManualClock clock{Date(1'800'000'000)};
    FakeSleeper sleeper{&clock};
    RuntimeDiagnosticsLogger logger{directory / "Logs", FileManager::defaultManager(), clock};
    RecoverySource source;
    std::filesystem::path candidate = directory / "Recovery" / "~WRD0003.tmp";

    std::mutex mutex;
    std::vector<std::pair<std::filesystem::path, bool>> handled;  // location, whether cancelled

    SchedulerFixture() {
        source.id = *UUID::fromString("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
        source.displayPath = (directory / "Recovery").string();
        writeFile(candidate, "first version");
    }

    StabilizationScheduler::StableHandler handler() {
        return [this](const RecoverySource& stableSource, const std::filesystem::path& url,
                      std::stop_token token) {
            EXPECT_EQ(stableSource, source);
            std::lock_guard lock(mutex);
            handled.emplace_back(url, token.stop_requested());
        };
    }

    std::vector<RuntimeLogEntry> log() const { return readRuntimeLog(logger.logFileURL()); }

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

TEST(StabilizationSchedulerTest, AnUnchangingFileIsStableAfterTwoSamples) {
    SchedulerFixture fixture;
    {
        StabilizationScheduler scheduler(1.5, 0.75, 3, 4, &fixture.logger, fixture.sleeper);
        scheduler.schedule(fixture.source, fixture.candidate, fixture.handler());
    }  // waits for the task
    ASSERT_EQ(fixture.handled.size(), 1u);
    EXPECT_EQ(fixture.handled[0].first, fixture.candidate);
    EXPECT_FALSE(fixture.handled[0].second);
    EXPECT_EQ(fixture.sleeper.completed(), (std::vector<std::chrono::nanoseconds>{1500ms, 750ms}));

    const auto entries = fixture.log();
    ASSERT_EQ(categoriesOf(entries), (std::vector<std::string>{"candidate_scheduled", "candidate_stable"}));
    EXPECT_EQ(entries[0].severity, "INFO");
    EXPECT_EQ(entries[0].message, "Scheduled candidate for stabilization.");
    auto scheduledDetails = fixture.details(std::nullopt);
    scheduledDetails["source_path"] = fixture.source.displayPath;
    EXPECT_EQ(entries[0].details, scheduledDetails);
    EXPECT_EQ(entries[1].severity, "INFO");
    EXPECT_EQ(entries[1].message, "Candidate stabilized and will be processed.");
    EXPECT_EQ(entries[1].details, fixture.details(1));
}

TEST(StabilizationSchedulerTest, AFileThatKeepsChangingIsGivenUpAfterEveryRetry) {
    SchedulerFixture fixture;
    std::atomic<int> writes = 0;
    fixture.sleeper.setHook(
        [&] { writeFile(fixture.candidate, std::string(static_cast<std::size_t>(++writes), 'x')); });
    {
        StabilizationScheduler scheduler(1.5, 0.75, 3, 4, &fixture.logger, fixture.sleeper);
        scheduler.schedule(fixture.source, fixture.candidate, fixture.handler());
    }
    EXPECT_TRUE(fixture.handled.empty());
    // Debounce, five attempts of three samples each with a wait after every sample, and four retry
    // waits between them.
    EXPECT_EQ(fixture.sleeper.totalCompleted(), 18750ms);

    const auto entries = fixture.log();
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries.front().category, "candidate_scheduled");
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

TEST(StabilizationSchedulerTest, ATooSmallAttemptCountCountsAsTwoAndRetriesAsNone) {
    SchedulerFixture fixture;
    std::atomic<int> writes = 0;
    fixture.sleeper.setHook(
        [&] { writeFile(fixture.candidate, std::string(static_cast<std::size_t>(++writes), 'x')); });
    {
        StabilizationScheduler scheduler(1.5, 0.75, 1, -3, &fixture.logger, fixture.sleeper);
        EXPECT_EQ(scheduler.observationsPerAttempt(), 2);
        EXPECT_EQ(scheduler.maxRetryCount(), 0);
        scheduler.schedule(fixture.source, fixture.candidate, fixture.handler());
    }
    EXPECT_TRUE(fixture.handled.empty());
    EXPECT_EQ(fixture.sleeper.completed(), (std::vector<std::chrono::nanoseconds>{1500ms, 750ms, 750ms}));
    const auto entries = fixture.log();
    EXPECT_EQ(categoriesOf(entries),
              (std::vector<std::string>{"candidate_scheduled", "candidate_unstable", "candidate_gave_up"}));
    EXPECT_EQ(entries.back().details, fixture.details(1, "attempts"));
}

TEST(StabilizationSchedulerTest, MissingFilesFoldersAndLinksAreNotCandidates) {
    struct Case {
        const char* name;
        std::function<void(SchedulerFixture&)> prepare;
    };
    const Case cases[] = {
        {"deleted during the debounce",
         [](SchedulerFixture& fixture) {
             fixture.sleeper.setHook([&fixture] { std::filesystem::remove(fixture.candidate); });
         }},
        {"a folder at the path",
         [](SchedulerFixture& fixture) {
             std::filesystem::remove(fixture.candidate);
             std::filesystem::create_directory(fixture.candidate);
         }},
        {"a symbolic link at the path",
         [](SchedulerFixture& fixture) {
             std::filesystem::rename(fixture.candidate, fixture.directory / "elsewhere.asd");
             std::filesystem::create_symlink(fixture.directory / "elsewhere.asd", fixture.candidate);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SchedulerFixture fixture;
        c.prepare(fixture);
        {
            StabilizationScheduler scheduler(1.5, 0.75, 3, 4, &fixture.logger, fixture.sleeper);
            scheduler.schedule(fixture.source, fixture.candidate, fixture.handler());
        }
        EXPECT_TRUE(fixture.handled.empty());
        const auto entries = fixture.log();
        ASSERT_EQ(categoriesOf(entries),
                  (std::vector<std::string>{"candidate_scheduled", "candidate_missing"}));
        EXPECT_EQ(entries[1].severity, "WARNING");
        EXPECT_EQ(entries[1].message, "Candidate disappeared before stabilization completed.");
        EXPECT_EQ(entries[1].details, fixture.details(1));
    }
}

TEST(StabilizationSchedulerTest, ANewReportForAPathReplacesItsPendingTask) {
    SchedulerFixture fixture;
    fixture.sleeper.hold();
    std::vector<std::string> pendingDuringHandler;
    {
        StabilizationScheduler scheduler(1.5, 0.75, 3, 4, &fixture.logger, fixture.sleeper);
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
        fixture.sleeper.release();
    }
    ASSERT_EQ(fixture.handled.size(), 1u);
    EXPECT_FALSE(fixture.handled[0].second);
    // The task that calls the handler is still in the table while the handler runs.
    EXPECT_EQ(pendingDuringHandler, std::vector<std::string>{fixture.candidate.string()});

    const auto entries = fixture.log();
    std::map<std::string, int> counts;
    for (const auto& entry : entries) {
        ++counts[entry.category];
    }
    EXPECT_EQ(counts, (std::map<std::string, int>{{"candidate_scheduled", 3}, {"candidate_stable", 1}}));
}

TEST(StabilizationSchedulerTest, CancelAllDuringTheDebounceEndsEveryTaskSilently) {
    SchedulerFixture fixture;
    const auto other = fixture.directory / "Recovery" / "Other.asd";
    writeFile(other, "other");
    fixture.sleeper.hold();
    {
        StabilizationScheduler scheduler(1.5, 0.75, 3, 4, &fixture.logger, fixture.sleeper);
        scheduler.schedule(fixture.source, fixture.candidate, fixture.handler());
        scheduler.schedule(fixture.source, other, fixture.handler());
        fixture.sleeper.waitUntilWaiting(2);
        scheduler.cancelAll();
        EXPECT_TRUE(scheduler.pendingCandidatePaths().empty());
    }
    EXPECT_TRUE(fixture.handled.empty());
    EXPECT_TRUE(fixture.sleeper.completed().empty());
    EXPECT_EQ(categoriesOf(fixture.log()),
              (std::vector<std::string>{"candidate_scheduled", "candidate_scheduled"}));
}

TEST(StabilizationSchedulerTest, AnAttemptUnderWayFinishesAndItsHandlerSeesTheCancellation) {
    SchedulerFixture fixture;
    StabilizationScheduler* running = nullptr;
    std::atomic<int> waits = 0;
    // The first sample has been taken when the second wait ends: cancel then.
    fixture.sleeper.setHook([&] {
        if (++waits == 2) {
            running->cancelAll();
        }
    });
    {
        StabilizationScheduler scheduler(1.5, 0.75, 3, 4, &fixture.logger, fixture.sleeper);
        running = &scheduler;
        scheduler.schedule(fixture.source, fixture.candidate, fixture.handler());
    }
    ASSERT_EQ(fixture.handled.size(), 1u);
    EXPECT_TRUE(fixture.handled[0].second);
    EXPECT_EQ(categoriesOf(fixture.log()),
              (std::vector<std::string>{"candidate_scheduled", "candidate_stable"}));
}

TEST(StabilizationSchedulerTest, WorksTheSameWithoutALogger) {
    SchedulerFixture fixture;
    {
        StabilizationScheduler scheduler(1.5, 0.75, 3, 4, nullptr, fixture.sleeper);
        scheduler.schedule(fixture.source, fixture.candidate, fixture.handler());
    }
    EXPECT_EQ(fixture.handled.size(), 1u);
    EXPECT_TRUE(fixture.log().empty());
}

TEST(StabilizationSchedulerTest, DurationsAreWholeNanoseconds) {
    FakeSleeper sleeper;
    const StabilizationScheduler scheduler(1.5, 0.75, 3, 4, nullptr, sleeper);
    EXPECT_EQ(scheduler.debounceNanoseconds(), 1'500'000'000u);
    EXPECT_EQ(scheduler.observationIntervalNanoseconds(), 750'000'000u);
    EXPECT_EQ(StabilizationScheduler(1e-10, 0, 3, 4, nullptr, sleeper).debounceNanoseconds(), 0u);
    for (const double invalid :
         {-0.5, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_THROW(StabilizationScheduler(invalid, 0.75, 3, 4, nullptr, sleeper), std::invalid_argument);
        EXPECT_THROW(StabilizationScheduler(1.5, invalid, 3, 4, nullptr, sleeper), std::invalid_argument);
    }
}

}  // namespace
}  // namespace inkvault
