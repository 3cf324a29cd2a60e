// The room the broker's copies leave on the storage volume, and the catch-up of the versions passed
// over, without processes: a file manager that tells the room a test gives it, and a clock that moves
// only when told.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/model/StagingRoom.hpp"
#include "InkvaultCore/watch/PassedOverVersionsRecord.hpp"
#include "InkvaultCore/watch/StagingRoomAdmission.hpp"
#include "platform/SafeFileIO.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/watch/WatchTestSupport.hpp"

namespace inkvault {
namespace {

using Offer = StagingRoomAdmission::Offer;
using testing::writeFile;

constexpr std::uint64_t mebibyte = StagingRoomPolicy::mebibyte;

class StagingRoomAdmissionTest : public ::testing::Test {
  protected:
    /// A recovery file of `bytes` bytes.
    std::filesystem::path file(const std::string& name, std::size_t bytes) {
        writeFile(folder / name, std::string(bytes, 'x'));
        return folder / name;
    }
    std::optional<StagingRoomAdmission::Reservation> offer(const std::filesystem::path& candidate,
                                                           Offer offer = Offer::watched) {
        return admission.admit(candidate, StagedRowSpool::InHand{}, offer);
    }
    /// The floor beside a copy of `bytes` while `rows` rows (that copy's among them) wait and nothing
    /// is in hand.
    std::uint64_t floor(std::uint64_t bytes, std::size_t rows = 1) const {
        std::filesystem::path journal = f.paths.metadataDatabaseURL();
        journal += "-wal";
        const auto status = itemStatus(journal);
        return StagingRoomPolicy::floor(
            {testing::RoomFileManager::totalBytes, rows, status ? std::uint64_t(status->size) : 0, bytes, 0});
    }
    std::optional<PassedOverVersions> account() const {
        return PassedOverVersionsRecord(f.paths.stagingDirectory(), FileManager::defaultManager()).load();
    }
    std::vector<std::string> roomLog() const {
        std::vector<std::string> messages;
        for (const auto& entry : f.log("broker_staging_room")) {
            messages.push_back(entry.message);
        }
        return messages;
    }

