/*
 * Exercises the merging of duplicate recovery histories at two levels. The database tests fill a
 * fresh HistoryCleanupFixture with sources, histories and captures, call runIfNeeded, then compare
 * the returned counts with the rows left in the tables and, in some tests, with the runtime log.
 * The order tests at the end build candidates in memory and check the choices the merge rests on:
 * which history survives, which source its key names, and which histories qualify at all. Every
 * database test must finish its setup before the pass runs, since the expected rows are derived
 * from that state.
 */
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/maintenance/DuplicateHistoryMerge.hpp"
#include "InkvaultCore/maintenance/HistoryCleanupService.hpp"
#include "tests/maintenance/HistoryCleanupFixture.hpp"
#include "tests/support/RuntimeLogReader.hpp"

namespace inkvault {
namespace {

using history_cleanup::CleanupCandidate;
using history_cleanup::CleanupSnapshot;
using history_cleanup::makeCleanupCandidate;
using history_cleanup::preferredSourceID;
using history_cleanup::SnapshotGroups;
using history_cleanup::survivorPrecedes;
using testing::blobHash;
using testing::HistoryCleanupFixture;

std::string id(std::uint8_t n) {
    return HistoryCleanupFixture::id(n);
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not matched again. The searched text must not be empty: an empty pattern is found at every
// position and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

/// The rows with every mention of one history's identifier turned into another's.
std::vector<std::string> movedRows(std::vector<std::string> rows, const std::string& from,
                                   const std::string& to) {
    for (auto& row : rows) {
        // The quotes are part of the pattern, so only a column whose whole value is the identifier
        // changes. An identifier embedded in a longer text, such as the source at the start of a
        // lineage key, stays as it is.
        row = replaced(row, "'" + from + "'", "'" + to + "'");
    }
    return rows;
}

// Spells out the stored key format by hand, so the expectations do not depend on the code under
// test. With the slug memo the result is the source identifier followed by
// ::autorecovery-save-of-memo.
std::string keyOf(const std::string& sourceID, const std::string& slug) {
    return sourceID + "::autorecovery-save-of-" + slug;
}

TEST(DuplicateHistoryMergeTest, DuplicatesFoldIntoTheSurvivorWithEverySnapshotPreviewAndEvidenceRow) {
    HistoryCleanupFixture fixture;
    const auto source = id(0xA1);
    fixture.addSource(source);
    const auto survivor = id(0x21);
    const auto captured = id(0x22);
    const auto empty = id(0x23);
    // Already titled canonically, but with fewer snapshots than the second one, which holds the
    // canonical key; the third has no snapshot and identifies itself through its key and title.
    fixture.addHistory(survivor, "Quarterly Plan", "highConfidence");
    fixture.addCapture(id(0x51), survivor, source, "AutoRecovery save of Quarterly Plan.asd", 100,
                       blobHash('a'));
    // The directory and the trailing 3 do not make this another document: the capture belongs to
    // the same lineage as the one above.
    fixture.addCapture(id(0x52), survivor, source, "/w/AutoRecovery save of Quarterly Plan 3.asd", 150,
                       blobHash('b'));
    fixture.addHistory(captured, "AutoRecovery save of Quarterly Plan", "lowConfidence",
                       keyOf(source, "quarterly-plan"), 300);
    // Same blob hash as the survivor's second capture. Equal content does not make a snapshot
    // redundant, so both rows have to be there after the merge.
    fixture.addCapture(id(0x53), captured, source, "AutoRecovery save of Quarterly Plan.asd", 200,
                       blobHash('b'));
    fixture.addCapture(id(0x54), captured, source, "AutoRecovery save of Quarterly Plan.asd", 250,
                       blobHash('c'));
    fixture.addCapture(id(0x55), captured, source, "Quarterly Plan.docx", 300, blobHash('d'),
                       "excelRecoveryFile");
    // The key supplies only the source here. Its slug, older, disagrees with the title, yet the
    // history still joins quarterly-plan, so the document is taken from the title.
    fixture.addHistory(empty, "Quillstash recovery of Quarterly-Plan", "unbound", keyOf(source, "older"),
                       500);
    // The expectation is the state before the pass with both duplicates' identifiers rewritten to
    // the survivor's. Comparing whole tables against it shows that rows changed owner and nothing
    // else. It has to be taken before runIfNeeded.
    auto expected = fixture.dumpAll();
    for (auto& [table, rows] : expected) {
        rows = movedRows(movedRows(rows, captured, survivor), empty, survivor);
    }

    const auto summary = fixture.service->runIfNeeded(5);

    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(*summary, (HistoryCleanupSummary{2, 2, 1, 0}));
    EXPECT_EQ(
        summary->userFacingMessage(),
        "Cleaned up legacy recovery histories: merged 2 duplicate recovery histories and standardized 1 "
        "surviving title.");
    auto after = fixture.dumpAll();
    for (const auto* table : {"snapshot", "snapshot_preview", "binding_evidence", "recovery_operation",
                              "recovery_artifact_cleanup", "blob_ref"}) {
        EXPECT_EQ(after.at(table), expected.at(table)) << table;
    }
    // The surviving row combines all three histories: its own identifier and title, the canonical
    // key that the second one held, and the time 500 from the third, which is later than the
    // newest capture at 300. The binding state drops from highConfidence to lowConfidence.
    EXPECT_EQ(after.at("document_history"),
              (std::vector<std::string>{"'" + survivor + "'|'Quarterly Plan'|'lowConfidence'|'" +
                                        keyOf(source, "quarterly-plan") + "'|'/docs/Quarterly Plan'|500.0"}));
    EXPECT_EQ(fixture.rows("SELECT message FROM health_event;"),
              std::vector<std::string>{summary->userFacingMessage()});
}

TEST(DuplicateHistoryMergeTest, SameDocumentUnderTwoExistingSourcesStaysApart) {
    HistoryCleanupFixture fixture;
    const auto first = id(0xA1);
    const auto second = id(0xA2);
    fixture.addSource(first);
    fixture.addSource(second);
    fixture.addHistory(id(0x21), "Notes");
    fixture.addCapture(id(0x51), id(0x21), first, "AutoRecovery save of Notes.asd", 100, blobHash('a'));
    // This history ties with the first on snapshot count and has the later capture, but its title
    // is not the canonical Notes, so the first one survives.
    fixture.addHistory(id(0x22), "Notes (2)");
    fixture.addCapture(id(0x52), id(0x22), first, "AutoRecovery save of Notes 2.asd", 200, blobHash('b'));
    fixture.addHistory(id(0x23), "Notes");
    fixture.addCapture(id(0x53), id(0x23), second, "AutoRecovery save of Notes.asd", 300, blobHash('c'));

    // Only the two histories of the first source merge. Both remaining histories are brought to
    // canonical form, including the one of the second source that merged with nothing, hence the 2
    // in third place.
    EXPECT_EQ(fixture.service->runIfNeeded(5), (HistoryCleanupSummary{1, 1, 2, 0}));

    // The 200.0 comes from the history that was folded in; the survivor's own capture was taken at
    // 100.
    EXPECT_EQ(fixture.rows("SELECT id || ' ' || lineage_key || ' ' || last_snapshot_at FROM document_history "
                           "ORDER BY id;"),
              (std::vector<std::string>{id(0x21) + " " + keyOf(first, "notes") + " 200.0",
                                        id(0x23) + " " + keyOf(second, "notes") + " 300.0"}));
    EXPECT_EQ(fixture.rows("SELECT history_id FROM snapshot ORDER BY id;"),
              (std::vector<std::string>{id(0x21), id(0x21), id(0x23)}));
}

TEST(DuplicateHistoryMergeTest, LineageOfAVanishedSourceJoinsTheExistingOneAndTakesItsKey) {
    HistoryCleanupFixture fixture;
    const auto existing = id(0xA1);
    const auto vanished = id(0xA9);
    fixture.addSource(existing);
    fixture.addHistory(id(0x21), "Draft");
    // The vanished source is never passed to addSource; captures refer to it all the same. That is
    // what distinguishes this case from two existing sources, whose histories stay apart.
    fixture.addCapture(id(0x51), id(0x21), vanished, "AutoRecovery save of Draft.asd", 100, blobHash('a'));
    fixture.addCapture(id(0x52), id(0x21), vanished, "AutoRecovery save of Draft.asd", 200, blobHash('b'));
    fixture.addHistory(id(0x22), "AutoRecovery save of Draft");
    fixture.addCapture(id(0x53), id(0x22), existing, "AutoRecovery save of Draft.asd", 300, blobHash('c'));

    EXPECT_EQ(fixture.service->runIfNeeded(5), (HistoryCleanupSummary{1, 1, 1, 0}));

    // The survivor and the source of its key are chosen separately. History 0x21 wins with the
    // canonical title and two snapshots against one, but its own source no longer exists, so the
    // key is built from the source of the history it absorbs.
    EXPECT_EQ(fixture.rows("SELECT id || ' ' || title || ' ' || lineage_key FROM document_history;"),
              std::vector<std::string>{id(0x21) + " Draft " + keyOf(existing, "draft")});
    EXPECT_EQ(fixture.rows("SELECT DISTINCT history_id FROM snapshot;"), std::vector<std::string>{id(0x21)});
}

TEST(DuplicateHistoryMergeTest, SingleHistoryIsRewrittenOnlyWhereItDiffersFromItsCanonicalForm) {
    struct Case {
        std::string bindingState;
        std::optional<std::string> lineageKey;
        std::optional<double> lastSnapshotAt;
        bool rewritten;
    };
    const auto source = id(0xA1);
    // The first case is already canonical and the others each depart from it in a single column,
    // so a failure points at the column that was not compared. In the last two the stored time is
    // absent or 150, behind the only capture at 200, and has to be raised to 200.
    const std::vector<Case> cases{
        {"lowConfidence", keyOf(source, "memo"), 200, false},
        {"highConfidence", keyOf(source, "memo"), 200, true},
        {"unbound", keyOf(source, "memo"), 200, true},
        {"lowConfidence", std::nullopt, 200, true},
        {"lowConfidence", keyOf(source, "memo-old"), 200, true},
        {"lowConfidence", keyOf(source, "memo"), std::nullopt, true},
        {"lowConfidence", keyOf(source, "memo"), 150, true},
    };
    for (const auto& [bindingState, lineageKey, lastSnapshotAt, rewritten] : cases) {
        // A new fixture for each case keeps the result of one pass from influencing the next.
        HistoryCleanupFixture fixture;
        fixture.addSource(source);
        fixture.addHistory(id(0x21), "Memo", bindingState, lineageKey, lastSnapshotAt);
        fixture.addCapture(id(0x51), id(0x21), source, "AutoRecovery save of Memo.asd", 200, blobHash('a'));
        auto before = fixture.dumpAll();

        const auto summary = fixture.service->runIfNeeded(5);

        const std::string label = bindingState + " " + lineageKey.value_or("NULL") + " " +
                                  std::to_string(lastSnapshotAt.value_or(-1));
        ASSERT_TRUE(summary.has_value()) << label;
        EXPECT_EQ(summary->canonicalizedHistoryCount, rewritten ? 1 : 0) << label;
        // Concatenation with NULL gives NULL in SQLite, so a key or time left unset would spoil
        // the whole text and fail the comparison.
        EXPECT_EQ(fixture.scalar("SELECT title || ' ' || binding_state || ' ' || lineage_key || ' ' || "
                                 "last_snapshot_at FROM document_history;"),
                  "Memo lowConfidence " + keyOf(source, "memo") + " 200.0")
            << label;
        if (!rewritten) {
            // Counting zero rewrites is not enough; the tables must also be identical. Only
            // app_settings may differ, because a pass can leave its mark there without touching a
            // history.
            auto after = fixture.dumpAll();
            after.erase("app_settings");
            before.erase("app_settings");
            EXPECT_EQ(after, before);
        }
    }
}

TEST(DuplicateHistoryMergeTest, HistoriesWithoutOneCanonicalIdentityAreLeftAlone) {
    HistoryCleanupFixture fixture;
    const auto source = id(0xA1);
    fixture.addSource(source);
    // Word captures of two different documents.
    fixture.addHistory(id(0x21), "Alpha");
    // Both captures are valid on their own, but they name the slugs alpha and beta. A history with
    // more than one document has no single key it could take, so it is neither merged nor split.
    fixture.addCapture(id(0x51), id(0x21), source, "AutoRecovery save of Alpha.asd", 100, blobHash('a'));
    fixture.addCapture(id(0x52), id(0x21), source, "AutoRecovery save of Beta.asd", 200, blobHash('b'));
    // The same slug, but neither a Word capture nor a key and title that name a lineage.
    fixture.addHistory(id(0x22), "AutoRecovery save of Alpha", "unbound", "no-separator");
    fixture.addCapture(id(0x53), id(0x22), source, "AutoRecovery save of Alpha.xlsb", 300, blobHash('c'),
                       "excelRecoveryFile");
    // The title matches the slug, but the part of the key before the separator is not a UUID, so
    // there is no source to build a lineage from.
    fixture.addHistory(id(0x23), "Alpha", "unbound", keyOf("not-a-uuid", "alpha"));
    // Here the key is well formed and its source exists. That alone does not identify the history:
    // the title carries no recovery name that fits, and Alpha.docx is not an AutoRecovery file.
    fixture.addHistory(id(0x24), "Alpha plain title", "unbound", keyOf(source, "alpha"));
    fixture.addCapture(id(0x54), id(0x24), source, "Alpha.docx", 400, blobHash('d'));
    auto before = fixture.dumpAll();

    // The pass returns a summary of zeros, not an empty optional, when it finds nothing to do. An
    // empty optional would compare unequal here and fail the test.
    EXPECT_EQ(fixture.service->runIfNeeded(5), (HistoryCleanupSummary{0, 0, 0, 0}));

    auto after = fixture.dumpAll();
    after.erase("app_settings");
    before.erase("app_settings");
    EXPECT_EQ(after, before);
}

/// Groups whose canonical key a history keeps: one without an identity, an unreadable row, a row
/// stored under a lower-case identifier (which the merge's statements cannot reach), and a member of
/// such a group. Each is left exactly as it was and named in the runtime log; the rest of the pass
/// (a template-only history, a mergeable group) is committed and the version stored.
TEST(DuplicateHistoryMergeTest, GroupsWhoseKeyAnotherHistoryKeepsAreLeftAloneAndTheRestOfThePassCommits) {
    HistoryCleanupFixture fixture;
    const auto source = id(0xA1);
    fixture.addSource(source);
    fixture.setCleanupVersion(4);
    fixture.addHistory(id(0x11), "Normal");
    // A history whose only capture is the Normal.dotx template is removed together with its
    // snapshot. It accounts for the last 1 in the summary.
    fixture.addCapture(id(0x50), id(0x11), source, "Normal.dotx", 50, blobHash('f'));
    // Memo: its key is held by a history without a canonical identity.
    fixture.addHistory(id(0x21), "Memo");
    fixture.addCapture(id(0x51), id(0x21), source, "AutoRecovery save of Memo.asd", 100, blobHash('a'));
    // This member ties the Memo and Beta groups together. If Memo could merge, the key beta would
    // be released; since Memo is blocked, this history keeps it and Beta is blocked as well. In
    // key order beta comes before memo, so judging each group once in that order would miss the
    // dependency.
    fixture.addHistory(id(0x23), "AutoRecovery save of Memo", "unbound", keyOf(source, "beta"));
    fixture.addCapture(id(0x52), id(0x23), source, "AutoRecovery save of Memo.asd", 110, blobHash('b'));
    fixture.addHistory(id(0x22), "Unrelated", "highConfidence", keyOf(source, "memo"));
    // Beta: its key is held by a member of Memo, which keeps it.
    fixture.addHistory(id(0x31), "Beta");
    fixture.addCapture(id(0x53), id(0x31), source, "AutoRecovery save of Beta.asd", 120, blobHash('c'));
    // Essay: its key is held by a row that cannot be read.
    fixture.addHistory(id(0x41), "Essay");
    fixture.addCapture(id(0x54), id(0x41), source, "AutoRecovery save of Essay.asd", 130, blobHash('d'));
    // The binding state Bogus cannot be parsed, so the row never becomes a candidate. It still
    // occupies the key in the table, and the check for holders has to see it.
    fixture.addHistory(id(0x42), "Essay", "Bogus", keyOf(source, "essay"));
    // Budget: its key is held by a history stored under a lower-case identifier.
    const std::string lowerCase = "00000000-0000-0000-0000-0000000000fe";
    fixture.addHistory(id(0x61), "Budget");
    fixture.addCapture(id(0x55), id(0x61), source, "AutoRecovery save of Budget.asd", 140, blobHash('e'));
    fixture.addHistory(lowerCase, "Budget", "lowConfidence", keyOf(source, "budget"));
    fixture.addCapture(id(0x56), lowerCase, source, "AutoRecovery save of Budget.asd", 150, blobHash('e'));
    // Plan: two duplicates nobody stands in the way of.
    fixture.addHistory(id(0x71), "Plan");
    fixture.addCapture(id(0x57), id(0x71), source, "AutoRecovery save of Plan.asd", 170, blobHash('1'));
    fixture.addHistory(id(0x72), "Plan");
    // Title and snapshot count are equal for the two Plan histories, so the later capture decides:
    // 170 against 160 makes 0x71 the survivor and moves this snapshot to it.
    fixture.addCapture(id(0x58), id(0x72), source, "AutoRecovery save of Plan.asd", 160, blobHash('2'));
    // Reads the rows that must not change, leaving out the template history and the two Plan
    // histories. It queries afresh on each call, so the same text can be compared before and after
    // the pass. IFNULL keeps a missing key or time from turning the whole row into NULL.
    const auto untouched = [&] {
        return fixture.rows(
            "SELECT id || '|' || title || '|' || binding_state || '|' || IFNULL(lineage_key, 'NULL') || '|' "
            "|| "
            "IFNULL(last_snapshot_at, 'NULL') FROM document_history WHERE id NOT IN (" +
            HistoryCleanupFixture::quoted(id(0x11)) + ", " + HistoryCleanupFixture::quoted(id(0x71)) + ", " +
            HistoryCleanupFixture::quoted(id(0x72)) + ") ORDER BY id;");
    };
    const auto before = untouched();
    // Snapshot 0x58 is excluded because it is the one expected to change its history; it is
    // checked separately below.
    const auto snapshotsBefore = fixture.rows("SELECT id || ' ' || history_id FROM snapshot WHERE id != " +
                                              HistoryCleanupFixture::quoted(id(0x58)) + " ORDER BY id;");

    const auto summary = fixture.service->runIfNeeded(5);

    EXPECT_EQ(summary, (HistoryCleanupSummary{1, 1, 1, 1}));
    EXPECT_EQ(fixture.cleanupVersion(), "5");
    EXPECT_EQ(untouched(), before);
    EXPECT_EQ(fixture.rows("SELECT title || ' ' || lineage_key FROM document_history WHERE id = " +
                           HistoryCleanupFixture::quoted(id(0x71)) + ";"),
              std::vector<std::string>{"Plan " + keyOf(source, "plan")});
    EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM document_history WHERE id IN (" +
                             HistoryCleanupFixture::quoted(id(0x11)) + ", " +
                             HistoryCleanupFixture::quoted(id(0x72)) + ");"),
              "0");
    auto snapshotsAfter = fixture.rows("SELECT id || ' ' || history_id FROM snapshot ORDER BY id;");
    EXPECT_EQ(snapshotsAfter.back(), id(0x58) + " " + id(0x71));
    snapshotsAfter.pop_back();
    // The first entry of the earlier list is snapshot 0x50, which went away with the template
    // history. The last entry of the new list, 0x58, was just removed, so the remaining snapshots
    // must match one for one.
    EXPECT_EQ(snapshotsAfter, std::vector<std::string>(snapshotsBefore.begin() + 1, snapshotsBefore.end()));

    std::vector<std::map<std::string, std::string>> logged;
    for (const auto& entry : testing::readRuntimeLog(fixture.logger->logFileURL(), "history_cleanup")) {
        EXPECT_EQ(entry.severity + " " + entry.message,
                  "WARNING Left duplicate recovery histories unmerged because another history already holds "
                  "their lineage key.");
        logged.push_back(entry.details);
    }
    const auto entry = [&](const std::string& slug, const std::string& histories, const std::string& holder) {
        return std::map<std::string, std::string>{
            {"history_ids", histories}, {"holding_history_id", holder}, {"lineage_key", keyOf(source, slug)}};
    };
    // One entry per blocked group, ordered by lineage key. The entry for beta names 0x23 as
    // holder, a member of the blocked Memo group, and the entry for memo lists both of its
    // members.
    EXPECT_EQ(logged, (std::vector<std::map<std::string, std::string>>{
                          entry("beta", id(0x31), id(0x23)),
                          entry("budget", id(0x61), lowerCase),
                          entry("essay", id(0x41), id(0x42)),
                          entry("memo", id(0x21) + ", " + id(0x23), id(0x22)),
                      }));
}

/// Two histories each holding the key the other one is to take: whichever is handled first, its new
/// key is released by the other, so both take theirs.
TEST(DuplicateHistoryMergeTest, HistoriesHoldingEachOthersKeysBothTakeTheirOwn) {
    HistoryCleanupFixture fixture;
    const auto source = id(0xA1);
    fixture.addSource(source);
    fixture.addHistory(id(0x21), "Alpha", "lowConfidence", keyOf(source, "beta"), 100);
    fixture.addCapture(id(0x51), id(0x21), source, "AutoRecovery save of Alpha.asd", 100, blobHash('a'));
    fixture.addHistory(id(0x22), "Beta", "lowConfidence", keyOf(source, "alpha"), 200);
    fixture.addCapture(id(0x52), id(0x22), source, "AutoRecovery save of Beta.asd", 200, blobHash('b'));

    // Neither history merges, but both are rewritten. A key in use blocks a group only if its
    // holder is going to keep it; here each holder moves on to another key.
    EXPECT_EQ(fixture.service->runIfNeeded(5), (HistoryCleanupSummary{0, 0, 2, 0}));

    EXPECT_EQ(fixture.rows("SELECT id || ' ' || lineage_key FROM document_history ORDER BY id;"),
              (std::vector<std::string>{id(0x21) + " " + keyOf(source, "alpha"),
                                        id(0x22) + " " + keyOf(source, "beta")}));
    // An exchange of keys must not be reported as a conflict.
    EXPECT_TRUE(testing::readRuntimeLog(fixture.logger->logFileURL(), "history_cleanup").empty());
}

/// Many histories over two existing sources and a vanished one, three documents each: every
/// document of every source ends in one history, and no snapshot, preview or evidence row is lost
/// or changed except for the history it points to.
TEST(DuplicateHistoryMergeTest, EveryLineageEndsInOneHistoryAndNoRowIsLost) {
    HistoryCleanupFixture fixture;
    const std::vector<std::string> sources{id(0xA1), id(0xA2), id(0xA9)};
    fixture.addSource(sources[0]);
    fixture.addSource(sources[1]);
    const std::vector<std::string> titles{"Plan", "Budget", "Essay"};
    // The ranges must not meet. 27 histories take 0x10 to 0x2A; every document of a source gets 1,
    // 2 and 3 captures over the three rounds, so 54 snapshots take 0x40 to 0x75, below the source
    // identifiers.
    std::uint8_t historyNumber = 0x10;
    std::uint8_t snapshotNumber = 0x40;
    std::map<std::string, std::pair<std::string, std::string>>
        lineageOfSnapshot;  // snapshot -> source, title
    for (int round = 0; round < 3; ++round) {
        for (std::size_t s = 0; s < sources.size(); ++s) {
            for (std::size_t t = 0; t < titles.size(); ++t) {
                const auto history = id(historyNumber++);
                // Only the middle round has the prefixed title, so the survivor comes from the
                // first or last round and the capture count decides between them. For Plan under
                // the first source the counts are 1, 2 and 3, and the last round wins; for Budget
                // they are 2, 3 and 1, and the first round wins despite its older captures.
                const auto title = round % 2 == 0 ? titles[t] : "AutoRecovery save of " + titles[t];
                fixture.addHistory(history, title, round == 2 ? "unbound" : "highConfidence");
                const int captures = 1 + static_cast<int>((round + s + t) % 3);
                for (int c = 0; c < captures; ++c) {
                    const auto snapshot = id(snapshotNumber++);
                    fixture.addCapture(snapshot, history, sources[s],
                                       "AutoRecovery save of " + titles[t] + " " + std::to_string(c) + ".asd",
                                       1000.0 * round + 10.0 * c + static_cast<double>(s),
                                       blobHash("0123456789abcdef"[c % 16]));
                    lineageOfSnapshot[snapshot] = {sources[s], titles[t]};
                }
            }
        }
    }
    // Replaces one column, counted from zero, with a fixed mark so that rows can be compared
    // regardless of their history: a|b|c with column 1 becomes a|H|c. The row needs at least that
    // many separators, and the columns before it must not contain the separator themselves.
    const auto blankHistory = [](std::vector<std::string> rows, std::size_t column) {
        for (auto& row : rows) {
            std::size_t start = 0;
            for (std::size_t i = 0; i < column; ++i) {
                start = row.find('|', start) + 1;
            }
            row.replace(start, row.find('|', start) - start, "H");
        }
        return rows;
    };
    const auto snapshotsBefore = blankHistory(fixture.dumpSnapshots(), 1);
    const auto evidenceBefore = blankHistory(fixture.dumpEvidence(), 1);
    const auto previewsBefore = fixture.dumpPreviews();

    const auto summary = fixture.service->runIfNeeded(5);

    ASSERT_TRUE(summary.has_value());
    // Three documents under three sources leave nine histories, so 18 of 27 are merged away. The
    // vanished source keeps its own three: with two existing sources holding the same document,
    // its histories join neither.
    EXPECT_EQ(summary->mergedHistoryCount, 27 - 9);
    EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM document_history;"), "9");
    EXPECT_EQ(blankHistory(fixture.dumpSnapshots(), 1), snapshotsBefore);
    EXPECT_EQ(blankHistory(fixture.dumpEvidence(), 1), evidenceBefore);
    EXPECT_EQ(fixture.dumpPreviews(), previewsBefore);
    // Each remaining history holds exactly the snapshots of one document of one source.
    std::map<std::string, std::set<std::pair<std::string, std::string>>> lineagesOfHistory;
    for (const auto& row : fixture.rows("SELECT id || '|' || history_id FROM snapshot;")) {
        const auto bar = row.find('|');
        // The owner after the pass is matched with the lineage noted during setup. Had two
        // lineages been mixed, the set of one history would hold two pairs.
        lineagesOfHistory[row.substr(bar + 1)].insert(lineageOfSnapshot.at(row.substr(0, bar)));
    }
    EXPECT_EQ(lineagesOfHistory.size(), 9u);
    for (const auto& [history, lineages] : lineagesOfHistory) {
        EXPECT_EQ(lineages.size(), 1u) << history;
    }
    // Evidence rows carry a history identifier of their own beside the snapshot they refer to.
    // Both have to move together, or the evidence would point to a history other than its
    // snapshot's.
    EXPECT_EQ(
        fixture.scalar("SELECT COUNT(*) FROM binding_evidence be JOIN snapshot s ON s.id = be.snapshot_id "
                       "WHERE be.history_id != s.history_id;"),
        "0");
    EXPECT_EQ(
        fixture.scalar("SELECT COUNT(*) FROM document_history WHERE binding_state != 'lowConfidence' OR "
                       "lineage_key IS NULL;"),
        "0");
}

// Candidates and their order, without a database.

CleanupCandidate candidate(std::uint8_t historyNumber, const std::string& title, std::int64_t snapshotCount,
                           std::optional<double> lastSnapshotAt, const UUID& sourceID = testing::uuid(0xA1)) {
    DocumentHistory history;
    history.id = testing::uuid(historyNumber);
    history.title = title;
    // The canonical form is fixed to Memo for every candidate, so the title passed in is canonical
    // exactly when it equals that. The result of canonicalize is dereferenced unchecked, which
    // relies on Memo being a name it accepts.
    return CleanupCandidate{
        .history = history,
        .snapshotCount = snapshotCount,
        .effectiveLastSnapshotAt = lastSnapshotAt ? std::optional<Date>(Date(*lastSnapshotAt)) : std::nullopt,
        .canonicalization = *RecoveryHistoryCanonicalization::canonicalize(sourceID, "Memo"),
    };
}

TEST(DuplicateHistoryMergeOrderTest, SurvivorOrderDecidesByTitleThenCountThenTimeThenIdentifier) {
    struct Case {
        const char* rule;
        CleanupCandidate first;
        CleanupCandidate second;
    };
    // In each case the rules before the named one tie, while the later ones that differ favour the
    // second candidate. The first row, for example, wins with 1 snapshot against 9 and time 10
    // against 90 purely by its title. In the last row 09 sorts before 0A as text.
    const std::vector<Case> cases{
        {"canonical title", candidate(0x0F, "Memo", 1, 10),
         candidate(0x01, "AutoRecovery save of Memo", 9, 90)},
        {"more snapshots", candidate(0x0F, "memo", 3, 10), candidate(0x01, "memo", 2, 90)},
        {"later snapshot", candidate(0x0F, "Memo", 2, 90), candidate(0x01, "Memo", 2, 10)},
        {"any time before none", candidate(0x0F, "Memo", 0, -5), candidate(0x01, "Memo", 0, std::nullopt)},
        {"smaller identifier text", candidate(0x09, "Memo", 2, 10), candidate(0x0A, "Memo", 2, 10)},
    };
    for (const auto& [rule, first, second] : cases) {
        EXPECT_TRUE(survivorPrecedes(first, second)) << rule;
        // The order has to be strict: reversing the arguments must reverse the answer, and a
        // candidate never precedes itself. Sorting with a comparison that breaks this is undefined
        // behaviour.
        EXPECT_FALSE(survivorPrecedes(second, first)) << rule;
        EXPECT_FALSE(survivorPrecedes(first, first)) << rule;
    }
}

TEST(DuplicateHistoryMergeOrderTest, PreferredSourceIsTheFirstExistingOneInSurvivorOrder) {
    // The group is listed in survivor order, with 3, 2 and 1 snapshots, and the sources run
    // against it. Position therefore decides, not the identifier: 0xA2 is taken before the smaller
    // 0xA1. If no source exists, the first candidate's source is used.
    const std::vector<CleanupCandidate> group{candidate(1, "Memo", 3, 10, testing::uuid(0xA9)),
                                              candidate(2, "Memo", 2, 10, testing::uuid(0xA2)),
                                              candidate(3, "Memo", 1, 10, testing::uuid(0xA1))};
    EXPECT_EQ(preferredSourceID(group, {testing::uuid(0xA1), testing::uuid(0xA2)}), testing::uuid(0xA2));
    EXPECT_EQ(preferredSourceID(group, {testing::uuid(0xA1)}), testing::uuid(0xA1));
    EXPECT_EQ(preferredSourceID(group, {}), testing::uuid(0xA9));
}

// The count column is set only when a value is given, which lets a test cover rows with and
// without it. The stored time 5 is earlier than the captures used below, so a later result must
// come from the snapshots.
SQLiteRow historyRow(std::uint8_t historyNumber, const std::string& title,
                     std::optional<std::int64_t> snapshotCount = std::nullopt,
                     const std::string& bindingState = "unbound") {
    SQLiteRow row;
    row.set("id", testing::uuid(historyNumber).uuidString());
    row.set("title", title);
    row.set("binding_state", bindingState);
    row.set("last_snapshot_at", 5.0);
    if (snapshotCount) {
        row.set("snapshot_count", *snapshotCount);
    }
    return row;
}

TEST(DuplicateHistoryMergeOrderTest, CandidateOfSeveralSourcesPrefersAnExistingThenTheSmallerSource) {
    const UUID history = testing::uuid(0x21);
    const auto word = [&](std::uint8_t source, const std::string& name, double at) {
        return CleanupSnapshot{history, testing::uuid(source), "wordRecoveryFile", name, Date(at)};
    };
    // Three captures of one document under three sources: the trailing number and the letter case
    // do not separate them.
    SnapshotGroups snapshots{
        {history,
         {word(0xA1, "AutoRecovery save of Memo 2.asd", 40), word(0xA3, "autorecovery save of MEMO.asd", 30),
          word(0xA2, "AutoRecovery save of Memo.asd", 20)}}};

    const auto existingBoth = makeCleanupCandidate(historyRow(0x21, "Memo", 7), snapshots, {},
                                                   {testing::uuid(0xA3), testing::uuid(0xA2)});
    ASSERT_TRUE(existingBoth.has_value());
    // 0xA1 is smaller but does not exist. Between the two existing sources the smaller identifier
    // wins, although 0xA3 has the later capture.
    EXPECT_EQ(existingBoth->canonicalization.sourceID(), testing::uuid(0xA2));
    // The count in the row takes precedence over the three snapshots in the group; without that
    // column, as in the next candidate, the group is counted and gives 3.
    EXPECT_EQ(existingBoth->snapshotCount, 7);
    EXPECT_EQ(existingBoth->effectiveLastSnapshotAt, Date(40));

    const auto noneExisting = makeCleanupCandidate(historyRow(0x21, "Memo"), snapshots, {}, {});
    ASSERT_TRUE(noneExisting.has_value());
    EXPECT_EQ(noneExisting->canonicalization.sourceID(), testing::uuid(0xA1));
    EXPECT_EQ(noneExisting->canonicalization.canonicalTitle(), "Memo");
    EXPECT_EQ(noneExisting->snapshotCount, 3);

    // A history named in the third argument yields no candidate, even though its snapshots alone
    // would identify it.
    EXPECT_FALSE(makeCleanupCandidate(historyRow(0x21, "Memo"), snapshots, {history}, {}).has_value());
    EXPECT_FALSE(makeCleanupCandidate(historyRow(0x21, "Memo", 3, "sure"), snapshots, {}, {}).has_value());
    // Memorandum starts with Memo but is another document, so the names must agree as a whole.
    // This changes the shared snapshots and therefore has to stay behind the checks above.
    snapshots[history].push_back(word(0xA1, "AutoRecovery save of Memorandum.asd", 10));
    EXPECT_FALSE(makeCleanupCandidate(historyRow(0x21, "Memo"), snapshots, {}, {}).has_value());
}

}  // namespace
}  // namespace inkvault
