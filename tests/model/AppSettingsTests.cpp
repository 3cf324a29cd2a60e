/*
 * Checks the settings record and its snapshot retention enum: fixed texts, default values and JSON
 * form. The enum test walks a table in case order and then feeds in near-miss spellings. The
 * record tests encode a default or filled record, compare the JSON and decode it back to an equal
 * record. No test shares state with another.
 */
#include <set>

#include <gtest/gtest.h>

#include "InkvaultCore/model/AppSettings.hpp"
#include "InkvaultCore/model/JSONCoding.hpp"

namespace inkvault {
namespace {

TEST(SnapshotRetentionPolicyTest, TableOfTexts) {
    struct Row {
        SnapshotRetentionPolicy policy;
        const char* raw;
        const char* display;
        const char* subtitle;
        std::optional<std::chrono::days> window;
    };
    using enum SnapshotRetentionPolicy;
    // Row order counts, since the loop compares row i with case i of allCases. A new policy needs
    // a row at the same position.
    const Row rows[] = {
        {sevenDays, "sevenDays", "Purge after 7 days", "Older snapshots are removed after one week.",
         std::chrono::days(7)},
        {thirtyDays, "thirtyDays", "Purge after 30 days", "Older snapshots are removed after one month.",
         std::chrono::days(30)},
        {ninetyDays, "ninetyDays", "Purge after 90 days", "Older snapshots are removed after three months.",
         std::chrono::days(90)},
        {indefinite, "indefinite", "Store indefinitely", "Snapshots stay until you delete them manually.",
         std::nullopt},
    };
    // ASSERT rather than EXPECT: a length mismatch must end the test before the loop indexes past
    // the shorter list.
    ASSERT_EQ(allCases<SnapshotRetentionPolicy>().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(allCases<SnapshotRetentionPolicy>()[i], row.policy);
        EXPECT_EQ(rawValue(row.policy), row.raw);
        EXPECT_EQ(fromRawValue<SnapshotRetentionPolicy>(row.raw), row.policy);
        EXPECT_EQ(displayName(row.policy), row.display);
        EXPECT_EQ(settingsSubtitle(row.policy), row.subtitle);
        EXPECT_EQ(retentionWindow(row.policy), row.window);
    }
    // Matching is exact, with no folding of case or underscores. The same bad text gives an empty
    // result from fromRawValue but an exception from JSON decoding.
    for (const char* text : {"SevenDays", "INDEFINITE", "seven_days", "7"}) {
        EXPECT_FALSE(fromRawValue<SnapshotRetentionPolicy>(text)) << text;
        EXPECT_THROW(nlohmann::json(text).get<SnapshotRetentionPolicy>(), JSONDecodingError) << text;
    }
}

TEST(AppSettingsTest, DefaultsAreTheColumnDefaults) {
    const AppSettings defaults = AppSettings::defaults();
    EXPECT_FALSE(defaults.monitoringEnabled);
    EXPECT_FALSE(defaults.launchAtLoginEnabled);
    EXPECT_TRUE(defaults.brokerModeEnabled);
    EXPECT_FALSE(defaults.hideDockIconAfterSetup);
    EXPECT_FALSE(defaults.dockIconPromptCompleted);
    EXPECT_EQ(defaults.snapshotRetentionPolicy, SnapshotRetentionPolicy::indefinite);
    EXPECT_EQ(defaults.schemaVersion, 9);
    EXPECT_EQ(defaults.storageVersion, 1);
    EXPECT_EQ(defaults.retentionPolicyVersion, 0);
    EXPECT_FALSE(defaults.lastMaintenanceAt);
    EXPECT_FALSE(defaults.lastBlobCompactionAt);
    // A record built with empty braces must match defaults(), so a changed default has to show up
    // in both.
    EXPECT_EQ(defaults, AppSettings{});
}

TEST(AppSettingsTest, JSONWithoutMaintenanceMarks) {
    const auto json = encodeJSON(AppSettings::defaults());
    // Whole objects are compared, so writing the two empty maintenance times as null would fail
    // here; they have to be left out.
    EXPECT_EQ(json, nlohmann::json::parse(R"({
        "monitoringEnabled": false, "launchAtLoginEnabled": false, "brokerModeEnabled": true,
        "hideDockIconAfterSetup": false, "dockIconPromptCompleted": false,
        "snapshotRetentionPolicy": "indefinite", "schemaVersion": 9, "storageVersion": 1,
        "retentionPolicyVersion": 0})"));
    EXPECT_EQ(decodeJSON<AppSettings>(json), AppSettings::defaults());
}

TEST(AppSettingsTest, FullJSONRoundTripsAndEveryOtherKeyIsRequired) {
    AppSettings settings{true, true, false, true,        true,     SnapshotRetentionPolicy::thirtyDays,
                         9,    2,    1,     Date(100.5), Date(200)};
    auto json = encodeJSON(settings);
    EXPECT_EQ(json["snapshotRetentionPolicy"], "thirtyDays");
    // 100.5 seconds after the epoch is 1 minute 40.5 seconds, printed without trailing zeros.
    EXPECT_EQ(json["lastMaintenanceAt"], "1970-01-01T00:01:40.5Z");
    EXPECT_EQ(decodeJSON<AppSettings>(json), settings);

    for (const char* key : {"monitoringEnabled", "snapshotRetentionPolicy", "schemaVersion"}) {
        // Each pass erases from a fresh copy, so the exception can only come from the one missing
        // key.
        auto missing = json;
        missing.erase(key);
        EXPECT_THROW(decodeJSON<AppSettings>(missing), JSONDecodingError) << key;
    }
    // An explicit null decodes like an absent key, to an empty optional.
    json["lastBlobCompactionAt"] = nullptr;
    settings.lastBlobCompactionAt.reset();
    EXPECT_EQ(decodeJSON<AppSettings>(json), settings);
    json["snapshotRetentionPolicy"] = "Indefinite";
    EXPECT_THROW(decodeJSON<AppSettings>(json), JSONDecodingError);
}

TEST(AppSettingsTest, RecordsDifferingInOneMarkAreNotEqual) {
    auto compacted = AppSettings::defaults();
    compacted.lastBlobCompactionAt = Date(5);
    EXPECT_NE(compacted, AppSettings::defaults());
    // First an empty time against a set one, then 5 against 6: both presence and value take part
    // in equality.
    auto otherTime = compacted;
    otherTime.lastBlobCompactionAt = Date(6);
    EXPECT_NE(compacted, otherTime);
}

}  // namespace
}  // namespace inkvault
