#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/service/RestoreService.hpp"
#include "platform/Errors.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "tests/service/RestoreTestSupport.hpp"
#include "tests/support/FileFaults.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::dumpEveryTable;
using testing::failureOf;
using testing::faultsForEveryCall;
using testing::posixErrorOf;
using testing::RawDatabase;
using testing::readFile;

/// A ZIP-headed blob of three read chunks, so a restore hashes and copies it in several steps.
std::string largeBlobContent() {
    std::string content = std::string("PK\x03\x04", 4);
    content.reserve(600'000);
    for (std::size_t i = 0; content.size() < 600'000; ++i) {
        content.push_back(static_cast<char>(i % 251));
    }
    return content;
}

/// The names in a folder, none when it does not exist.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    if (fs::exists(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

struct RestoreInterruptionTest : ::testing::Test, testing::RestoreStorageFixture {
    const std::string content = largeBlobContent();
    const SnapshotRecord snapshot = storeSnapshot(content);
    const fs::path destination = folder / "Restored";
};

TEST_F(RestoreInterruptionTest, AStopDuringTheVerificationOrTheCopyLeavesNothingInTheDestination) {
    struct Case {
        const char* name;
        FileOperation operation;  // the stop is requested when this call is made
        std::uint64_t callNumber;
    };
    // The blob is read twice: hashed first, then copied chunk by chunk (each chunk written at once).
    const Case cases[] = {
        {"while hashing the blob", FileOperation::readFile, 2},
        {"while copying the blob", FileOperation::writeFile, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultInjectingFileManager files;
        std::stop_source stop;
        files.observeCalls([&](FileOperation operation, std::uint64_t callNumber, const fs::path&) {
            if (operation == c.operation && callNumber == c.callNumber) {
                stop.request_stop();
            }
        });
        const std::uint64_t writesBefore = files.callCount(FileOperation::writeFile);
        EXPECT_THROW(service(*store, files).restoreSnapshotCopy(snapshot, destination, stop.get_token()),
                     CancellationError);
        EXPECT_LE(files.callCount(FileOperation::writeFile) - writesBefore, 1u);  // not one chunk more
        EXPECT_TRUE(namesIn(destination).empty());
        EXPECT_EQ(readFile(paths.blobURL(snapshot.blobSHA256)), content);
    }
    // A restore that is not stopped afterwards copies the whole blob.
    const fs::path copy = service().restoreSnapshotCopy(snapshot, destination);
    EXPECT_EQ(readFile(copy), content);
}

TEST_F(RestoreInterruptionTest, AFailureOfAnyFileStepIsReportedAndLeavesNoPartialCopyOrChangedStore) {
    RawDatabase raw(paths.metadataDatabaseURL());
    const std::vector<std::string> databaseBefore = dumpEveryTable(raw);
    const auto counts = [&] {
        FaultInjectingFileManager files;
        const fs::path copy = service(*store, files).restoreSnapshotCopy(snapshot, folder / "Counted");
        EXPECT_EQ(readFile(copy), content);
        return files.callCounts();
    }();

    int failed = 0;
    for (const auto& fault : faultsForEveryCall(counts, EIO)) {
        SCOPED_TRACE(describe(fault));
        fs::remove_all(destination);
        FaultInjectingFileManager files;
        files.failCall(fault.operation, fault.callNumber, fault.error);
        fs::path copy;
        const auto failure =
            failureOf([&] { copy = service(*store, files).restoreSnapshotCopy(snapshot, destination); });
        ASSERT_TRUE(files.faultInjected());
        if (failure) {
            ++failed;
            // The file system's own error, or the restore's when the blob could not be looked up.
            const bool clean = posixErrorOf(failure) == EIO || [&] {
                try {
                    std::rethrow_exception(failure);
                } catch (const DomainError& error) {
                    return error.domain() == RestoreService::errorDomain;
                } catch (...) {
                    return false;
                }
            }();
            EXPECT_TRUE(clean) << localizedDescription(failure);
            EXPECT_TRUE(namesIn(destination).empty());
        } else {
            // A step whose failure only costs a check (a free name taken for free) still gives the
            // whole copy and nothing else.
            EXPECT_EQ(namesIn(destination), std::vector<std::string>{copy.filename().string()});
            EXPECT_EQ(readFile(copy), content);
        }
        EXPECT_EQ(readFile(paths.blobURL(snapshot.blobSHA256)), content);
        // A blob that a failed look-up takes for gone is recorded as damaged; nothing else changes.
        std::vector<std::string> tables = dumpEveryTable(raw);
        std::erase_if(tables, [](const std::string& row) {
            return row.starts_with("health_event:") &&
                   row.find("'snapshot_integrity_failed'") != std::string::npos;
        });
        EXPECT_EQ(tables, databaseBefore);
    }
    EXPECT_GT(failed, 10);
}

}  // namespace
}  // namespace inkvault
