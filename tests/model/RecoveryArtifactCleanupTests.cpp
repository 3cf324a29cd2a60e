/*
 * Covers the cleanup of recovery artifacts: the stored record, the texts and flags of the summary,
 * and the resolver that finds the source an artifact belongs to. The resolver tests build records
 * with trackedFile() and sources with configured(), then pass in a recording file manager and a
 * counting clock. That lets them check the answer and also whether the disk or the time was
 * consulted on the way. A final test repeats the folder checks on a real directory.
 */
#include <map>

#include <gtest/gtest.h>

#include "InkvaultCore/model/RecoveryArtifactCleanup.hpp"
#include "tests/model/RecordTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::fieldColumns;
using testing::keysOf;
using testing::uuid;
using Advisory = RecoveryArtifactCleanupAdvisoryState;

/// A file system of listed items that records every question it is asked.
class CountingFileManager final : public FileManager {
  public:
    // True stands for a folder and false for a regular file; a path without an entry does not
    // exist.
    std::map<std::string, bool> isDirectoryByPath;
    // Mutable because fileExists() is const but has to record the call. Order and repeats are
    // kept, so a second check of the same path would be noticed.
    mutable std::vector<std::string> queries;

    bool fileExists(const std::filesystem::path& path, bool* isDirectory) const override {
        // Recorded before the lookup, so questions about missing paths are included.
        queries.push_back(path.string());
        const auto found = isDirectoryByPath.find(path.string());
        if (found == isDirectoryByPath.end()) {
            // Leaves *isDirectory unwritten, so a caller can rely on it only after a true result.
            return false;
        }
        // A caller interested in existence alone may pass null.
        if (isDirectory != nullptr) {
            *isDirectory = found->second;
        }
        return true;
    }

    void createDirectory(const std::filesystem::path&, bool) const override {
        // Records a failure without ending the call, so the test still runs on and reports its
        // other results.
        ADD_FAILURE() << "the resolver must not create folders";
    }
};

/// Gives 1000, 1001, ... and counts how often it was read.
class CountingClock final : public Clock {
  public:
    // Doubles as the offset of the next time: the first read gives 1000 and the second 1001, so a
    // test can tell which read filled which field.
    mutable int reads = 0;
    Date now() const override { return Date(1000 + reads++); }
};

