/*
 * Shows that the fault-injecting file manager acts like the one it wraps until a chosen call is
 * armed to fail, then uses it against the hashing and copying functions. A table with one working
 * call per operation checks that a fault strikes the armed call and no other. The copy tests count
 * the calls of an undisturbed copy and fail them one at a time, each in a fresh folder, or ask for
 * a stop from the call observer. What is left on disk is checked without the manager under test,
 * so the checks do not disturb its counts.
 */
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/Errors.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "platform/SafeFileIO.hpp"
#include "tests/support/FileFaults.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::describe;
using testing::failureOf;
using testing::faultsForEveryCall;
using testing::FileFault;
using testing::posixErrorOf;
using testing::readFile;
using testing::setModificationTime;
using testing::TemporaryDirectory;
using testing::writeFile;

namespace fs = std::filesystem;

/// A call of one operation that succeeds on the real file system each time it is made (it sets up
/// what it needs itself), and whether its failure is reported by its result instead of thrown.
struct OperationCall {
    FileOperation operation;
    // The number tells repeated calls apart, so a row that must create a new name can build it
    // from the number.
    std::function<bool(const FileManager&, const TemporaryDirectory&, int)> call;  // false: reported failure
};

// Rows that work on an open file open it through the default manager, so this preparation is
// neither counted nor failed by the manager under test. The caller must have written "data" to
// "file" first, since several rows rely on its four bytes.
std::vector<OperationCall> oneCallOfEachOperation() {
    const auto opened = [](const FileManager& files, const fs::path& path) {
        return files.openFile(path, O_RDWR | O_CREAT, 0600);
    };
    return {
        {FileOperation::fileExists, [](auto& files, auto& d, int) { return files.fileExists(d / "file"); }},
        {FileOperation::isReadableFile,
         [](auto& files, auto& d, int) { return files.isReadableFile(d / "file"); }},
        {FileOperation::createDirectory,
         [](auto& files, auto& d, int) { return files.createDirectory(d / "a" / "b", true), true; }},
        {FileOperation::contentsOfDirectory,
         [](auto& files, auto& d, int) { return !files.contentsOfDirectory(d.path(), false).empty(); }},
        {FileOperation::enumerateDirectory,
         [](auto& files, auto& d, int) {
             return files.enumerateDirectory(d.path(), false,
                                             [](auto&) { return DirectoryWalkStep::proceed; });
         }},
        {FileOperation::openFile,
         [=](auto& files, auto& d, int) { return opened(files, d / "file").isOpen(); }},
        {FileOperation::fileStatus,
         [=](auto& files, auto& d, int) {
             return files.fileStatus(opened(FileManager::defaultManager(), d / "file"), d / "file").size == 4;
         }},
        {FileOperation::itemStatus,
         [](auto& files, auto& d, int) { return files.itemStatus(d / "file").size == 4; }},
        {FileOperation::creationDate,
         [](auto& files, auto& d, int) { return files.creationDate(d / "file").has_value(); }},
        {FileOperation::readFile,
         [=](auto& files, auto& d, int) {
             std::array<std::uint8_t, 8> buffer{};
             // The buffer is larger than the file, so a correct read returns the four bytes there
             // are, not the eight asked for.
             return files.readFile(opened(FileManager::defaultManager(), d / "file"), buffer, d / "file") ==
                    4;
         }},
        {FileOperation::readFileAt,
         [=](auto& files, auto& d, int) {
             std::array<std::uint8_t, 8> buffer{};
             // Reading from offset 1 of four bytes leaves three.
             return files.readFileAt(opened(FileManager::defaultManager(), d / "file"), 1, buffer,
                                     d / "file") == 3;
         }},
        {FileOperation::writeFile,
         [=](auto& files, auto& d, int) {
             const std::array<std::uint8_t, 2> bytes{'o', 'k'};
             return files.writeFile(opened(FileManager::defaultManager(), d / "scratch"), bytes,
                                    d / "scratch") == 2;
         }},
        {FileOperation::writeFileAt,
         [=](auto& files, auto& d, int) {
             const std::array<std::uint8_t, 2> bytes{'o', 'k'};
             // The two bytes land at offsets 3 and 4. The row for writeFile leaves at most two
             // bytes in this file, so the text from offset 3 on is exactly "ok".
             return files.writeFileAt(opened(FileManager::defaultManager(), d / "scratch"), 3, bytes,
                                      d / "scratch") == 2 &&
                    testing::readFile(d / "scratch").substr(3) == "ok";
         }},
        {FileOperation::synchronizeFile,
         [=](auto& files, auto& d, int) {
             // The comma operator yields true once the call returns, so this row can report a
             // failure only by throwing.
             return files.synchronizeFile(opened(FileManager::defaultManager(), d / "file"), d / "file"),
                    true;
         }},
        {FileOperation::writeBackRange,
         [=](auto& files, auto& d, int) {
             return files.writeBackRange(opened(FileManager::defaultManager(), d / "file"), 0, 4, true,
                                         d / "file"),
                    true;
         }},
        {FileOperation::closeFile,
         [=](auto& files, auto& d, int) {
             // The descriptor needs a name here, because the row looks at it again after the call
             // to see that it was closed.
             FileDescriptor file = opened(FileManager::defaultManager(), d / "file");
             files.closeFile(file, d / "file");
             return !file.isOpen();
         }},
        {FileOperation::lockFile,
         [=](auto& files, auto& d, int) {
             // This row and the next lock the same file, so the lock has to go with the temporary
             // descriptor when the statement ends. A lock left behind would make a later call wait
             // or fail.
             return files.lockFile(opened(FileManager::defaultManager(), d / "lock"), FileLockMode::exclusive,
                                   d / "lock"),
                    true;
         }},
        {FileOperation::tryLockFile,
         [=](auto& files, auto& d, int) {
             return files.tryLockFile(opened(FileManager::defaultManager(), d / "lock"),
                                      FileLockMode::exclusive, d / "lock");
         }},
        {FileOperation::renameItem,
         [](auto& files, auto& d, int n) {
             // The source is written anew because the last call moved it away, and the target
             // carries the number because a rename that does not replace fails on a name already
             // taken.
             writeFile(d / "moving", "m");
             files.renameItemWithoutReplacing(d / "moving", d / ("moved " + std::to_string(n)));
             return true;
         }},
        {FileOperation::linkItem,
         [](auto& files, auto& d, int n) {
             // A hard link cannot be made over an existing name, so each call needs its own.
             return files.linkItem(d / "file", d / ("link " + std::to_string(n))), true;
         }},
        {FileOperation::removeFile,
         [](auto& files, auto& d, int) {
             // The file is made again for each call, and the check after the comma runs only if
             // the removal did not throw.
             writeFile(d / "doomed", "d");
             return files.removeFile(d / "doomed"), !fs::exists(d / "doomed");
         }},
        {FileOperation::removeItem,
         [](auto& files, auto& d, int) {
             // The previous call removed the whole tree, so this relies on writeFile making the
             // missing parent folder.
             writeFile(d / "tree" / "leaf", "l");
             return files.removeItem(d / "tree"), !fs::exists(d / "tree");
         }},
        {FileOperation::setModificationDate,
         [](auto& files, auto& d, int) { return files.setModificationDateToNow(d / "file"), true; }},
        {FileOperation::setExtendedAttribute,
         [](auto& files, auto& d, int) {
             return files.setExtendedAttribute(d / "file", "test.flag", {'1'}), true;
         }},
        {FileOperation::hasExtendedAttribute,
         [](auto& files, auto& d, int) { return !files.hasExtendedAttribute(d / "file", "test.absent"); }},
    };
}

