// The dispatcher in process over a seeded storage root: its frame (start instant, container,
// completion, errors passing through) and its query cases.
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "InkvaultApp/cli/CLIDispatcher.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "tests/cli/CLIDispatcherTestSupport.hpp"

namespace inkvault {
namespace {

using testing::dispatchError;
using testing::invocationOf;

// gtest builds a new instance for each test, so the storage root, the seeder and the hook start
// afresh and nothing set in one test reaches the next.
class CLIDispatcherTest : public ::testing::Test, public testing::DispatcherFixture {};

TEST_F(CLIDispatcherTest, EveryCommandButHelpNeedsTheContainerAndItsErrorPassesThroughUnchanged) {
    // Throws a plain `runtime_error`, so a dispatcher that translated or reworded it would fail
    // the comparison of the text below.
    const auto noStore = []() -> std::shared_ptr<InkvaultContainer> { throw std::runtime_error("no store"); };
    for (const auto& words : std::vector<std::vector<std::string>>{{"history", "list"}, {"status", "get"}}) {
        try {
            executeCLICommand(invocationOf(words), bundle, true, noStore);
            // ADD_FAILURE records the failure without throwing, so the handler below does not
            // swallow it and the loop goes on to the next words.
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
    // A weak pointer watches without owning: `expired()` turns true once the last shared owner has
    // let go.
    std::weak_ptr<InkvaultContainer> made;
    const auto factory = [&] {
        // Makes a container of its own over the fixture's paths. The fixture holds
        // `root.container` for the whole test, so that one could not show a release. The returned
        // pointer is the one strong reference handed out.
        auto container =
            std::make_shared<InkvaultContainer>(root.paths, root.manager, root.clock, root.uuids);
        made = container;
        return container;
    };
    const auto outcome = executeCLICommand(invocationOf({"history", "list"}), bundle, true, factory);
    EXPECT_EQ(outcome.exitCode, CLIExitCode::success);
    EXPECT_TRUE(made.expired());
    // The ID is drawn from the seeder but no history is stored under it, so the lookup throws. The
    // factory overwrites `made` when called, so the check after this concerns the container that
    // the error unwound past.
    EXPECT_THROW(
        executeCLICommand(invocationOf({"history", "get", "--history-id", seed.nextID().uuidString()}),
                          bundle, true, factory),
        CLIError);
    EXPECT_TRUE(made.expired());
}

TEST_F(CLIDispatcherTest, TheDurationCountsFromBeforeTheContainerIsMade) {
    // `sleep_for` blocks for at least the time given, so a duration counted from after the factory
    // returned would miss these 60 ms. The check is a lower bound because a loaded machine may
    // take longer.
    const auto outcome = executeCLICommand(invocationOf({"history", "list"}), bundle, true, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        return root.container;
    });
    EXPECT_GE(nlohmann::json::parse(outcome.stdout)["durationMs"].get<std::int64_t>(), 60);
}

TEST_F(CLIDispatcherTest, AnErrorOfTheWorkReachesTheCallerAsTheSameValue) {
    const DomainError failure("Inkvault.MetadataStore", 11, "database disk image is malformed");
    // The hook throws on this one operation and lets the others pass. The three parts of the error
    // are compared one by one in the handler, so a changed domain, code or message shows up
    // separately.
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

/// Another process keeps the store busy past its wait (one nobody can name here): the doctor
/// answers with the lock as its finding whether the open or a read of its report met it, while a
/// change fails busy.
TEST_F(CLIDispatcherTest, ABusyStoreIsTheDoctorsFindingWhereverItIsMetAndAChangesFailure) {
    const auto busy = [] { return MetadataStoreError("database is locked", 5); };
    // A factory rather than an object, since each environment is handed over as a `unique_ptr`.
    // One goes into the resources of `busyWhileReading`; the dispatcher also gets the factory
    // itself, for a run whose open threw and so left no resources.
    const auto environment = [&] {
        return std::make_unique<CLIRunEnvironment>(root.paths, processes, root.clock, ownPID);
    };
    // The return type must be spelled out: a lambda that only throws would deduce `void`, which
    // does not fit the factory type.
    const CLIRunFactory busyAtTheOpen = []() -> CLIRunResources {
        throw MetadataStoreError("database is locked", 5);
    };
    // The open succeeds here and the error comes from `listSources`, so the doctor meets the lock
    // in the middle of its report.
    const CLIRunFactory busyWhileReading = [&] {
        return CLIRunResources{.container = root.container,
                               .core = std::make_unique<ContainerCore>(root.container,
                                                                       [&](std::string_view operation) {
                                                                           if (operation == "listSources") {
                                                                               throw busy();
                                                                           }
                                                                       }),
                               .environment = environment()};
    };
    const struct Case {
        const char* name;
        std::vector<std::string> words;
        const CLIRunFactory* makeRun;
        const char* finding;  // the doctor's; none for a change, which fails database_busy
    } cases[] = {
        {"the doctor, at the open", {"doctor", "run"}, &busyAtTheOpen, "metadata_database_locked"},
        {"the doctor, while its report reads",
         {"doctor", "run"},
         &busyWhileReading,
         "metadata_database_locked"},
        {"a change, at the open", {"monitoring", "disable"}, &busyAtTheOpen, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = [&] {
            return executeCLICommandWithResources(invocationOf(c.words), bundle, true, *c.makeRun, {}, {},
                                                  environment);
        };
        // A null `finding` marks a change: it must throw, and `continue` skips the checks of the
        // doctor's report.
        if (c.finding == nullptr) {
            try {
                run();
                ADD_FAILURE() << "the change succeeded";
            } catch (const CLIError& error) {
                EXPECT_EQ(error.code(), "database_busy");
                EXPECT_EQ(error.exitCode(), CLIExitCode::busy);
            }
            continue;
        }
        const auto outcome = run();
        // The lock is something the doctor reports, not a failure of its run, so the exit code
        // stays success. ASSERT ends the test here, before output of a failed run would be parsed.
        ASSERT_EQ(outcome.exitCode, CLIExitCode::success) << outcome.stdout;
        std::set<std::string> codes;
        const auto report = nlohmann::json::parse(outcome.stdout);
        for (const auto& finding : report["result"]["findings"]) {
            codes.insert(finding["code"].get<std::string>());
        }
        // Membership is enough: other findings may stand beside the lock.
        EXPECT_TRUE(codes.contains(c.finding)) << outcome.stdout;
    }
}

TEST_F(CLIDispatcherTest, TheEnvelopeNamesTheCommandAndFollowsPretty) {
    const auto compact = execute({"history", "list"});
    // The keys stand in alphabetical order, so the one value that varies between runs,
    // `durationMs`, lies between two fixed parts. Comparing the start and the end covers the rest
    // of the line, including its final newline.
    EXPECT_TRUE(compact.stdout.starts_with(R"({"command":"history.list","durationMs":)"));
    EXPECT_TRUE(compact.stdout.ends_with(R"(,"ok":true,"result":{"items":[]},"schemaVersion":1})"
                                         "\n"));
    // Pretty output may differ in white space but not in content: the second line is indented by
    // two spaces, and both results are equal once parsed.
    const auto pretty = execute({"history", "list", "--pretty"});
    EXPECT_NE(pretty.stdout.find("\n  \"durationMs\""), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(pretty.stdout)["result"],
              nlohmann::json::parse(compact.stdout)["result"]);
    EXPECT_TRUE(pretty.stdout.ends_with("}\n"));
}

}  // namespace
}  // namespace inkvault
