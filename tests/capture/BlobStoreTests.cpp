/*
 * Checks how staged files become blobs named by their SHA-256 below a folder of its first two
 * digits, by a move or by a copy that leaves the staged file alone. Special file managers are
 * passed to the store to reach moments that a plain call cannot: one lets another writer act right
 * after an existence check, another records what is synchronized to disk. The cases run in
 * temporary roots of their own and look at the reported result as well as the files left behind.
 * The last test lets real processes compete for one blob.
 */
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "InkvaultCore/capture/BlobStore.hpp"
#include "InkvaultCore/capture/StagingManager.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "platform/SHA256.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::readFile;
using testing::runInChildProcesses;
using testing::TemporaryDirectory;
using testing::writeFile;

std::string sha256Of(std::string_view text) {
    return hexDigest(SHA256::hash(bytesOf(text)));
}

/// A file manager that, asked whether a blob exists, first lets another writer store it.
class RacingFileManager final : public FileManager {
  public:
    explicit RacingFileManager(std::function<void(const std::filesystem::path&)> otherWriter)
        : otherWriter_(std::move(otherWriter)) {}

    // Returns the answer from before the other writer ran, so the store carries on believing that
    // the blob is absent.
    bool fileExists(const std::filesystem::path& path, bool* isDirectory) const override {
        const bool exists = FileManager::fileExists(path, isDirectory);
        // A blob path ends in Blobs/<two digits>/<hash>, so its grandparent is "Blobs"; checks of
        // staged files pass through untouched.
        if (!exists && path.parent_path().parent_path().filename() == "Blobs") {
            otherWriter_(path);
        }
        return exists;
    }

  private:
    std::function<void(const std::filesystem::path&)> otherWriter_;
};