// Goes through the operations one by one, each with a fresh folder and manager, so that neither
// counts nor leftover files carry over from one to the next.
TEST(FaultInjectingFileManagerTest, FailsOnlyTheArmedCallOfTheArmedOperation) {
    const auto calls = oneCallOfEachOperation();
    ASSERT_EQ(calls.size(), allFileOperations.size());  // every operation has its row
    for (const auto& [operation, call] : calls) {
        SCOPED_TRACE(std::string(fileOperationName(operation)));
        TemporaryDirectory folder;
        writeFile(folder / "file", "data");
        FaultInjectingFileManager files;
        // The armed operation's second call fails; a call of every other operation goes through.
        files.failCall(operation, 2, ENOSPC);
        // These calls use number 0 and the armed operation uses 1 to 3, so the names built from
        // the numbers never clash in the folder.
        for (const auto& other : calls) {
            if (other.operation != operation) {
                EXPECT_TRUE(other.call(files, folder, 0)) << fileOperationName(other.operation);
            }
        }
        // The first call of the armed operation must still succeed, which shows that the fault
        // waits for its call number and not just for its operation.
        EXPECT_TRUE(call(files, folder, 1));
        EXPECT_FALSE(files.faultInjected());

        bool reported = false;
        // Two ways of failing are accepted. If the call throws, the assignment is never reached
        // and the error is examined below; if it returns false, there is no error and the flag
        // becomes true.
        const auto failure = failureOf([&] { reported = !call(files, folder, 2); });
        EXPECT_TRUE(files.faultInjected());
        if (failure) {
            EXPECT_EQ(posixErrorOf(failure), ENOSPC);
            // The message must contain the folder's path, so that whoever reads the error can tell
            // which item it concerns.
            EXPECT_NE(localizedDescription(failure).find(folder.path().string()), std::string::npos)
                << localizedDescription(failure);
        } else {
            EXPECT_TRUE(reported) << "the failure was neither thrown nor reported";
        }

        EXPECT_TRUE(call(files, folder, 3));  // a fault strikes once
        // The failed call counts as well: one success, one failure and one success make three.
        EXPECT_EQ(files.callCount(operation), 3u);
    }
}