    testing::CapturePipelineFixture f;
    testing::RoomFileManager files;
    StagingRoomAdmission admission{f.paths, *f.stagedCandidates, f.logger, f.clock, files};
    std::filesystem::path folder = f.makeFolder("Word");
};

TEST_F(StagingRoomAdmissionTest, EveryCopyKeepsTheFloorWithoutRowsWaitingAndCopiesUnderWayCountAgainstIt) {
    const auto first = file("First.asd", 100);
    const auto second = file("Second.asd", 100);
    files.setAvailable(floor(100) + 100);
    auto made = offer(first);
    ASSERT_TRUE(made) << "a copy that leaves the floor free is made, no row waiting";
    // While it is made, the next one needs room beside it and its row: one byte short.
    files.setAvailable(floor(100, 2) + 100 + 100 - 1);
    EXPECT_FALSE(offer(second));
    made.reset();
    files.setAvailable(floor(100) + 99);
    EXPECT_FALSE(offer(second)) << "one byte short";
    files.setAvailable(floor(100) + 100);
    EXPECT_TRUE(offer(second));

    const auto told = account();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->count, 1) << "the same version passed over twice counts once";
    EXPECT_EQ(told->availableBytes, floor(100) + 99) << "the room when it was last passed over";
    EXPECT_EQ(told->floorBytes, floor(100)) << "with no copy under way then";
    EXPECT_EQ(told->lastPassedOverFor, PassedOverFor::room);
    EXPECT_EQ(told->filesWaiting, 0);
    EXPECT_TRUE(told->resumedAt);
    EXPECT_EQ(f.log("broker_staging_room").size(), 3u) << "the shortage, its one copy, its end";
}

/// Files passed over in order while the volume was full; then the room comes back, as much as
/// `room` gives, and `offered` is offered.
struct TurnCase {
    const char* description;
    /// The sizes of the files passed over, in order ("A", "B", ...).
    std::vector<std::size_t> waiting;
    /// The sizes whose copies (with their rows) the room is made exactly large enough for.
    std::vector<std::size_t> roomFor;
    /// The file offered: one of the waiting ones by name, or "New" (10 bytes, not waiting).
    std::string offered;
    /// What becomes of it: "copied", or passed over for "room" or for its "turn".
    std::string outcome;
    /// For its turn: the files ahead of it that fit, and their bytes.
    std::int64_t filesAhead = 0;
    std::uint64_t bytesAhead = 0;
};

TEST_F(StagingRoomAdmissionTest, AVersionIsPassedOverOnlyWhenItDoesNotFitBesideTheFilesWaitingAheadOfIt) {
    const std::vector<TurnCase> cases = {
        {"a new file fits beside every file waiting: copied at once", {10, 10}, {10, 10, 10}, "New", "copied"},
        {"a waiting file fits beside the one ahead of it: copied at once, not one at a time", {10, 10},
         {10, 10}, "B", "copied"},
        {"the first waiting file fits: copied, nothing ahead of it", {10, 10}, {10}, "A", "copied"},
        {"a new file fits alone, not beside the files waiting: their turn first", {10, 10}, {10, 10}, "New",
         "turn", 2, 20},
        {"the second waiting file fits alone, not beside the first", {10, 10}, {10}, "B", "turn", 1, 10},
        {"a large file that does not fit holds the small one behind it back no more", {mebibyte, 10},
         {10}, "B", "copied"},
        {"the large file itself", {mebibyte, 10}, {10}, "A", "room"},
        {"nothing fits", {10, 10}, {}, "B", "room"},
    };
    for (std::size_t row = 0; row < cases.size(); ++row) {
        const TurnCase& c = cases[row];
        SCOPED_TRACE(c.description);
        // A broker of its own for each case, over the same store.
        StagingRoomAdmission broker{f.paths, *f.stagedCandidates, f.logger, f.clock, files};
        const auto documents = f.makeFolder("Case " + std::to_string(row));
        std::vector<std::filesystem::path> waiting;
        for (std::size_t index = 0; index < c.waiting.size(); ++index) {
            const std::string name(1, char('A' + index));
            writeFile(documents / (name + ".asd"), std::string(c.waiting[index], 'x'));
            waiting.push_back(documents / (name + ".asd"));
        }
        writeFile(documents / "New.asd", std::string(10, 'x'));
        files.setAvailable(0);
        for (const auto& candidate : waiting) {
            ASSERT_FALSE(broker.admit(candidate, StagedRowSpool::InHand{}, Offer::watched));
        }
        std::uint64_t bytes = 0;
        std::uint64_t largest = 0;
        for (const auto size : c.roomFor) {
            bytes += size;
            largest = std::max<std::uint64_t>(largest, size);
        }
        files.setAvailable(c.roomFor.empty() ? floor(10) + 9 : floor(largest, c.roomFor.size()) + bytes);

        const auto made = broker.admit(documents / (c.offered + ".asd"), StagedRowSpool::InHand{}, Offer::watched);
        EXPECT_EQ(made.has_value(), c.outcome == "copied");
        const auto told = account();
        ASSERT_TRUE(told);
        if (c.outcome == "copied") {
            EXPECT_EQ(told->count, std::int64_t(c.waiting.size())) << "nothing more passed over";
            continue;
        }
        EXPECT_EQ(told->lastCandidatePath, (documents / (c.offered + ".asd")).native());
        EXPECT_EQ(rawValue(told->lastPassedOverFor), c.outcome);
        // A version is counted by why it was first passed over: a waiting one was for room.
        EXPECT_EQ(told->turnCount, c.outcome == "turn" && c.offered == "New" ? 1 : 0);
        EXPECT_EQ(told->filesAhead, c.filesAhead);
        EXPECT_EQ(told->bytesAhead, c.bytesAhead);
        EXPECT_LT(told->availableBytes, told->neededBytes()) << "what its copy needed is more than the room";
        if (c.outcome == "turn") {
            EXPECT_GE(told->availableBytes, told->copyBytes + told->bytesUnderWay + floor(10))
                << "and it would fit alone";
        }
    }
}

TEST_F(StagingRoomAdmissionTest, WhenTheRoomComesBackEveryWaitingFileIsCopiedAtOnceAndCopyingGoesOn) {
    std::vector<std::filesystem::path> waiting;
    for (const char* name : {"A.asd", "B.asd", "C.asd"}) {
        waiting.push_back(file(name, 10));
    }
    files.setAvailable(0);
    for (const auto& candidate : waiting) {
        EXPECT_FALSE(offer(candidate));
    }
    EXPECT_EQ(admission.waitingFilesThatFit(StagedRowSpool::InHand{}), std::vector<std::filesystem::path>{});
    files.setAvailable(floor(10, 2) + 20);
    EXPECT_EQ(admission.waitingFilesThatFit(StagedRowSpool::InHand{}),
              (std::vector<std::filesystem::path>{waiting[0], waiting[1]}))
        << "room for two: the first two";
    files.setAvailable(floor(10, 3) + 30);
    EXPECT_EQ(admission.waitingFilesThatFit(StagedRowSpool::InHand{}), waiting);
    // Offered again in any order, each copy under way while the next is let through.
    std::vector<StagingRoomAdmission::Reservation> copies;
    for (const auto& candidate : {waiting[2], waiting[0], waiting[1]}) {
        auto made = offer(candidate);
        ASSERT_TRUE(made) << candidate;
        copies.push_back(std::move(*made));
    }
    EXPECT_FALSE(admission.filesWait());
    const auto told = account();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->filesWaiting, 0);
    EXPECT_TRUE(told->resumedAt);
    const auto said = roomLog();
    ASSERT_EQ(said.size(), 5u) << "the shortage, each copy of a waiting file, and the end";
    EXPECT_NE(said[4].find("copying goes on"), std::string::npos) << said[4];
    EXPECT_FALSE(offer(file("D.asd", 10))) << "the copies under way still take their room";
}

