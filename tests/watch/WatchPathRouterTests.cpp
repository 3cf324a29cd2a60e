/*
 * Checks how changed paths are routed to the sources whose watched folders contain them. Tests
 * build a router from pairs of source ID and folder, pass it a batch of paths and compare the
 * returned set of IDs, so neither order nor repeats within a batch matter. The two sorting helpers
 * are checked directly, because ties between folders of equal length depend on order. Small
 * numbered UUIDs stand for the sources, and no test shares state with another.
 */
#include <gtest/gtest.h>

#include "InkvaultCore/watch/WatchPathRouter.hpp"

namespace inkvault {
namespace {

// All bytes but the last stay zero, so different numbers always give different IDs.
UUID sourceNumber(std::uint8_t n) {
    UUID::Bytes bytes{};
    bytes[15] = n;
    return UUID(bytes);
}

std::unordered_set<UUID> sources(std::initializer_list<std::uint8_t> numbers) {
    std::unordered_set<UUID> result;
    for (const auto n : numbers) {
        result.insert(sourceNumber(n));
    }
    return result;
}

TEST(WatchPathRouterTest, MapsEachPathToItsInnermostFolder) {
    const WatchPathRouter router({
        {sourceNumber(1), "/x/Word"},
        {sourceNumber(2), "/x/Word/Sub"},
        {sourceNumber(3), "/a/b"},
        {sourceNumber(4), "/t/Trailing/"},
    });
    struct Case {
        std::vector<std::string> paths;
        std::unordered_set<UUID> expected;
    };
    // Matching goes by whole path components: "/x/WordOther" starts with the text "/x/Word" yet
    // belongs to no source. The folder itself counts as inside, its parent does not, and a
    // trailing slash on the watched folder changes nothing.
    const Case cases[] = {
        {{"/x/Word/Sub/f.asd"}, sources({2})},
        {{"/x/Word/g.asd"}, sources({1})},
        {{"/x/WordOther/h.asd"}, {}},
        {{"/x/Word"}, sources({1})},
        {{"/x/Word/Sub"}, sources({2})},
        {{"/a/bc/f"}, {}},
        {{"/a"}, {}},
        {{"/t/Trailing/f"}, sources({4})},
        {{"/x/Word/a", "/x/Word/b", "/x/Word/c"}, sources({1})},
        {{"/x/Word/Sub/f", "/a/b/f", "/elsewhere"}, sources({2, 3})},
        {{}, {}},
    };
    for (const auto& c : cases) {
        // The first path labels a failure; front() on an empty vector is undefined, hence the
        // check.
        EXPECT_EQ(router.sourceIDs(c.paths), c.expected) << (c.paths.empty() ? "" : c.paths.front());
    }
}

TEST(WatchPathRouterTest, ComparesUnderCanonicalEquivalenceButNeverMixesUpOtherBytes) {
    const WatchPathRouter router({
        {sourceNumber(1), "/x/Caf\u00e9"},
        {sourceNumber(2), "/x/raw\xff"},
    });
    EXPECT_EQ(router.sourceIDs({"/x/Cafe\u0301/f.asd"}), sources({1}));
    EXPECT_EQ(router.sourceIDs({"/x/Cafe\u0301"}), sources({1}));
    EXPECT_EQ(router.sourceIDs({"/x/Cafe/f.asd"}), sources({}));
    EXPECT_EQ(router.sourceIDs({"/x/raw\xff/f"}), sources({2}));
    EXPECT_EQ(router.sourceIDs({"/x/raw\xfe/f"}), sources({}));
    // These three bytes encode U+FFFD, so decoding that replaces invalid bytes would wrongly match
    // the folder ending in 0xff.
    EXPECT_EQ(router.sourceIDs({"/x/raw\xef\xbf\xbd/f"}), sources({}));
}

TEST(WatchPathRouterTest, OrdersLongestFirstByUserPerceivedCharacters) {
    // Three characters written with combining accents are longer in bytes, shorter in characters.
    std::vector<WatchedDirectory> directories = {
        {sourceNumber(1), "/x/e\u0301e\u0301e\u0301"},
        {sourceNumber(2), "/x/abcd"},
        {sourceNumber(3), "/x/wxyz"},
        {sourceNumber(4), "/x/a"},
    };
    sortedLongestPathFirst(directories);
    std::vector<UUID> order;
    for (const auto& directory : directories) {
        order.push_back(directory.sourceID);
    }
    // Source 1 has 6 characters but 12 bytes, so counting bytes would put it ahead of the
    // 7-character paths.
    EXPECT_EQ(order, (std::vector<UUID>{sourceNumber(2), sourceNumber(3), sourceNumber(1), sourceNumber(4)}));

    // Equal lengths keep the given order, so a folder watched for two sources goes to the first.
    const WatchPathRouter router({{sourceNumber(5), "/same"}, {sourceNumber(6), "/same"}});
    EXPECT_EQ(router.sourceIDs({"/same/f"}), sources({5}));
    EXPECT_EQ(router, WatchPathRouter({{sourceNumber(5), "/same"}, {sourceNumber(6), "/same"}}));
    EXPECT_NE(router, WatchPathRouter({{sourceNumber(6), "/same"}, {sourceNumber(5), "/same"}}));
}

TEST(WatchPathRouterTest, SortsPathsAsUnicodeText) {
    std::vector<std::filesystem::path> urls = {"/a/b",       "/a/Z", "/a/\u00e9", "/a/a",
                                               "/a/e\u0301", "/a/B", "/a/a"};
    sortedByPath(urls);
    // Both spellings of é stay in input order after "b"; plain byte order would put the one
    // starting with "e" first.
    EXPECT_EQ(urls, (std::vector<std::filesystem::path>{"/a/B", "/a/Z", "/a/a", "/a/a", "/a/b", "/a/\u00e9",
                                                        "/a/e\u0301"}));
}

TEST(WatchedDirectoryTest, EqualValuesHashAlike) {
    const WatchedDirectory a{sourceNumber(1), "/x"};
    EXPECT_EQ(a, (WatchedDirectory{sourceNumber(1), "/x"}));
    EXPECT_NE(a, (WatchedDirectory{sourceNumber(1), "/y"}));
    EXPECT_EQ(std::hash<WatchedDirectory>{}(a),
              std::hash<WatchedDirectory>{}(WatchedDirectory{sourceNumber(1), "/x"}));
}

}  // namespace
}  // namespace inkvault
