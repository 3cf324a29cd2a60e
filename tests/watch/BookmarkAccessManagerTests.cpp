/*
 * Tests how a recovery source is turned into a usable folder, either by its path or through its
 * bookmark, and how access to it is started and ended. The fixture gives the manager in-memory
 * fakes for the file system, the bookmarks and the scope registry, and each test arranges them
 * before calling the manager. Most results are checked together with the captured log lines, which
 * show the path taken through the resolution. The final test uses a default-constructed manager on
 * real folders in a temporary directory.
 */
#include <map>

#include <gtest/gtest.h>

#include "InkvaultCore/watch/BookmarkAccessManager.hpp"
#include "platform/SystemLog.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using Kind = BookmarkAccessManager::ResolutionKind;
using Location = BookmarkAccessManager::ResolvedLocation;

// Fixed rather than random, because the expected log lines spell it out. `id` must stay the same
// text as this value.
const UUID sourceID = *UUID::fromString("0A1B2C3D-0000-4000-8000-00000000000A");
const std::string id = "0A1B2C3D-0000-4000-8000-00000000000A";

// A file system held in a map. Paths are looked up by their exact text, with no tidying, so a
// folder stored as `/data/a/b` is found for `/data/a/./b` only if the manager standardizes the
// path before asking.
class FakeFileManager final : public FileManager {
  public:
    struct Item {
        bool isDirectory = true;
        bool readable = true;
    };

    std::map<std::string, Item> items;
    std::filesystem::path home = "/home/ada";

    // For an unknown path `isDirectory` is left untouched, so a caller may read it only after a
    // true result. A null pointer means the caller does not care.
    bool fileExists(const std::filesystem::path& path, bool* isDirectory) const override {
        const auto item = items.find(path.native());
        if (item == items.end()) {
            return false;
        }
        if (isDirectory != nullptr) {
            *isDirectory = item->second.isDirectory;
        }
        return true;
    }
    bool isReadableFile(const std::filesystem::path& path) const override {
        const auto item = items.find(path.native());
        // An unknown path counts as unreadable instead of raising an error.
        return item != items.end() && item->second.readable;
    }
    std::filesystem::path homeDirectoryForCurrentUser() const override { return home; }
};

/// Bookmark data is the text of a key into `outcomes`.
class FakeBookmarkProvider final : public BookmarkProvider {
  public:
    // Either a resolution or the text of the error to throw. `error` is read only when
    // `resolution` is empty.
    struct Outcome {
        std::optional<BookmarkResolution> resolution;
        std::string error;
    };
    std::map<std::string, Outcome> outcomes;
    // Mutable because resolving is a const operation in the interface, yet the tests need to know
    // whether a bookmark was consulted at all.
    mutable int resolveCalls = 0;

    Bytes createBookmarkData(const std::filesystem::path& folder) const override {
        // A path containing "refused" stands for a folder that cannot be bookmarked. Any other
        // path is echoed into the data, so a test can see exactly which spelling reached the
        // provider.
        if (folder.native().find("refused") != std::string::npos) {
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                    folder.native());
        }
        return bytesOf("made:" + folder.native());
    }
    BookmarkResolution resolveBookmarkData(const Bytes& data) const override {
        // Counted before the lookup, so that a resolution that throws is counted too.
        ++resolveCalls;
        // `at` throws for a key that no test arranged, rather than inventing an outcome.
        const auto& outcome = outcomes.at(std::string(data.begin(), data.end()));
        if (!outcome.resolution) {
            throw std::runtime_error(outcome.error);
        }
        return *outcome.resolution;
    }
};

// Replaces just the permission decision. The counting of started and stopped scopes stays with the
// base class, so the tests exercise the real bookkeeping.
class FakeScopes final : public SecurityScopeRegistry {
  public:
    bool refuse = false;

  protected:
    bool permitsAccess(const std::filesystem::path&) const override { return !refuse; }
};

// The fakes are declared before the manager that is built from them, so they exist first and are
// destroyed last. The manager sees later changes to them, which lets a test arrange folders and
// bookmarks after construction. The sink is likewise declared before the object that installs it.
class BookmarkAccessManagerTest : public ::testing::Test {
  protected:
    FakeFileManager files;
    FakeBookmarkProvider bookmarks;
    FakeScopes scopes;
    BookmarkAccessManager manager{files, bookmarks, scopes};
    CapturingSystemLogSink log;
    ScopedSystemLogSink scopedLog{log};

