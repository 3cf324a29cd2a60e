/*
 * Tests the journal-backed memory of the last copy made of a recovery file, and how such a copy is
 * weighed against the file as it is now. A test of the journal hands copies to one
 * `LastStagedCopies` and opens another over the same folder, so what the second knows came through
 * the journal. `last` tells what was remembered for a path; `copyOfCurrentVersion` also requires
 * the file to be the one copied. The later tests check the comparison of times with fixed values,
 * then run the staging service on times two seconds coarse.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/watch/BrokerStagingService.hpp"
#include "InkvaultCore/watch/LastStagedCopies.hpp"
#include "platform/Executor.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "platform/SafeFileIO.hpp"
#include "platform/Sleeper.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;

/// The lines of a file.
std::vector<std::string> linesOf(const std::filesystem::path& file) {
    // A break ends a line and opens no empty one after it: "a\nb\n" and "a\nb" both give two
    // lines.
    std::vector<std::string> lines;
    const std::string text = readFile(file);
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

/// A staging folder and a folder of recovery files whose copies a memory remembers.
class LastStagedCopiesTest : public ::testing::Test {
  protected:
    /// Writes `content` into the recovery file `name` and makes its copy in the staging folder: the
    /// copy as the broker remembers it, begun `age` after the file's times.
    LastStagedCopies::Copy copyOf(const std::string& name, const std::string& content, Seconds age = 10s) {
        // The status is read after the write, so the copy describes this version. A second call
        // with the same name overwrites the file and leaves the first copy describing a version
        // that is gone.
        const auto file = recovery / name;
        writeFile(file, content);
        const auto status = *itemStatus(file);
        LastStagedCopies::Copy copy;
        copy.copied = status;
        // Left in, these two fields would make a copy read back from the journal differ from the
        // one handed in.
        copy.copied.permissions = 0;  // the memory keeps the kind, size, times and identity
        copy.copied.ownerID = 0;
        // The later of the two times counts, since both must be older than the copy by more than
        // their grain. The default 10s clears even a grain of two seconds; 0s falls inside it.
        copy.began = std::max(status.modificationDate, status.statusChangeDate) + age;
        copy.row.id = UUID::random();
        copy.row.sourceID = sourceID;
        copy.row.originalDisplayPath = file.native();
        copy.row.stagedRelativePath = copy.row.id.uuidString() + ".asd";
        copy.row.observedSize = status.size;
        copy.row.observedMtime = status.modificationDate;
        copy.row.stagedAt = copy.began + 1s;
        copy.row.updatedAt = copy.row.stagedAt;
        writeFile(staging / copy.row.stagedRelativePath, content);
        return copy;
    }
    std::filesystem::path journal() const { return staging / LastStagedCopies::fileName; }

    const UUID sourceID = UUID::random();
    testing::TemporaryDirectory staging;
    testing::TemporaryDirectory recovery;
};

TEST_F(LastStagedCopiesTest, TheNextMemoryOverTheFolderKnowsWhatTheLastOneRememberedAndForgot) {
    // A record is one line of the journal, so the name's line break must not reach it as it is: it
    // would split the record and spoil the count of seven below.
    const std::string odd = "A\tname with a tab,\na line break and 100% of a percent.asd";
    const auto first = copyOf("Budget.asd", "first version");
    const auto second = copyOf("Budget.asd", "second version");
    const auto oddCopy = copyOf(odd, "odd");
    const auto minutes = copyOf("Minutes.asd", "minutes");
    const auto letter = copyOf("Letter.asd", "letter");
    {
        LastStagedCopies memory(staging.path(), FileManager::defaultManager());
        memory.remember(recovery / "Budget.asd", first);
        memory.remember(recovery / "Budget.asd", second);
        memory.remember(recovery / odd, oddCopy);
        memory.remember(recovery / "Minutes.asd", minutes);
        memory.remember(recovery / "Letter.asd", letter);
        // Putting back nothing forgets the path; putting back a copy makes it the last one,
        // whatever file it was made of. Letter.asd gets the copy of Minutes.asd for the check on
        // another file's copy below.
        memory.restore(recovery / "Minutes.asd", std::nullopt);  // its row could be neither queued nor kept
        memory.restore(recovery / "Letter.asd", minutes);
    }
    EXPECT_EQ(linesOf(journal()).size(), 7u) << "one line a copy remembered or put back";

    LastStagedCopies next(staging.path(), FileManager::defaultManager());
    // The later line for a path replaces the earlier one. `second` is also the current version,
    // since the second `copyOf` call left its content in Budget.asd.
    EXPECT_EQ(next.last(recovery / "Budget.asd"), second);
    EXPECT_EQ(next.copyOfCurrentVersion(recovery / "Budget.asd"), second);
    EXPECT_EQ(next.copyOfCurrentVersion(recovery / odd), oddCopy);
    EXPECT_EQ(next.last(recovery / "Minutes.asd"), std::nullopt);
    EXPECT_EQ(next.last(recovery / "Letter.asd"), minutes);
    EXPECT_EQ(next.copyOfCurrentVersion(recovery / "Letter.asd"), std::nullopt) << "another file's copy";

    // A copy made within the grain of its file's times is the file's version only while the content
    // is the one copied, and the next memory still tells so.
    const auto young = copyOf("Young.asd", "as copied", 0s);
    next.remember(recovery / "Young.asd", young);
    LastStagedCopies third(staging.path(), FileManager::defaultManager());
    ASSERT_TRUE(third.last(recovery / "Young.asd"));
    EXPECT_TRUE(third.last(recovery / "Young.asd")->content) << "its digest is kept";
    EXPECT_TRUE(third.copyOfCurrentVersion(recovery / "Young.asd"));
    std::filesystem::remove(staging / young.row.stagedRelativePath);  // ingested: the digest still tells
    EXPECT_TRUE(third.copyOfCurrentVersion(recovery / "Young.asd"));
}

TEST_F(LastStagedCopiesTest, ADamagedOrTornLineForgetsEveryCopyBeforeItAndTheNextWriteRewritesTheJournal) {
    struct Case {
        const char* description;
        /// Damages the journal's lines, of which the third forgets Budget.asd.
        std::function<std::string(std::vector<std::string>)> damage;
        /// The files the next memory knows, of Budget, Minutes and Letter.
        std::vector<std::string> known;
        /// The journal's lines once the next copy is remembered: a damaged one is rewritten whole.
        std::size_t linesAfter;
    };
    const auto join = [](const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) {
            text += line + "\n";
        }
        return text;
    };
    // The undamaged journal has four lines: Budget.asd copied, Minutes.asd copied, Budget.asd
    // forgotten, Letter.asd copied. An unreadable line may have forgotten any file named before
    // it, so nothing before it is believed: skipping just the damaged third line would bring
    // Budget.asd back. Letter.asd comes after it and stays known.
    const std::vector<Case> cases = {
        {"a byte of the line forgetting a file changed",
         [&](auto lines) {
             // Flipping the lowest bit keeps the line's length, so the damage shows in its content
             // alone.
             lines[2][20] ^= 0x01;
             return join(lines);
         },
         {"Letter.asd"},
         2},
        {"the line forgetting a file cut short in the middle",
         [&](auto lines) {
             lines[2].resize(lines[2].size() / 2);
             return join(lines);
         },
         {"Letter.asd"},
         2},
        {"the last line torn, without its line break",
         [&](auto lines) {
             std::string text = join(lines);
             // The final break and the nine characters before it go. The damaged line is now the
             // last, so no file is known, and the journal holds one line once Report.asd is
             // remembered.
             text.resize(text.size() - 10);
             return text;
         },
         {},
         1},
        {"zeros a power cut left after the lines",
         [&](auto lines) { return join(lines) + std::string(4096, '\0'); },
         {},
         1},
        {"a line as the earlier record wrote it",
         [&](auto lines) {
             // At index 3 the line stands just before Letter.asd's, so that copy alone outlives
             // it. The rewrite then holds two lines, Letter.asd and Report.asd.
             lines.insert(lines.begin() + 3, "15\t1700000000\t1700000000\t2049\t12\tno checksum");
             return join(lines);
         },
         {"Letter.asd"},
         2},
        {"undamaged", [&](auto lines) { return join(lines); }, {"Letter.asd", "Minutes.asd"}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // The cases share one folder; lines left by the case before would shift the indices the
        // damage relies on.
        std::filesystem::remove(journal());
        {
            LastStagedCopies memory(staging.path(), FileManager::defaultManager());
            memory.remember(recovery / "Budget.asd", copyOf("Budget.asd", "budget"));
            memory.remember(recovery / "Minutes.asd", copyOf("Minutes.asd", "minutes"));
            memory.restore(recovery / "Budget.asd", std::nullopt);
            memory.remember(recovery / "Letter.asd", copyOf("Letter.asd", "letter"));
        }
        writeFile(journal(), c.damage(linesOf(journal())));

        LastStagedCopies next(staging.path(), FileManager::defaultManager());
        std::vector<std::string> known;
        for (const char* name : {"Budget.asd", "Letter.asd", "Minutes.asd"}) {
            if (next.copyOfCurrentVersion(recovery / name)) {
                known.push_back(name);
            }
        }
        EXPECT_EQ(known, c.known);

        // The next copy remembered leaves a journal that a memory reads whole.
        next.remember(recovery / "Report.asd", copyOf("Report.asd", "report"));
        const auto lines = linesOf(journal());
        LastStagedCopies after(staging.path(), FileManager::defaultManager());
        EXPECT_TRUE(after.copyOfCurrentVersion(recovery / "Report.asd"));
        for (const auto& name : c.known) {
            EXPECT_TRUE(after.copyOfCurrentVersion(recovery / name)) << name;
        }
        EXPECT_EQ(lines.size(), c.linesAfter) << readFile(journal());
    }
}

TEST_F(LastStagedCopiesTest, ACopyCostsTheSameFileCallsWhateverTheNumberOfFilesRemembered) {
    FaultInjectingFileManager files;
    LastStagedCopies memory(staging.path(), files);
    std::size_t remembered = 0;
    const auto rememberMore = [&](std::size_t count) {
        files.resetCounts();
        // `remembered` runs on from burst to burst, so no name comes twice: documents 0 to 99,
        // then 100 to 1099, then 1100 to 3099.
        for (std::size_t made = 0; made < count; ++made, ++remembered) {
            const std::string name = "Document" + std::to_string(remembered) + ".asd";
            memory.remember(recovery / name, copyOf(name, name));
        }
        return files.callCounts();
    };
    // Burst after burst, each copy's calls stay those of the first burst: one append, and now and
    // then a rewrite (two come by the end) whose looks at the files remembered are spread over the
    // copies since the last one.
    const auto firstBurst = rememberMore(100);
    for (const std::size_t burst : {1000u, 2000u}) {
        SCOPED_TRACE(burst);
        const auto counts = rememberMore(burst);
        for (const auto operation : {FileOperation::openFile, FileOperation::writeFile}) {
            // The division drops the remainder, and the one added leaves room for rewrites: 100 to
            // 199 writes in the first burst allow two a copy, so 2000 for the burst of 1000.
            EXPECT_LE(counts.at(operation), burst * (firstBurst.at(operation) / 100 + 1))
                << fileOperationName(operation);
        }
        // The operation may be missing from the counts, and `at` would throw then. Looking at all
        // the files remembered for each copy would take about 600,000 calls in the burst of 1000,
        // where they grow from 100 to 1100; the limit is 2000.
        EXPECT_LE(counts.count(FileOperation::itemStatus) ? counts.at(FileOperation::itemStatus) : 0,
                  burst * 2)
            << "the files remembered are looked at only by rewrites";
    }
}

TEST_F(LastStagedCopiesTest, TheFilesGoneReplacedOrChangedAreLeftOutOfTheNextRewriteWhichHoldsUpNoLookup) {
    FaultInjectingFileManager files;
    std::unique_ptr<LastStagedCopies> memory;
    std::vector<std::filesystem::path> remembered;
    // While the rewrite looks at the files remembered (only it looks at them), another copy's
    // lookup goes through: a share that answers slowly holds up no copy.
    std::future<bool> lookup;
    bool launched = false;
    bool lookedUpMeanwhile = false;
    // The rewrite stands still in this callback while the lookup tries to get through on another
    // thread. A lookup that had to wait for the rewrite would use up the 10s and leave
    // `lookedUpMeanwhile` false. It reads `remembered[7]`, so the first status call has to come
    // after the eight files below are remembered.
    files.observeCalls([&](FileOperation operation, std::uint64_t, const std::filesystem::path&) {
        if (operation == FileOperation::itemStatus && !std::exchange(launched, true)) {
            lookup = std::async(std::launch::async, [&] { return memory->last(remembered[7]).has_value(); });
            lookedUpMeanwhile = lookup.wait_for(10s) == std::future_status::ready && lookup.get();
        }
    });
    memory = std::make_unique<LastStagedCopies>(staging.path(), files);
    for (int at = 0; at < 8; ++at) {
        const std::string name = "Document" + std::to_string(at) + ".asd";
        memory->remember(recovery / name, copyOf(name, name));
        remembered.push_back(recovery / name);
    }
    // The even numbers vanish, 1 becomes a new file and 3 changes its size, which leaves 5 and 7
    // as they were copied.
    for (const int gone : {0, 2, 4, 6}) {
        std::filesystem::remove(remembered[gone]);
    }
    std::filesystem::remove(remembered[1]);
    writeFile(remembered[1], "another file at its path");
    writeFile(remembered[3], "Document3.asd, changed");
    // Remembering Document5.asd again adds lines but no file, until the memory rewrites its
    // journal. A smaller journal is the sign of that; the assertion ends a loop that has no other
    // limit.
    for (std::size_t copy = 0;; ++copy) {
        ASSERT_LT(copy, LastStagedCopies::compactionSlack) << "a rewrite came";
        const auto before = std::filesystem::file_size(journal());
        memory->remember(remembered[5], copyOf("Document5.asd", "Document5.asd"));
        if (std::filesystem::file_size(journal()) < before) {
            break;
        }
    }
    EXPECT_EQ(linesOf(journal()).size(), 2u) << "the copies of Document5.asd and Document7.asd";
    EXPECT_TRUE(lookedUpMeanwhile);
    // `get` has emptied the future unless the wait timed out. A lookup still running uses
    // `memory`, so it must end before `memory` is replaced.
    if (lookup.valid()) {
        lookup.wait();
    }
    memory = std::make_unique<LastStagedCopies>(staging.path(), FileManager::defaultManager());
    for (const int forgotten : {0, 1, 2, 3, 4, 6}) {
        EXPECT_FALSE(memory->last(remembered[forgotten])) << forgotten;
    }
    EXPECT_TRUE(memory->copyOfCurrentVersion(remembered[5]));
    EXPECT_TRUE(memory->copyOfCurrentVersion(remembered[7]));
}

TEST_F(LastStagedCopiesTest, ACopyThatCouldNotBeForgottenDurablyIsNotTrustedByTheNextMemory) {
    FaultInjectingFileManager files;
    const auto copy = copyOf("Budget.asd", "budget");
    LastStagedCopies memory(staging.path(), files);
    memory.remember(recovery / "Budget.asd", copy);
    // Its row could be neither queued nor kept, and forgetting it fails to write its line: the
    // journal still says it was copied, so the next write replaces the journal whole.
    files.failCall(FileOperation::writeFile, 1, ENOSPC);
    // The failure reaches the caller, yet the memory itself has already forgotten the copy.
    EXPECT_THROW(memory.restore(recovery / "Budget.asd", std::nullopt), std::system_error);
    EXPECT_FALSE(memory.last(recovery / "Budget.asd"));
    // Appending would not do here: with Budget.asd's old line still in front of it, the next
    // memory would know both files.
    memory.remember(recovery / "Minutes.asd", copyOf("Minutes.asd", "minutes"));
    LastStagedCopies next(staging.path(), files);
    EXPECT_FALSE(next.last(recovery / "Budget.asd"));
    EXPECT_TRUE(next.last(recovery / "Minutes.asd"));
}

TEST(LastStagedCopiesGrainTest,
     AFileIsTheVersionCopiedOnlyWhenItsTimesAreOlderThanTheCopyByMoreThanTheirGrain) {
    // The status change comes 1.25s after the modification, so it is the time nearer to the copy's
    // beginning.
    LastStagedCopies::Copy copy;
    copy.copied.kind = FileStatus::Kind::regularFile;
    copy.copied.size = 100;
    copy.copied.device = 7;
    copy.copied.inode = 42;
    copy.copied.modificationDate = Date(1'700'000'000.25);
    copy.copied.statusChangeDate = Date(1'700'000'001.5);
    struct Case {
        const char* description;
        // With a grain of 4ms, 5ms gives `same` and 3ms gives `sameStatus`; so does 4ms, because
        // the times must be older by more than the grain.
        Seconds beganAfterStatusChange;
        std::chrono::nanoseconds grain;
        std::function<void(FileStatus&)> change;
        // `sameStatus` means that the status matches but cannot prove the version. A difference in
        // size, identity or times gives `other` however old the times are, as the cases begun 10s
        // later show.
        CopiedVersion expected;
    };
    const auto same = [](FileStatus&) {};
    const std::vector<Case> cases = {
        {"both times older by more than a local grain", 5ms, 4ms, same, CopiedVersion::same},
        {"the status change within the grain", 3ms, 4ms, same, CopiedVersion::sameStatus},
        {"the status change exactly the grain before", 4ms, 4ms, same, CopiedVersion::sameStatus},
        {"whole seconds, older by more than two", 2.01s, 2s, same, CopiedVersion::same},
        {"whole seconds, in the same two-second step", 1.9s, 2s, same, CopiedVersion::sameStatus},
        {"the modification within the grain", 1s, 1500ms, same, CopiedVersion::sameStatus},
        {"older, but a size of its own", 10s, 4ms, [](FileStatus& s) { s.size = 101; }, CopiedVersion::other},
        {"older, but another file", 10s, 4ms, [](FileStatus& s) { s.inode = 43; }, CopiedVersion::other},
        {"older, but changed since", 10s, 4ms,
         [](FileStatus& s) { s.statusChangeDate = s.statusChangeDate + 1ms; }, CopiedVersion::other},
        {"a copy begun before the file's times", -1s, 4ms, same, CopiedVersion::sameStatus},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        auto withBeginning = copy;
        withBeginning.began = copy.copied.statusChangeDate + c.beganAfterStatusChange;
        FileStatus now = copy.copied;
        c.change(now);
        EXPECT_EQ(compareWithCopy(withBeginning, now, c.grain), c.expected);
    }
}

TEST(LastStagedCopiesGrainTest, TheGrainOfAFilesTimesIsItsFileSystemsAndTwoSecondsForWholeSecondTimes) {
    // Two whole-second times suggest that fractions are not kept, so the grain becomes 2s even
    // where the file system says 4ms. One fraction refutes that: a status change at 1.5s keeps the
    // 4ms beside a whole-second modification.
    struct Case {
        const char* description;
        double modified;
        double changed;
        // Empty when the file system cannot be told: 2s is then assumed, even for times with
        // fractions.
        std::optional<std::chrono::nanoseconds> fileSystemGrain;
        std::chrono::nanoseconds expected;
    };
    for (const auto& c : std::vector<Case>{
             {"fractions on a local file system", 1'700'000'000.25, 1'700'000'001.5, 4ms, 4ms},
             {"a whole-second modification set by hand", 1'700'000'000, 1'700'000'001.5, 4ms, 4ms},
             {"both whole seconds on a file system of fine times", 1'700'000'000, 1'700'000'002, 4ms, 2s},
             {"both whole seconds on FAT", 1'700'000'000, 1'700'000'002, 2s, 2s},
             {"fractions on a file system of whole seconds", 1'700'000'000.25, 1'700'000'001.5, 1s, 1s},
             {"a file system that cannot be told", 1'700'000'000.25, 1'700'000'001.5, std::nullopt, 2s},
         }) {
        SCOPED_TRACE(c.description);
        FileStatus status;
        status.modificationDate = Date(c.modified);
        status.statusChangeDate = Date(c.changed);
        EXPECT_EQ(fileTimeGrain(status, c.fileSystemGrain), c.expected);
    }
}

TEST(LastStagedCopiesWholeSecondsTest,
     ASameSizeRewriteInTheSameStepAsTheLastCopyIsCopiedAndAnUnchangedFileIsNot) {
    // FAT keeps times in steps of two seconds: a rewrite in the step of the copy keeps the file's
    // size, times and identity.
    testing::CapturePipelineFixture f;
    FaultInjectingFileManager files;
    files.keepTimesInSteps(2s);
    ManualExecutor drains;
    BrokerStagingService staging(f.paths, f.sources(), *f.stagedCandidates, BookmarkAccessManager(),
                                 CandidateClassifier(), *f.healthEvents, f.logger, f.clock, f.uuids, files,
                                 SystemSleeper::shared(), drains);
    const auto folder = f.makeFolder("Word");
    const auto source = f.addSource(folder);
    const auto stage = [&](const std::filesystem::path& candidate) {
        // The files get their times from the system clock, so the fixture's clock has to follow
        // it; otherwise the copy's age would mean nothing.
        f.clock.set(SystemClock::shared().now());  // the copy's beginning weighed against the file's times
        return staging.stageWatchedCandidate(source, candidate);
    };
    bool sameStep = false;
    // The write and the rewrite must fall into one step: a write 1.9s into a step and a rewrite
    // 0.2s later do not. A new name for each attempt keeps earlier copies out of it.
    for (int attempt = 1; attempt <= 5 && !sameStep; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto candidate = folder / ("Document" + std::to_string(attempt) + ".asd");
        writeFile(candidate, "version one");
        const auto first = stage(candidate);
        ASSERT_TRUE(first);
        const auto copied = files.itemStatus(candidate);
        const auto again = stage(candidate);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *first) << "unchanged, its content the one copied: not copied again";

        // Both texts are eleven characters long, so the size gives nothing away.
        writeFile(candidate, "version two");
        sameStep = isSameUnchangedFile(copied, files.itemStatus(candidate));
        if (!sameStep) {
            continue;  // the rewrite fell into the next step: try again at the start of one
        }
        // The status now equals the one copied, so the content alone can show the change.
        const auto rewritten = stage(candidate);
        ASSERT_TRUE(rewritten);
        EXPECT_NE(rewritten->stagedRelativePath, first->stagedRelativePath) << "the rewrite is copied";
        EXPECT_EQ(readFile(f.paths.stagingDirectory() / rewritten->stagedRelativePath), "version two");
        // The memory must have moved on to the second copy; weighed against the first, the file
        // would be copied again.
        const auto unchanged = stage(candidate);
        ASSERT_TRUE(unchanged);
        EXPECT_EQ(*unchanged, *rewritten) << "and copied once";
    }
    EXPECT_TRUE(sameStep) << "no rewrite fell into the step of its copy";
}

}  // namespace
}  // namespace inkvault
