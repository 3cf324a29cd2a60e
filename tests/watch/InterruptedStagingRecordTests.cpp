/*
 * Tests two records on disk by which a new broker learns what the one before it left unfinished.
 * In the first, a copy starts with beginCopy and finishes with endCopy, or is settled by
 * countInterruptedCopies at the next start, which counts the copies cut short and sets a candidate
 * aside after too many. The second keeps a hidden file for each staged row until the row is
 * removed. Times are passed in as arguments, so pauses are tested without waiting, and a file
 * manager with injected faults shows what survives a failed write.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/model/RuntimeHang.hpp"
#include "InkvaultCore/watch/InterruptedStagingRecord.hpp"
#include "InkvaultCore/watch/StagedRowsInHand.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;

const UUID sourceID = *UUID::fromString("5B0A7D2E-4C1F-4E8A-9D3B-2A6F0C1E7B44");
// The half second checks that fractions of a second survive being written as text and read back.
const Date modified(1'700'000'000.5);
const Date start(1'800'000'000);

class InterruptedStagingRecordTest : public ::testing::Test {
  protected:
    testing::TemporaryDirectory folder;
    // This member and the record are built from those declared above them, so their order matters.
    std::filesystem::path url = folder / InterruptedStagingRecord::fileName;
    InterruptedStagingRecord record{url, FileManager::defaultManager()};

    // Size, modification time and staged name are the same on each call, so a repeated call for
    // one path counts as the same file and its earlier endings still apply.
    InterruptedStagingRecord::Begun begin(const std::string& path, Date now, bool tryNow = false) {
        return record.beginCopy(path, sourceID, 10, modified, "8D1E0C52-0B5E-4D5C-A0C4-6E1E23A1F0B7.asd", now,
                                tryNow);
    }
    /// The copy of `path` under way ends with its broker, cut short; the next broker counts it.
    std::vector<InterruptedStagingEntry> cutShort(Date now) {
        // Both answers are fixed: the copy was cut short and the source file is unchanged. That is
        // the combination that adds an ending to an entry under way.
        return record.countInterruptedCopies(
            now, [](const auto&) { return InterruptedCopyFate::cutShort; }, [](const auto&) { return true; });
    }
};

TEST_F(InterruptedStagingRecordTest, EntriesReadBackAsWrittenAndAnEarlierVersionsLinesStillRead) {
    // The record puts an entry on a line and separates its fields by tabs, so a path with a tab or
    // line break would fall apart if written as it stands. The percent sign checks that it too
    // comes back unchanged.
    const std::string odd = "/Recovery/A\tname with a tab,\na line break and 100% of a percent.asd";
    (void)begin(odd, start);
    (void)cutShort(start);
    (void)begin(odd, start);
    (void)begin("/Recovery/Plain.asd", start);
    const auto entries = record.load();
    // The odd path was begun twice but has one entry, since a new copy of the same file updates
    // the old one.
    ASSERT_EQ(entries.size(), 2u);
    // One ending was counted between the two begins, and the second begin put the entry under way
    // again. A single ending is below the limit, so there are no tries and no next try.
    EXPECT_EQ(entries[0],
              (InterruptedStagingEntry{odd, sourceID, 10, modified, 1, true,
                                       "8D1E0C52-0B5E-4D5C-A0C4-6E1E23A1F0B7.asd", 0, std::nullopt}));
    EXPECT_EQ(entries[1].candidatePath, "/Recovery/Plain.asd");

    // A record as an earlier version wrote it (no tries, next try or staged name), and lines that
    // are no entry, which are skipped.
    writeFile(url, sourceID.uuidString() + "\t7\t1700000000.5\t3\t0\t/Recovery/Old.asd\n" + "not an entry\n" +
                       sourceID.uuidString() + "\tseven\t1\t0\t0\t/Recovery/Bad.asd\n");
    // Fields absent from the short line take their empty values, and the fraction in the time is
    // kept. One bad line does not cost the readable ones: "seven" is no size, so that line is
    // passed over.
    EXPECT_EQ(record.load(),
              (std::vector<InterruptedStagingEntry>{
                  {"/Recovery/Old.asd", sourceID, 7, modified, 3, false, "", 0, std::nullopt}}));
}

TEST_F(InterruptedStagingRecordTest,
       TheEndOfACopyClearsItsCandidateUnlessAnEarlierCopyWasCutShortAndThisOneFailed) {
    // An entry has a use after its copy ends only if it carries a count of endings. Success clears
    // that count, while a plain failure must not, or a file that repeatedly brings the broker down
    // could escape being set aside.
    struct Row {
        const char* description;
        int endingsBefore;
        bool succeeded;
        bool remembered;
    };
    for (const Row& row :
         {Row{"never cut short, failed", 0, false, false}, Row{"never cut short, queued", 0, true, false},
          Row{"cut short before, failed", 1, false, true}, Row{"cut short before, queued", 1, true, false},
          Row{"set aside, queued by a try", 3, true, false}}) {
        SCOPED_TRACE(row.description);
        // Removing the file gives each row an empty record, so no endings carry over from the row
        // before.
        std::filesystem::remove(url);
        // The copies are begun with tryNow because after three endings an ordinary begin would be
        // put off and no copy would be under way to end.
        for (int ending = 0; ending < row.endingsBefore; ++ending) {
            (void)begin("/Recovery/A.asd", start, /*tryNow=*/true);
            (void)cutShort(start);
        }
        (void)begin("/Recovery/A.asd", start, /*tryNow=*/true);
        record.endCopy("/Recovery/A.asd", row.succeeded);
        const auto entries = record.load();
        ASSERT_EQ(entries.size(), row.remembered ? 1u : 0u);
        if (row.remembered) {
            EXPECT_FALSE(entries[0].underWay);
            EXPECT_EQ(entries[0].stagedName, "");
            // A copy that fails in the normal way is not an ending: the count stays at what it was
            // before.
            EXPECT_EQ(entries[0].endings, row.endingsBefore);
        }
    }
    // The last row's success removed the one entry there was, and the file went with it.
    EXPECT_FALSE(std::filesystem::exists(url)) << "an empty record leaves no file";
}