    // Builds a source with the fixed id. Without a `bookmark` argument the bookmark data stays
    // unset, which the manager handles differently from a bookmark that fails.
    RecoverySource source(const std::string& displayPath, std::optional<std::string> bookmark = std::nullopt,
                          bool enabled = true) {
        RecoverySource result;
        result.id = sourceID;
        result.displayPath = displayPath;
        if (bookmark) {
            result.bookmarkData = bytesOf(*bookmark);
        }
        result.enabled = enabled;
        return result;
    }
    // Registers a directory, replacing any item already stored under that path. Plain files have
    // to be put into `items` directly.
    void folder(const std::string& path, bool readable = true) { files.items[path] = {true, readable}; }
    void bookmark(const std::string& key, std::string url, bool stale = false) {
        bookmarks.outcomes[key] = {BookmarkResolution{std::move(url), stale}, {}};
    }
    void failingBookmark(const std::string& key, std::string error) {
        bookmarks.outcomes[key] = {std::nullopt, error};
    }
};

TEST_F(BookmarkAccessManagerTest, ResolvesInTheDocumentedOrder) {
    // `arrange` is a function because all cases share the fixture's fakes: it has to run inside
    // the loop, after the previous case has been cleared away. `resolveCalls` separates a bookmark
    // that was skipped from one that was tried.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        RecoverySource source;
        std::optional<Location> expected;
        std::vector<std::string> lines;
        int resolveCalls;
    };
    const std::string stale = "[diag] resolveURL: bookmark STALE source=" + id + " path=/data/Word";
    const Case cases[] = {
        {"a readable folder in Documents is used without its bookmark",
         [&] {
             // Folder and bookmark are both usable and point to different places, so the result
             // shows which one won. The zero calls show that the bookmark was not even tried.
             folder("/home/ada/Documents/Word");
             bookmark("ok", "/Volumes/x/Word");
         },
         source("/home/ada/Documents/Word/./", "ok"),
         Location{"/home/ada/Documents/Word", Kind::directPath},
         {},
         0},
        {"a missing folder in Documents falls through to its bookmark",
         [&] { bookmark("ok", "/Volumes/x/Word"); },
         source("/home/ada/Documents/Word", "ok"),
         Location{"/Volumes/x/Word", Kind::securityScopedBookmark},
         {"[diag] resolveURL: bookmark OK source=" + id + " resolved=/Volumes/x/Word"},
         1},
        {"a sibling of Documents is not inside it",
         [&] {
             // The folder is readable, so a plain text comparison with `/home/ada/Documents` would
             // match the start of this path and return it directly. Getting the bookmark's
             // location proves that whole path components are compared.
             folder("/home/ada/DocumentsArchive/Word");
             bookmark("ok", "/Volumes/y/Word");
         },
         source("/home/ada/DocumentsArchive/Word", "ok"),
         Location{"/Volumes/y/Word", Kind::securityScopedBookmark},
         {"[diag] resolveURL: bookmark OK source=" + id + " resolved=/Volumes/y/Word"},
         1},
        {"a stale bookmark with no readable folder at the path gives nothing",
         [&] {
             // The folder exists but cannot be read, so existence alone is not enough for the
             // fallback. Compare the next case, where the same folder is readable.
             folder("/data/Word", false);
             bookmark("stale", "/data/Word", true);
         },
         source("/data/Word", "stale"),
         std::nullopt,
         {stale},
         1},
        {"a stale bookmark falls back to a readable folder at the path",
         [&] {
             folder("/data/Word");
             bookmark("stale", "/data/Word", true);
         },
         source("/data/Word", "stale"),
         Location{"/data/Word", Kind::directPath},
         {stale, "[diag] resolveURL: direct path fallback OK source=" + id + " path=/data/Word"},
         1},
        {"a bookmark that fails falls back to the path, written as given",
         [&] {
             // Three spellings of one path appear here. The result is standardized to
             // `/data/Word`, the failure line keeps the path as stored, and the fallback line has
             // lost the trailing slash but still contains `x/..`.
             folder("/data/Word");
             failingBookmark("broken", "The folder is gone.");
         },
         source("/data/x/../Word/", "broken"),
         Location{"/data/Word", Kind::directPath},
         {"[diag] resolveURL: bookmark RESOLVE FAILED source=" + id +
              " path=/data/x/../Word/ error=The folder is gone.",
          "[diag] resolveURL: direct path fallback OK source=" + id + " path=/data/x/../Word"},
         1},
        {"without a bookmark a readable folder is standardized",
         [&] { folder("/data/a/b"); },
         source("/data/a/./b"),
         Location{"/data/a/b", Kind::directPath},
         {},
         0},
        {"without a bookmark a missing folder outside the containers is its path as given",
         [] {},
         source("/data/x/../Word"),
         Location{"/data/x/../Word", Kind::directPath},
         {},
         0},
        {"without a bookmark an unreadable folder in a group container gives nothing",
         [&] { folder("/home/ada/Library/Group Containers/UBF8T346G9.Office/AutoRecovery", false); },
         source("/home/ada/Library/Group Containers/UBF8T346G9.Office/AutoRecovery"),
         std::nullopt,
         {},
         0},
        {"without a bookmark a missing folder in an app container gives nothing",
         [] {},
         source("/home/ada/Library/Containers/com.microsoft.Excel/Data/AutoRecovery"),
         std::nullopt,
         {},
         0},
    };
    for (const auto& c : cases) {
        // Everything a case can leave behind is reset first, or a folder from one case could
        // satisfy the next and the call count would add up.
        files.items.clear();
        bookmarks.outcomes.clear();
        bookmarks.resolveCalls = 0;
        log.clear();
        c.arrange();
        EXPECT_EQ(manager.resolveLocation(c.source), c.expected) << c.name;
        EXPECT_EQ(log.messages(), c.lines) << c.name;
        EXPECT_EQ(bookmarks.resolveCalls, c.resolveCalls) << c.name;
        // `resolveURL` comes last because it resolves the source again, which would add log lines
        // and bookmark calls to those checked above.
        EXPECT_EQ(manager.resolveURL(c.source), c.expected ? std::optional(c.expected->url) : std::nullopt)
            << c.name;
    }
}

