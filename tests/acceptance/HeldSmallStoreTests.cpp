// Another program holds the database of a store on a small disk while large versions of several
// documents arrive: the broker's copies, which wait for the database, never take the disk's margin,
// neither during the hold nor in the catch-up after it; versions passed over are told, the rows kept
// meanwhile go in soon after the hold, every document's newest version is captured once (or, where
// more was written than the disk holds, told as waiting for room), and no copy is left in the staging
// folder without its row.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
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

class HeldSmallStoreTest : public testing::InstalledSystem,
                           public ::testing::WithParamInterface<HeldStoreCase> {
  protected:
    fs::path database() const { return storageRoot / "Metadata" / "inkvault.sqlite"; }
    std::vector<std::string> snapshotHashes() const {
        return testing::RawDatabase(database()).column("SELECT blob_sha256 FROM snapshot");
    }
    bool captured(const std::string& hash) const {
        const auto hashes = snapshotHashes();
        return std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
    }
    std::size_t rowsInHand() const {
        return StagedRowsInHand(storageRoot / "Staging", FileManager::defaultManager()).load().size();
    }
    /// The versions queued more than once (one file's same size and time), and the contents held by
    /// more than one snapshot.
    std::vector<std::string> recordedTwice() const {
        testing::RawDatabase raw(database());
        return testing::versionsRecordedTwice(raw);
    }
    /// The copies in the staging folder that no row names, queued or in hand.
    std::vector<std::string> copiesWithoutRow() const {
        auto named =
            testing::RawDatabase(database()).column("SELECT staged_relative_path FROM staged_candidate");
        for (const auto& entry :
             StagedRowsInHand(storageRoot / "Staging", FileManager::defaultManager()).load()) {
            named.push_back(entry.row.stagedRelativePath);
        }
        std::vector<std::string> without;
        for (const auto& entry : fs::directory_iterator(storageRoot / "Staging")) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(".") && std::find(named.begin(), named.end(), name) == named.end()) {
                without.push_back(name);
            }
        }
        return without;
    }
};

TEST_P(HeldSmallStoreTest,
       CopiesKeepTheMarginDuringAndAfterAHoldAndTheNewestVersionOfEachDocumentIsCapturedOrWaitsTold) {
    const HeldStoreCase& c = GetParam();
    const testing::MountedFileSystem mounted(storageRoot, c.size);
    if (!mounted.error().empty()) {
        GTEST_SKIP() << "A small file system cannot be mounted here (" << mounted.error()
                     << "), so a small store is not tried.";
    }
    const std::uint64_t margin = StagingRoomPolicy::margin(totalBytes(storageRoot));
    succeed({"source", "add", "--path", recoveryFolder.string()});
    succeed({"monitoring", "enable"});
    nlohmann::json serviceState;
    ASSERT_TRUE(waitForBothToRun(serviceState)) << serviceState.dump();
    bool capturedBefore = false;
    for (int version = 1; version <= 4 && !capturedBefore; ++version) {
        const auto hash = writeLargeVersion(recoveryFolder / "Budget.asd", "before", 64 * 1024);
        capturedBefore = waitUntil([&] { return captured(hash); }, 20s);
    }
    ASSERT_TRUE(capturedBefore) << "the road from the folder to a snapshot works first";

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
    std::map<std::string, std::string> newest;
    const auto heldAt = std::chrono::steady_clock::now();
    for (int round = 1; std::chrono::steady_clock::now() - heldAt < c.hold - 3s; ++round) {
        for (const auto& name : documents) {
            newest[name] =
                writeLargeVersion(recoveryFolder / name, name + " " + std::to_string(round), c.versionBytes);
            std::this_thread::sleep_for(1s);
        }
    }
    std::this_thread::sleep_until(heldAt + c.hold);
    EXPECT_GT(rowsInHand(), 0u) << "copies were kept in hand during the hold";
    const std::uint64_t smallestInHold = room.smallest();
    holder->signal(SIGTERM);
    (void)holder->waitForExit(30s);

    EXPECT_TRUE(waitUntil([&] { return rowsInHand() == 0; }, 20s))
        << rowsInHand() << " rows are still in hand 20 s after the hold's end";
    const auto uncapturedNewest = [&] {
        std::vector<std::string> names;
        for (const auto& [name, hash] : newest) {
            if (!captured(hash)) {
                names.push_back(name);
            }
        }
        return names;
    };
    const auto filesWaiting = [&]() -> std::int64_t {
        const auto told =
            PassedOverVersionsRecord(storageRoot / "Staging", FileManager::defaultManager()).load();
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
    const auto passedOver = succeed({"status", "get"})["stagingPassedOver"];
    EXPECT_GT(passedOver.value("count", 0), 0) << passedOver.dump();
    EXPECT_EQ(passedOver.contains("resumedAt"), c.allFit) << passedOver.dump();
    EXPECT_EQ(passedOver.value("filesWaiting", std::int64_t(-1)), std::int64_t(uncapturedNewest().size()))
        << passedOver.dump();
    const std::string log = testing::readFile(storageRoot / "Logs" / "runtime.log");
    EXPECT_NE(log.find("new versions are passed over"), std::string::npos) << "the shortage was told";
    EXPECT_EQ(log.find("copying goes on") != std::string::npos, c.allFit) << "and its end";
    EXPECT_EQ(log.find("No space left on device"), std::string::npos);
    EXPECT_EQ(log.find("database or disk is full"), std::string::npos);

    succeed({"monitoring", "disable"});
    succeed({"settings", "launch-at-login", "disable"});
    EXPECT_TRUE(noProcessLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Disks, HeldSmallStoreTest,
    ::testing::Values(HeldStoreCase{"ThreeDocumentsOnA24MiBDisk", "24m", 3, 512 * 1024, 100s, true},
                      HeldStoreCase{"EightDocumentsOnA64MiBDisk", "64m", 8, 768 * 1024, 80s, true},
                      HeldStoreCase{"SixteenDocumentsOfMoreThanA24MiBDiskHolds", "24m", 16, 1024 * 1024, 60s,
                                    false}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace inkvault