TEST_F(InterruptedStagingRecordTest, ASetAsideCandidateWaitsForItsNextTryWhichWaitsLongerAfterEachTry) {
    // Each of these begins is let through, since the limit is reached only when the last of them
    // is cut short. The first refusal comes in the rows below.
    for (int ending = 0; ending < StagingInterruptionPolicy::setAsideAfterEndings; ++ending) {
        EXPECT_EQ(begin("/Recovery/Large.asd", start).setAsideUntil, std::nullopt);
        (void)cutShort(start);
    }
    // Set aside at `start`: each row is a look at the candidate, in order.
    struct Row {
        const char* description;
        Seconds after;  // since `start`
        bool tryNow;
        bool cutShortAfterwards;
        std::optional<Seconds> waitsUntil;  // since `start`; nothing when it is tried
    };
    // Traced from the start: the first pause lasts 5 minutes, so 4:59 is refused and 5:00 is
    // tried. That try is counted as cut short at 6:00 and the next pause is 10 minutes, so 6:01 is
    // told to wait until 16:00. A scan at 7:00 does not wait.
    const std::vector<Row> rows = {
        {"before its first pause is over", 4min + 59s, false, false, Seconds(5min)},
        {"once the pause is over: tried, and cut short again", 5min, false, true, std::nullopt},
        {"the next pause counts from the next broker's start, twice as long", 6min + 1s, false, false,
         Seconds(6min + 10min)},
        {"asked for at once (a scan)", 7min, true, false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        const Date now = start + row.after;
        const auto begun = begin("/Recovery/Large.asd", now, row.tryNow);
        if (row.waitsUntil) {
            EXPECT_EQ(begun.setAsideUntil, start + *row.waitsUntil);
            // A refused begin starts no copy, so there is nothing to cut short or to end.
            continue;
        }
        EXPECT_EQ(begun.setAsideUntil, std::nullopt);
        // Being tried again does not wipe the count, so another ending leads to a longer pause and
        // not to a fresh set of attempts.
        EXPECT_GE(begun.endings, StagingInterruptionPolicy::setAsideAfterEndings);
        if (row.cutShortAfterwards) {
            const auto counted = cutShort(now + 1min);
            ASSERT_EQ(counted.size(), 1u);
            // Three endings set the candidate aside and the interrupted try adds the fourth.
            EXPECT_EQ(counted[0].endings, 4);
            // The pause runs from the moment the ending is counted, a minute after the try began,
            // and not from the try itself.
            EXPECT_EQ(counted[0].nextTryAt, now + 1min + StagingInterruptionPolicy::retryDelay(1));
        }
    }
    // Ends the copy that the last row began with tryNow, so success by a scan also lifts the
    // setting aside.
    record.endCopy("/Recovery/Large.asd", /*succeeded=*/true);
    EXPECT_TRUE(record.load().empty()) << "a try that queued it clears the record";
}

TEST_F(InterruptedStagingRecordTest, AChangedFileStartsAfreshAndAClockSetBackDoesNotHoldATryBack) {
    for (int ending = 0; ending < StagingInterruptionPolicy::setAsideAfterEndings; ++ending) {
        (void)begin("/Recovery/Large.asd", start);
        (void)cutShort(start);
    }
    ASSERT_TRUE(begin("/Recovery/Large.asd", start).setAsideUntil.has_value());
    // A day earlier, the next try lies 24 hours and 5 minutes ahead. Keeping to it would hold the
    // file back for as long as the clock had been moved.
    EXPECT_EQ(begin("/Recovery/Large.asd", start - 24h).setAsideUntil, std::nullopt)
        << "a next try further ahead than any pause: the clock was set back";
    // A failed end keeps the endings, so the next begin still finds the old entry and has to judge
    // whether it is for the same file.
    record.endCopy("/Recovery/Large.asd", /*succeeded=*/false);

    // The size is 11 instead of 10 with the same path and time. That makes it another file, whose
    // content has not yet interrupted a broker, so the count starts at zero.
    const auto another = record.beginCopy("/Recovery/Large.asd", sourceID, 11, modified, "N.asd", start);
    EXPECT_EQ(another.endings, 0);
    EXPECT_EQ(another.setAsideUntil, std::nullopt);
}

// Checks what happens to an entry for combinations of the two answers the caller gives: what
// became of the copy, and whether the source is still the same file.
TEST_F(InterruptedStagingRecordTest, AtABrokersStartEachCopyUnderWayIsSettledByWhatBecameOfIt) {
    struct Row {
        const char* path;
        bool underWay;
        InterruptedCopyFate fate;
        bool sameFile;
        bool counted;
        bool remembered;
    };
    // A changed source drops a cut-short entry without counting it, because the count belonged to
    // the old content. A copy still in hand is kept even so: it has already been made, and its row
    // is still to be queued.
    const std::vector<Row> rows = {
        {"/R/cut short.asd", true, InterruptedCopyFate::cutShort, true, true, true},
        {"/R/finished.asd", true, InterruptedCopyFate::finished, true, false, false},
        {"/R/still in hand, changed since.asd", true, InterruptedCopyFate::stillInHand, false, false, true},
        {"/R/cut short, changed since.asd", true, InterruptedCopyFate::cutShort, false, false, false},
        {"/R/remembered, unchanged.asd", false, InterruptedCopyFate::cutShort, true, false, true},
        {"/R/remembered, gone since.asd", false, InterruptedCopyFate::cutShort, false, false, false},
    };
    for (const Row& row : rows) {  // first those no longer under way
        if (!row.underWay) {
            (void)begin(row.path, start);
            (void)cutShort(start);
        }
    }
    // These begin after the last call to cutShort, which would otherwise have counted them and
    // left them no longer under way.
    for (const Row& row : rows) {
        if (row.underWay) {
            (void)begin(row.path, start);
        }
    }
    std::vector<std::string> asked;
    const auto counted = record.countInterruptedCopies(
        start,
        [&](const InterruptedStagingEntry& entry) {
            // Noting the path shows which entries the record asks about. An entry no longer under
            // way has been settled before, so asking again could count one ending twice.
            asked.push_back(entry.candidatePath);
            for (const Row& row : rows) {
                if (row.path == entry.candidatePath) {
                    return row.fate;
                }
            }
            return InterruptedCopyFate::cutShort;
        },
        [&](const InterruptedStagingEntry& entry) {
            for (const Row& row : rows) {
                if (row.path == entry.candidatePath) {
                    return row.sameFile;
                }
            }
            return true;
        });
    std::vector<std::string> countedPaths;
    for (const auto& entry : counted) {
        countedPaths.push_back(entry.candidatePath);
    }
    std::vector<std::string> rememberedPaths;
    for (const auto& entry : record.load()) {
        rememberedPaths.push_back(entry.candidatePath);
        // A copy still in hand stays under way, with its staged name, until its row is queued.
        const bool stillInHand = entry.candidatePath == "/R/still in hand, changed since.asd";
        EXPECT_EQ(entry.underWay, stillInHand) << entry.candidatePath;
        EXPECT_EQ(entry.stagedName.empty(), !stillInHand) << entry.candidatePath;
    }
    std::vector<std::string> expectedAsked, expectedCounted, expectedRemembered;
    for (const Row& row : rows) {
        if (row.underWay) {
            expectedAsked.push_back(row.path);
        }
        if (row.counted) {
            expectedCounted.push_back(row.path);
        }
        if (row.remembered) {
            expectedRemembered.push_back(row.path);
        }
    }
    EXPECT_EQ(asked, expectedAsked) << "only copies under way are asked about";
    EXPECT_EQ(countedPaths, expectedCounted);
    // The order of entries in the record is not tested here, so both lists are sorted. The paths
    // asked about and counted are compared in the order in which their copies began.
    std::sort(rememberedPaths.begin(), rememberedPaths.end());
    std::sort(expectedRemembered.begin(), expectedRemembered.end());
    EXPECT_EQ(rememberedPaths, expectedRemembered);
}

TEST_F(InterruptedStagingRecordTest, ARecordThatCannotBeWrittenFailsTheCallAndKeepsWhatItHeld) {
    (void)begin("/Recovery/A.asd", start);
    (void)begin("/Recovery/B.asd", start);
    // Kept as raw text, so the comparison below would also notice a partly written or reformatted
    // record.
    const std::string before = readFile(url);
    FaultInjectingFileManager files;
    // Failing the rename simulates a full disk at the step where the new content takes the place
    // of the old.
    files.failCall(FileOperation::renameItem, 1, ENOSPC);
    // A second record on the same path works on the entries already written, but through the
    // failing file manager.
    InterruptedStagingRecord failing(url, files);
    EXPECT_THROW(failing.endCopy("/Recovery/A.asd", /*succeeded=*/true), std::system_error);
    // The entry for A must still be there: had it been lost, the next broker would not learn that
    // its copy was unfinished.
    EXPECT_EQ(readFile(url), before);
}

// Builds rows that differ in id, size and times, so a mix-up between them shows. The number must
// be a single digit, since a second one would make the last group of the id too long.
StagedCandidate rowInHand(int number, std::string path, std::optional<Date> modifiedAt) {
    StagedCandidate row;
    row.id = *UUID::fromString("00000000-0000-4000-8000-00000000000" + std::to_string(number));
    row.sourceID = sourceID;
    row.originalDisplayPath = std::move(path);
    row.stagedRelativePath = "8D1E0C52-0B5E-4D5C-A0C4-6E1E23A1F0B" + std::to_string(number) + ".asd";
    row.observedSize = 100 + number;
    row.observedMtime = modifiedAt;
    row.stagedAt = start + Seconds(number);
    row.updatedAt = start + Seconds(number);
    return row;
}

TEST(StagedRowsInHandTest, RowsReadBackAsKeptInCopyOrderAlsoForTheNextBroker) {
    testing::TemporaryDirectory folder;
    const auto staging = folder / "Staging";
    EXPECT_TRUE(StagedRowsInHand(staging, FileManager::defaultManager()).load().empty()) << "no folder yet";
    // The rows cover a path with separators in it, a missing modification time and a fraction of a
    // second. "/Recovery/B.asd" occurs twice, which shows that a second copy of a path does not
    // replace the first one's row.
    const std::vector<StagedCandidate> rows = {
        rowInHand(1, "/Recovery/A\tname with a tab,\na line break and 100% of a percent.asd", modified),
        rowInHand(2, "/Recovery/B.asd", std::nullopt),
        rowInHand(3, "/Recovery/A.asd", Date(1'700'000'123.25)),
        rowInHand(4, "/Recovery/B.asd", modified),
    };
    StagedRowsInHand hand(staging, FileManager::defaultManager());
    // Elements in braces are evaluated from left to right, so row 0 is appended before row 1.
    std::vector<std::string> names{hand.append(rows[0]), hand.append(rows[1])};
    // The next broker's record goes on after those it finds.
    StagedRowsInHand next(staging, FileManager::defaultManager());
    names.push_back(next.append(rows[2]));
    // The first one's sequence has fallen behind: its next record takes no other's place.
    names.push_back(hand.append(rows[3]));
    for (const auto& name : names) {
        EXPECT_TRUE(name.starts_with(".")) << "hidden: " << name;
        EXPECT_TRUE(StagedRowsInHand::isRecordName(name)) << name;
    }
    // What is no row's record is passed over.
    writeFile(staging / ".in-hand-00000000000000000000", "not a row\n");
    // A record is written under its name plus ".new" before it is renamed, so a leftover of that
    // kind is unfinished and must not be loaded.
    writeFile(staging / (names[0] + ".new"), "a record being written");

    const auto entries = next.load();
    ASSERT_EQ(entries.size(), 4u);
    // The rows come back in the order of their appends although two objects wrote them in turn.
    // Queueing them in another order could put an older copy of a file after a newer one.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(entries[i].recordName, names[i]);
        EXPECT_EQ(entries[i].row, rows[i]);
    }

    next.remove(names[1]);
    next.remove(names[1]);  // gone already: nothing
    // Loaded through the other object: it sees the removal because the rows are read from the
    // folder and not from memory.
    const auto left = hand.load();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].row, rows[0]);
    EXPECT_EQ(left[1].row, rows[2]);
    EXPECT_EQ(left[2].row, rows[3]);
}

