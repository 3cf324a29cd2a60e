/*
 * Checks the maintenance figures, which come from two independent readings: `load` gathers the
 * database figures and the saved maintenance dates, while `scanBlobStoreNow` walks the blob folder
 * and counts the files actually there. Each test builds a `StatsFixture`, seeds the store or the
 * folder, and then asks a service built over the same store and paths. Some scan tests steer the
 * walk through the fixture's file manager, whose hook or extra items have to be set before the
 * scan starts. Expected sizes are worked out from the seeded content or read from SQLite directly,
 * so they do not rest on the service's own arithmetic.
 */
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "InkvaultCore/maintenance/MaintenanceStatistics.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/CaptureAttemptRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/Errors.hpp"
#include "platform/FileManager.hpp"
#include "tests/support/RepositoryTestSupport.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

namespace fs = std::filesystem;
using testing::RawDatabase;
using testing::sha256Hex;
using testing::TemporaryDirectory;
using testing::writeFile;

/// Runs the real walk, but lets a test act on each item just before the visitor examines it (as
/// another process could), or hand the visitor extra paths.
class InterceptingFileManager : public FileManager {
  public:
    // Left empty, the hook is skipped and the walk runs as in the base class.
    std::function<void(const fs::path&)> beforeVisit;
    std::vector<fs::path> extraItems;

    // The extra items reach the visitor first, outside the base walk: they bypass `beforeVisit`
    // and the hidden-file filter, and the step the visitor returns for them is dropped, so it
    // cannot end the walk. An exception thrown by the visitor still passes straight through.
    bool enumerateDirectory(const fs::path& root, bool skipsHiddenFiles,
                            const std::function<DirectoryWalkStep(const fs::path&)>& visitor) const override {
        for (const auto& item : extraItems) {
            visitor(item);
        }
        return FileManager::enumerateDirectory(root, skipsHiddenFiles, [&](const fs::path& item) {
            if (beforeVisit) {
                beforeVisit(item);
            }
            return visitor(item);
        });
    }
};

struct StatsFixture : testing::RepositoryFixture {
    InterceptingFileManager fileManager;

