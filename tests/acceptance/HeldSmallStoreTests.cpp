// Small stores whose room runs short while documents keep changing: another program holds the
// database of a store on a small disk while large versions of several documents arrive, or fills the
// disk and frees it again. The broker's copies never take the disk's margin, neither during the hold
// nor in the catch-up after it; versions passed over are told; once the room is back, the newest
// version of every file passed over is copied at once and no version that stands is passed over; the
// rows kept meanwhile go in soon after a hold, every document's newest version is captured once (or,
// where more was written than the disk holds, told as waiting for room), and no copy is left in the
// staging folder without its row.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "InkvaultCore/model/StagingRoom.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/watch/PassedOverVersionsRecord.hpp"
#include "InkvaultCore/watch/StagedRowsInHand.hpp"
#include "tests/acceptance/InstalledSystem.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/ProgramProcess.hpp"
#include "tests/support/SmallFileSystem.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// The room an unprivileged user has on the file system of `path`.
std::uint64_t availableBytes(const fs::path& path) {
    struct statvfs space {};
    if (::statvfs(path.c_str(), &space) != 0) {
        return 0;
    }
    return std::uint64_t(space.f_bavail) * space.f_frsize;
}

/// The size of the file system of `path`.
std::uint64_t totalBytes(const fs::path& path) {
    struct statvfs space {};
    if (::statvfs(path.c_str(), &space) != 0) {
        return 0;
    }
    return std::uint64_t(space.f_blocks) * space.f_frsize;
}

