/*
 * Exercises opening, hashing, copying and moving files in folders whose contents other programs
 * control. One group of tests builds a folder with each kind of item and expects everything but a
 * regular file to be refused with a fixed error code and nothing left behind. Copies are written
 * under a `.partial` name beside the target, and the tests check after success and failure which
 * of the two names exists. The last part passes a recording `FileManager` into a large copy and
 * replays its calls to check the order of writes, writebacks and the final sync.
 */
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/SHA256.hpp"
#include "platform/SafeFileIO.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::readFile;
using testing::TemporaryDirectory;
using testing::writeFile;

// Turns a thrown `std::system_error` into its code, and gives 0 when nothing was thrown. Other
// exceptions pass through and fail the test.
int errnoOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

/// A folder holding one item of every kind an outside folder can hold.
struct OutsideFolder {
    // Must stay the first member: members are initialized in the order of declaration, and the
    // paths below are built from it. For the same reason it is destroyed last.
    TemporaryDirectory directory;
    std::filesystem::path file = directory / "Report.asd";
    std::filesystem::path link = directory / "link.asd";
    std::filesystem::path danglingLink = directory / "dangling.asd";
    std::filesystem::path fifo = directory / "pipe.asd";
    std::filesystem::path folder = directory / "folder.asd";
    std::filesystem::path socket = directory / "socket.asd";

    OutsideFolder() {
        writeFile(file, "document");
        std::filesystem::create_symlink(file, link);
        // The target is never created, which makes the link dangle.
        std::filesystem::create_symlink(directory / "nowhere", danglingLink);
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            throw std::system_error(errno, std::generic_category(), "mkfifo");
        }
        std::filesystem::create_directory(folder);
        // Binding is what creates the socket's item in the folder; the item stays after the
        // descriptor is closed.
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure is zeroed and at most one byte less than the field is copied, so the path
        // always ends in a null byte.
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::system_error(errno, std::generic_category(), "bind");
        }
        ::close(descriptor);
    }
};

TEST(SafeFileIOTest, OpensOnlyRegularFilesWithoutFollowingLinksOrBlocking) {
    OutsideFolder outside;
    ::alarm(30);  // opening the FIFO must not wait for a writer; if it did, the alarm ends the test
    // Both links give ELOOP, the dangling one too, which shows that the link itself is refused and
    // its target never looked up; following it would give ENOENT.
    const std::pair<std::filesystem::path, int> refused[] = {
        {outside.link, ELOOP},    {outside.danglingLink, ELOOP}, {outside.fifo, EINVAL},
        {outside.folder, EISDIR}, {outside.socket, ENXIO},       {outside.directory / "missing", ENOENT},
    };
    for (const auto& [path, expected] : refused) {
        SCOPED_TRACE(path.filename().string());
        EXPECT_EQ(errnoOf([&] { RegularFileReader::open(path); }), expected);
        EXPECT_EQ(errnoOf([&] { sha256OfFile(path); }), expected);
        // All three entry points must refuse an item with the same code, so none of them may open
        // the path in a laxer way.
        EXPECT_EQ(errnoOf([&] { copyFileDurably(path, outside.directory / "copy"); }), expected);
        // A refused copy leaves neither the target nor its temporary file. The next round depends
        // on that, since it copies to the same name.
        EXPECT_FALSE(std::filesystem::exists(outside.directory / "copy"));
        EXPECT_FALSE(std::filesystem::exists(outside.directory / "copy.partial"));
    }
    ::alarm(0);

    auto reader = RegularFileReader::open(outside.file);
    EXPECT_EQ(reader.status().kind, FileStatus::Kind::regularFile);
    EXPECT_EQ(reader.status().size, 8);
    // The limit is inclusive: 8 bytes pass a limit of 8. With a limit of 7 the read fails with
    // EFBIG instead of returning a shortened content.
    EXPECT_EQ(reader.readAll(8), bytesOf("document"));
    EXPECT_EQ(errnoOf([&] { RegularFileReader::open(outside.file).readAll(7); }), EFBIG);
}