TEST(BlobStoreTest, StoresStagedFilesOncePerHash) {
    const std::string content = "recovered document bytes";
    const std::string hash = sha256Of(content);
    const auto size = static_cast<std::int64_t>(content.size());
    // As many bytes as the content: only a blob's bytes tell it from the content.
    const std::string otherBytes = "bytes of another writer!";
    // With another length, the damage would be reported as a wrong size and not as a wrong hash.
    ASSERT_EQ(otherBytes.size(), content.size());
    const std::string otherDamage = "content of another hash (" + sha256Of(otherBytes) + ")";

    // `storeStagedFile` moves the staged file (or deletes it) and takes an existing blob as it is;
    // `storeCopyOfStagedFile` keeps the staged file and replaces an existing blob of other bytes.
    struct Case {
        const char* name;
        bool stagedExists;
        std::optional<std::string> existingBlob;  // content of a blob already in the store
        bool otherWriterStoresFirst;              // a blob appears between the check and the move
        // Describes the move. The copy also reports a new blob when it replaces a damaged one.
        bool expectNewBlob;
        // No value means that the call has to succeed.
        std::optional<int> expectedErrno;
        std::optional<int> expectedErrnoOfCopy;
        // An empty text means that no blob may exist afterwards. Where damageOfCopy is set, the
        // copy leaves the content instead.
        std::string expectedBlob;
        bool stagedRemainsAfterMove;
        /// What the copy finds wrong with the existing blob, which it then replaces by the content.
        std::optional<std::string> damageOfCopy;
    };
    // The two calls differ most when a blob appears in between: the move fails with EEXIST and
    // leaves both the staged file and the other writer's bytes, while the copy finds those bytes
    // damaged and replaces them.
    const Case cases[] = {
        {"new blob", true, std::nullopt, false, true, std::nullopt, std::nullopt, content, false,
         std::nullopt},
        {"existing blob with other bytes", true, otherBytes, false, false, std::nullopt, std::nullopt,
         otherBytes, false, otherDamage},
        // The copy finds the blob damaged and has nothing to replace it with: it fails, and the blob stays.
        {"existing blob and no staged file", false, otherBytes, false, false, std::nullopt, ENOENT,
         otherBytes, false, std::nullopt},
        {"existing blob with the content", true, content, false, false, std::nullopt, std::nullopt, content,
         false, std::nullopt},
        {"blob appearing between the check and the move", true, std::nullopt, true, false, EEXIST,
         std::nullopt, otherBytes, true, otherDamage},
        {"neither staged file nor blob", false, std::nullopt, false, false, ENOENT, ENOENT, "", false,
         std::nullopt},
    };

    for (const bool keepsStagedFile : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(keepsStagedFile ? "copy, " : "move, ") + c.name);
            TemporaryDirectory root;
            const StoragePaths paths(root.path());
            // A fixed time, so that the date in the blob reference can be compared exactly.
            const ManualClock clock(Date(1'800'000'123.5));
            const auto blobURL = paths.blobURL(hash);
            const auto stagedURL = paths.stagingDirectory() / "7A1C5E6B-0D2F-4C3B-9E8A-1F2D3C4B5A69.asd";
            if (c.stagedExists) {
                writeFile(stagedURL, content);
            }
            if (c.existingBlob) {
                writeFile(blobURL, *c.existingBlob);
            }
            // Runs whenever a blob is found absent, but writes only in the racing case.
            const RacingFileManager fileManager([&](const std::filesystem::path& blob) {
                if (c.otherWriterStoresFirst) {
                    writeFile(blob, otherBytes);
                }
            });
            const BlobStore store(paths, clock, fileManager);
            const std::optional<int> expectedErrno =
                keepsStagedFile ? c.expectedErrnoOfCopy : c.expectedErrno;

            try {
                const auto result = keepsStagedFile ? store.storeCopyOfStagedFile(stagedURL, hash, size)
                                                    : store.storeStagedFile(stagedURL, hash, size);
                // Getting here means that nothing was thrown, which is wrong if the case names an
                // error.
                ASSERT_FALSE(expectedErrno) << "expected an error";
                const std::optional<std::string> damage = keepsStagedFile ? c.damageOfCopy : std::nullopt;
                // For a copy over otherBytes, expectNewBlob is false but damage is set, so a new
                // blob is expected.
                EXPECT_EQ(result.wasNewBlob, c.expectNewBlob || damage.has_value());
                EXPECT_EQ(result.reference, (BlobReference{hash, size, hash.substr(0, 2) + "/" + hash,
                                                           "present", Date(1'800'000'123.5)}));
                EXPECT_EQ(result.replacedDamagedBlob, damage);
            } catch (const std::system_error& error) {
                ASSERT_TRUE(expectedErrno) << error.what();
                EXPECT_EQ(error.code().value(), *expectedErrno);
            }
            if (c.expectedBlob.empty()) {
                EXPECT_FALSE(std::filesystem::exists(blobURL));
            } else {
                EXPECT_EQ(readFile(blobURL), keepsStagedFile && c.damageOfCopy ? content : c.expectedBlob);
            }
            if (keepsStagedFile && c.stagedExists) {
                EXPECT_EQ(readFile(stagedURL), content);
            } else {
                // Also reached by a copy without a staged file; the flag is false there, so the
                // call must not have created one.
                EXPECT_EQ(std::filesystem::exists(stagedURL), c.stagedRemainsAfterMove);
            }
            // Only the hash's own two-digit folder is made in the store.
            std::vector<std::string> folders;
            for (const auto& entry : std::filesystem::directory_iterator(paths.blobsDirectory())) {
                folders.push_back(entry.path().filename().string());
            }
            // Holds even when neither staged file nor blob exists: the call fails, yet the folder
            // has been made.
            EXPECT_EQ(folders, std::vector<std::string>{hash.substr(0, 2)});
        }
    }
}

TEST(BlobStoreTest, AStoredCopyIsTheStagedFilesOwnBytesOrACopyOnAnotherFileSystem) {
    const std::string content = "recovered document bytes";
    const std::string hash = sha256Of(content);
    TemporaryDirectory root;
    const StoragePaths paths(root.path());
    const BlobStore store(paths);
    const auto stagedURL = paths.stagingDirectory() / "staged.asd";
    writeFile(stagedURL, content);
    ASSERT_TRUE(store.storeCopyOfStagedFile(stagedURL, hash, 24).wasNewBlob);
    // A second name of the same file: no byte was copied.
    EXPECT_TRUE(std::filesystem::equivalent(stagedURL, paths.blobURL(hash)));
    // Removing one of two hard links leaves the bytes reachable under the other, so later cleaning
    // of the staging folder does not harm the blob.
    std::filesystem::remove(stagedURL);
    EXPECT_EQ(readFile(paths.blobURL(hash)), content);

    // A staged file on another file system cannot be linked: its bytes are copied.
    const std::filesystem::path shared("/dev/shm");
    struct stat rootStatus {};
    struct stat sharedStatus {};
    // Equal device numbers mean one file system, where linking would work and the copying path
    // would not be reached.
    if (::stat(root.path().c_str(), &rootStatus) != 0 || ::stat(shared.c_str(), &sharedStatus) != 0 ||
        rootStatus.st_dev == sharedStatus.st_dev) {
        GTEST_SKIP() << "no second file system at hand";
    }
    std::string pattern = (shared / "inkvault-blob-store-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, hence the modifiable string and the
    // path made from it afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path elsewhere(pattern);
    const auto foreign = elsewhere / "foreign.asd";
    writeFile(foreign, "foreign bytes");
    const auto foreignHash = sha256Of("foreign bytes");
    const bool stored = store.storeCopyOfStagedFile(foreign, foreignHash, 13).wasNewBlob;
    // Read before the folder is removed. That folder lies outside the temporary root, so it has to
    // be deleted by hand.
    const std::string kept = readFile(foreign);
    std::filesystem::remove_all(elsewhere);
    EXPECT_TRUE(stored);
    EXPECT_EQ(readFile(paths.blobURL(foreignHash)), "foreign bytes");
    EXPECT_EQ(kept, "foreign bytes");
}

// Puts intact, damaged and foreign things at the blob's place, before the call or in the middle of
// it. Whatever was there, the result must be a regular file with the staged bytes, and only real
// damage may be reported.
TEST(BlobStoreTest, ADamagedBlobIsReplacedInOneStepByTheStagedBytes) {
    const std::string content = "recovered document bytes";
    const std::string hash = sha256Of(content);
    const auto size = static_cast<std::int64_t>(content.size());
    struct Case {
        const char* name;
        /// Puts what is at the blob's place; `elsewhere` is a file outside the store.
        std::function<void(const std::filesystem::path& blob, const std::filesystem::path& elsewhere)>
            arrange;
        bool racing;  // put there between the check and the link
        // No value means that the blob is intact and must not be reported as replaced.
        std::optional<std::string> damage;
    };
    std::string flipped = content;
    // Flips a single bit: the "e" at index 7 becomes "a", giving "recoverad document bytes". The
    // length stays 24, so only hashing can reveal it.
    flipped[7] = static_cast<char>(flipped[7] ^ 0x04);
    const auto cutShort = [](const std::filesystem::path& blob, const std::filesystem::path&) {
        writeFile(blob, "recovered");
    };
    // A wrong length is reported as such: "recovered" has 9 bytes, and the content with " and
    // more" has 33. The hash is named only where the length is right.
    const Case cases[] = {
        {"intact", [&](const auto& blob, const auto&) { writeFile(blob, content); }, false, std::nullopt},
        {"cut short", cutShort, false, "9 bytes instead of 24"},
        {"grown", [&](const auto& blob, const auto&) { writeFile(blob, content + " and more"); }, false,
         "33 bytes instead of 24"},
        {"a link",
         [](const auto& blob, const auto& elsewhere) { std::filesystem::create_symlink(elsewhere, blob); },
         false, "a symbolic link in place of the file"},
        {"cut short by another writer meanwhile", cutShort, true, "9 bytes instead of 24"},
        {"a flipped byte", [&](const auto& blob, const auto&) { writeFile(blob, flipped); }, false,
         "content of another hash (" + sha256Of(flipped) + ")"},
        {"written over by another writer meanwhile",
         [](const auto& blob, const auto&) { writeFile(blob, std::string(24, '\0')); }, true,
         "content of another hash (" + sha256Of(std::string(24, '\0')) + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory root;
        const StoragePaths paths(root.path());
        const auto blobURL = paths.blobURL(hash);
        const auto elsewhere = root.path() / "elsewhere.asd";
        // The link case points here. Writing through the link instead of replacing it would
        // destroy this file.
        writeFile(elsewhere, "the user's own file");
        const auto stagedURL = paths.stagingDirectory() / "7A1C5E6B-0D2F-4C3B-9E8A-1F2D3C4B5A69.asd";
        writeFile(stagedURL, content);
        // Needed before arranging, as a symbolic link cannot be created in a folder that does not
        // exist.
        std::filesystem::create_directories(blobURL.parent_path());
        if (!c.racing) {
            c.arrange(blobURL, elsewhere);
        }
        const RacingFileManager fileManager([&](const std::filesystem::path& blob) {
            if (c.racing) {
                c.arrange(blob, elsewhere);
            }
        });
        // A reader that opened the blob before keeps reading what it opened.
        std::optional<std::ifstream> reader;
        // symlink_status looks at the link itself, so no reader is opened through it. In the
        // racing cases there is no blob yet to open.
        if (!c.racing && std::filesystem::is_regular_file(std::filesystem::symlink_status(blobURL))) {
            reader.emplace(blobURL, std::ios::binary);
        }
        const std::string before = reader ? readFile(blobURL) : "";

        const BlobStoreResult result =
            BlobStore(paths, SystemClock::shared(), fileManager).storeCopyOfStagedFile(stagedURL, hash, size);

        EXPECT_EQ(result.replacedDamagedBlob, c.damage);
        EXPECT_EQ(result.wasNewBlob, c.damage.has_value());
        EXPECT_EQ(readFile(blobURL), content);
        // Checked separately because readFile would follow a link and could not tell it from a
        // real file.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(blobURL)));
        if (reader) {
            // The stream was opened before the call but is read only now. It yields the old bytes
            // if the blob was replaced under its name, and would show the new ones if the file had
            // been overwritten in place.
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*reader), {}), before);
        }
        EXPECT_EQ(readFile(elsewhere), "the user's own file");
        EXPECT_EQ(readFile(stagedURL), content);
        // No temporary name is left beside the blob.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(blobURL.parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        // One name, the hash, also means that the temporary file used for a replacement was
        // renamed or removed.
        EXPECT_EQ(names, std::vector<std::string>{hash});
    }
}

TEST(BlobStoreTest, AStoredBlobAndItsFolderAreOnTheDiskBeforeItCounts) {
    const std::string content = "recovered document bytes";
    const std::string hash = sha256Of(content);
    const auto size = static_cast<std::int64_t>(content.size());
    // Covers no blob, an intact one, one of the wrong length and one of the right length whose
    // last letter differs.
    for (const std::optional<std::string>& existing :
         {std::optional<std::string>(), std::optional<std::string>(content),
          std::optional<std::string>("short"), std::optional<std::string>("recovered document bytez")}) {
        SCOPED_TRACE(existing ? "existing blob: " + *existing : "new blob");
        TemporaryDirectory root;
        const StoragePaths paths(root.path());
        const auto blobURL = paths.blobURL(hash);
        const auto stagedURL = paths.stagingDirectory() / "7A1C5E6B-0D2F-4C3B-9E8A-1F2D3C4B5A69.asd";
        writeFile(stagedURL, content);
        if (existing) {
            writeFile(blobURL, *existing);
        }
        FaultInjectingFileManager files;
        std::vector<std::filesystem::path> synced;
        // Notes only the synchronizing calls, in order, so the expectations below do not depend on
        // the other file operations.
        files.observeCalls([&](FileOperation operation, std::uint64_t, const std::filesystem::path& path) {
            if (operation == FileOperation::synchronizeFile) {
                synced.push_back(path);
            }
        });

        (void)BlobStore(paths, SystemClock::shared(), files).storeCopyOfStagedFile(stagedURL, hash, size);

        // The file's bytes (under its name or the temporary one it is renamed from), then the folder.
        ASSERT_EQ(synced.size(), 2U);
        EXPECT_EQ(synced[0].parent_path(), blobURL.parent_path());
        // Compares just the leading part, since a temporary name starts with the hash and goes on
        // after it. An intact existing blob is synchronized as well, although nothing is written
        // to it.
        EXPECT_EQ(synced[0].filename().string().substr(0, hash.size()), hash);
        // The folder comes last: its entry for the blob must not become durable ahead of the bytes
        // it names.
        EXPECT_EQ(synced[1], blobURL.parent_path());
    }
}

TEST(BlobStoreTest, HashesInChunksAndLaysOutBlobsByTheirFirstTwoDigits) {
    TemporaryDirectory root;
    const StoragePaths paths(root.path());
    const BlobStore store(paths);

    writeFile(root / "empty", "");
    // The well-known SHA-256 of empty input, with a size of 0: a file without any chunk still gets
    // a proper digest.
    EXPECT_EQ(store.hashFile(root / "empty"),
              (ContentHash{"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0}));

    // Larger than one read chunk, so the digest spans several updates.
    std::string large(700'001, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        // The pattern repeats every 251 bytes, a prime, so it does not line up with chunks of a
        // power of two. A chunk skipped, repeated or read out of order would therefore change the
        // digest.
        large[i] = static_cast<char>(i * 31 % 251);
    }
    writeFile(root / "large", large);
    EXPECT_EQ(store.hashFile(root / "large"), (ContentHash{sha256Of(large), 700'001}));

    // A hash whose first two digits are "0a".
    const std::string hash = "0a" + std::string(62, 'f');
    // The single byte does not have this hash. storeStagedFile takes the caller's word for it and
    // does not hash the file again, so callers must pass the digest of the very file they hand
    // over.
    writeFile(paths.stagingDirectory() / "staged", "x");
    const auto result = store.storeStagedFile(paths.stagingDirectory() / "staged", hash, 1);
    // The leading zero has to survive in the folder name.
    EXPECT_EQ(result.reference.relativePath, "0a/" + hash);
    EXPECT_EQ(readFile(root / "Blobs" / "0a" / hash), "x");
}

TEST(BlobStoreTest, RefusesTextsThatAreNotContentHashes) {
    TemporaryDirectory root;
    const StoragePaths paths(root.path());
    const BlobStore store(paths);
    writeFile(paths.stagingDirectory() / "staged", "x");
    // One text with path separators, one in upper case, and lengths just below and above the 64
    // digits required. Only 64 lower-case hexadecimal digits make a blob name, so one content
    // cannot get two names that differ in case.
    for (const std::string& hash : {std::string("../../outside"), std::string(64, 'A'), std::string(63, 'a'),
                                    std::string(65, 'a'), std::string("")}) {
        try {
            store.storeStagedFile(paths.stagingDirectory() / "staged", hash, 1);
            ADD_FAILURE() << "accepted " << hash;
        } catch (const std::system_error& error) {
            // EINVAL tells a refused name apart from failures of the file system such as ENOENT.
            EXPECT_EQ(error.code().value(), EINVAL);
        }
    }
    EXPECT_TRUE(std::filesystem::exists(paths.stagingDirectory() / "staged"));
    // The check comes before any change on disk: not even the blobs directory is made, and the
    // staged file stays for the caller.
    EXPECT_FALSE(std::filesystem::exists(paths.blobsDirectory()));
}

TEST(BlobStoreTest, RefusesToHashWhatIsNotARegularFile) {
    TemporaryDirectory root;
    const BlobStore store{StoragePaths(root.path())};
    writeFile(root / "target", "x");
    // The target is a regular file that could be hashed, so the refusal is due to the link alone.
    std::filesystem::create_symlink(root / "target", root / "link");
    std::filesystem::create_directory(root / "folder");
    EXPECT_THROW(store.hashFile(root / "link"), std::system_error);
    EXPECT_THROW(store.hashFile(root / "folder"), std::system_error);
    EXPECT_THROW(store.hashFile(root / "missing"), std::system_error);
}

// Lets eight processes stage and store the same content at once. Timing decides which outcome each
// one gets, so the test fixes only the permitted outcomes and the number of winners.
TEST(BlobStoreTest, ProcessesStoringTheSameContentAtOnceKeepOneIntactBlob) {
    TemporaryDirectory root;
    const StoragePaths paths(root.path());
    const std::string content(200'000, 'q');
    writeFile(root / "candidate.asd", content);
    const std::string hash = sha256Of(content);

    // Apart from the exit statuses with which the helper reports an exception.
    enum Outcome { stored = 10, alreadyThere = 11, lostTheRace = 12 };
    const auto outcomes = runInChildProcesses(8, [&](int) -> int {
        const StagingManager staging(paths);
        const BlobStore store(paths);
        // Each process stages a copy of its own, so they compete for the blob and not for the
        // staged file.
        const auto staged = staging.stageCopy(root / "candidate.asd");
        const auto digest = store.hashFile(staged);
        try {
            // A process that finds the blob at the check reports alreadyThere; one that finds it
            // absent but is beaten to the move gets EEXIST below.
            return store.storeStagedFile(staged, digest.sha256, digest.byteSize).wasNewBlob ? stored
                                                                                            : alreadyThere;
        } catch (const std::system_error& error) {
            // The move never replaces: the other writer's blob stays and this staged copy is kept.
            return error.code().value() == EEXIST && std::filesystem::exists(staged) ? lostTheRace : 99;
        }
    });
    int newBlobs = 0;
    for (const int outcome : outcomes) {
        EXPECT_TRUE(outcome == stored || outcome == alreadyThere || outcome == lostTheRace) << outcome;
        // The comparison adds 1 for each process that stored the blob itself.
        newBlobs += outcome == stored;
    }
    // Two winners would mean that one move had replaced the blob of another, and none would mean
    // that nobody reported the blob as new.
    EXPECT_EQ(newBlobs, 1);
    EXPECT_EQ(readFile(paths.blobURL(hash)), content);
}

}  // namespace
}  // namespace inkvault