// No configured source in these tests has the number 99, so a record with the default cannot be
// found by its source ID and has to be matched by folder. The artifact becomes eligible 600
// seconds after creation, which equals the policy's delay. The optional members stay empty.
RecoveryArtifactCleanupRecord trackedFile(std::string artifactPath, std::uint8_t sourceNumber = 99) {
    RecoveryArtifactCleanupRecord record;
    record.id = uuid(50);
    record.snapshotID = uuid(51);
    record.sourceID = uuid(sourceNumber);
    record.artifactPath = std::move(artifactPath);
    record.eligibleAt = Date(1'800'000'600);
    record.state = RecoveryArtifactCleanupState::scheduled;
    record.createdAt = Date(1'800'000'000);
    record.updatedAt = Date(1'800'000'000);
    return record;
}

// The paused status and the dates 1 and 2 set a configured source apart from one the resolver
// makes up, which is ready and dated by the clock. A match must hand them back unchanged.
RecoverySource configured(std::uint8_t n, std::string displayPath, bool enabled = true,
                          RecoverySourceType type = RecoverySourceType::customFolder,
                          bool confirmed = false) {
    RecoverySource source;
    source.id = uuid(n);
    source.displayPath = std::move(displayPath);
    source.sourceType = type;
    source.isUserConfirmedDefault = confirmed;
    source.enabled = enabled;
    source.status = RecoverySourceStatus::paused;
    source.createdAt = Date(1);
    source.updatedAt = Date(2);
    return source;
}

TEST(RecoveryArtifactCleanupEnumsTest, RawValuesAndPolicy) {
    using enum RecoveryArtifactCleanupState;
    // std::array equality is ordered, so this pins the sequence of the states as well.
    EXPECT_EQ(allCases<RecoveryArtifactCleanupState>(),
              (std::array{scheduled, requested, completed, failed}));
    for (auto state : allCases<RecoveryArtifactCleanupState>()) {
        EXPECT_EQ(fromRawValue<RecoveryArtifactCleanupState>(rawValue(state)), state);
    }
    EXPECT_EQ(rawValue(requested), "requested");
    EXPECT_FALSE(fromRawValue<RecoveryArtifactCleanupState>("Scheduled"));

    const std::pair<Advisory, const char*> advisory[] = {
        {Advisory::clean, "clean"},
        {Advisory::scheduled, "scheduled"},
        {Advisory::actionRequired, "actionRequired"},
        {Advisory::cleanupInProgress, "cleanupInProgress"},
        {Advisory::cleanupFailed, "cleanupFailed"},
    };
    // Guards the indexing in the loop: with fewer cases than rows, the loop would read past the
    // end of allCases().
    ASSERT_EQ(allCases<Advisory>().size(), std::size(advisory));
    for (std::size_t i = 0; i < std::size(advisory); ++i) {
        EXPECT_EQ(allCases<Advisory>()[i], advisory[i].first);
        EXPECT_EQ(rawValue(advisory[i].first), advisory[i].second);
        EXPECT_EQ(fromRawValue<Advisory>(advisory[i].second), advisory[i].first);
    }
    EXPECT_FALSE(fromRawValue<Advisory>("actionrequired"));
    EXPECT_THROW(nlohmann::json("Clean").get<Advisory>(), JSONDecodingError);

    // Durations compare by length and not by unit, so a constant given as ten minutes would pass
    // as well.
    EXPECT_EQ(RecoveryArtifactCleanupPolicy::eligibilityDelay, std::chrono::seconds(600));
}

TEST(RecoveryArtifactCleanupRecordTest, JSONAndColumns) {
    auto record = trackedFile("/folder/AutoRecovery save of Report.asd");
    // Eight of the eleven fields are written; the recovery operation, the last error and the
    // completion time are still empty and leave no key.
    EXPECT_EQ(keysOf(encodeJSON(record)),
              (std::set<std::string>{"id", "snapshotID", "sourceID", "artifactPath", "eligibleAt", "state",
                                     "createdAt", "updatedAt"}));
    EXPECT_EQ(decodeJSON<RecoveryArtifactCleanupRecord>(encodeJSON(record)), record);

    // Fills the three optionals, so the second round trip covers every field of the record.
    record.recoveryOperationID = uuid(52);
    record.state = RecoveryArtifactCleanupState::completed;
    record.lastErrorMessage = "Permission denied.";
    record.completedAt = Date(1'800'000'700);
    const auto json = encodeJSON(record);
    EXPECT_EQ(json["state"], "completed");
    EXPECT_EQ(decodeJSON<RecoveryArtifactCleanupRecord>(json), record);

    // Both broken objects are copies of json, which has just decoded, so each exception has one
    // cause.
    auto badState = json;
    badState["state"] = "Completed";
    EXPECT_THROW(decodeJSON<RecoveryArtifactCleanupRecord>(badState), JSONDecodingError);
    auto noPath = json;
    noPath.erase("artifactPath");
    EXPECT_THROW(decodeJSON<RecoveryArtifactCleanupRecord>(noPath), JSONDecodingError);

    using Columns = std::vector<std::pair<std::string, std::string>>;
    // Every field has a column, including the optionals whose JSON keys disappear when they are
    // empty.
    EXPECT_EQ(fieldColumns<RecoveryArtifactCleanupRecord>(),
              (Columns{{"id", "id"},
                       {"recoveryOperationID", "recovery_operation_id"},
                       {"snapshotID", "snapshot_id"},
                       {"sourceID", "source_id"},
                       {"artifactPath", "artifact_path"},
                       {"eligibleAt", "eligible_at"},
                       {"state", "state"},
                       {"lastErrorMessage", "last_error_message"},
                       {"createdAt", "created_at"},
                       {"updatedAt", "updated_at"},
                       {"completedAt", "completed_at"}}));
}

// Four counts of the same type stand side by side, so a swap compiles silently: due now, due soon,
// requested, failed. The affected sources and the latest eligible time keep their defaults.
RecoveryArtifactCleanupSummary summary(Advisory state, std::int64_t stale, std::int64_t soon,
                                       std::int64_t requested, std::int64_t failed, bool nonReady = false) {
    RecoveryArtifactCleanupSummary result;
    result.advisoryState = state;
    result.staleTrackedArtifactCount = stale;
    result.scheduledSoonCount = soon;
    result.requestedCount = requested;
    result.failedCount = failed;
    result.hasNonReadySources = nonReady;
    return result;
}

TEST(RecoveryArtifactCleanupSummaryTest, TextsOfEveryState) {
    // The two banners belong to due artifacts whose folder needs attention and to failed cleanup;
    // the other states show none.
    const std::string attentionBanner =
        "Quillstash has recovery artifacts it created for previous Recover Through Office App actions, but a "
        "recovery "
        "folder needs attention before cleanup can continue.";
    const std::string failedBanner =
        "Quillstash could not finish cleaning up some tracked recovery artifacts. Review cleanup in "
        "Settings.";
    struct Row {
        RecoveryArtifactCleanupSummary summary;
        const char* title;
        std::string message;
        std::optional<std::string> banner;
    };
    // The state decides which count enters the message: stale for actionRequired, soon for
    // scheduled, requested for cleanupInProgress, failed for cleanupFailed. Other counts are
    // ignored, so 1 stale and 5 soon speak of 1 artifact. Sources that are not ready change the
    // title, message and banner of actionRequired, while the cleanupFailed row with 7 stale
    // artifacts and such a source keeps the usual failure texts.
    const Row rows[] = {
        {summary(Advisory::clean, 0, 0, 0, 0), "No cleanup needed",
         "Quillstash does not have any tracked recovery artifacts waiting for cleanup.", std::nullopt},
        {summary(Advisory::scheduled, 0, 1, 0, 0), "Cleanup will be recommended soon",
         "1 tracked artifact will become eligible for cleanup after the safety delay.", std::nullopt},
        {summary(Advisory::scheduled, 0, 2, 0, 0), "Cleanup will be recommended soon",
         "2 tracked artifacts will become eligible for cleanup after the safety delay.", std::nullopt},
        {summary(Advisory::actionRequired, 1, 5, 0, 0), "Cleanup pending",
         "1 tracked artifact is eligible for cleanup and will be removed automatically in the background.",
         std::nullopt},
        {summary(Advisory::actionRequired, 12, 0, 0, 0), "Cleanup pending",
         "12 tracked artifacts is eligible for cleanup and will be removed automatically in the background.",
         std::nullopt},
        {summary(Advisory::actionRequired, 1, 0, 0, 0, true), "Cleanup needs attention",
         "1 tracked artifact can be cleaned up, but one or more recovery folders need attention first.",
         attentionBanner},
        {summary(Advisory::actionRequired, 3, 0, 0, 0, true), "Cleanup needs attention",
         "3 tracked artifacts can be cleaned up, but one or more recovery folders need attention first.",
         attentionBanner},
        {summary(Advisory::cleanupInProgress, 0, 4, 1, 0), "Cleanup in progress",
         "Quillstash is automatically cleaning up 1 tracked artifact in the background.", std::nullopt},
        {summary(Advisory::cleanupInProgress, 0, 0, 2, 0), "Cleanup in progress",
         "Quillstash is automatically cleaning up 2 tracked artifacts in the background.", std::nullopt},
        {summary(Advisory::cleanupFailed, 7, 0, 0, 1, true), "Cleanup needs attention",
         "Quillstash could not finish cleaning up 1 tracked artifact.", failedBanner},
        {summary(Advisory::cleanupFailed, 0, 0, 0, 2), "Cleanup needs attention",
         "Quillstash could not finish cleaning up 2 tracked artifacts.", failedBanner},
        // The phrase follows the count even where the status service would never produce it.
        {summary(Advisory::scheduled, 0, 0, 0, 0), "Cleanup will be recommended soon",
         "0 tracked artifacts will become eligible for cleanup after the safety delay.", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.summary.settingsTitle(), row.title) << row.message;
        EXPECT_EQ(row.summary.settingsMessage(), row.message);
        EXPECT_EQ(row.summary.bannerText(), row.banner) << row.message;
    }
}

TEST(RecoveryArtifactCleanupSummaryTest, ActionableWhenDueOrFailed) {
    // Artifacts that are merely scheduled or already requested leave the user nothing to do,
    // whatever their number.
    EXPECT_FALSE(summary(Advisory::cleanupInProgress, 0, 3, 4, 0).isActionable());
    EXPECT_FALSE(summary(Advisory::scheduled, 0, 3, 0, 0).isActionable());
    EXPECT_FALSE(RecoveryArtifactCleanupSummary{}.isActionable());
    // Pending requests do not cancel this: one due artifact beside four requested ones is still
    // actionable.
    EXPECT_TRUE(summary(Advisory::actionRequired, 1, 0, 4, 0).isActionable());
    EXPECT_TRUE(summary(Advisory::cleanupFailed, 0, 0, 0, 1).isActionable());
}

TEST(RecoveryArtifactCleanupSummaryTest, EqualityComparesTheSourceListInOrder) {
    auto a = summary(Advisory::actionRequired, 1, 0, 0, 0);
    a.affectedSourceIDs = {uuid(1), uuid(2)};
    auto b = a;
    // The same two IDs in reverse order make the summaries unequal, so code that fills the list
    // has to keep a stable order if it compares results.
    b.affectedSourceIDs = {uuid(2), uuid(1)};
    EXPECT_NE(a, b);
    // Copies again to undo the reordering, so the eligible time is the one difference.
    b = a;
    b.latestEligibleAt = Date(5);
    EXPECT_NE(a, b);
}

TEST(RecoveryArtifactCleanupSourceResolverTest, Cases) {
    // The same folder name in two byte forms: e followed by U+0301, or the single character
    // U+00E9. A comparison of raw bytes would keep them apart. The letter l after each escape is
    // not a hex digit and therefore ends it.
    const std::string decomposed = "/Users/ade\xCC\x81le/Recovery";  // e + combining acute accent
    const std::string precomposed = "/Users/ad\xC3\xA9le/Recovery";
    // The sources with numbers 1 to 4 share one folder and differ in whether they are usable. A
    // custom folder needs just to be enabled, while a suggested one also needs the user's
    // confirmation.
    const auto enabledSource = configured(1, "/a/c");
    const auto disabledSource = configured(2, "/a/c", false);
    // The trailing slash must not prevent a match. An artifact at /a/b/../c/./f.asd standardizes
    // to /a/c/f.asd, its folder is /a/c, and /a/c/ counts as that same folder.
    const auto unconfirmedSuggested =
        configured(3, "/a/c/", true, RecoverySourceType::wordAutoRecoverySuggested, false);
    const auto confirmedSuggested =
        configured(4, "/a/c", true, RecoverySourceType::wordAutoRecoverySuggested, true);
    // Disabled and in another folder, so it can win solely through its ID.
    const auto elsewhere = configured(5, "/elsewhere", false);

    struct Case {
        const char* name;
        RecoveryArtifactCleanupRecord record;
        std::vector<RecoverySource> sources;
        std::optional<RecoverySource> expected;
        // Paths the resolver may ask about, in order; an empty list means it has to decide from
        // the sources alone.
        std::vector<std::string> expectedQueries;
    };
    // The cases follow the resolver's order of choice. A source with the record's own ID wins at
    // once; otherwise the sources on the artifact's folder count. A single one is taken even if
    // disabled or unconfirmed. Among several, exactly one must be usable, and none or two of them
    // give no result. The file system is asked when no source lies on the folder at all.
    const Case cases[] = {
        {"own source, even disabled and elsewhere",
         trackedFile("/a/c/f.asd", 5),
         {enabledSource, elsewhere},
         elsewhere,
         {}},
        {"single source on the folder, however unusable",
         trackedFile("/a/c/f.asd"),
         {disabledSource, elsewhere},
         disabledSource,
         {}},
        {"single unconfirmed suggested source",
         trackedFile("/a/c/f.asd"),
         {unconfirmedSuggested},
         unconfirmedSuggested,
         {}},
        {"parent components resolved and trailing slash ignored",
         trackedFile("/a/b/../c/./f.asd"),
         {unconfirmedSuggested},
         unconfirmedSuggested,
         {}},
        {"source path is standardized too",
         trackedFile("/a/c/f.asd"),
         {configured(6, "/a/x/../c/.")},
         configured(6, "/a/x/../c/."),
         {}},
        {"several: the one enabled and confirmed",
         trackedFile("/a/c/f.asd"),
         {disabledSource, enabledSource},
         enabledSource,
         {}},
        {"several: enabled but unconfirmed does not count",
         trackedFile("/a/c/f.asd"),
         {unconfirmedSuggested, confirmedSuggested},
         confirmedSuggested,
         {}},
        {"several usable: no result and no file-system check",
         trackedFile("/a/c/f.asd"),
         {enabledSource, confirmedSuggested},
         std::nullopt,
         {}},
        {"several unusable: no result and no file-system check",
         trackedFile("/a/c/f.asd"),
         {disabledSource, unconfirmedSuggested},
         std::nullopt,
         {}},
        {"canonically equivalent paths match",
         trackedFile(decomposed + "/f.asd"),
         {configured(7, precomposed)},
         configured(7, precomposed),
         {}},
        {"letter case differs: no match, folder missing",
         trackedFile("/A/C/f.asd"),
         {enabledSource},
         std::nullopt,
         {"/A/C"}},
        {"no source on the folder, folder missing",
         trackedFile("/missing/f.asd"),
         {elsewhere},
         std::nullopt,
         {"/missing"}},
        {"no source on the folder, a regular file there",
         trackedFile("/plain-file/f.asd"),
         {},
         std::nullopt,
         {"/plain-file"}},
    };
    for (const auto& c : cases) {
        // New fakes for each case, so queries and clock reads do not carry over.
        CountingFileManager files;
        // /a/c and /elsewhere exist as folders, so a needless check would succeed quietly; the
        // recorded queries are what reveal it.
        files.isDirectoryByPath = {{"/a/c", true}, {"/plain-file", false}, {"/elsewhere", true}};
        CountingClock clock;
        const auto resolved =
            RecoveryArtifactCleanupSourceResolver::resolve(c.record, c.sources, files, clock);
        if (c.expected) {
            // The source comes back as configured, with its path as written: /a/x/../c/. matches
            // but is not rewritten to /a/c. The flag true says that it came from the given list.
            EXPECT_EQ(resolved, (ResolvedRecoveryArtifactCleanupSource{*c.expected, true})) << c.name;
        } else {
            EXPECT_EQ(resolved, std::nullopt) << c.name;
        }
        EXPECT_EQ(files.queries, c.expectedQueries) << c.name;
        // Times are needed just for building a new source, and none of these cases gets that far.
        EXPECT_EQ(clock.reads, 0) << c.name;
    }
}

TEST(RecoveryArtifactCleanupSourceResolverTest, ExistingFolderWithoutSourceGivesAnAdHocSource) {
    CountingFileManager files;
    files.isDirectoryByPath = {{"/a/c", true}};
    CountingClock clock;
    // No source has the number 42, and the configured one lies on /a/b. The artifact path starts
    // with that text but standardizes to /a/c, so comparing prefixes before resolving the parent
    // step would pick the wrong source.
    const auto record = trackedFile("/a/b/../c/f.asd", 42);
    const auto resolved =
        RecoveryArtifactCleanupSourceResolver::resolve(record, {configured(1, "/a/b")}, files, clock);

    RecoverySource adHoc;
    // The made-up source takes over the record's source ID instead of getting a new one, so the
    // two still refer to each other.
    adHoc.id = uuid(42);
    adHoc.displayPath = "/a/c";
    adHoc.sourceType = RecoverySourceType::customFolder;
    adHoc.isUserConfirmedDefault = false;
    adHoc.enabled = true;
    adHoc.status = RecoverySourceStatus::ready;
    // The clock is read once for each date, so the two differ by one here. Reading it once for
    // both, or in the other order, would fail the comparison.
    adHoc.createdAt = Date(1000);
    adHoc.updatedAt = Date(1001);
    // False marks a source that is not in the configured list.
    EXPECT_EQ(resolved, (ResolvedRecoveryArtifactCleanupSource{adHoc, false}));
    // One check of the standardized folder is enough; the artifact itself is not looked up.
    EXPECT_EQ(files.queries, std::vector<std::string>{"/a/c"});
    EXPECT_EQ(clock.reads, 2);
}

TEST(RecoveryArtifactCleanupSourceResolverTest, AgainstTheRealFileSystem) {
    testing::TemporaryDirectory root;
    std::filesystem::create_directories(root / "Recovery");
    testing::writeFile(root / "NotAFolder", "x");
    ManualClock clock(Date(500));
    const auto& files = FileManager::defaultManager();

    // The folder exists but f.asd is not created, so an artifact that is already gone can still be
    // given a source.
    const auto inFolder = trackedFile((root / "Recovery" / "f.asd").string());
    const auto resolved = RecoveryArtifactCleanupSourceResolver::resolve(inFolder, {}, files, clock);
    // Ends the test on an empty result, because the next lines dereference it.
    ASSERT_TRUE(resolved);
    EXPECT_FALSE(resolved->usesCurrentRecoverySource);
    EXPECT_EQ(resolved->source.displayPath, (root / "Recovery").string());
    EXPECT_EQ(resolved->source.createdAt, Date(500));

    // Here the parent exists but is a regular file, so existence alone must not be enough for a
    // source.
    const auto underFile = trackedFile((root / "NotAFolder" / "f.asd").string());
    EXPECT_EQ(RecoveryArtifactCleanupSourceResolver::resolve(underFile, {}, files, clock), std::nullopt);
    const auto underMissing = trackedFile((root / "Missing" / "f.asd").string());
    EXPECT_EQ(RecoveryArtifactCleanupSourceResolver::resolve(underMissing, {}, files, clock), std::nullopt);
}

}  // namespace
}  // namespace inkvault