// The two tests treat the top folder differently: `Documents` itself counts as inside, while
// `Library/Containers` does not and needs something below it. The Documents test depends on the
// current user's home, here `/home/ada`; the container test accepts a `Library` under another root
// such as `/u`.
TEST_F(BookmarkAccessManagerTest, PathTests) {
    EXPECT_TRUE(manager.isInsideUserDocuments("/home/ada/Documents"));
    EXPECT_TRUE(manager.isInsideUserDocuments("/home/ada/Documents/"));
    EXPECT_TRUE(manager.isInsideUserDocuments("/home/ada/x/../Documents/Word"));
    EXPECT_FALSE(manager.isInsideUserDocuments("/home/ada/DocumentsArchive"));
    EXPECT_FALSE(manager.isInsideUserDocuments("/home/bob/Documents"));
    EXPECT_TRUE(
        BookmarkAccessManager::isInsideAppContainers("/u/Library/Containers/com.microsoft.Word/Data"));
    EXPECT_TRUE(BookmarkAccessManager::isInsideAppContainers("/u/Library/Group Containers/x"));
    EXPECT_FALSE(BookmarkAccessManager::isInsideAppContainers("/u/Library/Containers"));
    EXPECT_FALSE(BookmarkAccessManager::isInsideAppContainers("/u/Library/ContainersOld/x"));
}

// Direct access is complete without a scope object, so a null `securityScopedAccess` is a normal
// result and callers must not read it as failure.
TEST_F(BookmarkAccessManagerTest, AFolderReachedByItsPathNeedsNoScope) {
    folder("/home/ada/Documents/Word");
    const auto access = manager.acquireAccess(source("/home/ada/Documents/Word"));
    ASSERT_TRUE(access);
    EXPECT_EQ(access->url, "/home/ada/Documents/Word");
    EXPECT_EQ(access->securityScopedAccess, nullptr);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"[diag] acquireAccess: OK source=" + id +
                                        " resolved=/home/ada/Documents/Word requiresScope=false"}));
    EXPECT_EQ(scopes.counts().starts, 0u);
}

