/*
 * Checks that a blob compaction pass cut short, by a stop request or by a failing file call, loses
 * no blob that is still referenced and leaves nothing a later pass cannot clear. A
 * FaultInjectingFileManager is handed to the service, in one test to request a stop at a chosen
 * call, in the other to fail one call per run. Each run builds a new fixture, interrupts one pass,
 * compares rows with files and then lets an undisturbed pass finish the work.
 */
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/maintenance/RetentionMaintenance.hpp"
#include "platform/Errors.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "tests/maintenance/RetentionMaintenanceFixture.hpp"
#include "tests/support/FileFaults.hpp"

namespace inkvault::testing {
namespace {

constexpr double day = RetentionMaintenanceFixture::day;

/// Three orphaned references with their files, two stray files and one snapshot's blob.
struct CompactionInterruptionFixture : RetentionMaintenanceFixture {
    std::vector<std::string> orphans;
    std::vector<std::string> strays;
    std::string referenced;

    // The orphans' ages differ by a small step, which fixes their order from oldest to newest. The
    // strays have a file but no row, and the snapshot holds the one reference that the pass must
    // leave.
    CompactionInterruptionFixture() {
        for (int index = 0; index < 3; ++index) {
            orphans.push_back(addBlobReference("orphan" + std::to_string(index), 10 * day - index));
        }
        strays = {writeBlobFile("stray0"), writeBlobFile("stray1")};
        addSnapshot(addHistory(), "referenced", 1 * day);
        referenced = sha256Hex("referenced");
    }

    /// The invariants that no interruption may break: the snapshot's blob is kept with its row,
    /// and every reference that is left still has its file.
    void expectNoBlobLost() {
        EXPECT_EQ(readFile(blobURL(referenced)), "referenced");
        for (const std::string& hash : rows("SELECT sha256 FROM blob_ref")) {
            EXPECT_TRUE(std::filesystem::exists(blobURL(hash))) << "the file of a kept reference: " << hash;
        }
    }

    /// A later pass that is neither stopped nor failed leaves only the snapshot's blob.
    void expectALaterPassFinishes() {
        // An orphan whose row is gone but whose file stayed behind is a stray file to this pass,
        // so leftovers of both kinds disappear.
        makeService()->compactBlobStore(now + 1);
        EXPECT_EQ(rows("SELECT sha256 FROM blob_ref"), std::vector<std::string>{referenced});
        EXPECT_EQ(blobFiles(), std::vector<std::string>{StoragePaths::relativeBlobPath(referenced)});
    }
};

TEST(BlobCompactionInterruptionTest, AStopBetweenFilesEndsThePassWithTheStoreConsistent) {
    struct Case {
        const char* name;
        FileOperation operation;  // the stop is requested when this call is made
        std::uint64_t callNumber;
        bool changesNothing;
    };
    // Removal calls are numbered across both phases: calls 1 to 3 are for the three orphans, so
    // call 4 is the first stray file.
    const Case cases[] = {
        {"while the lock is taken", FileOperation::lockFile, 1, true},
        {"after the first orphaned file", FileOperation::removeFile, 1, false},
        {"after the first stray file", FileOperation::removeFile, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompactionInterruptionFixture fixture;
        FaultInjectingFileManager files;
        std::stop_source stop;
        files.observeCalls(
            [&](FileOperation operation, std::uint64_t callNumber, const std::filesystem::path&) {
                if (operation == c.operation && callNumber == c.callNumber) {
                    stop.request_stop();
                }
            });
        const auto service = fixture.makeService(nullptr, SystemSleeper::shared(), files);
        const std::vector<std::string> databaseBefore = dumpEveryTable(*fixture.raw);

        EXPECT_THROW(service->compactBlobStore(fixture.now, stop.get_token()), CancellationError);

        if (c.changesNothing) {
            EXPECT_EQ(dumpEveryTable(*fixture.raw), databaseBefore);
            EXPECT_EQ(files.callCount(FileOperation::removeFile), 0u);
        } else {
            EXPECT_EQ(files.callCount(FileOperation::removeFile), c.callNumber);  // not one file more
        }
        // An interrupted pass records neither its time nor a completion event, even when it has
        // already removed files.
        EXPECT_EQ(fixture.settings().lastBlobCompactionAt, std::nullopt);
        EXPECT_TRUE(fixture.events("blob_compaction_completed").empty());
        fixture.expectNoBlobLost();
        fixture.expectALaterPassFinishes();
    }
}

TEST(BlobCompactionInterruptionTest, AFailureOfAnyFileStepIsReportedOrLoggedAndLosesNoBlob) {
    // An undisturbed run counts the calls of each file operation, and the loop then fails them one
    // by one. The service is built with the same arguments in both places, so the call numbers
    // match.
    const auto counts = [] {
        CompactionInterruptionFixture fixture;
        FaultInjectingFileManager files;
        EXPECT_EQ(fixture.makeService(nullptr, SystemSleeper::shared(), files)->compactBlobStore(fixture.now),
                  (BlobCompactionSummary{3, 3, 2}));
        return files.callCounts();
    }();
    int thrown = 0;
    for (const FileFault& fault : faultsForEveryCall(counts, EIO)) {
        SCOPED_TRACE(describe(fault));
        CompactionInterruptionFixture fixture;
        const std::vector<std::string> databaseBefore = dumpEveryTable(*fixture.raw);
        FaultInjectingFileManager files;
        files.failCall(fault.operation, fault.callNumber, fault.error);

        const auto failure =
            failureOf([&] { fixture.makeService(nullptr, SystemSleeper::shared(), files)->compactBlobStore(fixture.now); });

        // Without this check, a fault whose call was not reached would look like one that the pass
        // survived.
        ASSERT_TRUE(files.faultInjected());
        if (failure) {
            // Only taking the lock can fail the pass, and then nothing has been touched.
            ++thrown;
            EXPECT_EQ(posixErrorOf(failure), EIO) << localizedDescription(failure);
            EXPECT_EQ(dumpEveryTable(*fixture.raw), databaseBefore);
        } else if (fault.operation == FileOperation::removeFile) {
            // One failed removal leaves one log entry and does not end the pass.
            EXPECT_EQ(fixture.log("blob_compaction_delete_failed").size(), 1u);
        }
        fixture.expectNoBlobLost();
        fixture.expectALaterPassFinishes();
    }
    // At least one fault must have taken the throwing branch, or its checks would have proved
    // nothing.
    EXPECT_GT(thrown, 0);
}

}  // namespace
}  // namespace inkvault::testing
