// The room the broker's copies leave on the storage volume, and the catch-up of the versions passed
// over, without processes: a file manager that tells the room a test gives it, and a clock that moves
// only when told.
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
    EXPECT_EQ(told->availableBytes, floor(100, 2) + 199) << "the room when it was first passed over";
    EXPECT_EQ(told->floorBytes, floor(100, 2)) << "beside the copy under way";
    EXPECT_EQ(told->filesWaiting, 0);
    EXPECT_TRUE(told->resumedAt);
    EXPECT_EQ(f.log("broker_staging_room").size(), 3u) << "the shortage, its one copy, its end";
}

TEST_F(StagingRoomAdmissionTest, TheCatchUpCopiesTheFirstWaitingFileThatFitsOneAtATime) {
    const auto large = file("Large.asd", mebibyte);
    const auto small1 = file("Small 1.asd", 10);
    const auto small2 = file("Small 2.asd", 10);
    files.setAvailable(0);
    for (const auto& candidate : {large, small1, small2}) {
        EXPECT_FALSE(offer(candidate));
    }
    // Room for both small files at once (with their rows), not for the large one.
    files.setAvailable(floor(10, 2) + 20);
    EXPECT_FALSE(offer(small2)) << "the first small file's turn";
    auto made = offer(small1);
    ASSERT_TRUE(made);
    EXPECT_FALSE(offer(small2)) << "one copy of the catch-up at a time";
    made.reset();
    EXPECT_TRUE(offer(small2)) << "its turn once the copy before it is made; the large file does not fit";

    auto told = account();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->count, 3);
    EXPECT_EQ(told->filesWaiting, 1);
    EXPECT_FALSE(told->resumedAt) << "the large file still waits";
    EXPECT_FALSE(offer(large));
    files.setAvailable(floor(mebibyte) + mebibyte);
    EXPECT_TRUE(offer(large));
    told = account();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->filesWaiting, 0);
    EXPECT_TRUE(told->resumedAt);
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
    versions.availableBytes = 5 * mebibyte;
    versions.floorBytes = 6 * mebibyte;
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
}

}  // namespace
}  // namespace inkvault