// Once append returns, the row must survive a power failure, so the test records the order of the
// calls that make it lasting.
TEST(StagedRowsInHandTest, ARowIsOnTheDiskBeforeItsAppendReturns) {
    testing::TemporaryDirectory folder;
    FaultInjectingFileManager files;
    std::vector<std::string> calls;
    // Other operations are left out of the list, so a change in how the record is opened or
    // written does not disturb the comparison.
    files.observeCalls([&](FileOperation operation, std::uint64_t, const std::filesystem::path& path) {
        if (operation == FileOperation::synchronizeFile || operation == FileOperation::renameItem) {
            calls.push_back(std::string(operation == FileOperation::renameItem ? "rename " : "sync ") +
                            path.filename().string());
        }
    });
    StagedRowsInHand hand(folder.path(), files);
    const std::string name = hand.append(rowInHand(1, "/Recovery/A.asd", modified));
    // The content is synced before the rename, so the final name cannot appear after a crash with
    // its data still unwritten. The folder is synced last because the new name is stored there.
    EXPECT_EQ(calls, (std::vector<std::string>{"sync " + name + ".new", "rename " + name,
                                               "sync " + folder.path().filename().string()}))
        << "the record, then its name in the folder";

    // A record that cannot be synced fails the call, and no row counts as in hand.
    files.failCall(FileOperation::synchronizeFile, 1, EIO);
    EXPECT_THROW((void)hand.append(rowInHand(2, "/Recovery/B.asd", modified)), std::system_error);
    // The row appended before the failure is still loaded, and whatever the failed append left
    // behind does not count as a row.
    ASSERT_EQ(hand.load().size(), 1u);
}

}  // namespace
}  // namespace inkvault