TEST_F(BookmarkAccessManagerTest, AFolderReachedByItsBookmarkGetsAStartedScope) {
    bookmark("ok", "/Volumes/x/Word");
    // The reason is the caller's to record; it changes nothing here.
    auto access =
        manager.acquireAccess(source("/data/Word", "ok"), ProtectedFolderAccessReason::watchInstall);
    ASSERT_TRUE(access);
    ASSERT_NE(access->securityScopedAccess, nullptr);
    EXPECT_EQ(access->url, "/Volumes/x/Word");
    EXPECT_EQ(access->securityScopedAccess->url(), "/Volumes/x/Word");
    EXPECT_TRUE(access->securityScopedAccess->isSecurityScoped());
    EXPECT_TRUE(access->securityScopedAccess->isActive());
    // The count is kept per path, under the location the bookmark resolved to and not the source's
    // display path `/data/Word`.
    EXPECT_EQ(scopes.activeCount("/Volumes/x/Word"), 1u);
    const std::vector<SystemLogEntry> expected = {
        {"dev.inkvault.diag", "bookmark", SystemLogLevel::standard,
         "[diag] resolveURL: bookmark OK source=" + id + " resolved=/Volumes/x/Word"},
        {"dev.inkvault.diag", "bookmark", SystemLogLevel::standard,
         "[diag] acquireAccess: OK source=" + id + " resolved=/Volumes/x/Word requiresScope=true"},
    };
    // Compares whole entries, so the subsystem, category and level are checked along with the
    // text. Resolution logs first, then the acquisition.
    EXPECT_EQ(log.entries(), expected);
}

TEST_F(BookmarkAccessManagerTest, NothingResolvedIsLoggedWithWhetherABookmarkExisted) {
    bookmark("stale", "/data/Word", true);
    // No folder is registered at `/data/Word`, so the stale bookmark has no path to fall back to
    // and both steps log an error.
    EXPECT_FALSE(manager.acquireAccess(source("/data/Word", "stale")));
    // With no bookmark to try, resolution itself logs nothing, and the single line comes from
    // `acquireAccess`. A missing path outside the containers would have resolved to itself
    // instead.
    EXPECT_FALSE(manager.acquireAccess(source("/u/Library/Containers/x/Data")));
    const std::vector<SystemLogEntry> expected = {
        {"dev.inkvault.diag", "bookmark", SystemLogLevel::error,
         "[diag] resolveURL: bookmark STALE source=" + id + " path=/data/Word"},
        {"dev.inkvault.diag", "bookmark", SystemLogLevel::error,
         "[diag] acquireAccess: resolveURL nil source=" + id + " path=/data/Word hasBookmark=true"},
        {"dev.inkvault.diag", "bookmark", SystemLogLevel::error,
         "[diag] acquireAccess: resolveURL nil source=" + id +
             " path=/u/Library/Containers/x/Data hasBookmark=false"},
    };
    EXPECT_EQ(log.entries(), expected);
}

TEST_F(BookmarkAccessManagerTest, ARefusedScopeGivesNothingAndIsNeverStopped) {
    bookmark("ok", "/Volumes/x/Word");
    scopes.refuse = true;
    // The bookmark resolves; it is the start of the scope that is refused. The whole access is
    // then withheld, rather than returned without a scope.
    EXPECT_FALSE(manager.acquireAccess(source("/data/Word", "ok")));
    EXPECT_EQ(log.messages().back(),
              "[diag] acquireAccess: startAccessingSecurityScopedResource RETURNED FALSE source=" + id +
                  " resolved=/Volumes/x/Word requiresScope=true");
    EXPECT_EQ(log.entries().back().level, SystemLogLevel::error);
    // All counts are still at their defaults: a refused start is not counted and leaves nothing to
    // stop.
    EXPECT_EQ(scopes.counts(), (SecurityScopeRegistry::Counts{}));
}

TEST_F(BookmarkAccessManagerTest, EachStartedScopeIsStoppedExactlyOnce) {
    bookmark("ok", "/Volumes/x/Word");
    {
        // The surrounding access value is a temporary that ends with this statement, so `access`
        // is the one reference the test keeps to the scope.
        auto access = manager.acquireAccess(source("/data/Word", "ok"))->securityScopedAccess;
        access->stop();
        EXPECT_FALSE(access->isActive());
        // Stopping again must change nothing: the counts after this block show one start and one
        // stop.
        access->stop();
    }
    EXPECT_EQ(scopes.counts(), (SecurityScopeRegistry::Counts{1, 1, 0}));
    {
        // Dropped without `stop()`: the last reference ends it.
        auto access = manager.acquireAccess(source("/data/Word", "ok"))->securityScopedAccess;
        auto held = access;
        // `held` still refers to the same scope, so letting go of one of the two references must
        // not end it. The scope ends when `held` leaves the block, taking the totals from 1 and 1
        // to 2 and 2.
        access.reset();
        EXPECT_EQ(scopes.activeCount(), 1u);
    }
    EXPECT_EQ(scopes.counts(), (SecurityScopeRegistry::Counts{2, 2, 0}));
    EXPECT_EQ(scopes.activeCount(), 0u);
}