/// The smallest room seen on a file system while it lives, sampled every 20 ms on a thread.
class RoomWatch {
  public:
    explicit RoomWatch(fs::path path)
        : thread_([this, path = std::move(path)] {
              while (!stopped_) {
                  const auto now = availableBytes(path);
                  auto seen = smallest_.load();
                  while (now < seen && !smallest_.compare_exchange_weak(seen, now)) {
                  }
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~RoomWatch() { stop(); }
    RoomWatch(const RoomWatch&) = delete;
    RoomWatch& operator=(const RoomWatch&) = delete;

    void stop() {
        stopped_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::uint64_t smallest() const { return smallest_; }

  private:
    std::atomic<std::uint64_t> smallest_ = UINT64_MAX;
    std::atomic<bool> stopped_ = false;
    std::thread thread_;  // last: started once the rest is there
};

/// A version of `size` bytes of its own; its SHA-256.
std::string writeLargeVersion(const fs::path& file, const std::string& label, std::size_t size) {
    std::string content = label + " " + UUID::random().uuidString() + "\n";
    std::string line;
    while (content.size() < size) {
        line = UUID::random().uuidString() + " " + std::to_string(content.size()) + "\n";
        content += line;
    }
    content.resize(size);
    testing::writeFile(file, content);
    return testing::sha256Hex(content);
}

/// A small disk, and documents that get a large version each in turn while the database is held.
struct HeldStoreCase {
    const char* name;
    /// The disk's size, as tmpfs takes it.
    const char* size;
    int documents;
    std::size_t versionBytes;
    std::chrono::seconds hold;
    /// Whether the newest versions of all the documents fit on the disk beside what the hold left
    /// there; else some wait for room, told so.
    bool allFit;
};

/// The installed system over a small disk of its own at the storage root.
class SmallStore : public testing::InstalledSystem {
  protected:
    fs::path database() const { return storageRoot / "Metadata" / "inkvault.sqlite"; }
    fs::path staging() const { return storageRoot / "Staging"; }
    std::vector<std::string> snapshotHashes() const {
        return testing::RawDatabase(database()).column("SELECT blob_sha256 FROM snapshot");
    }
    bool captured(const std::string& hash) const {
        const auto hashes = snapshotHashes();
        return std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
    }
    std::size_t rowsInHand() const {
        return StagedRowsInHand(staging(), FileManager::defaultManager()).load().size();
    }
    /// The staged files that a row names, queued or in hand.
    std::vector<std::string> namedStagedFiles() const {
        auto named = testing::RawDatabase(database()).column("SELECT staged_relative_path FROM staged_candidate");
        for (const auto& entry : StagedRowsInHand(staging(), FileManager::defaultManager()).load()) {
            named.push_back(entry.row.stagedRelativePath);
        }
        return named;
    }
    /// The contents the system holds, by SHA-256: copied into the staging folder with their rows
    /// (queued or in hand), or captured (read after the copies, which leave the folder only once
    /// captured).
    std::set<std::string> versionsIn() {
        std::set<std::string> in;
        for (const auto& name : namedStagedFiles()) {
            auto known = stagedHashes_.find(name);
            if (known == stagedHashes_.end()) {
                std::error_code gone;
                if (!fs::is_regular_file(staging() / name, gone)) {
                    continue;
                }
                known = stagedHashes_.emplace(name, testing::sha256Hex(testing::readFile(staging() / name))).first;
            }
            in.insert(known->second);
        }
        for (auto& hash : snapshotHashes()) {
            in.insert(std::move(hash));
        }
        return in;
    }
    /// Of `versions` (a name for each and its SHA-256), those whose content is not captured.
    std::vector<std::string> uncaptured(const std::map<std::string, std::string>& versions) const {
        const auto hashes = snapshotHashes();
        std::vector<std::string> names;
        for (const auto& [name, hash] : versions) {
            if (std::find(hashes.begin(), hashes.end(), hash) == hashes.end()) {
                names.push_back(name);
            }
        }
        return names;
    }
    /// Of `versions`, those the system does not hold (`versionsIn`).
    std::vector<std::string> notIn(const std::map<std::string, std::string>& versions) {
        const auto in = versionsIn();
        std::vector<std::string> names;
        for (const auto& [name, hash] : versions) {
            if (!in.contains(hash)) {
                names.push_back(name);
            }
        }
        return names;
    }
    /// The versions queued more than once (one file's same size and time), and the contents held by
    /// more than one snapshot.
    std::vector<std::string> recordedTwice() const {
        testing::RawDatabase raw(database());
        return testing::versionsRecordedTwice(raw);
    }
    /// The copies in the staging folder that no row names, queued or in hand.
    std::vector<std::string> copiesWithoutRow() const {
        const auto named = namedStagedFiles();
        std::vector<std::string> without;
        for (const auto& entry : fs::directory_iterator(staging())) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(".") && std::find(named.begin(), named.end(), name) == named.end()) {
                without.push_back(name);
            }
        }
        return without;
    }
    /// The account of the versions passed over; nothing before one was.
    std::optional<PassedOverVersions> passedOver() const {
        return PassedOverVersionsRecord(staging(), FileManager::defaultManager()).load();
    }
    /// Mounts a small disk of `size` (as tmpfs takes it) at the storage root, for as long as the test
    /// runs, starts monitoring over it and has a version captured; false when the test cannot go on
    /// (skipped where a disk cannot be mounted, failed where no version is captured).
    [[nodiscard]] bool startOnSmallDisk(const std::string& size) {
        mounted_.emplace(storageRoot, size);
        if (!mounted_->error().empty()) {
            [&] {
                GTEST_SKIP() << "A small file system cannot be mounted here (" << mounted_->error()
                             << "), so a small store is not tried.";
            }();
            return false;
        }
        margin = StagingRoomPolicy::margin(totalBytes(storageRoot));
        succeed({"source", "add", "--path", recoveryFolder.string()});
        succeed({"monitoring", "enable"});
        nlohmann::json serviceState;
        EXPECT_TRUE(waitForBothToRun(serviceState)) << serviceState.dump();
        // The road from the folder to a snapshot works first.
        for (int version = 1; version <= 4; ++version) {
            const auto hash = writeLargeVersion(recoveryFolder / "Budget.asd", "before", 64 * 1024);
            if (waitUntil([&] { return captured(hash); }, 20s)) {
                return true;
            }
        }
        ADD_FAILURE() << "no version was captured before the test's own";
        return false;
    }
    void stopMonitoring() {
        succeed({"monitoring", "disable"});
        succeed({"settings", "launch-at-login", "disable"});
        EXPECT_TRUE(noProcessLeft());
    }

    /// The room the staging keeps free on the small disk for the user's other programs.
    std::uint64_t margin = 0;

  private:
    std::optional<testing::MountedFileSystem> mounted_;
    /// The SHA-256 of each staged file read, by name (a staged copy never changes).
    std::map<std::string, std::string> stagedHashes_;
};

class HeldSmallStoreTest : public SmallStore, public ::testing::WithParamInterface<HeldStoreCase> {};

TEST_P(HeldSmallStoreTest,
       CopiesKeepTheMarginDuringAndAfterAHoldAndTheNewestVersionOfEachDocumentIsCapturedOrWaitsTold) {
    const HeldStoreCase& c = GetParam();
    if (!startOnSmallDisk(c.size)) {
        return;
    }

    std::optional<testing::ProgramProcess> holder;
    {
        const testing::ScopedEnvironmentVariable holds("INKVAULT_IDLE_PROCESS_HOLDS_DATABASE",
                                                       database().string());
        holder.emplace(testing::idleProcessExecutable());
    }
    ASSERT_TRUE(waitUntil([&] {
        const auto lockHolder = databaseWriteLockHolder(database());
        return lockHolder && lockHolder->pid == holder->pid();
    }));
    RoomWatch room(storageRoot);

    // Each document gets a version every second in turn: several times what the disk can hold.
    std::vector<std::string> documents;
    for (int document = 1; document <= c.documents; ++document) {
        documents.push_back("Document " + std::to_string(document) + ".asd");
    }
    // More than the disk holds: the rounds go on until a version was passed over, for as long as the
    // hold lasts at least (a busy machine writes and copies fewer versions in that time).
    std::map<std::string, std::string> newest;
    const auto heldAt = std::chrono::steady_clock::now();
    const auto passedOverNow = [&] { return passedOver().has_value(); };
    for (int round = 1; std::chrono::steady_clock::now() - heldAt < c.hold - 3s ||
                        (!passedOverNow() && std::chrono::steady_clock::now() - heldAt < c.hold + 120s);
         ++round) {
        for (const auto& name : documents) {
            newest[name] =
                writeLargeVersion(recoveryFolder / name, name + " " + std::to_string(round), c.versionBytes);
            std::this_thread::sleep_for(1s);
        }
    }
    std::this_thread::sleep_until(std::max(heldAt + c.hold, std::chrono::steady_clock::now() + 3s));
    ASSERT_TRUE(passedOverNow()) << "more was written during the hold than the disk holds";
    EXPECT_GT(rowsInHand(), 0u) << "copies were kept in hand during the hold";
    const std::uint64_t smallestInHold = room.smallest();
    holder->signal(SIGTERM);
    (void)holder->waitForExit(30s);
    const auto releasedAt = std::chrono::steady_clock::now();
    if (c.allFit) {
        // The newest version of each document is copied with its row soon after the release: the
        // room the rows in hand kept for it is there once they are in, for all of them at once.
        EXPECT_TRUE(waitUntil([&] { return notIn(newest).empty(); }, 30s))
            << "not copied 30 s after the hold's end: " << ::testing::PrintToString(notIn(newest));
        RecordProperty("newest_versions_in_seconds",
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::steady_clock::now() - releasedAt)
                                          .count()));
    }

