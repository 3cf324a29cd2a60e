#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>

#include "platform/ExtendedAttributes.hpp"
#include "platform/FileManager.hpp"
#include "platform/PathUtilities.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::TemporaryDirectory;
using testing::writeFile;

TEST(ExtendedAttributesTest, StoresNamesInTheUserNamespace) {
    TemporaryDirectory folder;
    const auto file = folder / "file.asd";
    writeFile(file, "x");
    xattr::set(file, "com.example.flag", Bytes{'1'});

    char value[8] = {};
    ASSERT_EQ(::getxattr(file.c_str(), "user.com.example.flag", value, sizeof value), 1);
    EXPECT_EQ(value[0], '1');
    EXPECT_EQ(xattr::get(file, "com.example.flag"), Bytes{'1'});
    EXPECT_TRUE(xattr::exists(file, "com.example.flag"));

    xattr::remove(file, "com.example.flag");
    EXPECT_FALSE(xattr::exists(file, "com.example.flag"));
    EXPECT_FALSE(xattr::get(file, "com.example.flag"));
}

TEST(ExtendedAttributesTest, FailuresOnMissingFiles) {
    TemporaryDirectory folder;
    const auto missing = folder / "missing";
    EXPECT_FALSE(xattr::exists(missing, "com.example.flag"));
    try {
        xattr::set(missing, "com.example.flag", Bytes{'1'});
        FAIL() << "expected an error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

TEST(FileManagerTest, TellsFilesFromFolders) {
    TemporaryDirectory folder;
    writeFile(folder / "file", "x");
    bool isDirectory = true;
    EXPECT_TRUE(FileManager::defaultManager().fileExists(folder / "file", &isDirectory));
    EXPECT_FALSE(isDirectory);
    EXPECT_TRUE(FileManager::defaultManager().fileExists(folder.path(), &isDirectory));
    EXPECT_TRUE(isDirectory);
    EXPECT_FALSE(FileManager::defaultManager().fileExists(folder / "missing"));

    FileManager::defaultManager().createDirectory(folder / "a" / "b", true);
    FileManager::defaultManager().createDirectory(folder / "a" / "b", true);
    EXPECT_TRUE(std::filesystem::is_directory(folder / "a" / "b"));
    EXPECT_THROW(FileManager::defaultManager().createDirectory(folder / "x" / "y", false), std::system_error);
}

TEST(PathUtilitiesTest, ComponentsAndExtensions) {
    struct Case {
        const char* path;
        const char* last;
        const char* parent;
        const char* extension;
        const char* withoutExtension;
    };
    const Case cases[] = {
        {"/a/b/Budget.asd", "Budget.asd", "/a/b", "asd", "/a/b/Budget"},
        {"/a/b/", "b", "/a", "", "/a/b"},
        {"/a", "a", "/", "", "/a"},
        {"/", "/", "/", "", "/"},
        {"Normal", "Normal", "", "", "Normal"},
        {"Report.tmp.asd", "Report.tmp.asd", "", "asd", "Report.tmp"},
        {"/a.b/c", "c", "/a.b", "", "/a.b/c"},
        {"", "", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lastPathComponent(c.path), c.last) << c.path;
        EXPECT_EQ(deletingLastPathComponent(c.path), c.parent) << c.path;
        EXPECT_EQ(pathExtension(c.path), c.extension) << c.path;
        EXPECT_EQ(deletingPathExtension(c.path), c.withoutExtension) << c.path;
    }
    EXPECT_EQ(appendingPathComponent("/a/", "b"), "/a/b");
    EXPECT_EQ(appendingPathComponent("/a", "/b"), "/a/b");
}

TEST(PathUtilitiesTest, Standardization) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/../c/file.asd", "/a/c/file.asd"},
        {"/a/c/", "/a/c"},
        {"/a/./c//d", "/a/c/d"},
        {"/../a", "/a"},
        {"a/../../b", "../b"},
        {"/", "/"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(standardizedPath(input), expected) << input;
    }
}

}  // namespace
}  // namespace inkvault
