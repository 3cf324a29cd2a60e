/*
 * Checks the lock that keeps blob storing and compaction apart, first by itself and then inside
 * the ingestor. A probe on a separate descriptor tells which modes could be taken at a given
 * moment. The ingestor test hooks into blob storing, starts a competing exclusive holder there and
 * looks at what that holder sees once it gets the lock.
 */
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "InkvaultCore/capture/BlobStoreLock.hpp"
#include "tests/capture/IngestorFixture.hpp"

namespace inkvault::testing {
namespace {

/// Whether a lock of `operation` (LOCK_SH or LOCK_EX) could be taken on the blob store lock now.
bool lockIsFree(const StoragePaths& paths, int operation) {
    // A flock lock belongs to the open file description, so a fresh open conflicts with locks held
    // elsewhere in this same process.
    const int descriptor =
        ::open(BlobStoreLock::lockFileURL(paths).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        throw std::runtime_error("cannot open the lock file");
    }
    // LOCK_NB makes a conflict fail at once instead of waiting. A lock won here ends with the
    // close below.
    const bool free = ::flock(descriptor, operation | LOCK_NB) == 0;
    ::close(descriptor);
    return free;
}

TEST(BlobStoreLockTests, SharedHoldersExcludeOnlyExclusiveOnes) {
    TemporaryDirectory folder;
    const StoragePaths paths(folder / "Inkvault");  // not prepared: the lock creates the root
    {
        const BlobStoreLock first(paths, BlobStoreLock::Mode::shared);
        const BlobStoreLock second(paths, BlobStoreLock::Mode::shared);
        EXPECT_TRUE(lockIsFree(paths, LOCK_SH));
        EXPECT_FALSE(lockIsFree(paths, LOCK_EX));
    }
    EXPECT_TRUE(lockIsFree(paths, LOCK_EX));

    BlobStoreLock exclusive(paths, BlobStoreLock::Mode::exclusive);
    EXPECT_FALSE(lockIsFree(paths, LOCK_SH));
    BlobStoreLock moved = std::move(exclusive);
    EXPECT_FALSE(exclusive.isHeld());  // NOLINT(bugprone-use-after-move): a moved-from lock holds nothing
    EXPECT_TRUE(moved.isHeld());
    EXPECT_FALSE(lockIsFree(paths, LOCK_SH));
    moved.release();
    // A second release must do nothing.
    moved.release();
    EXPECT_TRUE(lockIsFree(paths, LOCK_EX));
}

TEST(BlobStoreLockTests, IngestorHoldsTheLockSharedFromStoringTheBlobUntilItsRowsAreCommitted) {
    for (const bool blobExists : {false, true}) {
        SCOPED_TRACE(blobExists ? "blob reused" : "new blob");
        IngestorFixture f;
        const RecoverySource source = f.addSource();
        if (blobExists) {
            writeFile(f.paths.blobURL(sha256Hex("draft")), "draft");
        }
        const StagedCandidate staged = f.stage(source, "AutoRecovery save of Minutes.asd", "draft");
        std::vector<bool> exclusiveFreeWhileStoring;
        std::string snapshotsOnceCompactionCouldRun;
        std::thread compaction;
        // Blobs lie two levels below the blobs directory, which filters out other files. Only the
        // first blob call counts: assigning to a joinable thread would terminate the program.
        f.blobFiles.afterFileExists = [&](const std::filesystem::path& path) {
            if (path.parent_path().parent_path() != f.paths.blobsDirectory() || compaction.joinable()) {
                return;
            }
            // Probed before the thread starts, or the thread's own exclusive lock could be what
            // makes the probe fail.
            exclusiveFreeWhileStoring.push_back(lockIsFree(f.paths, LOCK_EX));
            // What a compaction that starts now would find once it holds the lock.
            compaction = std::thread([&] {
                const BlobStoreLock lock(f.paths, BlobStoreLock::Mode::exclusive);
                RawDatabase database(f.paths.metadataDatabaseURL());
                // A count of 1 proves that the rows were committed before the shared lock was let
                // go.
                snapshotsOnceCompactionCouldRun = database.scalar("SELECT COUNT(*) FROM snapshot");
            });
        };

        EXPECT_EQ(f.ingestor->ingestStagedCandidate(staged), sha256Hex("draft"));

        ASSERT_TRUE(compaction.joinable());
        // The thread writes the count, so it may be read only after the join.
        compaction.join();
        EXPECT_EQ(exclusiveFreeWhileStoring, std::vector<bool>{false});
        EXPECT_EQ(snapshotsOnceCompactionCouldRun, "1");
        EXPECT_TRUE(lockIsFree(f.paths, LOCK_EX));
    }
}

}  // namespace
}  // namespace inkvault::testing