/// Answers of its own about processes and devices, as a test's `/proc` would give them.
class FixedProcFiles final : public FileManager {
  public:
    // The answers are built from the arguments where possible, so a wrapper that dropped or
    // changed an argument would give a different result.
    std::optional<ProcessIOActivity> processIOActivity(std::int64_t pid) const override {
        return ProcessIOActivity{
            {1, 2, 3, 4}, {{pid, ProcessIOCounters{5, 6, 7, 8}, true, "folio_wait_bit", std::nullopt}}};
    }
    std::optional<DeviceIOCounters> deviceIOCounters(std::uint64_t device) const override {
        // Device 21 gives 42 and 21 milliseconds, which the test below expects.
        return DeviceIOCounters{device * 2, std::chrono::milliseconds(device)};
    }
    std::vector<fs::path> filesOpenInFolder(std::int64_t, const fs::path& folder) const override {
        return {folder / "copy.asd.partial"};
    }
    std::error_code accessError(const fs::path&, int) const override {
        return std::make_error_code(std::errc::read_only_file_system);
    }
    std::optional<FileSystemSpace> fileSystemSpace(const fs::path& path) const override {
        return FileSystemSpace{path, 100, 0, 5, 10};
    }
    std::optional<std::vector<AdvisoryFileLock>> advisoryLocks(std::uint64_t device,
                                                               std::uint64_t inode) const override {
        // Device 3 and inode 4 give a lock held by process 7.
        return std::vector<AdvisoryFileLock>{
            {static_cast<std::int64_t>(device + inode), true, 1, std::nullopt}};
    }
    std::optional<std::vector<std::int64_t>> wholeFileLockHolders(std::uint64_t device,
                                                                  std::uint64_t inode) const override {
        // Here the two are multiplied, so 3 and 4 give 12, unlike the sum used for the range
        // locks.
        return std::vector<std::int64_t>{static_cast<std::int64_t>(device * inode)};
    }
};

