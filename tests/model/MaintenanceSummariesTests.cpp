/*
 * Checks the sentences and change flags that the maintenance summaries produce, and the equality
 * of MaintenanceStats. The summaries are aggregates filled from bare numbers, so the position of a
 * number in the braces decides what it counts. The combined summary is compared with sentences
 * taken from its two part summaries, and their wording is pinned separately as literal text.
 */
#include <gtest/gtest.h>

#include "InkvaultCore/model/MaintenanceSummaries.hpp"

namespace inkvault {
namespace {

// Five values of one type are passed on by position, so swapping two of them here or in a call
// compiles silently and shows up only in the sentences.
RetentionMaintenanceSummary retention(std::int64_t attempts, std::int64_t events, std::int64_t operations,
                                      std::int64_t snapshots, std::int64_t histories) {
    return RetentionMaintenanceSummary{attempts, events, operations, snapshots, histories};
}

TEST(RetentionMaintenanceSummaryTest, Sentences) {
    // Just the count 1 takes the singular; 0 and -1 read as plurals, and 1234567 is printed
    // without digit grouping.
    const std::pair<RetentionMaintenanceSummary, const char*> rows[] = {
        {retention(0, 0, 0, 0, 0),
         "Retention maintenance pruned 0 capture attempts, 0 health events, 0 recovery activity entries, and "
         "0 "
         "stored snapshots, and removed 0 empty histories."},
        {retention(1, 1, 1, 1, 1),
         "Retention maintenance pruned 1 capture attempt, 1 health event, 1 recovery activity entry, and 1 "
         "stored "
         "snapshot, and removed 1 empty history."},
        {retention(2, 10, 3, 1234567, -1),
         "Retention maintenance pruned 2 capture attempts, 10 health events, 3 recovery activity entries, "
         "and "
         "1234567 stored snapshots, and removed -1 empty histories."},
    };
    for (const auto& [summary, sentence] : rows) {
        EXPECT_EQ(summary.userFacingMessage(), sentence);
    }
}

TEST(RetentionMaintenanceSummaryTest, DidChangeWhenAnyCountIsPositive) {
    EXPECT_FALSE(retention(0, 0, 0, 0, 0).didChange());
    // A negative count is not a change, which rules out a plain test for nonzero.
    EXPECT_FALSE(retention(-1, 0, 0, 0, 0).didChange());
    // Raises one count at a time, so a count that didChange() forgets fails under its own index.
    for (int i = 0; i < 5; ++i) {
        std::array<std::int64_t, 5> counts{};
        counts[i] = 1;
        EXPECT_TRUE(retention(counts[0], counts[1], counts[2], counts[3], counts[4]).didChange()) << i;
    }
}

TEST(BlobCompactionSummaryTest, SentencesAndDidChange) {
    // The inner parentheses keep the commas between the braces from splitting the macro's
    // arguments. Across the two sentences, 1, 2, 0 and 0, 1, 1 show each noun once in the singular
    // and once in the plural.
    EXPECT_EQ(
        (BlobCompactionSummary{1, 2, 0}.userFacingMessage()),
        "Blob compaction removed 1 orphaned blob reference, 2 orphaned blob files, and 0 stray blob files.");
    EXPECT_EQ(
        (BlobCompactionSummary{0, 1, 1}.userFacingMessage()),
        "Blob compaction removed 0 orphaned blob references, 1 orphaned blob file, and 1 stray blob file.");
    EXPECT_FALSE((BlobCompactionSummary{0, 0, 0}.didChange()));
    EXPECT_TRUE((BlobCompactionSummary{1, 0, 0}.didChange()));
    EXPECT_TRUE((BlobCompactionSummary{0, 1, 0}.didChange()));
    EXPECT_TRUE((BlobCompactionSummary{0, 0, 1}.didChange()));
}

TEST(ManualMaintenanceSummaryTest, ReportsOnlyThePartsThatChanged) {
    // Taking the expected parts from the part summaries makes the rows below test how parts are
    // chosen and joined, not how they are worded.
    const auto retentionSentence = retention(0, 0, 0, 0, 1).userFacingMessage();
    const auto compactionSentence = BlobCompactionSummary{0, 0, 3}.userFacingMessage();
    struct Row {
        ManualMaintenanceSummary summary;
        bool changed;
        std::string message;
    };
    // A part without changes is dropped, two changed parts are joined by one space, and a fixed
    // sentence stands in when neither changed.
    const Row rows[] = {
        {{retention(0, 0, 0, 0, 1), {0, 0, 0}}, true, retentionSentence},
        {{retention(0, 0, 0, 0, 0), {0, 0, 3}}, true, compactionSentence},
        {{retention(0, 0, 0, 0, 1), {0, 0, 3}}, true, retentionSentence + " " + compactionSentence},
        {{retention(0, 0, 0, 0, 0), {0, 0, 0}},
         false,
         "Maintenance finished. Nothing needed pruning or compaction."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.summary.didChange(), row.changed) << row.message;
        EXPECT_EQ(row.summary.userFacingMessage(), row.message);
    }
    // Ties the first row to literal text, since a wrong part sentence would otherwise match itself
    // on both sides.
    EXPECT_EQ(rows[0].message,
              "Retention maintenance pruned 0 capture attempts, 0 health events, 0 recovery activity "
              "entries, and 0 "
              "stored snapshots, and removed 1 empty history.");
}

TEST(MaintenanceStatsTest, EqualityCoversOptionalTimesAndNestedStats) {
    const MaintenanceStats stats{4096, {3, 900}, 12, Date(10), Date(20)};
    auto other = stats;
    other.lastBlobCompactionAt.reset();
    EXPECT_NE(stats, other);
    // Starts from an equal copy again; otherwise the missing time from the step above would hide
    // whether the nested byte total is compared.
    other = stats;
    other.blobReferenceStats.totalBytes = 901;
    EXPECT_NE(stats, other);
    EXPECT_EQ(stats, (MaintenanceStats{4096, {3, 900}, 12, Date(10), Date(20)}));
}

}  // namespace
}  // namespace inkvault
