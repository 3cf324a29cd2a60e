// The query commands of the bundle's executable, run as separate processes over a storage root
// that the test seeded: exit statuses, standard output byte for byte, standard error empty.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIRecords.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "tests/cli/CLIProcessFixture.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/StoreSeeding.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

// Seeds a store inside the test process, then starts the executable over the same storage root and
// checks what it reports. The expected values come from the seeded records or from the container's
// own repositories, run through the same converters and envelopes that the command line uses. The
// members depend on each other in declaration order: paths needs the fixture's root, container
// needs paths, seed needs container, and sourceID is the first thing seeded. A test therefore
// finishes its seeding before it calls run, and each run sees the rows written until then.
class CLIQueryExecutableTest : public ::testing::Test, protected testing::CLIProcessFixture {
  protected:
    CLIQueryExecutableTest() { environment["INKVAULT_INTERNAL_CLI"] = "1"; }

    StoragePaths paths{root};
    // The lambda reads paths, so this member must stay below it. The directories are prepared
    // first, so the container opens its store in folders that already exist.
    std::shared_ptr<InkvaultContainer> container = [this] {
        paths.prepareDirectories(FileManager::defaultManager());
        return std::make_shared<InkvaultContainer>(paths, std::make_shared<testing::FixedServiceManager>());
    }();
    // Refers to the container, so it is declared after it and destroyed before it.
    testing::StoreSeeder seed{*container};
    // Each test starts with this one source in the store, which is why the source list below
    // expects a single item.
    UUID sourceID = seed.source().id;
};

TEST_F(CLIQueryExecutableTest, ListsAndLookupsPrintTheSeededRecordsByteForByte) {
    // The escapes spell "été" in UTF-8, to take non-ASCII text through the process boundary. The
    // letter t is no hex digit, so it ends the escape before it.
    const auto history = seed.history({.title = "Budget \xC3\xA9t\xC3\xA9", .lineageKey = "budget"});
    const auto empty = seed.history({.title = "Empty"});
    // Seeded before the newer one, so that insertion order and the expected order differ.
    const auto older =
        seed.snapshot({.historyID = history.id, .sourceID = sourceID, .acceptedAt = 1.5, .content = "a"});
    const auto newer = seed.snapshot({.historyID = history.id,
                                      .sourceID = sourceID,
                                      .acceptedAt = 2.25,
                                      .content = "b",
                                      .observedSourceModificationAt = seed.at(2)});
    // Read after the snapshots are in, so that the summaries reflect them. The repository's order
    // is also the order expected from the command.
    const auto summaries = container->historyRepository().listHistories();

    auto outcome = run({"history", "list"});
    CLIListResult<CLIHistorySummaryRecord> histories;
    for (const auto& summary : summaries) {
        histories.items.push_back(CLIHistorySummaryRecord::fromHistorySummary(summary));
    }
    expectSuccess(outcome, "history.list", histories);

    outcome = run({"history", "get", "--history-id", empty.id.uuidString()});
    // Relies on the repository placing the history without snapshots last, so that back() is the
    // record of empty.
    expectSuccess(outcome, "history.get", histories.items.back());

    outcome = run({"snapshot", "list", "--history-id", history.id.uuidString()});
    // Newest first by acceptedAt: 2.25 comes before 1.5.
    expectSuccess(outcome, "snapshot.list",
                  CLIListResult<CLISnapshotRecordSummary>{
                      {CLISnapshotRecordSummary::fromSnapshot(newer), CLISnapshotRecordSummary::fromSnapshot(older)}});

    outcome = run({"source", "list"});
    expectSuccess(outcome, "source.list",
                  CLIListResult<CLIRecoverySourceSummary>{{CLIRecoverySourceSummary::fromRecoverySource(
                      *container->recoverySourceRepository().source(sourceID))}});
}

