/*
 * Checks the walk through a folder tree: its order, what it leaves out, how the visitor steers it
 * and how it reports a folder it cannot list. The visitors record paths relative to the temporary
 * root, so the expected lists do not depend on where that root lies.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/FileManager.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::TemporaryDirectory;
using testing::writeFile;

std::string relative(const TemporaryDirectory& root, const std::filesystem::path& item) {
    return item.lexically_relative(root.path()).native();
}

TEST(DirectoryEnumerationTest, WalksDepthFirstInNameOrderWithoutHiddenItemsOrLinks) {
    TemporaryDirectory root;
    writeFile(root / "b" / "2", "x");
    writeFile(root / "b" / "1" / "deep", "x");
    writeFile(root / "a", "x");
    writeFile(root / ".hidden" / "inside", "x");
    writeFile(root / "c" / ".dotfile", "x");
    // The link points to a folder with contents, so following it would add entries such as
    // "link/1" to the list below.
    std::filesystem::create_directory_symlink(root / "b", root / "link");

    std::vector<std::string> visited;
    EXPECT_TRUE(FileManager::defaultManager().enumerateDirectory(root.path(), true, [&](const auto& item) {
        visited.push_back(relative(root, item));
        return DirectoryWalkStep::proceed;
    }));
    // A folder comes before its contents, and "b/1/deep" before "b/2". "c" is listed although the
    // one file in it is hidden.
    EXPECT_EQ(visited, (std::vector<std::string>{"a", "b", "b/1", "b/1/deep", "b/2", "c", "link"}));

    visited.clear();
    FileManager::defaultManager().enumerateDirectory(root.path(), false, [&](const auto& item) {
        visited.push_back(relative(root, item));
        return DirectoryWalkStep::proceed;
    });
    // The dot sorts before the letters, so the hidden folder now comes first.
    EXPECT_EQ(visited.front(), ".hidden");
    EXPECT_EQ(std::count(visited.begin(), visited.end(), "c/.dotfile"), 1);
}

TEST(DirectoryEnumerationTest, TheVisitorSkipsAndStops) {
    TemporaryDirectory root;
    writeFile(root / "a" / "inside", "x");
    writeFile(root / "b" / "inside", "x");
    writeFile(root / "c", "x");

    std::vector<std::string> visited;
    FileManager::defaultManager().enumerateDirectory(root.path(), true, [&](const auto& item) {
        // Recorded before the decision, so "b" is in the list even though the walk stops there.
        // "a/inside" is missing because of the skip, "b/inside" and "c" because of the stop.
        visited.push_back(relative(root, item));
        if (item.filename() == "a") {
            return DirectoryWalkStep::skipDescendants;
        }
        return item.filename() == "b" ? DirectoryWalkStep::stop : DirectoryWalkStep::proceed;
    });
    EXPECT_EQ(visited, (std::vector<std::string>{"a", "b"}));
}

TEST(DirectoryEnumerationTest, AFolderThatCannotBeListedIsReported) {
    TemporaryDirectory root;
    writeFile(root / "file", "x");
    int visits = 0;
    const auto count = [&](const auto&) {
        ++visits;
        return DirectoryWalkStep::proceed;
    };
    // A missing folder and a plain file both give false, and the visitor is not called for either,
    // not even with the starting path.
    EXPECT_FALSE(FileManager::defaultManager().enumerateDirectory(root / "missing", true, count));
    EXPECT_FALSE(FileManager::defaultManager().enumerateDirectory(root / "file", true, count));
    EXPECT_EQ(visits, 0);
}

}  // namespace
}  // namespace inkvault