TEST(FaultInjectingFileManagerTest,
     WhatTheSystemTellsOfProcessesDevicesAndAccessComesFromTheWrappedFileManager) {
    const FixedProcFiles fixed;
    // Wraps the fixed answers instead of the system's, so none of the values below can come from
    // the real machine by chance.
    const FaultInjectingFileManager files(fixed);
    EXPECT_EQ(files.processIOActivity(7), fixed.processIOActivity(7));
    EXPECT_EQ(files.deviceIOCounters(21), (DeviceIOCounters{42, std::chrono::milliseconds(21)}));
    EXPECT_EQ(files.filesOpenInFolder(7, "/root/Staging"),
              std::vector<fs::path>{"/root/Staging/copy.asd.partial"});
    EXPECT_EQ(files.accessError("/root/Metadata/inkvault.sqlite", W_OK), std::errc::read_only_file_system);
    EXPECT_EQ(files.fileSystemSpace("/root"), (FileSystemSpace{"/root", 100, 0, 5, 10}));
    EXPECT_EQ(files.advisoryLocks(3, 4), fixed.advisoryLocks(3, 4));
    EXPECT_EQ(files.wholeFileLockHolders(3, 4), std::vector<std::int64_t>{12});
    EXPECT_TRUE(files.callCounts().empty()) << "neither counted nor failed";
}

TEST(FaultInjectingFileManagerTest, CountsCallsShowsThemToItsObserverAndCanBeDisarmed) {
    TemporaryDirectory folder;
    writeFile(folder / "file", "data");
    FaultInjectingFileManager files;
    std::vector<std::string> seen;
    // The call number runs separately for each operation: the first read is number 1 although two
    // other calls came before it.
    files.observeCalls([&](FileOperation operation, std::uint64_t callNumber, const fs::path& path) {
        seen.push_back(std::string(fileOperationName(operation)) + " " + std::to_string(callNumber) + " " +
                       path.filename().string());
    });

    EXPECT_EQ(sha256OfFile(folder / "file", files).byteSize, 4);
    // Four bytes take two reads, because the first returns them all and only the second finds the
    // end of the file.
    EXPECT_EQ(seen, (std::vector<std::string>{"openFile 1 file", "fileStatus 1 file", "readFile 1 file",
                                              "readFile 2 file"}));
    EXPECT_EQ(files.callCounts(), (std::map<FileOperation, std::uint64_t>{{FileOperation::openFile, 1},
                                                                          {FileOperation::fileStatus, 1},
                                                                          {FileOperation::readFile, 2}}));

    // The fault is cleared before another call is made, so the second hash goes through and
    // nothing counts as injected.
    files.failCall(FileOperation::readFile, 1, EIO);
    files.clearFault();
    EXPECT_EQ(sha256OfFile(folder / "file", files).byteSize, 4);
    EXPECT_FALSE(files.faultInjected());

    files.resetCounts();
    EXPECT_TRUE(files.callCounts().empty());
}

