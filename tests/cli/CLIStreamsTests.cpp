#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "InkvaultApp/cli/CLIStreams.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "platform/Errors.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

std::vector<nlohmann::json> linesOf(const CLIInvocationResult& result) {
    EXPECT_EQ(result.exitCode, CLIExitCode::success);
    EXPECT_TRUE(result.stderr.empty());
    std::vector<nlohmann::json> lines;
    std::size_t start = 0;
    while (start < result.stdout.size()) {
        const std::size_t end = result.stdout.find('\n', start);
        lines.push_back(nlohmann::json::parse(result.stdout.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> typesOf(const std::vector<nlohmann::json>& lines) {
    std::vector<std::string> types;
    for (const auto& line : lines) {
        types.push_back(line["type"]);
    }
    return types;
}

std::vector<std::string> eventMessages(const std::vector<nlohmann::json>& lines) {
    std::vector<std::string> messages;
    for (const auto& line : lines) {
        if (line["type"] == "event") {
            messages.push_back(line["event"]["message"]);
        }
    }
    return messages;
}

std::string logLine(int index, const std::string& time = "2024-05-01T10:00:00Z") {
    return "[" + time + "] [InkvaultApp] [INFO] [test] entry " + std::to_string(index) + "\n";
}

class CLILogTailTest : public ::testing::Test {
  protected:
    CLIInvocationResult tail(std::optional<std::int64_t> limit = std::nullopt,
                             std::optional<Date> since = std::nullopt,
                             std::optional<Seconds> timeout = std::nullopt, std::stop_token stopToken = {}) {
        const CLIStreamTiming timing{clock, sleeper, stopToken};
        return tailRuntimeLog(testing::invocationOf({"logs", "tail"}), limit, since, timeout, log, timing);
    }

    void append(const std::string& text) {
        testing::writeFile(log,
                           (std::filesystem::exists(log) ? testing::readFile(log) : std::string()) + text);
    }

    testing::TemporaryDirectory folder;
    std::filesystem::path log = folder / "runtime.log";
    ManualClock clock{Date(1'800'000'000)};
    testing::ClockAdvancingSleeper sleeper{clock};
};

TEST_F(CLILogTailTest, AnEmptyStreamWritesItsHeartbeatsUntilTheTimeOut) {
    const auto lines = linesOf(tail());
    EXPECT_EQ(typesOf(lines), (std::vector<std::string>{"started", "heartbeat", "heartbeat", "heartbeat",
                                                        "heartbeat", "finished"}));
    EXPECT_EQ(lines.front(),
              nlohmann::json::parse(R"({"command":"logs.tail","context":{"timeoutSeconds":10.0},
        "schemaVersion":1,"type":"started"})"));
    EXPECT_EQ(lines[1]["time"], "2027-01-15T08:00:02Z");
    EXPECT_EQ(lines.back(),
              nlohmann::json::parse(R"({"command":"logs.tail","emittedCount":0,"reason":"timeout",
        "schemaVersion":1,"type":"finished"})"));
    EXPECT_EQ(sleeper.sleepCount, 40);
}

TEST_F(CLILogTailTest, ALimitBelowTheWindowStartsWithTheOldestEntriesOfTheWindow) {
    for (int i = 1; i <= 60; ++i) {
        append(logLine(i));
    }
    const auto lines = linesOf(tail(3));
    EXPECT_EQ(typesOf(lines), (std::vector<std::string>{"started", "event", "event", "event", "finished"}));
    EXPECT_EQ(eventMessages(lines), (std::vector<std::string>{"entry 11", "entry 12", "entry 13"}));
    EXPECT_EQ(lines.back()["reason"], "limit_reached");
    EXPECT_EQ(lines.back()["emittedCount"], 3);
    EXPECT_EQ(lines.front()["context"], nlohmann::json::parse(R"({"limit":3,"timeoutSeconds":10.0})"));

    // A limit above 50 widens the window.
    for (int i = 61; i <= 120; ++i) {
        append(logLine(i));
    }
    const auto wide = eventMessages(linesOf(tail(100)));
    ASSERT_EQ(wide.size(), 100u);
    EXPECT_EQ(wide.front(), "entry 21");
}

TEST_F(CLILogTailTest, SinceKeepsLaterEntriesEqualOnesAndThoseWhoseTimeDoesNotRead) {
    append(logLine(1, "2024-05-01T09:59:59Z") + logLine(2, "2024-05-01T10:00:00Z") +
           logLine(3, "2024-05-01T10:00:00.500Z") + logLine(4, "yesterday") +
           logLine(5, "2024-05-01T09:00:00.5Z"));
    const Date since = Date(1714557600);  // 2024-05-01T10:00:00Z
    const auto lines = linesOf(tail(std::nullopt, since, Seconds(0.1)));
    EXPECT_EQ(eventMessages(lines), (std::vector<std::string>{"entry 2", "entry 3", "entry 4"}));
    EXPECT_EQ(lines.front()["context"]["since"], "2024-05-01T10:00:00Z");
    // A short stream: the backlog, then the time-out, without a heartbeat.
    EXPECT_EQ(typesOf(lines).back(), "finished");
    EXPECT_EQ(lines.back()["reason"], "timeout");
}

TEST_F(CLILogTailTest, EntriesAreWrittenOnceAcrossReadsButDuplicatesOfOneReadAllCount) {
    append(logLine(1) + logLine(1));
    sleeper.onSleep = [&](int sleep) {
        if (sleep == 1) {
            append(logLine(1) + logLine(2));  // an old entry again, and a new one
        } else if (sleep == 2) {
            append("[2024-05-01T10:00:00Z] [InkvaultApp] [INF");  // a line caught half written
        } else if (sleep == 3) {
            append("O] [test] entry 3\n");
        }
    };
    const auto lines = linesOf(tail(std::nullopt, std::nullopt, Seconds(1.0)));
    // The half-written line is taken as a detail of the entry before it until it is whole.
    EXPECT_EQ(eventMessages(lines),
              (std::vector<std::string>{"entry 1", "entry 1", "entry 2", "entry 2", "entry 3"}));
    EXPECT_EQ(lines[4]["event"]["detailsRaw"], "[2024-05-01T10:00:00Z] [InkvaultApp] [INF");
}

TEST_F(CLILogTailTest, WithAnOutputEachLineIsWrittenWhenItIsMadeAsTheSameBytes) {
    std::string written;
    std::vector<std::size_t> linesAtPauses;
    const auto stream = [&](const CLILineWriter& output) {
        testing::writeFile(log, logLine(1) + logLine(2));
        sleeper.sleepCount = 0;
        sleeper.onSleep = [&](int sleep) {
            linesAtPauses.push_back(
                static_cast<std::size_t>(std::count(written.begin(), written.end(), '\n')));
            if (sleep == 1) {
                append(logLine(3));
            }
        };
        return tailRuntimeLog(testing::invocationOf({"logs", "tail"}), std::nullopt, std::nullopt,
                              Seconds(1.0), log, CLIStreamTiming{clock, sleeper, {}, output});
    };
    const auto gathered = stream({});
    linesAtPauses.clear();
    const auto streamed = stream(CLILineWriter{[&](std::string_view line) { written += line; }, {}});
    EXPECT_EQ(streamed, (CLIInvocationResult{CLIExitCode::success, "", ""}));
    EXPECT_EQ(written, gathered.stdout);
    // The started line and the backlog before the first pause, the appended entry before the next.
    EXPECT_EQ(linesAtPauses, (std::vector<std::size_t>{3, 4, 4, 4}));
}

TEST_F(CLILogTailTest, ACancelledPauseEndsTheStreamWithoutOutput) {
    std::stop_source stop;
    sleeper.onSleep = [&](int) { stop.request_stop(); };
    EXPECT_THROW(tail(std::nullopt, std::nullopt, std::nullopt, stop.get_token()), CancellationError);
}

TEST_F(CLILogTailTest, AnInfiniteLengthCannotBeWrittenAndFailsTheStream) {
    EXPECT_THROW(tail(std::nullopt, std::nullopt, Seconds(std::numeric_limits<double>::infinity())),
                 CLIJSONEncodingError);
}

/// How the reader of a stream's lines leaves, and what the stream does then.
TEST(CLIStreamReaderTest, AStreamEndsQuietlyOnceItsReaderIsGone) {
    enum class Leaving { failedWrite, hangUpAtAPause, otherWriteError };
    struct Case {
        const char* name;
        Leaving leaving;
        /// The pauses the stream makes in all (the reader leaves during the third).
        int expectedPauses;
    };
    const Case cases[] = {
        // No entry arrives: the next line is the heartbeat after 2 s, the eighth pause.
        {"the next write fails", Leaving::failedWrite, 8},
        {"the hang-up is seen before the next pause", Leaving::hangUpAtAPause, 3},
        {"another write error fails the stream", Leaving::otherWriteError, 8},
    };
    for (const bool tail : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(tail ? "logs tail, " : "events watch, ") + c.name);
            testing::ContainerRoot root;
            ContainerCore core{root.container};
            const auto log = root.folder / "runtime.log";
            testing::writeFile(log, logLine(1));
            root.container->healthEventRepository().append(HealthEvent{testing::uuid(1), std::nullopt,
                                                                       "test_event", HealthSeverity::info,
                                                                       "event 1", root.clock.now()});
            testing::ClockAdvancingSleeper sleeper{root.clock};
            std::stop_source runaway;
            bool gone = false;
            sleeper.onSleep = [&](int sleep) {
                gone = gone || sleep == 3;
                if (sleep > 100) {
                    runaway.request_stop();  // the stream did not end: fail rather than run for ever
                }
            };
            std::vector<std::string> written;
            const CLILineWriter output{[&](std::string_view line) {
                                           if (gone) {
                                               if (c.leaving == Leaving::otherWriteError) {
                                                   throw posixError(EIO, "standard output");
                                               }
                                               throw CLIStreamReaderGoneError();
                                           }
                                           written.emplace_back(line);
                                       },
                                       [&] { return c.leaving == Leaving::hangUpAtAPause && gone; }};
            const CLIStreamTiming timing{root.clock, sleeper, runaway.get_token(), output};
            // A length no clock reaches.
            const auto stream = [&] {
                return tail ? tailRuntimeLog(testing::invocationOf({"logs", "tail"}), std::nullopt,
                                             std::nullopt, Seconds(1e308), log, timing)
                            : watchHealthEvents(testing::invocationOf({"events", "watch"}), std::nullopt,
                                                std::nullopt, Seconds(1e308), core, timing);
            };
            if (c.leaving == Leaving::otherWriteError) {
                EXPECT_THROW(stream(), std::system_error);
            } else {
                EXPECT_EQ(stream(), (CLIInvocationResult{CLIExitCode::success, "", ""}));
            }
            EXPECT_EQ(sleeper.sleepCount, c.expectedPauses);
            // What was written before the reader left: the started line and the backlog's event.
            ASSERT_EQ(written.size(), 2u);
            EXPECT_EQ(nlohmann::json::parse(written[0])["type"], "started");
            EXPECT_EQ(nlohmann::json::parse(written[1])["type"], "event");
        }
    }
}

class CLIEventWatchTest : public ::testing::Test {
  protected:
    CLIInvocationResult watch(std::optional<std::int64_t> limit = std::nullopt,
                              std::optional<Date> since = std::nullopt,
                              std::optional<Seconds> timeout = Seconds(0.5)) {
        const CLIStreamTiming timing{root.clock, sleeper, {}};
        return watchHealthEvents(testing::invocationOf({"events", "watch"}), limit, since, timeout, core,
                                 timing);
    }

    HealthEvent event(int index, Date createdAt, std::optional<UUID> id = std::nullopt) {
        return HealthEvent{id.value_or(testing::uuid(static_cast<std::uint8_t>(index))),
                           std::nullopt,
                           "test_event",
                           HealthSeverity::warning,
                           "event " + std::to_string(index),
                           createdAt};
    }

    testing::ContainerRoot root;
    ContainerCore core{root.container};
    testing::ClockAdvancingSleeper sleeper{root.clock};
};

TEST_F(CLIEventWatchTest, TheBacklogIsTheOldestOfTheNewestFiftyEvents) {
    for (int i = 1; i <= 80; ++i) {
        root.container->healthEventRepository().append(event(i, Date(1'700'000'000 + i)));
    }
    const auto lines = linesOf(watch(5));
    EXPECT_EQ(eventMessages(lines),
              (std::vector<std::string>{"event 31", "event 32", "event 33", "event 34", "event 35"}));
    EXPECT_EQ(lines.back()["reason"], "limit_reached");
    EXPECT_EQ(lines[1]["event"],
              nlohmann::json::parse(R"({"createdAt":"2023-11-14T22:13:51Z","eventType":"test_event",
        "id":"00000000-0000-0000-0000-00000000001F","message":"event 31","severity":"warning"})"));
}

TEST_F(CLIEventWatchTest, EventsOfOneReadGoByTimeThenIdentifierAndArrivalOrderHoldsAcrossReads) {
    const Date time(1'700'000'000);
    root.container->healthEventRepository().append(event(2, time));
    root.container->healthEventRepository().append(event(1, time));
    root.container->healthEventRepository().append(event(3, time - 3));  // before since: left out
    sleeper.onSleep = [&](int sleep) {
        if (sleep == 1) {
            // Stored later, created earlier: written in the next read.
            root.container->healthEventRepository().append(event(4, time - 1));
            // The same identifier stored again with other content is not written again.
            auto again = event(1, time + 9);
            again.message = "changed";
            root.container->healthEventRepository().append(again);
        }
    };
    const auto lines = linesOf(watch(std::nullopt, time - 2));
    EXPECT_EQ(eventMessages(lines), (std::vector<std::string>{"event 1", "event 2", "event 4"}));
    EXPECT_FALSE(lines[1]["event"].contains("sourceID"));
}

}  // namespace
}  // namespace inkvault