TEST_F(BookmarkAccessManagerTest, DirectAccessStandardizesAndStartsAScopeOnlyWhenAsked) {
    // No folder is registered with the fake, and access is still granted: the call tidies
    // `/data/x/../Word/.` to `/data/Word` by its text and does not require it to exist.
    const auto plain = manager.acquireDirectAccess("/data/x/../Word/.", false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->url, "/data/Word");
    EXPECT_EQ(plain->securityScopedAccess, nullptr);
    EXPECT_EQ(scopes.counts().starts, 0u);

    const auto scoped = manager.acquireDirectAccess("/data/x/../Word", true);
    ASSERT_TRUE(scoped && scoped->securityScopedAccess);
    EXPECT_EQ(scoped->securityScopedAccess->url(), "/data/Word");
    EXPECT_EQ(scopes.activeCount("/data/Word"), 1u);

    // Refusal matters only where a scope is requested. Unlike `acquireAccess`, this call reports
    // it through the empty result alone and writes no log line.
    scopes.refuse = true;
    EXPECT_FALSE(manager.acquireDirectAccess("/data/Word", true));
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(BookmarkAccessManagerTest, BookmarksAreMadeFromTheStandardizedFolder) {
    EXPECT_EQ(manager.createBookmarkData("/data/x/../Word/"), bytesOf("made:/data/Word"));
    EXPECT_EQ(manager.bookmarkData("/data/Word"), bytesOf("made:/data/Word"));
    // The same refusal is reported in two ways: `createBookmarkData` lets the exception through,
    // while `bookmarkData` turns it into an empty result. A caller that needs the reason has to
    // use the first.
    EXPECT_THROW(manager.createBookmarkData("/data/refused"), std::system_error);
    EXPECT_EQ(manager.bookmarkData("/data/refused"), std::nullopt);
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(BookmarkAccessManagerTest, ValidatesInTheDocumentedOrder) {
    // Two file systems take part. Resolution asks the manager's own `files`, while the final check
    // of the folder asks `other`, the one passed to `validate`. They are filled differently so
    // that each row shows which one decided.
    FakeFileManager other;
    other.items["/data/ready"] = {true, true};
    other.items["/data/locked"] = {true, false};
    // Readable but not a directory, so it is reported as a missing folder and not as a permission
    // problem.
    other.items["/data/file"] = {false, true};
    files.items["/data/missing-for-the-caller"] = {true, true};
    // Unreadable for the manager too, or the stale bookmark would fall back to this path and
    // resolve.
    files.items["/data/locked"] = {true, false};
    failingBookmark("broken", "gone");
    bookmark("stale", "/data/locked", true);
    using S = RecoverySourceStatus;
    const std::string reauthorize = "Quillstash needs you to reauthorize this recovery folder.";
    struct Case {
        const char* name;
        RecoverySource source;
        // When set, it is taken as the resolved folder and resolution is skipped; when empty,
        // `validate` resolves the source itself.
        std::optional<std::filesystem::path> resolvedURL;
        RecoverySourceValidation expected;
    };
    // The order shows in the rows: disabled comes first, then a failed resolution, then a missing
    // folder, then an unreadable one. `/data/gone` has no bookmark, so it resolves to its own path
    // and is reported missing, not lacking permission. The two permission failures share a code
    // and differ in their message.
    const Case cases[] = {
        {"disabled, whatever else",
         source("/data/missing", "broken", false),
         std::nullopt,
         {sourceID, S::paused, std::nullopt, std::nullopt, std::nullopt}},
        {"nothing resolves",
         source("/u/Library/Containers/x", "broken"),
         std::nullopt,
         {sourceID, S::needsPermission, std::nullopt, "permission_denied", reauthorize}},
        {"a stale bookmark and an unreadable folder at the path",
         source("/data/locked", "stale"),
         std::nullopt,
         {sourceID, S::needsPermission, std::nullopt, "permission_denied", reauthorize}},
        {"missing",
         source("/data/missing"),
         std::filesystem::path("/data/missing"),
         {sourceID, S::needsAttention, std::nullopt, "missing_folder",
          "The recovery folder path is no longer available."}},
        {"a file",
         source("/data/file"),
         std::filesystem::path("/data/file"),
         {sourceID, S::needsAttention, std::nullopt, "missing_folder",
          "The recovery folder path is no longer available."}},
        {"the caller's file manager decides",
         source("/data/missing-for-the-caller"),
         std::filesystem::path("/data/missing-for-the-caller"),
         {sourceID, S::needsAttention, std::nullopt, "missing_folder",
          "The recovery folder path is no longer available."}},
        {"readable",
         source("/data/ready"),
         std::filesystem::path("/data/ready"),
         {sourceID, S::ready, std::filesystem::path("/data/ready"), std::nullopt, std::nullopt}},
        {"a missing folder without a bookmark resolves to its path",
         source("/data/gone"),
         std::nullopt,
         {sourceID, S::needsAttention, std::nullopt, "missing_folder",
          "The recovery folder path is no longer available."}},
        {"resolved here when no URL is given",
         source("/data/ready"),
         std::nullopt,
         {sourceID, S::ready, std::filesystem::path("/data/ready"), std::nullopt, std::nullopt}},
        {"unreadable",
         source("/data/locked"),
         std::filesystem::path("/data/locked"),
         {sourceID, S::needsPermission, std::nullopt, "permission_denied",
          "The app can no longer read this recovery folder."}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(manager.validate(c.source, c.resolvedURL, other), c.expected) << c.name;
    }
    // Only the sources given without a URL went through resolution, with its lines.
    EXPECT_EQ(bookmarks.resolveCalls, 2);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "[diag] resolveURL: bookmark RESOLVE FAILED source=" + id +
                                      " path=/u/Library/Containers/x error=gone",
                                  "[diag] resolveURL: bookmark STALE source=" + id + " path=/data/locked"}));
}

