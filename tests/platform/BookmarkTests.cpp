/*
 * Checks the stored form of a folder bookmark, the provider that makes and resolves bookmarks, and
 * the registry that counts accesses to folders. A bookmark holds a path with the device and inode
 * found there, which lets resolving tell the same folder from another item that has taken its
 * place. The byte tests build data by hand to reach each refusal; the provider and registry tests
 * work on real temporary folders, and two small helpers turn thrown errors into codes to compare.
 */
#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/Bookmark.hpp"
#include "platform/SecurityScope.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::TemporaryDirectory;
using testing::writeFile;

// Gives 0 when nothing is thrown, so a missing error shows up as a wrong code. Exceptions of other
// types pass through and fail the test.
int posixCode(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

// Like posixCode, with 0 for accepted data, but it also checks the error's domain, since a code
// has a meaning only within its domain.
int domainCode(const std::function<void()>& body) {
    try {
        body();
    } catch (const DomainError& error) {
        EXPECT_EQ(error.domain(), "Inkvault.Bookmark");
        return error.code();
    }
    return 0;
}

TEST(BookmarkDataTest, LayoutIsTheDocumentedOne) {
    const Bytes data = encodeBookmarkData({"/a", 0x0102, 0x0A0B0C});
    // After the five header bytes come records of a tag, a four-byte length and the value, with
    // the highest byte first. The device 0x0102 thus becomes eight bytes ending in 1, 2.
    const Bytes expected = {'I', 'V', 'B', 'K', 1,                                        // magic, version
                            1,   0,   0,   0,   2, '/', 'a',                              // path
                            2,   0,   0,   0,   8, 0,   0,   0, 0, 0, 0,    1,    2,      // device
                            3,   0,   0,   0,   8, 0,   0,   0, 0, 0, 0x0A, 0x0B, 0x0C};  // inode
    EXPECT_EQ(data, expected);
    EXPECT_EQ(decodeBookmarkData(data), (BookmarkContents{"/a", 0x0102, 0x0A0B0C}));
}

TEST(BookmarkDataTest, FieldsOfALaterWriterArePassedOver) {
    Bytes data = encodeBookmarkData({"/a/b", 7, 9});
    const Bytes extra = {9, 0, 0, 0, 3, 'x', 'y', 'z'};
    // Position 5 is just past the four magic bytes and the version, so the unknown record stands
    // before the path. The reader has to use its length, 3, to step over 5 + 3 = 8 bytes and find
    // the path behind it.
    data.insert(data.begin() + 5, extra.begin(), extra.end());
    EXPECT_EQ(decodeBookmarkData(data), (BookmarkContents{"/a/b", 7, 9}));
}

TEST(BookmarkDataTest, RejectsDataItCannotTrust) {
    const Bytes valid = encodeBookmarkData({"/a/b", 7, 9});
    auto withVersion = [&](std::uint8_t version) {
        Bytes data = valid;
        data[4] = version;
        return data;
    };
    auto truncated = [&](std::size_t size) {
        return Bytes(valid.begin(), valid.begin() + static_cast<long>(size));
    };
    // Writes the length into the lowest of its four bytes only, which is enough for values of up
    // to 255 bytes.
    auto record = [](std::uint8_t tag, const std::string& value) {
        Bytes bytes = {tag, 0, 0, 0, static_cast<std::uint8_t>(value.size())};
        bytes.insert(bytes.end(), value.begin(), value.end());
        return bytes;
    };
    auto withPath = [&](const std::string& path) {
        Bytes data = {'I', 'V', 'B', 'K', 1};
        for (const Bytes& part :
             {record(1, path), record(2, std::string(8, '\0')), record(3, std::string(8, '\0'))}) {
            data.insert(data.end(), part.begin(), part.end());
        }
        return data;
    };
    // Both paths are well formed by themselves; the data is refused because the tag occurs twice.
    Bytes duplicated = valid;
    const Bytes secondPath = record(1, "/c");
    duplicated.insert(duplicated.end(), secondPath.begin(), secondPath.end());

    struct Case {
        const char* name;
        Bytes data;
        int code;
    };
    // Code 2 is kept for a later version; the other refusals give 1. The inode record takes 1 + 4
    // + 8 = 13 bytes, so cutting 13 removes it whole and leaves two intact records, while cutting
    // 3 ends inside it. The last case proves that withPath builds acceptable data, so its other
    // cases fail because of their paths.
    const Case cases[] = {
        {"empty", {}, 1},
        {"other magic", Bytes{'X', 'V', 'B', 'K', 1}, 1},
        {"later version", withVersion(2), 2},
        {"header only", truncated(5), 1},
        {"cut inside a record", truncated(valid.size() - 3), 1},
        {"inode missing", truncated(valid.size() - 13), 1},
        {"path twice", duplicated, 1},
        {"relative path", withPath("a/b"), 1},
        {"unstandardized path", withPath("/a/../b"), 1},
        {"trailing slash", withPath("/a/"), 1},
        {"NUL in path", withPath(std::string("/a\0b", 4)), 1},
        {"valid", withPath("/a"), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(domainCode([&] { decodeBookmarkData(c.data); }), c.code) << c.name;
    }
}

TEST(BookmarkProviderTest, ResolvesTheFolderItWasMadeFor) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word");
    const auto& provider = BookmarkProvider::system();

    const Bytes data = provider.createBookmarkData(root.path() / "x" / ".." / "Word" / ".");
    EXPECT_EQ(decodeBookmarkData(data).path, (root / "Word").native());
    const auto resolution = provider.resolveBookmarkData(data);
    EXPECT_EQ(resolution.url, root / "Word");
    EXPECT_FALSE(resolution.isStale);
}

TEST(BookmarkProviderTest, IsStaleOnceAnotherItemStandsAtThePath) {
    TemporaryDirectory root;
    const auto folder = root / "Word";
    std::filesystem::create_directories(folder);
    const auto& provider = BookmarkProvider::system();
    const Bytes data = provider.createBookmarkData(folder);

    // Keep the old folder alive elsewhere so the new one cannot get its inode number.
    std::filesystem::rename(folder, root / "Moved");
    std::filesystem::create_directories(folder);
    auto resolution = provider.resolveBookmarkData(data);
    EXPECT_TRUE(resolution.isStale);
    EXPECT_EQ(resolution.url, folder);

    // A file in the folder's place still resolves and is reported as stale; an error comes only
    // when nothing is left at the path.
    std::filesystem::remove(folder);
    writeFile(folder, "not a folder");
    EXPECT_TRUE(provider.resolveBookmarkData(data).isStale);

    std::filesystem::remove(folder);
    EXPECT_EQ(posixCode([&] { provider.resolveBookmarkData(data); }), ENOENT);
}

TEST(BookmarkProviderTest, CreationNeedsAnExistingFolder) {
    TemporaryDirectory root;
    writeFile(root / "file", "x");
    const auto& provider = BookmarkProvider::system();
    EXPECT_EQ(posixCode([&] { provider.createBookmarkData(root / "missing"); }), ENOENT);
    EXPECT_EQ(posixCode([&] { provider.createBookmarkData(root / "file"); }), ENOTDIR);
    // A relative path is refused as an invalid argument, not looked up and reported as missing.
    EXPECT_EQ(posixCode([&] { provider.createBookmarkData("relative/folder"); }), EINVAL);
}

TEST(SecurityScopeRegistryTest, CountsEveryStartAndStop) {
    TemporaryDirectory root;
    const auto folder = root.path();
    SecurityScopeRegistry registry;

    EXPECT_TRUE(registry.startAccessing(folder));
    EXPECT_TRUE(registry.startAccessing(folder));
    EXPECT_EQ(registry.activeCount(folder), 2u);
    registry.stopAccessing(folder);
    registry.stopAccessing(folder);
    registry.stopAccessing(folder);
    EXPECT_EQ(registry.activeCount(), 0u);
    // Two starts, three stops, and one stop that had no start left to end. That surplus stop must
    // not take the active count below zero.
    EXPECT_EQ(registry.counts(), (SecurityScopeRegistry::Counts{2, 3, 1}));
}

TEST(SecurityScopeRegistryTest, RefusesPathsWithNothingToScope) {
    TemporaryDirectory root;
    SecurityScopeRegistry registry;
    EXPECT_FALSE(registry.startAccessing(root / "missing"));
    EXPECT_FALSE(registry.startAccessing("relative"));
    // Refused starts leave no trace in the counts, so a caller has nothing to stop after a false.
    EXPECT_EQ(registry.counts(), (SecurityScopeRegistry::Counts{}));
}

}  // namespace
}  // namespace inkvault