TEST_F(CLIQueryExecutableTest, LookupsOfUnknownIdentifiersExitWithTheirClassAndUpperCaseDetails) {
    const auto history = seed.history();
    const auto other = seed.history({.title = "Other"});
    // This snapshot exists, but under the other history, which sets a mismatch apart from an
    // unknown identifier.
    const auto foreign = seed.snapshot({.historyID = other.id, .sourceID = sourceID});
    // Written in lower case with letters in it, so that the upper-case form in the error details
    // can be told from an echo of the argument.
    const std::string unknown = "abcdef01-2345-4678-89ab-cdef01234567";
    const UUID unknownID = *UUID::fromString(unknown);
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string command;
        CLIError error;
    };
    // Status 3 stands for something not found, status 2 for a snapshot that exists under a
    // different history. The second row passes a real identifier of the wrong kind: a source's id
    // is still an unknown history.
    const std::vector<Case> cases{
        {{"source", "get", "--source-id", unknown}, 3, "source.get", CLIError::sourceNotFound(unknownID)},
        {{"history", "get", "--history-id", sourceID.uuidString()},
         3,
         "history.get",
         CLIError::historyNotFound(sourceID)},
        {{"snapshot", "list", "--history-id", unknown},
         3,
         "snapshot.list",
         CLIError::historyNotFound(unknownID)},
        {{"snapshot", "preview", "--history-id", history.id.uuidString(), "--snapshot-id", unknown},
         3,
         "snapshot.preview",
         CLIError::snapshotNotFound(unknownID)},
        {{"snapshot", "preview", "--history-id", history.id.uuidString(), "--snapshot-id",
          foreign.id.uuidString()},
         2,
         "snapshot.preview",
         CLIError::snapshotHistoryMismatch(history.id, foreign.id)},
        {{"snapshot", "operations", "--snapshot-id", unknown},
         3,
         "snapshot.operations",
         CLIError::snapshotNotFound(unknownID)},
    };
    for (const auto& [words, status, command, error] : cases) {
        SCOPED_TRACE(command);
        const auto outcome = run(words);
        EXPECT_EQ(outcome.status, status);
        expectFailure(outcome, command, error);
    }
    // The rows above name their expected error as a CLIError, not as text, so the letter case is
    // pinned here on the written envelope itself.
    EXPECT_NE(writeJSONEnvelope(CLIFailureEnvelope("source.get", CLIError::sourceNotFound(unknownID), "InkvaultApp"), false)
                  .find("ABCDEF01-2345"),
              std::string::npos);
}

TEST_F(CLIQueryExecutableTest, StatusPreviewAndQueuesOverTheSeededStore) {
    const auto history = seed.history({.title = "Letter"});
    const auto snapshot = seed.snapshot({.historyID = history.id, .sourceID = sourceID});
    seed.preview({.snapshotID = snapshot.id, .plainText = "Dear Sir"});
    seed.event({.severity = HealthSeverity::error, .message = "Failed."});
    seed.stagedCandidate({.sourceID = sourceID});

    auto outcome = run({"status", "get"});
    // Stops the test here on failure, because parsing output that is not JSON would throw and hide
    // the exit status.
    ASSERT_EQ(outcome.status, 0) << outcome.standardOutput;
    EXPECT_EQ(outcome.standardError, "");
    const auto status = nlohmann::json::parse(outcome.standardOutput)["result"];
    EXPECT_EQ(status["latestAcceptedSnapshot"]["id"], snapshot.id.uuidString());
    EXPECT_EQ(status["recentEvents"][0]["severity"], "error");
    EXPECT_EQ(status["helperRegistrationState"], "enabled");
    EXPECT_EQ(status["paths"]["storage"]["root"], paths.rootDirectory().string());

    // A history with one snapshot has no predecessor to compare with, so the changes mode answers
    // with a notice and the stored text as a plain line.
    outcome = run({"snapshot", "preview", "--history-id", history.id.uuidString(), "--snapshot-id",
                   snapshot.id.uuidString(), "--mode", "changes"});
    EXPECT_EQ(outcome.status, 0);
    const auto preview = nlohmann::json::parse(outcome.standardOutput)["result"];
    EXPECT_EQ(preview["notice"],
              "First snapshot in this history, so Quillstash is showing the stored text preview.");
    EXPECT_EQ(preview["lines"], nlohmann::json::parse(R"([{"kind":"plain","text":"Dear Sir"}])"));

    // The candidate was seeded without a status, so the single item also depends on the seeder's
    // default being staged.
    outcome = run({"admin", "staged-candidates", "--status", "staged"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(nlohmann::json::parse(outcome.standardOutput)["result"]["items"].size(), 1U);
}

}  // namespace
}  // namespace inkvault