TEST(FaultInjectingFileManagerTest, StandsForAFileSystemThatKeepsItsTimesInWholeSteps) {
    TemporaryDirectory folder;
    writeFile(folder / "file", "data");
    // The time has an odd second and a fraction, so rounding to whole seconds alone would give a
    // different result than rounding to steps of two.
    setModificationTime(folder / "file", 1'700'000'003.75);
    FaultInjectingFileManager files;
    const FileStatus real = files.itemStatus(folder / "file");
    EXPECT_EQ(real.modificationDate, Date(1'700'000'003.75));
    // Until steps are asked for, the grain is the one of the real file system.
    EXPECT_EQ(files.fileTimeGrain(folder.path()), FileManager::defaultManager().fileTimeGrain(folder.path()));

    files.keepTimesInSteps(std::chrono::seconds(2));
    const FileStatus stepped = files.itemStatus(folder / "file");
    // Times are cut down to a multiple of the step: 1700000003.75 / 2 is 850000001.875, whose
    // floor times 2 is 1700000002.
    EXPECT_EQ(stepped.modificationDate, Date(1'700'000'002));
    // A test cannot set the status change time as it sets the modification time, so the expected
    // value is worked out from the real one.
    const double changed = real.statusChangeDate.timeIntervalSince1970();
    EXPECT_EQ(stepped.statusChangeDate, Date(std::floor(changed / 2) * 2));
    auto reader = RegularFileReader::open(folder / "file", files);
    EXPECT_EQ(reader.status(), stepped) << "an open file's status alike";
    EXPECT_EQ(files.fileTimeGrain(folder.path()), std::chrono::seconds(2));
    // Only the times are coarsened; size and inode still identify the same file.
    EXPECT_EQ(stepped.size, real.size);
    EXPECT_EQ(stepped.inode, real.inode);
}

/// A file of `size` bytes that are not all alike.
std::string contentOfSize(std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // 251 is a prime just below 256, so the pattern does not line up with blocks whose size is
        // a power of two: byte 0 is 0, but byte 256 is 5. A copy that repeated or swapped such
        // neighbouring blocks would therefore differ from the source.
        content[i] = static_cast<char>(i % 251);
    }
    return content;
}

// Tries the copy once for each call it makes on the file manager, failing that call, so a new step
// in the copy is covered without changing this test.
TEST(SafeFileIOFaultTest, ACopyThatFailsAtAnyStepLeavesNeitherNameBehind) {
    const std::string content = contentOfSize(600'000);  // three chunks
    const auto copy = [](const FileManager& files, const TemporaryDirectory& folder) {
        return copyFileDurably(folder / "source", folder / "out" / "copy", files);
    };
    // The lambda is called on the spot. It runs one copy without faults in a folder of its own and
    // keeps only how often each operation was called.
    const auto counts = [&] {
        TemporaryDirectory folder;
        writeFile(folder / "source", content);
        fs::create_directory(folder / "out");
        FaultInjectingFileManager files;
        copy(files, folder);
        return files.callCounts();
    }();
    const auto faults = faultsForEveryCall(counts, EIO);
    // Guards against an empty or very short list, with which the loop would pass while testing
    // almost nothing.
    ASSERT_GE(faults.size(), 10u);
    for (const FileFault& fault : faults) {
        SCOPED_TRACE(describe(fault));
        TemporaryDirectory folder;
        writeFile(folder / "source", content);
        fs::create_directory(folder / "out");
        FaultInjectingFileManager files;
        files.failCall(fault.operation, fault.callNumber, fault.error);

        const auto failure = failureOf([&] { copy(files, folder); });
        // Without this check, a copy that no longer made the armed call would look like one that
        // handled its failure.
        EXPECT_TRUE(files.faultInjected());
        EXPECT_EQ(posixErrorOf(failure), EIO);
        // The folder must be wholly empty, which rules out a file under the final name as well as
        // one under a temporary name.
        EXPECT_TRUE(fs::is_empty(folder / "out"));
        EXPECT_EQ(readFile(folder / "source"), content);
    }
}

// The source is large enough for three chunks, so a stop during the second leaves a third that
// must not be read.
TEST(SafeFileIOCancellationTest, AStopBetweenChunksEndsHashesAndCopiesAndRemovesThePartialCopy) {
    TemporaryDirectory folder;
    writeFile(folder / "source", contentOfSize(600'000));
    fs::create_directory(folder / "out");
    struct Case {
        const char* name;
        // Each case receives the manager that watches it and the token it must check between
        // chunks.
        std::function<void(const FileManager&, std::stop_token)> work;
    };
    const Case cases[] = {
        {"hash", [&](auto& files, auto stop) { sha256OfFile(folder / "source", files, stop); }},
        {"durable copy",
         [&](auto& files, auto stop) {
             copyFileDurably(folder / "source", folder / "out" / "copy", files, stop);
         }},
        {"hashing copy",
         [&](auto& files, auto stop) {
             copyFileHashing(folder / "source", folder / "out" / "copy", files, stop);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultInjectingFileManager files;
        // Each case needs a new source, since a stop once requested cannot be taken back.
        std::stop_source stop;
        // The caller asks to stop while the second chunk is being read.
        files.observeCalls([&](FileOperation operation, std::uint64_t callNumber, const fs::path&) {
            // Asking from inside the observer puts the stop at the same point in each run, with no
            // second thread and no timing involved.
            if (operation == FileOperation::readFile && callNumber == 2) {
                stop.request_stop();
            }
        });
        EXPECT_THROW(c.work(files, stop.get_token()), CancellationError);
        EXPECT_EQ(files.callCount(FileOperation::readFile), 2u);  // not one chunk more
        // The hash writes nothing, so this matters for the two copies, which have already begun
        // when the stop comes.
        EXPECT_TRUE(fs::is_empty(folder / "out"));
    }
}

}  // namespace
}  // namespace inkvault