    EXPECT_TRUE(waitUntil([&] { return rowsInHand() == 0; }, 20s))
        << rowsInHand() << " rows are still in hand 20 s after the hold's end";
    const auto uncapturedNewest = [&] { return uncaptured(newest); };
    const auto filesWaiting = [&]() -> std::int64_t {
        const auto told = passedOver();
        return told ? told->filesWaiting : 0;
    };
    const auto rowsUncaptured = [&] {
        return testing::RawDatabase(database())
            .scalar("SELECT COUNT(*) FROM staged_candidate WHERE status IN ('staged', 'ingesting')");
    };
    // Whether the newest version of a document still fits beside the floor, nothing else waiting.
    const auto versionFits = [&] {
        const fs::path journal = storageRoot / "Metadata" / "inkvault.sqlite-wal";
        std::error_code unknown;
        const auto journalBytes = fs::file_size(journal, unknown);
        const std::uint64_t floor = StagingRoomPolicy::floor(
            {totalBytes(storageRoot), 1, unknown ? 0 : journalBytes, c.versionBytes, 0});
        return availableBytes(storageRoot) >= c.versionBytes + floor;
    };
    // Every document's newest version is captured, or, once none fits any more, its document is told
    // as waiting for room.
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto waiting = filesWaiting();
            return rowsInHand() == 0 && rowsUncaptured() == "0" &&
                   std::int64_t(uncapturedNewest().size()) == waiting &&
                   (c.allFit ? waiting == 0 : waiting > 0 && !versionFits());
        },
        150s))
        << "not captured: " << ::testing::PrintToString(uncapturedNewest())
        << ", told as waiting: " << filesWaiting() << " (the runtime log follows)\n"
        << testing::readFile(storageRoot / "Logs" / "runtime.log");
    room.stop();
    EXPECT_GE(smallestInHold, margin) << "the disk kept its margin free during the hold";
    EXPECT_GE(room.smallest(), margin) << "and after it, while the newest versions were copied";
    RecordProperty("margin_bytes", std::to_string(margin));
    RecordProperty("smallest_free_bytes", std::to_string(room.smallest()));
    RecordProperty("files_waiting", std::to_string(filesWaiting()));
    EXPECT_EQ(recordedTwice(), std::vector<std::string>{});
    EXPECT_EQ(copiesWithoutRow(), std::vector<std::string>{});

    // The versions passed over were told, and copying went on once every file had its newest
    // version, or the files that wait are told.
    const auto status = succeed({"status", "get"});
    ASSERT_TRUE(status.contains("stagingPassedOver")) << status.dump();
    const auto& told = status["stagingPassedOver"];
    EXPECT_GT(told.value("count", 0), 0) << told.dump();
    EXPECT_EQ(told.contains("resumedAt"), c.allFit) << told.dump();
    EXPECT_EQ(told.value("filesWaiting", std::int64_t(-1)), std::int64_t(uncapturedNewest().size()))
        << told.dump();
    const std::string log = testing::readFile(storageRoot / "Logs" / "runtime.log");
    EXPECT_NE(log.find("new versions are passed over"), std::string::npos) << "the shortage was told";
    EXPECT_EQ(log.find("copying goes on") != std::string::npos, c.allFit) << "and its end";
    EXPECT_EQ(log.find("No space left on device"), std::string::npos);
    EXPECT_EQ(log.find("database or disk is full"), std::string::npos);

    stopMonitoring();
}