TEST_F(StagingRoomAdmissionTest, AWaitingFileThatIsGoneOrNoLongerOfferedLeavesTheList) {
    const auto gone = file("Gone.asd", 10);
    const auto unwatched = file("Unwatched.asd", 10);
    const auto last = file("Last.asd", 10);
    files.setAvailable(0);
    for (const auto& candidate : {gone, unwatched, last}) {
        EXPECT_FALSE(offer(candidate));
    }
    files.setAvailable(floor(10) + 10);
    std::filesystem::remove(gone);
    EXPECT_FALSE(offer(last)) << "the next file's turn";
    EXPECT_EQ(account()->filesWaiting, 2);
    f.clock.advance(StagingRoomPolicy::offerLapse + std::chrono::seconds(1));
    EXPECT_TRUE(offer(last)) << "a file not offered for a while holds the others back no more";

    const auto told = account();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->filesWaiting, 0);
    EXPECT_TRUE(told->resumedAt);
    const auto said = roomLog();
    ASSERT_EQ(said.size(), 5u);
    EXPECT_NE(said[1].find("is gone"), std::string::npos) << said[1];
    EXPECT_NE(said[2].find("not offered again"), std::string::npos) << said[2];
    EXPECT_NE(said[4].find("copying goes on"), std::string::npos) << said[4];
}

TEST_F(StagingRoomAdmissionTest, AScanCopiesWhatFitsBesideTheOrderAndLeavesNothingWaiting) {
    const auto waiting = file("Waiting.asd", 10);
    const auto scanned = file("Scanned.asd", 10);
    const auto tooLarge = file("Too large.asd", mebibyte);
    files.setAvailable(0);
    EXPECT_FALSE(offer(waiting));
    files.setAvailable(floor(10) + 10);
    EXPECT_TRUE(offer(scanned, Offer::scan)) << "a scan is asked for: it does not wait its turn";
    EXPECT_FALSE(offer(tooLarge, Offer::scan));
    const auto told = account();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->count, 2) << "what a scan passed over is told";
    EXPECT_EQ(told->filesWaiting, 1) << "only the watched file waits: a scan offers nothing again";
    EXPECT_TRUE(offer(waiting));
    EXPECT_TRUE(account()->resumedAt);
}

TEST(PassedOverVersionsRecordTest, AnAccountReadsBackWholeAndAnEarlierVersionsRecordStillReads) {
    const testing::TemporaryDirectory staging;
    const PassedOverVersionsRecord record(staging.path(), FileManager::defaultManager());
    PassedOverVersions versions;
    versions.count = 3;
    versions.firstPassedOverAt = Date(1'700'000'000.5);
    versions.lastPassedOverAt = Date(1'700'000'100.25);
    versions.lastCandidatePath = "/Recovery/A\tfile\nwith breaks.asd";
    versions.lastPassedOverFor = PassedOverFor::turn;
    versions.turnCount = 1;
    versions.availableBytes = 5 * mebibyte;
    versions.copyBytes = 700;
    versions.bytesUnderWay = 900;
    versions.filesAhead = 2;
    versions.bytesAhead = 4 * mebibyte;
    versions.floorBytes = 3 * mebibyte;
    versions.filesWaiting = 2;
    record.save(versions);
    EXPECT_EQ(record.load(), versions);

    // The first line alone, as an earlier version wrote it, and a line this version does not know.
    writeFile(staging.path() / PassedOverVersionsRecord::fileName,
              "4\t1700000000\t1700000100\t10\t20\t1700000200\t/Recovery/B.asd\nlater-field\t7\n");
    const auto earlier = record.load();
    ASSERT_TRUE(earlier);
    EXPECT_EQ(earlier->count, 4);
    EXPECT_EQ(earlier->lastCandidatePath, "/Recovery/B.asd");
    EXPECT_EQ(earlier->resumedAt, Date(1'700'000'200));
    EXPECT_EQ(earlier->filesWaiting, 0);
    // Without a cause: room below the floor, else a turn (an earlier version passed files over for
    // their turn with room to spare).
    EXPECT_EQ(earlier->lastPassedOverFor, PassedOverFor::room);
    writeFile(staging.path() / PassedOverVersionsRecord::fileName,
              "4\t1700000000\t1700000100\t430964736\t27262976\t-\t/Recovery/B.asd\nfiles-waiting\t3\n");
    EXPECT_EQ(record.load()->lastPassedOverFor, PassedOverFor::turn);
}

}  // namespace
}  // namespace inkvault