TEST(SafeFileIOTest, ItemStatusDoesNotFollowLinks) {
    OutsideFolder outside;
    EXPECT_EQ(itemStatus(outside.file)->kind, FileStatus::Kind::regularFile);
    EXPECT_EQ(itemStatus(outside.file)->size, 8);
    // The link is reported as a link, although the file it points to is regular.
    EXPECT_EQ(itemStatus(outside.link)->kind, FileStatus::Kind::symbolicLink);
    EXPECT_EQ(itemStatus(outside.folder)->kind, FileStatus::Kind::directory);
    EXPECT_EQ(itemStatus(outside.fifo)->kind, FileStatus::Kind::other);
    // A missing item gives an empty result, not an exception.
    EXPECT_FALSE(itemStatus(outside.directory / "missing"));

    struct stat info {};
    ASSERT_EQ(::stat(outside.file.c_str(), &info), 0);
    // The date is built with the same floating-point steps, seconds plus nanoseconds / 1e9,
    // because the comparison is exact and another rounding would fail it.
    EXPECT_EQ(
        itemStatus(outside.file)->modificationDate,
        Date(static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9));
}

TEST(SafeFileIOTest, HashesAndCopiesInChunks) {
    TemporaryDirectory directory;
    // The odd size cannot be a whole number of even-sized chunks, so a short last chunk is
    // covered. The pattern repeats every 253 bytes, which does not line up with power-of-two
    // chunks, so a swapped or repeated chunk would change the content.
    std::string content(1'000'003, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i % 253);
    }
    writeFile(directory / "large", content);

    const FileDigest digest = sha256OfFile(directory / "large");
    EXPECT_EQ(digest.byteSize, 1'000'003);
    EXPECT_EQ(digest.digest, SHA256::hash(bytesOf(content)));

    EXPECT_EQ(copyFileDurably(directory / "large", directory / "copy"), 1'000'003);
    EXPECT_EQ(readFile(directory / "copy"), content);
    EXPECT_FALSE(std::filesystem::exists(directory / "copy.partial"));
    struct stat info {};
    ASSERT_EQ(::stat((directory / "copy").c_str(), &info), 0);
    // Only the owner may read and write the copy. The mask drops the file type bits, which
    // `st_mode` also holds.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The size and digest computed during the copy must equal those of a separate read of the
    // source.
    EXPECT_EQ(copyFileHashing(directory / "large", directory / "hashed copy"), digest);
    EXPECT_EQ(readFile(directory / "hashed copy"), content);
    EXPECT_FALSE(std::filesystem::exists(directory / "hashed copy.partial"));
}

TEST(SafeFileIOTest, NeverReplacesAnExistingItem) {
    TemporaryDirectory directory;
    writeFile(directory / "source", "new");
    writeFile(directory / "existing", "old");

    EXPECT_EQ(errnoOf([&] { copyFileDurably(directory / "source", directory / "existing"); }), EEXIST);
    EXPECT_EQ(errnoOf([&] { copyFileHashing(directory / "source", directory / "existing"); }), EEXIST);
    EXPECT_EQ(readFile(directory / "existing"), "old");
    EXPECT_FALSE(std::filesystem::exists(directory / "existing.partial"));

    // A temporary name that is taken is not reused either.
    writeFile(directory / "target.partial", "someone else's");
    // The target is free here and only the temporary name is taken. Cleaning up after the failure
    // must not delete that file, since this copy did not create it.
    EXPECT_EQ(errnoOf([&] { copyFileDurably(directory / "source", directory / "target"); }), EEXIST);
    EXPECT_EQ(readFile(directory / "target.partial"), "someone else's");
    EXPECT_FALSE(std::filesystem::exists(directory / "target"));

    // A plain `rename` would silently replace the existing file. Both files must be unchanged
    // after the refusal.
    EXPECT_EQ(errnoOf([&] { moveItemWithoutReplacing(directory / "source", directory / "existing"); }),
              EEXIST);
    EXPECT_EQ(readFile(directory / "existing"), "old");
    EXPECT_EQ(readFile(directory / "source"), "new");

    moveItemWithoutReplacing(directory / "source", directory / "moved");
    EXPECT_EQ(readFile(directory / "moved"), "new");
    EXPECT_FALSE(std::filesystem::exists(directory / "source"));
    // The successful move above used up the source, so the same call now fails with ENOENT.
    EXPECT_EQ(errnoOf([&] { moveItemWithoutReplacing(directory / "source", directory / "again"); }), ENOENT);
}

}  // namespace
}  // namespace inkvault