INSTANTIATE_TEST_SUITE_P(
    Disks, HeldSmallStoreTest,
    ::testing::Values(HeldStoreCase{"ThreeDocumentsOnA24MiBDisk", "24m", 3, 512 * 1024, 100s, true},
                      HeldStoreCase{"EightDocumentsOnA64MiBDisk", "64m", 8, 768 * 1024, 80s, true},
                      HeldStoreCase{"SixteenDocumentsOfMoreThanA24MiBDiskHolds", "24m", 16, 1024 * 1024, 60s,
                                    false}),
    [](const auto& instance) { return std::string(instance.param.name); });

/// Another program fills the disk while documents change, then frees it while they keep changing.
class FilledSmallStoreTest : public SmallStore {};

TEST_F(FilledSmallStoreTest, OnceAnotherProgramFreesTheRoomItTookEveryVersionThatStandsIsCopiedAndTheCatchUpEnds) {
    if (!startOnSmallDisk("64m")) {
        return;
    }
    constexpr std::size_t versionBytes = 256 * 1024;
    std::vector<std::string> documents;
    for (int document = 1; document <= 8; ++document) {
        documents.push_back("Document " + std::to_string(document) + ".asd");
    }

    // Another program takes all but a megabyte, less than the margin alone: every version of the
    // documents is passed over, and each document waits.
    const fs::path filler = storageRoot / "Another program's file";
    testing::fillUp(filler);
    fs::resize_file(filler, fs::file_size(filler) - 1024 * 1024);
    for (const auto& name : documents) {
        (void)writeLargeVersion(recoveryFolder / name, name + " while full", versionBytes);
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto told = passedOver();
            return told && told->filesWaiting == std::int64_t(documents.size());
        },
        90s))
        << "every document waits for room; the runtime log follows\n"
        << testing::readFile(storageRoot / "Logs" / "runtime.log");
    EXPECT_EQ(copiesWithoutRow(), std::vector<std::string>{});

    // The room comes back while the documents keep changing: each gets a version every 8 s in turn,
    // one a second, and each version stands until its document's next.
    fs::remove(filler);
    const auto freedAt = std::chrono::steady_clock::now();
    RoomWatch room(storageRoot);
    std::optional<std::chrono::steady_clock::duration> caughtUpAfter;
    std::map<std::string, std::string> standing;  // each version, once its document's next came
    std::map<std::string, std::string> newest;
    for (int round = 1; round <= 4; ++round) {
        for (const auto& name : documents) {
            if (const auto earlier = newest.find(name); earlier != newest.end()) {
                standing.emplace(name + ", round " + std::to_string(round - 1), earlier->second);
            }
            newest[name] =
                writeLargeVersion(recoveryFolder / name, name + " " + std::to_string(round), versionBytes);
            std::this_thread::sleep_for(1s);
            if (const auto told = passedOver(); !caughtUpAfter && told && told->resumedAt) {
                caughtUpAfter = std::chrono::steady_clock::now() - freedAt;
            }
        }
    }
    ASSERT_TRUE(caughtUpAfter.has_value()) << "the files passed over still wait 32 s after the room came back";
    EXPECT_LE(*caughtUpAfter, 20s) << "the catch-up ends within seconds of the room's return";
    RecordProperty("caught_up_after_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*caughtUpAfter).count()));
    const auto told = passedOver();
    ASSERT_TRUE(told.has_value());
    EXPECT_TRUE(told->resumedAt) << "nothing was passed over once the room was back";
    EXPECT_EQ(told->count, std::int64_t(documents.size())) << "only the versions written while the disk was full";

    // Every version that stood was copied with its row, and each document's newest one is captured.
    EXPECT_EQ(notIn(standing), std::vector<std::string>{}) << "versions that stood 8 s and were passed over";
    const auto uncapturedNewest = [&] { return uncaptured(newest); };
    EXPECT_TRUE(waitUntil([&] { return uncapturedNewest().empty(); }, 120s))
        << "not captured: " << ::testing::PrintToString(uncapturedNewest());
    room.stop();
    EXPECT_GE(room.smallest(), margin) << "the copies of the catch-up kept the margin free";
    EXPECT_EQ(recordedTwice(), std::vector<std::string>{});
    EXPECT_EQ(copiesWithoutRow(), std::vector<std::string>{});
    const std::string log = testing::readFile(storageRoot / "Logs" / "runtime.log");
    EXPECT_NE(log.find("copying goes on"), std::string::npos);
    EXPECT_EQ(log.find("No space left on device"), std::string::npos);
    stopMonitoring();
}

}  // namespace
}  // namespace inkvault
