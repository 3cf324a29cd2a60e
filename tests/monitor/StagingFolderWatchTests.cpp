/*
 * Checks the inotify watch on a real temporary folder: which changes wake a wait, and how the
 * watch is lost, reported and regained. A test changes the folder first and waits afterwards,
 * relying on events being kept until they are read. Expected arrivals get a limit of 20 s that is
 * normally not used up, while a wait that should find nothing has a short one, as it has to run
 * out.
 */
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/SnapshotIngestor.hpp"
#include "InkvaultCore/watch/StagedRowsInHand.hpp"
#include "InkvaultMonitor/StagingFolderWatch.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryDirectory;

// The watch reports problems through a callback that holds the fixture's address, so the fixture
// must outlive each watch it makes.
struct WatchFixture {
    TemporaryDirectory folder;
    // A folder inside the temporary one, so that tests can move files out of it, or remove it,
    // without losing the temporary folder itself.
    std::filesystem::path staging = folder / "Staging";
    std::vector<std::pair<std::string, int>> problems;

    WatchFixture() { std::filesystem::create_directories(staging); }

    // An empty `addWatch` leaves the watch to the system's own call; a test passes a function to
    // make that call fail.
    InotifyStagingWatch makeWatch(InotifyAddWatchFunction addWatch = {}) {
        return InotifyStagingWatch(
            staging, &SnapshotIngestor::isStagingQueueFileName,
            [this](const std::string& message, int error) { problems.emplace_back(message, error); },
            std::move(addWatch));
    }
};

// One name with an extension and one without: both count as queue files.
const std::string firstName = "6F1A2B3C-0000-4000-8000-000000000001.asd";
const std::string secondName = "6F1A2B3C-0000-4000-8000-000000000002";

TEST(InotifyStagingWatchTest, AnnouncesQueueFilesThatAreRenamedOrWrittenIntoPlaceAndNothingElse) {
    WatchFixture f;
    auto watch = f.makeWatch();
    ASSERT_TRUE(watch.isWatching());

    testing::writeFile(f.staging / (firstName + ".partial"), "content");
    // The ".partial" name is not a queue file, so only the rename is announced, when the content
    // is complete.
    std::filesystem::rename(f.staging / (firstName + ".partial"), f.staging / firstName);
    EXPECT_EQ(watch.wait(20s, {}), (StagingArrivals{{firstName}, false}));

    testing::writeFile(f.staging / secondName, "written in place");
    EXPECT_EQ(watch.wait(20s, {}), (StagingArrivals{{secondName}, false}));

    // Leaving files, other names and folders wake nothing: the helper's own ingests move files out.
    std::filesystem::rename(f.staging / firstName, f.folder / firstName);
    std::filesystem::remove(f.staging / secondName);
    testing::writeFile(f.staging / "notes.txt", "not a queue file");
    // Its name would pass as a queue file, so only its being a folder keeps it from being
    // announced.
    std::filesystem::create_directory(f.staging / "6F1A2B3C-0000-4000-8000-000000000003");
    EXPECT_EQ(watch.wait(200ms, {}), StagingArrivals{});
    EXPECT_TRUE(f.problems.empty());
}

TEST(InotifyStagingWatchTest, TheRecordOfARowInHandTakenOutWakesTheHelperForItsQueuedRow) {
    WatchFixture f;
    // The broker kept a row in hand while the database was held; its file arrived then.
    const std::string record = std::string(StagedRowsInHand::recordPrefix) + "00000000000000000001";
    // Both files are in place before the watch starts, so the wait below can only report the
    // removal.
    testing::writeFile(f.staging / record, "a row");
    testing::writeFile(f.staging / firstName, "its copy");
    auto watch = f.makeWatch();
    ASSERT_TRUE(watch.isWatching());

    // Once the database takes the row, the record goes: the queue has a row to claim now.
    std::filesystem::remove(f.staging / record);
    // No file name and no lost watch, only the third field: there is a row to claim although no
    // file arrived.
    EXPECT_EQ(watch.wait(20s, {}), (StagingArrivals{{}, false, true}));
    // The helper's own removal of an ingested file wakes nothing.
    std::filesystem::remove(f.staging / firstName);
    EXPECT_EQ(watch.wait(200ms, {}), StagingArrivals{});
}

TEST(InotifyStagingWatchTest, AStopRequestEndsAWait) {
    WatchFixture f;
    auto watch = f.makeWatch();
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    // The limit of an hour makes sure that it is the stop, and not the timeout, that ends the
    // wait.
    EXPECT_EQ(watch.wait(std::chrono::hours(1), stop.get_token()), StagingArrivals{});
}

// A lost folder is announced once through the second field. Later waits try to watch it again, and
// the first success sets that field once more, because arrivals in between went unseen.
TEST(InotifyStagingWatchTest, WatchesTheFolderAgainOnceItIsBack) {
    WatchFixture f;
    auto watch = f.makeWatch();
    std::filesystem::remove_all(f.staging);
    EXPECT_EQ(watch.wait(20s, {}), (StagingArrivals{{}, true}));
    EXPECT_FALSE(watch.isWatching());
    // Two waits with the folder gone: the first failure to watch is reported, the second is not.
    EXPECT_EQ(watch.wait(50ms, {}), StagingArrivals{});
    EXPECT_EQ(watch.wait(50ms, {}), StagingArrivals{});
    ASSERT_EQ(f.problems.size(), 2u) << "the removal, and the failure to watch once (not on every wait)";
    EXPECT_EQ(f.problems[1].second, ENOENT);

    std::filesystem::create_directories(f.staging);
    EXPECT_EQ(watch.wait(20s, {}), (StagingArrivals{{}, true})) << "files may have come meanwhile";
    EXPECT_TRUE(watch.isWatching());
    testing::writeFile(f.staging / firstName, "content");
    EXPECT_EQ(watch.wait(20s, {}), (StagingArrivals{{firstName}, false}));
}

TEST(InotifyStagingWatchTest, AFolderThatCannotBeWatchedIsReportedOnce) {
    WatchFixture f;
    auto watch = f.makeWatch([](int, const char*, std::uint32_t) {
        // Fails the way the system call does, with -1 and the reason in errno, which must reach
        // the problem callback unchanged.
        errno = ENOSPC;
        return -1;
    });
    EXPECT_FALSE(watch.isWatching());
    EXPECT_EQ(watch.wait(10ms, {}), StagingArrivals{});
    // The failure is already known when the watch is made; the wait after it must not report it a
    // second time.
    ASSERT_EQ(f.problems.size(), 1u);
    EXPECT_EQ(f.problems[0].second, ENOSPC);
}

}  // namespace
}  // namespace inkvault
