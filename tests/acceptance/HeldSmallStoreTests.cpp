// Another program holds the database of a store on a small disk while large versions arrive: the
// broker's copies, which wait for the database, never take the disk's last room; versions passed
// over are told, the rows kept meanwhile go in soon after the hold, and every document's newest
// version is captured.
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

#include "InkvaultCore/store/MetadataStore.hpp"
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

class HeldSmallStoreTest : public testing::InstalledSystem {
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
};

TEST_F(HeldSmallStoreTest,
       CopiesLeaveTheDiskRoomDuringAHoldAndTheNewestVersionOfEachDocumentIsCapturedAfterIt) {
    const testing::MountedFileSystem mounted(storageRoot, "24m");
    if (!mounted.error().empty()) {
        GTEST_SKIP() << "A small file system cannot be mounted here (" << mounted.error()
                     << "), so a small store is not tried.";
    }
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

    // For 100 s, each of three documents gets a version of 512 KiB every 3 s: several times what the
    // disk can hold.
    const std::vector<std::string> documents = {"Budget.asd", "Minutes.asd", "Letter.asd"};
    std::map<std::string, std::string> newest;
    const auto heldAt = std::chrono::steady_clock::now();
    for (int round = 1; std::chrono::steady_clock::now() - heldAt < 97s; ++round) {
        for (const auto& name : documents) {
            newest[name] =
                writeLargeVersion(recoveryFolder / name, name + " " + std::to_string(round), 512 * 1024);
            std::this_thread::sleep_for(1s);
        }
    }
    std::this_thread::sleep_until(heldAt + 100s);
    EXPECT_GT(rowsInHand(), 0u) << "copies were kept in hand during the hold";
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
    EXPECT_TRUE(waitUntil([&] { return uncapturedNewest().empty(); }, 60s))
        << "the newest version of each document is captured; not of "
        << ::testing::PrintToString(uncapturedNewest()) << " (the runtime log follows)\n"
        << testing::readFile(storageRoot / "Logs" / "runtime.log");
    room.stop();
    EXPECT_GE(room.smallest(), 1024u * 1024u) << "the disk kept at least 1 MiB free throughout";

    // The versions passed over were told, and that copying went on.
    const auto passedOver = succeed({"status", "get"})["stagingPassedOver"];
    EXPECT_GT(passedOver.value("count", 0), 0) << passedOver.dump();
    EXPECT_TRUE(passedOver.contains("resumedAt")) << passedOver.dump();
    const std::string log = testing::readFile(storageRoot / "Logs" / "runtime.log");
    EXPECT_NE(log.find("new versions are passed over"), std::string::npos) << "the shortage was told";
    EXPECT_NE(log.find("copying goes on"), std::string::npos) << "and its end";
    EXPECT_EQ(log.find("No space left on device"), std::string::npos);
    EXPECT_EQ(log.find("database or disk is full"), std::string::npos);

    succeed({"monitoring", "disable"});
    succeed({"settings", "launch-at-login", "disable"});
    EXPECT_TRUE(noProcessLeft());
}

}  // namespace
}  // namespace inkvault