    StatsFixture() { clock.set(Date(1'700'000'000)); }

    // Builds a new service on each call. The fixture's own file manager goes in, which is how a
    // hook set by a test reaches the scan.
    MaintenanceStatsService service() {
        return MaintenanceStatsService(paths, store(), AppSettingsRepository(store(), clock),
                                       CaptureAttemptRepository(store(), clock, uuids),
                                       HistoryRepository(store(), uuids), fileManager);
    }

    /// Writes a blob file of `content` where the blob store keeps it and stores its reference.
    void storeBlob(const std::string& content) {
        // The hash of the content both names the file and keys the reference, so equal content
        // leads to the same path.
        const auto hash = sha256Hex(content);
        writeFile(paths.blobURL(hash), content);
        HistoryRepository(store(), uuids)
            .ensureBlobReference(BlobReference{.sha256 = hash,
                                               .byteSize = static_cast<std::int64_t>(content.size()),
                                               .relativePath = StoragePaths::relativeBlobPath(hash),
                                               .integrityStatus = "present",
                                               .createdAt = clock.now()});
    }

    /// PRAGMA values read over a second connection.
    std::int64_t pragma(const std::string& name) {
        return std::stoll(RawDatabase(paths.metadataDatabaseURL()).scalar("PRAGMA " + name + ";"));
    }
};

TEST(MaintenanceStatsServiceTests, EmptyStoreHasNoFiguresButTheFreshDatabaseSize) {
    StatsFixture fixture;
    const auto stats = fixture.service().load();

    // SQLite's size is page size times page count: 4096-byte pages and 30 of them would make
    // 122,880 bytes.
    const auto freshSize = fixture.pragma("page_size") * fixture.pragma("page_count");
    EXPECT_GT(freshSize, 0);
    EXPECT_EQ(stats, (MaintenanceStats{.estimatedMetadataDatabaseBytes = freshSize,
                                       .blobReferenceStats = {.blobCount = 0, .totalBytes = 0},
                                       .captureAttemptCount = 0,
                                       .lastMaintenanceAt = std::nullopt,
                                       .lastBlobCompactionAt = std::nullopt}));
}

TEST(MaintenanceStatsServiceTests, LoadGathersEveryFigure) {
    StatsFixture fixture;
    fixture.storeBlob("first blob");
    fixture.storeBlob("the second, longer blob");
    const CaptureAttemptRepository attempts(fixture.store(), fixture.clock, fixture.uuids);
    // The same attempt is recorded three times and counts as three: attempts are not merged by
    // path.
    for (int i = 0; i < 3; ++i) {
        attempts.recordScheduled(testing::uuid(90), "/recovery/Report.asd", "v1");
    }
    const AppSettingsRepository settingsRepository(fixture.store(), fixture.clock);
    auto settings = settingsRepository.load();
    // Quarter and half seconds have exact binary forms, so rounding cannot upset the equality
    // checks below.
    settings.lastMaintenanceAt = Date(1'650'000'000.25);
    settings.lastBlobCompactionAt = Date(1'660'000'000.5);
    settingsRepository.save(settings);

    const auto stats = fixture.service().load();

    EXPECT_EQ(stats.blobReferenceStats, (BlobReferenceStats{.blobCount = 2, .totalBytes = 10 + 23}));
    EXPECT_EQ(stats.captureAttemptCount, 3);
    EXPECT_EQ(stats.lastMaintenanceAt, Date(1'650'000'000.25));
    EXPECT_EQ(stats.lastBlobCompactionAt, Date(1'660'000'000.5));
    EXPECT_EQ(stats.estimatedMetadataDatabaseBytes,
              fixture.pragma("page_size") * fixture.pragma("page_count"));
}

TEST(MaintenanceStatsServiceTests, DatabaseEstimateFollowsTheDatabaseAsItGrows) {
    StatsFixture fixture;
    // One service gives both readings, which shows that the estimate is read afresh and not kept
    // from the first call.
    auto service = fixture.service();
    const auto before = service.estimatedMetadataDatabaseBytes();

    const CaptureAttemptRepository attempts(fixture.store(), fixture.clock, fixture.uuids);
    // Each path has 10 + 200 + 4 = 214 characters, so 400 rows add at least 85,600 bytes. That is
    // more than SQLite's largest page of 65,536 bytes, so the page count has to rise.
    for (int i = 0; i < 400; ++i) {
        attempts.recordScheduled(testing::uuid(90), "/recovery/" + std::string(200, 'x') + ".asd", "v1");
    }

    const auto after = service.estimatedMetadataDatabaseBytes();
    EXPECT_GT(after, before);
    EXPECT_EQ(after, fixture.pragma("page_size") * fixture.pragma("page_count"));
}

TEST(MaintenanceStatsServiceTests, LoadPassesStoreErrorsOn) {
    StatsFixture fixture;
    // With one table gone, `load` must throw instead of reporting zero blobs.
    RawDatabase(fixture.paths.metadataDatabaseURL()).exec("DROP TABLE blob_ref;");
    auto service = fixture.service();
    EXPECT_THROW(service.load(), MetadataStoreError);
}

TEST(MaintenanceStatsServiceTests, ScanCountsRegularFilesAtEveryDepthAndNothingElse) {
    StatsFixture fixture;
    const fs::path blobs = fixture.paths.blobsDirectory();
    const fs::path outside = fixture.folder / "Outside";
    // These files lie outside the blob folder and are reached only through links, so following a
    // link would add 5000 or 700 bytes to the total.
    writeFile(outside / "big.bin", std::string(5000, 'o'));
    writeFile(outside / "folder" / "inner.bin", std::string(700, 'i'));

    writeFile(blobs / "ab" / "ab01", std::string(3, 'a'));
    writeFile(blobs / "ab" / "ab02", std::string(40, 'b'));
    writeFile(blobs / "cd" / "cd01", "");
    writeFile(blobs / "top-level", std::string(1, 't'));
    // The odd length is no multiple of a disk block, so the total has to come from file lengths
    // and not from allocated space.
    writeFile(blobs / "deep" / "er" / "still" / "file", std::string(1'000'003, 'd'));
    fs::create_directories(blobs / "empty");
    writeFile(blobs / ".hidden-file", std::string(11, 'h'));
    writeFile(blobs / ".hidden-folder" / "inside", std::string(13, 'h'));
    writeFile(blobs / "ab" / ".partial", std::string(17, 'h'));
    fs::create_symlink(outside / "big.bin", blobs / "ab" / "link-to-file");
    fs::create_directory_symlink(outside / "folder", blobs / "link-to-folder");
    // This link leads back to the blob folder itself; a walk that followed it would meet the same
    // files again.
    fs::create_directory_symlink(blobs, blobs / "cd" / "loop");
    fs::create_symlink(blobs / "missing", blobs / "dangling");
    ASSERT_EQ(::mkfifo((blobs / "cd" / "fifo").c_str(), 0600), 0);

    const auto result = fixture.service().scanBlobStoreNow(Date(1'234.5));

    // The five are `ab01`, `ab02`, the empty `cd01`, `top-level` and the deep `file`, 1,000,047
    // bytes together. Hidden items, links and the FIFO add nothing.
    EXPECT_EQ(result,
              (BlobStoreScanResult{
                  .blobFileCount = 5, .totalBytes = 3 + 40 + 0 + 1 + 1'000'003, .scannedAt = Date(1'234.5)}));
}

TEST(MaintenanceStatsServiceTests, ScanOfAMissingBlobFolderIsEmpty) {
    StatsFixture fixture;
    fs::remove_all(fixture.paths.blobsDirectory());

    // A folder that is gone counts as an empty store, not as an error, and the result still
    // carries the time passed in.
    const auto result = fixture.service().scanBlobStoreNow(Date(77));

    EXPECT_EQ(result, (BlobStoreScanResult{.blobFileCount = 0, .totalBytes = 0, .scannedAt = Date(77)}));
}

TEST(MaintenanceStatsServiceTests, ScanPassesOverItemsRemovedAfterTheyWereListed) {
    StatsFixture fixture;
    const fs::path blobs = fixture.paths.blobsDirectory();
    writeFile(blobs / "aa" / "kept", std::string(5, 'k'));
    writeFile(blobs / "aa" / "removed", std::string(50, 'r'));
    writeFile(blobs / "bb" / "kept", std::string(7, 'k'));
    // The file vanishes after the walk listed it and before the visitor examines it. Its 50 bytes
    // must drop out without ending the scan, which leaves 5 + 7 = 12.
    fixture.fileManager.beforeVisit = [&](const fs::path& item) {
        if (item.filename() == "removed") {
            fs::remove(item);
        }
    };

    const auto result = fixture.service().scanBlobStoreNow(Date(1));

    EXPECT_EQ(result.blobFileCount, 2);
    EXPECT_EQ(result.totalBytes, 12);
}

TEST(MaintenanceStatsServiceTests, AStopRequestEndsTheScanBeforeTheNextItem) {
    StatsFixture fixture;
    const fs::path blobs = fixture.paths.blobsDirectory();
    for (const char* name : {"aa/one", "aa/two", "bb/three", "bb/four"}) {
        writeFile(blobs / name, "x");
    }
    std::stop_source stop;
    int examined = 0;
    // The request arrives when the second item has been offered but not yet examined. The visitor
    // has to notice it there, and the scan throws instead of returning a partial count.
    fixture.fileManager.beforeVisit = [&](const fs::path&) {
        if (++examined == 2) {
            stop.request_stop();
        }
    };

    EXPECT_THROW(fixture.service().scanBlobStoreNow(Date(1), stop.get_token()), CancellationError);
    EXPECT_EQ(examined, 2);  // the walk ended at the item it was on
}

TEST(MaintenanceStatsServiceTests, ScanThrowsWhenAnItemCannotBeExaminedForAnotherReason) {
    StatsFixture fixture;
    writeFile(fixture.paths.blobsDirectory() / "aa" / "blob", "x");
    // A 300-character name exceeds the usual 255-byte limit, so examining it fails with an error
    // other than "not found". Only a missing item may be passed over.
    fixture.fileManager.extraItems = {fixture.paths.blobsDirectory() / std::string(300, 'n')};

    try {
        fixture.service().scanBlobStoreNow(Date(1));
        FAIL() << "expected the examination error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::filename_too_long);
    }
}

TEST(MaintenanceStatsServiceTests, ScanSeesFilesThatNoReferenceNamesAnyMore) {
    StatsFixture fixture;
    fixture.storeBlob("kept blob");
    fixture.storeBlob("blob whose reference a prune removed");
    // Deleting the reference leaves the file on disk. `load` then reports "kept blob" with 9
    // bytes, while the scan also finds the 36 bytes of the other file.
    HistoryRepository(fixture.store(), fixture.uuids)
        .deleteBlobReferences({sha256Hex("blob whose reference a prune removed")});
    auto service = fixture.service();

    const auto stats = service.load();
    const auto scan = service.scanBlobStoreNow(Date(5));

    EXPECT_EQ(stats.blobReferenceStats, (BlobReferenceStats{.blobCount = 1, .totalBytes = 9}));
    EXPECT_EQ(scan.blobFileCount, 2);
    EXPECT_EQ(scan.totalBytes, 9 + 36);
}

}  // namespace
}  // namespace inkvault