// Walks one real folder through three states: present, replaced by another directory at the same
// path, and removed. The steps build on each other and must keep this order.
TEST(BookmarkAccessManagerSystemTest, FollowsARealFolderThroughItsBookmark) {
    testing::TemporaryDirectory root;
    testing::ScopedEnvironmentVariable home("HOME", root.path().native());
    CapturingSystemLogSink log;
    ScopedSystemLogSink scopedLog(log);
    const auto folder = root / "data" / "Word";
    std::filesystem::create_directories(folder);
    const BookmarkAccessManager manager;

    RecoverySource source;
    source.id = sourceID;
    source.enabled = true;
    source.displayPath = folder.native();
    // The folder `x` is never created, so the operating system could not follow this path as
    // written. It works because the path is standardized by its text first.
    source.bookmarkData = manager.createBookmarkData(root / "data" / "x" / ".." / "Word");

    auto access = manager.acquireAccess(source);
    ASSERT_TRUE(access && access->securityScopedAccess);
    EXPECT_EQ(access->url, folder);
    // A default-constructed manager uses the shared registry, which outlives this test. The scope
    // is therefore stopped explicitly and the count checked to be back at zero.
    EXPECT_EQ(SecurityScopeRegistry::shared().activeCount(folder), 1u);
    access->securityScopedAccess->stop();
    EXPECT_EQ(SecurityScopeRegistry::shared().activeCount(folder), 0u);

    // Another folder at the same path: the bookmark is stale and the path is used instead.
    std::filesystem::rename(folder, root / "data" / "Old");
    // The original was renamed, not deleted, so it still exists and the new directory cannot be
    // the same file system object under the same path.
    std::filesystem::create_directories(folder);
    EXPECT_EQ(manager.resolveLocation(source),
              (BookmarkAccessManager::ResolvedLocation{folder, Kind::directPath}));

    std::filesystem::remove(folder);
    // Drops the lines of the earlier steps, so the count below covers this validation alone.
    log.clear();
    EXPECT_EQ(manager.validate(source, std::nullopt, FileManager::defaultManager()).status,
              RecoverySourceStatus::needsPermission);
    ASSERT_EQ(log.messages().size(), 1u);
    // Only the beginning is compared, because the rest of the error text comes from below the
    // manager. With the path gone as well, there is no fallback line after this one.
    EXPECT_TRUE(log.messages()[0].starts_with("[diag] resolveURL: bookmark RESOLVE FAILED source=" + id +
                                              " path=" + folder.native() + " error=" + folder.native()));
}

}  // namespace
}  // namespace inkvault
