// The dispatcher in process over a seeded storage root: its frame (start instant, container,
// completion, errors passing through) and its query cases.
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "InkvaultApp/cli/CLIDispatcher.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "tests/cli/CLIDispatcherTestSupport.hpp"

namespace inkvault {
namespace {

using testing::dispatchError;
using testing::invocationOf;

class CLIDispatcherTest : public ::testing::Test, public testing::DispatcherFixture {};

TEST_F(CLIDispatcherTest, EveryCommandButHelpNeedsTheContainerAndItsErrorPassesThroughUnchanged) {
    const auto noStore = []() -> std::shared_ptr<InkvaultContainer> { throw std::runtime_error("no store"); };
    for (const auto& words : std::vector<std::vector<std::string>>{{"history", "list"}, {"status", "get"}}) {
        try {
            executeCLICommand(invocationOf(words), bundle, true, noStore);
            ADD_FAILURE() << "the command ran without a container";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "no store");
        }
    }
    // The catalogue needs nothing of the storage root: it answers without asking for a container.
    const auto help = executeCLICommand(invocationOf({"help"}), bundle, true, noStore);
    EXPECT_EQ(help.exitCode, CLIExitCode::success);
}

TEST_F(CLIDispatcherTest, TheContainerIsReleasedOnEveryWayOut) {
    std::weak_ptr<InkvaultContainer> made;
    const auto factory = [&] {
        auto container =
            std::make_shared<InkvaultContainer>(root.paths, root.manager, root.clock, root.uuids);
        made = container;
        return container;
    };
    const auto outcome = executeCLICommand(invocationOf({"history", "list"}), bundle, true, factory);
    EXPECT_EQ(outcome.exitCode, CLIExitCode::success);
    EXPECT_TRUE(made.expired());
    EXPECT_THROW(
        executeCLICommand(invocationOf({"history", "get", "--history-id", seed.nextID().uuidString()}),
                          bundle, true, factory),
        CLIError);
    EXPECT_TRUE(made.expired());
}

TEST_F(CLIDispatcherTest, TheDurationCountsFromBeforeTheContainerIsMade) {
    const auto outcome = executeCLICommand(invocationOf({"history", "list"}), bundle, true, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        return root.container;
    });
    EXPECT_GE(nlohmann::json::parse(outcome.stdout)["durationMs"].get<std::int64_t>(), 60);
}

TEST_F(CLIDispatcherTest, AnErrorOfTheWorkReachesTheCallerAsTheSameValue) {
    const DomainError failure("Inkvault.MetadataStore", 11, "database disk image is malformed");
    hook = [&](std::string_view operation) {
        if (operation == "listHistories") {
            throw failure;
        }
    };
    try {
        execute({"history", "list"});
        ADD_FAILURE() << "the command succeeded";
    } catch (const DomainError& error) {
        EXPECT_EQ(error.domain(), failure.domain());
        EXPECT_EQ(error.code(), failure.code());
        EXPECT_EQ(error.message(), failure.message());
    }
}

TEST_F(CLIDispatcherTest, TheEnvelopeNamesTheCommandAndFollowsPretty) {
    const auto compact = execute({"history", "list"});
    EXPECT_TRUE(compact.stdout.starts_with(R"({"command":"history.list","durationMs":)"));
    EXPECT_TRUE(compact.stdout.ends_with(R"(,"ok":true,"result":{"items":[]},"schemaVersion":1})"
                                         "\n"));
    const auto pretty = execute({"history", "list", "--pretty"});
    EXPECT_NE(pretty.stdout.find("\n  \"durationMs\""), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(pretty.stdout)["result"],
              nlohmann::json::parse(compact.stdout)["result"]);
    EXPECT_TRUE(pretty.stdout.ends_with("}\n"));
}

}  // namespace
}  // namespace inkvault
