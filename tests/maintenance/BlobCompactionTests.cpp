/*
 * Exercises blob compaction against a real store on disk: which references and files a pass
 * removes, in what order, within what budget, and what it leaves alone. Most tests set up rows and
 * files through the fixture, run compactBlobStore once or twice and compare the summary, which
 * counts removed references, orphaned files and stray files in that order, with the database, the
 * folder and the log. The last tests fork a child that holds the blob store lock shared, as a
 * capture does, and check that compaction waits for it and then judges the rows the child has
 * committed.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "InkvaultCore/capture/BlobStoreLock.hpp"
#include "InkvaultCore/maintenance/BlobCompaction.hpp"
#include "InkvaultCore/maintenance/RetentionMaintenance.hpp"
#include "tests/maintenance/RetentionMaintenanceFixture.hpp"

namespace inkvault::testing {
namespace {

constexpr double day = RetentionMaintenanceFixture::day;

// Adds bulk set-up to the maintenance fixture. It is a plain struct, so the table-driven tests can
// build a fresh store for each case, while the TEST_F tests inherit it.
struct CompactionFixture : RetentionMaintenanceFixture {
    /// `count` orphaned references with files, the first one the oldest; returns their hashes.
    std::vector<std::string> addOrphans(int count, const std::string& prefix = "orphan") {
        std::vector<std::string> hashes;
        for (int index = 0; index < count; ++index) {
            hashes.push_back(addBlobReference(prefix + std::to_string(index), 10 * day - index));
        }
        return hashes;
    }
    // Stray files have no row in blob_ref, so only a walk of the folder can find them.
    std::vector<std::string> addStrays(int count) {
        std::vector<std::string> hashes;
        for (int index = 0; index < count; ++index) {
            hashes.push_back(writeBlobFile("stray" + std::to_string(index)));
        }
        return hashes;
    }
    // Counts how many of the hashes still have their file, so a test can check a partial removal
    // by number.
    std::int64_t existing(const std::vector<std::string>& hashes) const {
        return std::count_if(hashes.begin(), hashes.end(),
                             [&](const std::string& hash) { return std::filesystem::exists(blobURL(hash)); });
    }
};

class BlobCompactionTests : public ::testing::Test, public CompactionFixture {};

TEST(BlobRelativePathTests, AcceptsOnlyTheBlobStoreLayoutOfADigest) {
    const std::string digest = sha256Hex("x");
    EXPECT_TRUE(isBlobRelativePath(StoragePaths::relativeBlobPath(digest)));
    for (const std::string& path :
         std::vector<std::string>{digest, "zz/" + digest, digest.substr(0, 2) + "/" + digest.substr(0, 63),
                                  "../Metadata/inkvault.sqlite", digest.substr(0, 2) + "/../../" + digest,
                                  "/" + digest.substr(0, 2) + "/" + digest, std::string()}) {
        EXPECT_FALSE(isBlobRelativePath(path)) << path;
    }
    std::string upper = StoragePaths::relativeBlobPath(digest);
    // Folder and digest are raised together, so they still agree with each other and letter case
    // is the only thing wrong.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_FALSE(isBlobRelativePath(upper));
}

TEST_F(BlobCompactionTests, EmptyStoreRecordsTheTimeAndWritesNoEvent) {
    // A pass that finds nothing still counts as done: its time is recorded, but no health event is
    // written.
    EXPECT_EQ(service->compactBlobStore(now), BlobCompactionSummary{});
    EXPECT_EQ(settings().lastBlobCompactionAt, now);
    EXPECT_EQ(count("health_event"), 0);
}

TEST_F(BlobCompactionTests, RemovesOrphansOldestFirstInBatchesBeforeStrayFiles) {
    // Sixty orphans are ten more than the 50 files one pass may remove, so the work needs two
    // passes.
    const std::vector<std::string> orphans = addOrphans(60);
    const std::vector<std::string> strays = addStrays(3);
    const std::string history = addHistory();
    addSnapshot(history, "referenced", 1 * day);
    // The clock moves on after set-up, so the event time checked below must be read during the
    // pass.
    clock.advance(Seconds(7));

    const BlobCompactionSummary first = service->compactBlobStore(now);

    // The file budget is used up by the orphans, so the stray walk does not run.
    EXPECT_EQ(first, (BlobCompactionSummary{50, 50, 0}));
    std::vector<std::string> left =
        rows("SELECT sha256 FROM blob_ref WHERE sha256 != '" + sha256Hex("referenced") + "'");
    // Orphan 0 is the oldest, so the first pass takes 0 to 49 and leaves the ten newest, 50 to 59.
    // Both lists are sorted because the query sets no order.
    std::vector<std::string> newest(orphans.begin() + 50, orphans.end());
    std::sort(left.begin(), left.end());
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(left, newest);
    EXPECT_EQ(existing(std::vector<std::string>(orphans.begin(), orphans.begin() + 50)), 0);
    EXPECT_EQ(existing(strays), 3);
    const std::vector<HealthEvent> completed = events("blob_compaction_completed");
    ASSERT_EQ(completed.size(), 1U);
    EXPECT_EQ(completed[0].message,
              "Blob compaction removed 50 orphaned blob references, 50 orphaned blob files, and 0 stray blob "
              "files.");
    EXPECT_EQ(completed[0].createdAt, clock.now());
    EXPECT_EQ(completed[0].sourceID, std::nullopt);
    // The completion is written twice, once as a health event in the database and once in the log.
    EXPECT_EQ(log("blob_compaction_completed").size(), 1U);

    const BlobCompactionSummary second = service->compactBlobStore(now + 1);

    // The ten orphans left use 10 of the new budget of 50, which leaves 40 for the walk, more than
    // enough for the 3 stray files.
    EXPECT_EQ(second, (BlobCompactionSummary{10, 10, 3}));
    EXPECT_EQ(settings().lastBlobCompactionAt, now + 1);
    EXPECT_EQ(rows("SELECT sha256 FROM blob_ref"), std::vector<std::string>{sha256Hex("referenced")});
    EXPECT_EQ(blobFiles(), std::vector<std::string>{StoragePaths::relativeBlobPath(sha256Hex("referenced"))});
    EXPECT_TRUE(log("blob_compaction_delete_failed").empty());
}

TEST(BlobCompactionBudgetTests, StrayWalkGetsWhatTheOrphansLeaveOfTheBudget) {
    struct Case {
        int orphansWithFiles;
        int orphansWithoutFiles;
        int strays;
        BlobCompactionSummary expected;
    };
    // With 5 orphaned files the walk may remove 50 - 5 = 45 of the 120 strays. In the last row
    // three references go but only two files, so 48 are left and all 4 strays fit.
    for (const Case& testCase : std::vector<Case>{
             {0, 0, 120, {0, 0, 50}},
             {5, 0, 120, {5, 5, 45}},
             {0, 3, 120, {3, 0, 50}},  // a missing orphan file is counted nowhere and costs no budget
             {2, 1, 4, {3, 2, 4}},
         }) {
        CompactionFixture fixture;
        fixture.addOrphans(testCase.orphansWithFiles);
        for (int index = 0; index < testCase.orphansWithoutFiles; ++index) {
            // The last argument keeps the file from being written, so the reference is orphaned
            // and has nothing to delete.
            fixture.addBlobReference("gone" + std::to_string(index), 5 * day, false);
        }
        const std::vector<std::string> strays = fixture.addStrays(testCase.strays);

        EXPECT_EQ(fixture.service->compactBlobStore(fixture.now), testCase.expected);
        // The summary is checked against the disk as well: after 45 removals, 75 of the 120 stray
        // files must remain.
        EXPECT_EQ(fixture.existing(strays), testCase.strays - testCase.expected.strayBlobFilesDeleted);
        EXPECT_TRUE(fixture.log("blob_compaction_delete_failed").empty());
    }
}

TEST_F(BlobCompactionTests, StrayWalkDecidesByRelativePathAlone) {
    const std::filesystem::path blobs = paths.blobsDirectory();
    // Referenced: kept even though its content does not match its name.
    const std::string mismatched = sha256Hex("named");
    // Neither call writes a file, so the one written below, with content that does not hash to its
    // name, is the only one at this path.
    addBlobReference("named", 1 * day, false);
    addSnapshot(addHistory(), "named", 1 * day, false);
    writeFile(blobURL(mismatched), "other content");
    // Hidden items are never touched, referenced or not.
    writeFile(blobs / ".hidden", "x");
    writeFile(blobs / "ab" / ".hidden", "x");
    // The file's own name is not hidden here, but a folder above it is, and that is enough to
    // spare it.
    writeFile(blobs / ".cache" / "ab" / "abcdef", "x");
    // A link is not a regular file, whatever it points at.
    writeFile(folder / "outside.txt", "outside");
    std::filesystem::create_directories(blobs / "cd");
    std::filesystem::create_symlink(folder / "outside.txt", blobs / "cd" / "link");
    // Unreferenced regular files anywhere else are stray; folders stay.
    writeFile(blobs / "loose.bin", "x");
    writeFile(blobs / "ef" / "deep" / "file", "x");
    std::filesystem::create_directories(blobs / "00");

    // The two strays are loose.bin and ef/deep/file. The file at the referenced path is not
    // counted, which shows that contents are not compared with names.
    EXPECT_EQ(service->compactBlobStore(now), (BlobCompactionSummary{0, 0, 2}));

    EXPECT_EQ(readFile(blobURL(mismatched)), "other content");
    EXPECT_TRUE(std::filesystem::exists(blobs / ".hidden"));
    EXPECT_TRUE(std::filesystem::exists(blobs / "ab" / ".hidden"));
    EXPECT_TRUE(std::filesystem::exists(blobs / ".cache" / "ab" / "abcdef"));
    EXPECT_TRUE(std::filesystem::is_symlink(blobs / "cd" / "link"));
    // Removing the link would not harm its target, so link and target are checked separately.
    EXPECT_EQ(readFile(folder / "outside.txt"), "outside");
    EXPECT_FALSE(std::filesystem::exists(blobs / "loose.bin"));
    EXPECT_FALSE(std::filesystem::exists(blobs / "ef" / "deep" / "file"));
    EXPECT_TRUE(std::filesystem::is_directory(blobs / "00"));
    EXPECT_TRUE(std::filesystem::is_directory(blobs / "ef" / "deep"));
}

TEST_F(BlobCompactionTests, FailedOrphanDeletionIsLoggedAndNotCounted) {
    // A folder where the orphan's file should be cannot be removed as a file.
    const std::string hash = addBlobReference("blocked", 1 * day, false);
    std::filesystem::create_directories(blobURL(hash));

    // The reference is counted as removed although its file could not be, since the two counts are
    // kept apart.
    EXPECT_EQ(service->compactBlobStore(now), (BlobCompactionSummary{1, 0, 0}));

    EXPECT_EQ(count("blob_ref"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(blobURL(hash)));
    const auto failures = log("blob_compaction_delete_failed");
    ASSERT_EQ(failures.size(), 1U);
    EXPECT_EQ(failures[0].severity, "WARNING");
    EXPECT_EQ(failures[0].message, "Quillstash could not delete an orphaned blob file during maintenance.");
    EXPECT_EQ(failures[0].details.at("blob_kind"), "orphaned");
    EXPECT_EQ(failures[0].details.at("file_path"), blobURL(hash).string());
    EXPECT_EQ(failures[0].details.at("relative_path"), StoragePaths::relativeBlobPath(hash));
    // On Linux, unlinking a folder fails with this error text, so the log must carry the system's
    // own reason.
    EXPECT_NE(failures[0].details.at("error").find("Is a directory"), std::string::npos);
    EXPECT_EQ(events("blob_compaction_completed").size(), 1U);  // for the removed reference
}

TEST_F(BlobCompactionTests, FailedStrayDeletionIsLoggedAndNotCounted) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "a read-only folder does not stop the superuser from deleting";
    }
    const std::string hash = writeBlobFile("stuck");
    // Deleting a file needs write permission on the folder that holds it, not on the file. Mode
    // 0500 still lets the walk list the folder and find the file.
    const std::filesystem::path shard = blobURL(hash).parent_path();
    ::chmod(shard.c_str(), 0500);

    // The result is kept and the mode put back before the checks, so the folder can be deleted
    // again even when a check fails.
    const BlobCompactionSummary summary = service->compactBlobStore(now);
    ::chmod(shard.c_str(), 0700);

    // The file was found but not removed, so it does not count, and the warning in the log is its
    // only trace.
    EXPECT_EQ(summary, BlobCompactionSummary{});
    EXPECT_TRUE(std::filesystem::exists(blobURL(hash)));
    const auto failures = log("blob_compaction_delete_failed");
    ASSERT_EQ(failures.size(), 1U);
    EXPECT_EQ(failures[0].message, "Quillstash could not delete a stray blob file during maintenance.");
    EXPECT_EQ(failures[0].details.at("blob_kind"), "stray");
    EXPECT_EQ(failures[0].details.at("relative_path"), StoragePaths::relativeBlobPath(hash));
}

TEST_F(BlobCompactionTests, ReferencePathsFromTheDatabaseNeverReachOutsideTheBlobStore) {
    const std::filesystem::path database = paths.metadataDatabaseURL();
    writeFile(folder / "victim.txt", "keep me");
    const std::string digest = sha256Hex("planted");
    // One path climbs with a parent step, one is absolute, and one starts with a fitting folder
    // name before it climbs out. Each is stored under a real digest, so only the path column is
    // wrong.
    for (const std::string& relativePath :
         {std::string("../Metadata/inkvault.sqlite"), (folder / "victim.txt").string(),
          digest.substr(0, 2) + "/../../Metadata/inkvault.sqlite"}) {
        raw->exec(
            "INSERT INTO blob_ref (sha256, byte_size, relative_path, integrity_status, created_at) VALUES "
            "('" +
            sha256Hex(relativePath) + "', 1, '" + relativePath + "', 'present', 1);");
    }

    // A hash that is no digest names no file at all.
    raw->exec(
        "INSERT INTO blob_ref (sha256, byte_size, relative_path, integrity_status, created_at) VALUES "
        "('../Metadata/inkvault.sqlite', 1, '../Metadata/inkvault.sqlite', 'present', 1);");

    // All four rows are orphaned and are removed, but no file is. The first three stand for the
    // files of their own hashes, which do not exist.
    EXPECT_EQ(service->compactBlobStore(now), (BlobCompactionSummary{4, 0, 0}));

    EXPECT_TRUE(std::filesystem::exists(database));
    EXPECT_EQ(readFile(folder / "victim.txt"), "keep me");
    EXPECT_EQ(count("blob_ref"), 0);
    const auto failures = log("blob_compaction_delete_failed");
    // A missing file is not logged, so the single warning comes from the row whose hash is no
    // digest.
    ASSERT_EQ(failures.size(), 1U);
    EXPECT_EQ(failures[0].details.at("relative_path"), "../Metadata/inkvault.sqlite");
}

TEST_F(BlobCompactionTests, AReferenceNamesOnlyTheFileOfItsOwnHash) {
    const std::string history = addHistory();
    addSnapshot(history, "live", 1 * day);
    const std::string live = sha256Hex("live");
    // An orphaned row whose stored path names the live blob's file, beside its own file.
    const std::string orphan = writeBlobFile("orphan");
    // If the stored path were followed, removing this orphan would delete the live blob's file.
    raw->exec(
        "INSERT INTO blob_ref (sha256, byte_size, relative_path, integrity_status, created_at) VALUES ('" +
        orphan + "', 6, '" + StoragePaths::relativeBlobPath(live) + "', 'present', 1);");
    // A live row whose stored path names no file: its blob is where its hash puts it.
    addSnapshot(history, "misfiled", 1 * day);
    const std::string misfiled = sha256Hex("misfiled");
    raw->exec("UPDATE blob_ref SET relative_path = 'zz/elsewhere' WHERE sha256 = '" + misfiled + "';");

    // The orphan's own file goes, found through its hash. The zero for stray files shows that the
    // walk also works out referenced paths from hashes, or it would have taken the misfiled blob
    // for a stray.
    EXPECT_EQ(service->compactBlobStore(now), (BlobCompactionSummary{1, 1, 0}));

    EXPECT_FALSE(std::filesystem::exists(blobURL(orphan)));
    EXPECT_EQ(readFile(blobURL(live)), "live");
    EXPECT_EQ(readFile(blobURL(misfiled)), "misfiled");
}

TEST(BlobCompactionDatabaseAgeTests, ANewDatabaseLeavesTheOlderBlobsOfTheStoreInPlace) {
    // A database can be lost by deletion or by being cut to zero bytes, which SQLite opens as a
    // new, empty database. Both must give the same result.
    for (const bool deleted : {true, false}) {
        SCOPED_TRACE(deleted ? "database deleted" : "database emptied");
        CompactionFixture fixture;
        // A store in use for a while: its blob files written an hour ago.
        const std::string history = fixture.addHistory();
        std::vector<std::string> hashes;
        for (int index = 0; index < 5; ++index) {
            const std::string contents = "version " + std::to_string(index);
            fixture.addSnapshot(history, contents, 1 * day);
            hashes.push_back(sha256Hex(contents));
        }
        const double anHourAgo =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 3600;
        // The files were written a moment ago, so their times are set back to before the new
        // database is created.
        for (const auto& hash : hashes) {
            setModificationTime(fixture.blobURL(hash), anHourAgo);
        }

        // The database goes, and opening the store creates a new, empty one.
        fixture.service.reset();
        fixture.raw.reset();
        fixture.store.reset();
        const std::filesystem::path database = fixture.paths.metadataDatabaseURL();
        // A write-ahead log left behind could bring old content into the new database. Removing a
        // file that is not there is no error, so the loop need not check.
        for (const char* suffix : {"-wal", "-shm"}) {
            std::filesystem::remove(database.string() + suffix);
        }
        if (deleted) {
            std::filesystem::remove(database);
        } else {
            std::filesystem::resize_file(database, 0);
        }
        fixture.store = std::make_unique<MetadataStore>(database, fixture.logger);
        fixture.raw = std::make_unique<RawDatabase>(database);
        fixture.service = fixture.makeService();
        // If old rows had survived, the blobs would be kept for being referenced and the test
        // would prove nothing about age.
        ASSERT_EQ(fixture.count("blob_ref"), 0);
        // A file this database could know of is still judged.
        const std::string stray = fixture.writeBlobFile("written since");

        // The five older files have no row either, yet only the file written after the database
        // was created is removed as stray.
        EXPECT_EQ(fixture.service->compactBlobStore(fixture.now), (BlobCompactionSummary{0, 0, 1}));

        EXPECT_EQ(fixture.existing(hashes), 5);
        EXPECT_FALSE(std::filesystem::exists(fixture.blobURL(stray)));
        const auto kept = fixture.log("blob_compaction_kept_older_blobs");
        // The kept files share one warning that carries their number, rather than one warning
        // each.
        ASSERT_EQ(kept.size(), 1U);
        EXPECT_EQ(kept[0].severity, "WARNING");
        EXPECT_EQ(kept[0].details.at("kept_file_count"), "5");
        EXPECT_TRUE(kept[0].details.contains("database_created_at"));
    }
}

TEST_F(BlobCompactionTests, ADatabaseWithoutARecordedCreationTimeCountsFromItsFile) {
    // As a database made before the time was recorded: its file's time stands in.
    raw->exec("UPDATE app_settings SET database_created_at = NULL;");
    const std::string older = writeBlobFile("older than the database");
    setModificationTime(
        blobURL(older),
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 3600);
    // Both files are unreferenced and differ only in age: one is an hour older than the database
    // file, the other is written after it was created.
    const std::string newer = writeBlobFile("newer than the database");

    EXPECT_EQ(service->compactBlobStore(now), (BlobCompactionSummary{0, 0, 1}));
    EXPECT_TRUE(std::filesystem::exists(blobURL(older)));
    EXPECT_FALSE(std::filesystem::exists(blobURL(newer)));
    EXPECT_EQ(log("blob_compaction_kept_older_blobs").size(), 1U);
}

TEST_F(BlobCompactionTests, RefusesToRunInsideATransaction) {
    // A rollback of an outer transaction could restore rows but not deleted files, so the pass
    // throws before it does anything. The exception is caught inside the lambda, so the
    // transaction itself ends normally.
    store->withImmediateTransaction([&] { EXPECT_THROW(service->compactBlobStore(now), std::logic_error); });
    EXPECT_EQ(settings().lastBlobCompactionAt, std::nullopt);
}

TEST_F(BlobCompactionTests, FileDeletionsNeedTheExclusiveLock) {
    const std::string orphan = writeBlobFile("orphan file");
    const std::string stray = writeBlobFile("stray file");
    {
        const BlobStoreLock shared(paths, BlobStoreLock::Mode::shared);
        // With only a shared lock a capture could be running at the same time, so the call deletes
        // nothing and returns 0 instead of throwing.
        EXPECT_EQ(service->deleteOrphanedBlobFiles({StoragePaths::relativeBlobPath(orphan)}, 50, shared), 0);
        EXPECT_EQ(service->deleteStrayBlobFiles({}, 50, shared), 0);
    }
    // The object was made in exclusive mode but has let go of the lock, so the check must look at
    // whether it is held and not just at its mode.
    BlobStoreLock released(paths, BlobStoreLock::Mode::exclusive);
    released.release();
    EXPECT_EQ(service->deleteStrayBlobFiles({}, 50, released), 0);
    EXPECT_EQ(blobFiles().size(), 2U);

    const BlobStoreLock exclusive(paths, BlobStoreLock::Mode::exclusive);
    // Under the right lock a budget of 0 still removes nothing, which separates the budget check
    // from the lock check.
    EXPECT_EQ(service->deleteOrphanedBlobFiles({StoragePaths::relativeBlobPath(orphan)}, 0, exclusive), 0);
    EXPECT_EQ(service->deleteStrayBlobFiles({}, 0, exclusive), 0);
    EXPECT_EQ(service->deleteOrphanedBlobFiles({StoragePaths::relativeBlobPath(orphan)}, 1, exclusive), 1);
    // One file is left after the call before, so a budget of 1 is enough to empty the store.
    EXPECT_EQ(service->deleteStrayBlobFiles({}, 1, exclusive), 1);
    EXPECT_TRUE(blobFiles().empty());
    (void)stray;
}

// --- Captures in other processes ------------------------------------------------------------------

/// A child process that plays a capture: it takes the blob store lock shared, runs `store` (the
/// blob file), reports, waits for the parent's word, runs `commit` (the rows) and exits, which
/// releases the lock.
class CaptureProcess {
  public:
    // Both functions run in the child on its own copy of the test's memory. Changes they make to
    // variables do not reach the parent; only files and database rows do.
    CaptureProcess(const StoragePaths& paths, const std::function<void()>& store,
                   const std::function<void()>& commit) {
        // Two pipes are needed because each carries bytes one way. They are opened before the fork
        // so that both processes share them.
        if (::pipe(ready_) != 0 || ::pipe(go_) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        // The child leaves through _exit on each path, so it does not return into the test runner
        // or run the parent's exit handlers. Status 4 means a pipe failed, 3 that an exception was
        // thrown, 0 that the commit ran.
        if (pid_ == 0) {
            int status = 0;
            try {
                // The lock is taken before the blob is stored and held until after the commit,
                // which is the span compaction must wait out.
                const BlobStoreLock lease(paths, BlobStoreLock::Mode::shared);
                store();
                char byte = 1;
                // The write tells the parent that the blob is in place. The read then blocks until
                // commitAndWait sends its byte.
                if (::write(ready_[1], &byte, 1) != 1 || ::read(go_[0], &byte, 1) != 1) {
                    ::_exit(4);
                }
                commit();
            } catch (...) {
                status = 3;
            }
            ::_exit(status);
        }
        ::close(ready_[1]);
        ::close(go_[0]);
    }
    ~CaptureProcess() {
        ::close(ready_[0]);
        ::close(go_[1]);
        // A child that was not told to commit is still blocked and holds the lock, so it is killed
        // and reaped. One already reaped is skipped, since its process number may belong to
        // another process by now.
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void waitUntilStored() {
        char byte;
        // The parent has closed its copy of the write end, so if the child dies early the read
        // returns 0 and the test fails instead of hanging.
        ASSERT_EQ(::read(ready_[0], &byte, 1), 1);
    }
    /// Lets the child commit and returns its exit status.
    int commitAndWait() {
        char byte = 1;
        EXPECT_EQ(::write(go_[1], &byte, 1), 1);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Marks the child as reaped so that the destructor leaves it alone.
        waited_ = true;
        // A child ended by a signal has no exit status and gives -1, which no normal exit can
        // produce.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    // Index 0 is the read end and index 1 the write end: ready_ goes from child to parent, go_
    // from parent to child.
    int ready_[2];
    int go_[2];
    pid_t pid_ = -1;
    bool waited_ = false;
};

/// Whether some process waits for a lock on the file (a "->" line of /proc/locks with its inode).
bool someoneWaitsForLock(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) {
        return false;
    }
    // The inode follows a colon and ends with a space in /proc/locks. With both in the pattern,
    // inode 123 matches neither 1234 nor 5123.
    const std::string inode = ":" + std::to_string(status.st_ino) + " ";
    // The file is opened anew on each call because its content is the state of the locks at the
    // time of reading.
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) {
            return true;
        }
    }
    return false;
}

/// Runs a compaction on its own thread while `capture` holds the lock and lets the capture commit
/// only once the compaction is seen waiting for the lock (or has finished, which is the fault).
BlobCompactionSummary compactWhileCaptureIsMidway(RetentionMaintenanceFixture& fixture,
                                                  CaptureProcess& capture) {
    capture.waitUntilStored();
    // The compaction thread gets its own store and connection. The future is declared last and so
    // destroyed first, and its destructor waits for the thread, so service and store outlive the
    // pass.
    MetadataStore compactionStore(fixture.paths.metadataDatabaseURL(), fixture.logger);
    auto service = fixture.makeService(&compactionStore);
    auto compaction = std::async(std::launch::async, [&] { return service->compactBlobStore(fixture.now); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop ends when a waiter is seen, when the compaction finishes early, or after 20
    // seconds, so a lock that is not taken cannot hang the test.
    while (!someoneWaitsForLock(BlobStoreLock::lockFileURL(fixture.paths)) &&
           compaction.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_NE(compaction.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "compaction ran while a capture was between storing its blob and committing its rows";
    // The child's exit releases the lock, and only then can the compaction go on. Asking for its
    // result first would block both sides.
    EXPECT_EQ(capture.commitAndWait(), 0);
    // Waits for the pass to end and rethrows an exception it may have thrown.
    return compaction.get();
}

TEST_F(BlobCompactionTests, KeepsABlobFileThatAnotherProcessStoredButHasNotYetCommitted) {
    const std::string contents = "fresh capture";
    const std::string hash = sha256Hex(contents);
    const std::string history = addHistory();
    // This file has no capture behind it. Its removal shows that the walk ran and did not spare
    // the fresh blob by doing nothing.
    const std::string unrelated = writeBlobFile("really stray");
    CaptureProcess capture(
        paths, [&] { writeBlobFile(contents); },
        [&] {
            // A SQLite connection must not be carried across a fork, so the child opens its own
            // instead of using the fixture's.
            RawDatabase database(paths.metadataDatabaseURL());
            // The transaction makes the reference and its snapshot visible together, so no reader
            // sees the reference as an orphan in between.
            database.exec("BEGIN IMMEDIATE;");
            database.exec("INSERT INTO blob_ref VALUES ('" + hash + "', 13, '" +
                          StoragePaths::relativeBlobPath(hash) + "', 'present', 1);");
            database.exec(
                "INSERT INTO snapshot (id, history_id, blob_sha256, source_id, source_kind, file_name, "
                "accepted_at, byte_size, ingest_version) VALUES ('S', '" +
                history + "', '" + hash + "', 'X', 'wordRecoveryFile', 'a.asd', 1, 13, 'v1');");
            database.exec("COMMIT;");
        });

    const BlobCompactionSummary summary = compactWhileCaptureIsMidway(*this, capture);

    EXPECT_EQ(summary, (BlobCompactionSummary{0, 0, 1}));
    EXPECT_EQ(readFile(blobURL(hash)), contents);
    EXPECT_FALSE(std::filesystem::exists(blobURL(unrelated)));
}

TEST_F(BlobCompactionTests, KeepsAnOrphanedBlobThatAnotherProcessIsReusing) {
    // A capture found the blob file already there (its reference orphaned by pruning) and relies on
    // it; its snapshot row comes after compaction has started.
    const std::string contents = "reused content";
    // The reference is orphaned when the pass starts, so it would be removed if orphans were
    // chosen before the lock is held.
    const std::string hash = addBlobReference(contents, 3 * day);
    const std::string history = addHistory();
    CaptureProcess capture(
        paths, [] {},
        [&] {
            RawDatabase database(paths.metadataDatabaseURL());
            database.exec(
                "INSERT INTO snapshot (id, history_id, blob_sha256, source_id, source_kind, file_name, "
                "accepted_at, byte_size, ingest_version) VALUES ('S', '" +
                history + "', '" + hash + "', 'X', 'wordRecoveryFile', 'a.asd', 1, 14, 'v1');");
        });

    const BlobCompactionSummary summary = compactWhileCaptureIsMidway(*this, capture);

    // Nothing is removed: by the time the pass has the lock, the new snapshot row has made the
    // reference live again.
    EXPECT_EQ(summary, BlobCompactionSummary{});
    EXPECT_EQ(rows("SELECT sha256 FROM blob_ref"), std::vector<std::string>{hash});
    EXPECT_EQ(readFile(blobURL(hash)), contents);
}

}  // namespace
}  // namespace inkvault::testing
