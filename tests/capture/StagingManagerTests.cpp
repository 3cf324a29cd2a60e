/*
 * Checks with real files how a staging manager copies recovery files into its staging folder, with
 * or without a digest, which sources it refuses and how it clears the folder. Each test makes a
 * temporary root, storage paths in it and a manager on those paths, then looks at what the staging
 * folder holds. A sequential UUID source makes names predictable where they are compared exactly.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "InkvaultCore/capture/StagingManager.hpp"
#include "platform/SHA256.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::readFile;
using testing::TemporaryDirectory;
using testing::writeFile;

// Sorted because directory iteration has no defined order. Hidden files and subfolders are listed
// too, and a folder that does not exist throws, so calling this also requires the folder to be
// there.
std::vector<std::string> entriesOf(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Only the last suffix is kept, with its dot and its case: "Report.tar.gz" gives ".gz",
// "Book.XLSB" gives ".XLSB" and "Normal" gives nothing.
TEST(StagingManagerTest, CopiesUnderANewUUIDKeepingTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"AutoRecovery save of Report.asd", ".asd"},
        {"~ar3F2A.xar", ".xar"},
        {"Report.tar.gz", ".gz"},
        {"Normal", ""},
        {"Book.XLSB", ".XLSB"},
    };
    TemporaryDirectory root;
    const StoragePaths paths(root / "Storage");
    SequentialUUIDSource uuids;
    const StagingManager staging(paths, uuids);
    int index = 0;
    for (const auto& [name, extension] : cases) {
        SCOPED_TRACE(name);
        const std::string content = std::string("content of ") + name;
        writeFile(root / "Recovery" / name, content);
        const auto copy = staging.stageCopy(root / "Recovery" / name);
        // 36 characters and the terminating zero. The counter starts at 1 and goes up once per
        // copy, so the names match only if each copy draws exactly one UUID.
        char uuid[37];
        std::snprintf(uuid, sizeof uuid, "00000000-0000-0000-0000-%012X", ++index);
        EXPECT_EQ(copy, paths.stagingDirectory() / (std::string(uuid) + extension));
        EXPECT_EQ(readFile(copy), content);
        EXPECT_EQ(readFile(root / "Recovery" / name), content);
    }
    // Nothing but the copies: no temporary file is left behind.
    EXPECT_EQ(entriesOf(paths.stagingDirectory()).size(), std::size(cases));

    const StagingManager randomNames(paths);
    const auto copy = randomNames.stageCopy(root / "Recovery" / "Book.XLSB");
    const std::string name = copy.filename().string();
    // 36 characters of UUID and the 5 of ".XLSB".
    EXPECT_EQ(name.size(), 36u + 5u);
    EXPECT_TRUE(UUID::fromString(name.substr(0, 36)));
    // Parsing and printing must give back the same text, so the name uses the spelling of
    // uuidString(), not just one that can be parsed.
    EXPECT_EQ(name.substr(0, 36), UUID::fromString(name.substr(0, 36))->uuidString());
}

TEST(StagingManagerTest, AHashedCopyIsStagedAsAPlainCopyAndCarriesTheDigestOfItsBytes) {
    TemporaryDirectory root;
    const StoragePaths paths(root / "Storage");
    SequentialUUIDSource uuids;
    const StagingManager staging(paths, uuids);
    // The pattern repeats after 251 bytes, a prime, so a block of a power-of-two size that was
    // lost, doubled or misplaced would change the content. The odd length leaves an incomplete
    // last block for any even buffer size.
    std::string content(700'001, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7 % 251);
    }
    writeFile(root / "Recovery" / "Book.XLSB", content);

    const auto copy = staging.stageHashedCopy(root / "Recovery" / "Book.XLSB");
    EXPECT_EQ(copy.url, paths.stagingDirectory() / "00000000-0000-0000-0000-000000000001.XLSB");
    EXPECT_EQ(readFile(copy.url), content);
    // The digest holds the byte count beside the hash, and both must describe the source's
    // content.
    EXPECT_EQ(copy.digest, (FileDigest{SHA256::hash(bytesOf(content)), 700'001}));
    EXPECT_EQ(entriesOf(paths.stagingDirectory()), std::vector<std::string>{copy.url.filename().string()});
}

TEST(StagingManagerTest, RefusesWhatIsNotARegularFileAndLeavesNothing) {
    TemporaryDirectory root;
    const StoragePaths paths(root / "Storage");
    const StagingManager staging(paths);
    writeFile(root / "Recovery" / "target.asd", "secret");
    // The target is a regular file that could be staged by its own name, so the refusal is due to
    // the link alone.
    std::filesystem::create_symlink(root / "Recovery" / "target.asd", root / "Recovery" / "link.asd");
    std::filesystem::create_directory(root / "Recovery" / "folder.asd");
    ASSERT_EQ(::mkfifo((root / "Recovery" / "pipe.asd").c_str(), 0600), 0);

    const std::pair<const char*, int> cases[] = {
        {"link.asd", ELOOP}, {"folder.asd", EISDIR}, {"pipe.asd", EINVAL}, {"missing.asd", ENOENT}};
    ::alarm(30);  // a FIFO opened for reading must not wait for a writer
    // Both ways of staging must fail with the same error code. A call that returns is recorded as
    // a failure, and the loop goes on to the next case.
    for (const auto& [name, expectedErrno] : cases) {
        SCOPED_TRACE(name);
        try {
            staging.stageCopy(root / "Recovery" / name);
            ADD_FAILURE() << "staged " << name;
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), expectedErrno);
        }
        try {
            staging.stageHashedCopy(root / "Recovery" / name);
            ADD_FAILURE() << "staged and hashed " << name;
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), expectedErrno);
        }
    }
    ::alarm(0);
    // Listing would throw without the folder, so it must exist after the refused copies, but hold
    // no partial file.
    EXPECT_TRUE(entriesOf(paths.stagingDirectory()).empty());
}

TEST(StagingManagerTest, RemovesStagedFilesAndEmptiesTheFolder) {
    TemporaryDirectory root;
    const StoragePaths paths(root.path());
    const StagingManager staging(paths);

    // Removing a file that is not there must not throw, and cleaning up must not create the
    // folder.
    staging.removeStagedFile(paths.stagingDirectory() / "missing");
    staging.cleanup();  // the folder does not exist yet
    EXPECT_FALSE(std::filesystem::exists(paths.stagingDirectory()));

    writeFile(paths.stagingDirectory() / "A.asd", "a");
    // Hidden, partial and nested entries show that the cleanup goes by location and not by name or
    // type.
    writeFile(paths.stagingDirectory() / ".hidden", "h");
    writeFile(paths.stagingDirectory() / "B.xar.partial", "p");
    writeFile(paths.stagingDirectory() / "folder" / "nested" / "C", "c");
    writeFile(root / "outside", "o");
    std::filesystem::create_symlink(root / "outside", paths.stagingDirectory() / "link");

    staging.removeStagedFile(paths.stagingDirectory() / "A.asd");
    EXPECT_FALSE(std::filesystem::exists(paths.stagingDirectory() / "A.asd"));

    staging.cleanup();
    // The folder itself stays; only its contents go.
    EXPECT_TRUE(std::filesystem::is_directory(paths.stagingDirectory()));
    EXPECT_TRUE(entriesOf(paths.stagingDirectory()).empty());
    // A symbolic link is removed, never what it points to.
    EXPECT_EQ(readFile(root / "outside"), "o");
}

}  // namespace
}  // namespace inkvault