namespace inkvault {
namespace {

/// The real file system, recording each ranged writeback and each sync of the copy, and how much
/// of the file was written when it came.
class WritebackRecorder final : public FileManager {
  public:
    // One recorded writeback: its range, whether it waited for the disk, and the total number of
    // bytes written when it came.
    struct Call {
        std::uint64_t offset;
        std::uint64_t length;
        bool wait;
        std::uint64_t writtenSoFar;
    };
    std::size_t writeFile(const FileDescriptor& file, std::span<const std::uint8_t> bytes,
                          const std::filesystem::path& path) const override {
        // Adds what the real write reports, not what was asked for, so a short write does not
        // inflate the total. The total is not kept per file, so one recorder serves one copy.
        const auto count = FileManager::writeFile(file, bytes, path);
        written += count;
        return count;
    }
    void writeBackRange(const FileDescriptor& file, std::uint64_t offset, std::uint64_t length, bool wait,
                        const std::filesystem::path& path) const override {
        calls.push_back({offset, length, wait, written});
        FileManager::writeBackRange(file, offset, length, wait, path);
    }
    void synchronizeFile(const FileDescriptor& file, const std::filesystem::path& path) const override {
        // Syncs of other paths are passed on unmeasured. For the copy, the end of the last waited
        // range is taken as the point up to which the disk has caught up, which holds because the
        // ranges follow each other in order.
        if (path.extension() == ".partial") {
            std::uint64_t waitedFor = 0;
            for (const auto& call : calls) {
                if (call.wait) {
                    waitedFor = call.offset + call.length;
                }
            }
            unsyncedAtFinalSync = written - waitedFor;
        }
        FileManager::synchronizeFile(file, path);
    }

    // Mutable because the overridden methods are const and still have to record.
    mutable std::uint64_t written = 0;
    mutable std::vector<Call> calls;
    // Empty until the copy is synced, so a sync that never came differs from one that found
    // nothing left to do.
    mutable std::optional<std::uint64_t> unsyncedAtFinalSync;
};

TEST(SafeFileIOTest, ADurableCopyWritesBackInBoundedRangesAsItGoesSoTheFinalSyncFindsLittle) {
    TemporaryDirectory folder;
    constexpr std::uint64_t mebibyte = 1024 * 1024;
    // More than four ranges of the largest allowed size, and the 5 extra bytes leave a short end.
    writeFile(folder / "large.asd", std::string(21 * mebibyte + 5, 'x'));
    const WritebackRecorder files;
    ASSERT_EQ(copyFileDurably(folder / "large.asd", folder / "copy.asd", files), 21 * mebibyte + 5);
    EXPECT_EQ(readFile(folder / "copy.asd").size(), 21 * mebibyte + 5);

    // Every range is started once it is written, and waited for once the next one is started: no
    // call covers more than one range, and the ranges follow each other without gap or overlap.
    std::uint64_t started = 0;
    int waits = 0;
    for (const auto& call : files.calls) {
        EXPECT_LE(call.length, 5 * mebibyte) << "a bounded range";
        if (call.wait) {
            ++waits;
            // The comparison is strict: a range that ends at 4 MiB may be waited for only once
            // more than 4 MiB has been started, so the disk has work while the writer waits.
            EXPECT_LT(call.offset + call.length, started) << "a range started before the last one";
        } else {
            // A gap or an overlap shows here, because `started` is the end of the range before.
            EXPECT_EQ(call.offset, started) << "the next range";
            EXPECT_LE(call.offset + call.length, call.writtenSoFar) << "only bytes already written";
            started = call.offset + call.length;
        }
    }
    EXPECT_GE(waits, 4) << "the writer waits for the disk range by range";
    ASSERT_TRUE(files.unsyncedAtFinalSync.has_value());
    // At most 10 MiB may be left of 21 MiB + 5 bytes, so at least 11 MiB + 5 bytes were waited for
    // earlier.
    EXPECT_LE(*files.unsyncedAtFinalSync, 10 * mebibyte)
        << "the final sync waits for at most the range under way and the last, short one";
}

}  // namespace
}  // namespace inkvault
