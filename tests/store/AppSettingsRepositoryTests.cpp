/*
 * Checks how the settings in the app_settings row are loaded, saved whole and changed one at a
 * time through AppSettingsRepository. Tests work on a fresh RepositoryFixture, whose settable
 * clock supplies the update time, and compare either the loaded AppSettings or the raw column
 * text. The non-default values from customSettings() are the usual starting point, so that a field
 * which is dropped or reset shows up. The last two tests open further stores on the same database
 * file, because a setter has to leave alone what another connection writes meanwhile.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "tests/support/RepositoryTestSupport.hpp"

namespace inkvault {
namespace {

using testing::RepositoryFixture;

/// Settings in which every field differs from its default.
AppSettings customSettings() {
    AppSettings settings;
    settings.monitoringEnabled = true;
    settings.launchAtLoginEnabled = true;
    settings.brokerModeEnabled = false;
    settings.hideDockIconAfterSetup = true;
    settings.dockIconPromptCompleted = false;
    settings.snapshotRetentionPolicy = SnapshotRetentionPolicy::thirtyDays;
    settings.schemaVersion = 12;
    settings.storageVersion = 3;
    settings.retentionPolicyVersion = 2;
    // The fractions .25 and .5 are exact in binary, so the dates can be compared with == after a
    // trip through the database.
    settings.lastMaintenanceAt = Date(1'700'000'100.25);
    settings.lastBlobCompactionAt = Date(1'700'000'200.5);
    return settings;
}

TEST(AppSettingsRepositoryTest, FreshDatabaseLoadsTheDefaults) {
    RepositoryFixture fixture;
    const AppSettingsRepository repository(fixture.store(), fixture.clock);
    const auto settings = repository.load();
    EXPECT_EQ(settings, AppSettings::defaults());
    // Comparing with defaults() would still pass if the stored and the coded defaults changed
    // together; these literals pin the values themselves.
    EXPECT_FALSE(settings.monitoringEnabled);
    EXPECT_TRUE(settings.brokerModeEnabled);
    EXPECT_EQ(settings.snapshotRetentionPolicy, SnapshotRetentionPolicy::indefinite);
    EXPECT_EQ(settings.schemaVersion, 9);
    EXPECT_EQ(settings.storageVersion, 1);
    EXPECT_EQ(settings.retentionPolicyVersion, 0);
}

TEST(AppSettingsRepositoryTest, UnreadableValuesFallBackToTheirDefaults) {
    struct Case {
        std::string assignment;
        std::function<void(const AppSettings&)> expect;
    };
    // A schema_version of 9.5 cannot tell falling back from cutting off the fraction, since both
    // give 9. The 2.5 in retention_policy_version can: its default is 0, while cutting off would
    // give 2. Flags follow another rule: 'yes' makes brokerModeEnabled false although its default
    // is true, so an unreadable flag counts as off. Policy names are matched with their letter
    // case.
    const std::vector<Case> cases = {
        {"snapshot_retention_policy = 'forever'",
         [](const AppSettings& s) {
             EXPECT_EQ(s.snapshotRetentionPolicy, SnapshotRetentionPolicy::indefinite);
         }},
        {"snapshot_retention_policy = 'NinetyDays'",
         [](const AppSettings& s) {
             EXPECT_EQ(s.snapshotRetentionPolicy, SnapshotRetentionPolicy::indefinite);
         }},
        {"snapshot_retention_policy = 'ninetyDays'",
         [](const AppSettings& s) {
             EXPECT_EQ(s.snapshotRetentionPolicy, SnapshotRetentionPolicy::ninetyDays);
         }},
        {"schema_version = 9.5", [](const AppSettings& s) { EXPECT_EQ(s.schemaVersion, 9); }},
        {"schema_version = 'nine'", [](const AppSettings& s) { EXPECT_EQ(s.schemaVersion, 9); }},
        {"schema_version = '11'", [](const AppSettings& s) { EXPECT_EQ(s.schemaVersion, 11); }},
        {"storage_version = 'x'", [](const AppSettings& s) { EXPECT_EQ(s.storageVersion, 1); }},
        {"retention_policy_version = 2.5",
         [](const AppSettings& s) { EXPECT_EQ(s.retentionPolicyVersion, 0); }},
        {"monitoring_enabled = 2", [](const AppSettings& s) { EXPECT_FALSE(s.monitoringEnabled); }},
        {"broker_mode_enabled = 'yes'", [](const AppSettings& s) { EXPECT_FALSE(s.brokerModeEnabled); }},
        {"last_maintenance_at = 'soon'", [](const AppSettings& s) { EXPECT_FALSE(s.lastMaintenanceAt); }},
        {"last_blob_compaction_at = 1700000000.5",
         [](const AppSettings& s) { EXPECT_EQ(s.lastBlobCompactionAt, Date(1'700'000'000.5)); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.assignment);
        // A new fixture for each case keeps one bad column from affecting the next case.
        RepositoryFixture fixture;
        fixture.exec("UPDATE app_settings SET " + testCase.assignment + " WHERE id = 1;");
        testCase.expect(AppSettingsRepository(fixture.store(), fixture.clock).load());
    }
}

TEST(AppSettingsRepositoryTest, SaveWritesEveryFieldAndTheTimeButNotTheCleanupVersion) {
    RepositoryFixture fixture;
    const AppSettingsRepository repository(fixture.store(), fixture.clock);
    // The cleanup version is no part of AppSettings, so a save has to leave this planted 5 alone.
    fixture.exec("UPDATE app_settings SET history_cleanup_version = 5;");
    // The clock is set after the repository was built, so the expected time appears only if save()
    // reads the clock when it is called.
    fixture.clock.set(Date(1'800'000'123.5));
    repository.save(customSettings());
    EXPECT_EQ(repository.load(), customSettings());
    EXPECT_EQ(fixture.scalar("SELECT updated_at FROM app_settings;"), "1800000123.5");
    EXPECT_EQ(fixture.scalar("SELECT history_cleanup_version FROM app_settings;"), "5");
    // Checks the storage classes as well as the values: a date kept as text might still load
    // correctly but would sort and compare differently in SQL. The two type names are joined
    // without a space.
    EXPECT_EQ(
        fixture.scalar("SELECT typeof(last_maintenance_at) || typeof(monitoring_enabled) FROM app_settings;"),
        "realinteger");
}

TEST(AppSettingsRepositoryTest, WithoutTheRowLoadGivesDefaultsAndNothingIsCreated) {
    RepositoryFixture fixture;
    const AppSettingsRepository repository(fixture.store(), fixture.clock);
    fixture.exec("DELETE FROM app_settings;");
    EXPECT_EQ(repository.load(), AppSettings::defaults());
    // Saving and setting are updates of an existing row. Without the row they change nothing and
    // raise no error, so the values passed here are lost.
    repository.save(customSettings());
    repository.setMonitoringEnabled(true);
    EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM app_settings;"), "0");
    EXPECT_EQ(repository.load(), AppSettings::defaults());
}

TEST(AppSettingsRepositoryTest, EachSetterChangesOnlyItsFields) {
    struct Case {
        // The name is for the failure trace, change runs against the repository, and
        // expectedChange makes the same change on a copy of customSettings().
        std::string name;
        std::function<void(const AppSettingsRepository&)> change;
        std::function<void(AppSettings&)> expectedChange;
    };
    // The values differ from those in customSettings(), so a setter that does nothing fails. The
    // exception is the last case, which sets the policy already stored, thirtyDays: even then
    // lastMaintenanceAt has to be cleared.
    const std::vector<Case> cases = {
        {"setMonitoringEnabled", [](const auto& r) { r.setMonitoringEnabled(false); },
         [](AppSettings& s) { s.monitoringEnabled = false; }},
        {"setLaunchAtLoginEnabled", [](const auto& r) { r.setLaunchAtLoginEnabled(false); },
         [](AppSettings& s) { s.launchAtLoginEnabled = false; }},
        {"setBrokerModeEnabled", [](const auto& r) { r.setBrokerModeEnabled(true); },
         [](AppSettings& s) { s.brokerModeEnabled = true; }},
        {"setHideDockIconAfterSetup", [](const auto& r) { r.setHideDockIconAfterSetup(false); },
         [](AppSettings& s) { s.hideDockIconAfterSetup = false; }},
        {"completeDockIconPrompt(false)", [](const auto& r) { r.completeDockIconPrompt(false); },
         [](AppSettings& s) {
             s.hideDockIconAfterSetup = false;
             s.dockIconPromptCompleted = true;
         }},
        {"setSnapshotRetentionPolicy(other)",
         [](const auto& r) { r.setSnapshotRetentionPolicy(SnapshotRetentionPolicy::sevenDays); },
         [](AppSettings& s) {
             s.snapshotRetentionPolicy = SnapshotRetentionPolicy::sevenDays;
             s.lastMaintenanceAt = std::nullopt;
         }},
        {"setSnapshotRetentionPolicy(same)",
         [](const auto& r) { r.setSnapshotRetentionPolicy(SnapshotRetentionPolicy::thirtyDays); },
         [](AppSettings& s) { s.lastMaintenanceAt = std::nullopt; }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        RepositoryFixture fixture;
        const AppSettingsRepository repository(fixture.store(), fixture.clock);
        repository.save(customSettings());
        // Without this step the update time left by save() would already equal the expected one,
        // and a setter that forgot to write it would pass.
        fixture.clock.advance(Seconds(60));
        testCase.change(repository);

        auto expected = customSettings();
        testCase.expectedChange(expected);
        // Comparing the whole struct also catches a setter that touches a field it should not.
        EXPECT_EQ(repository.load(), expected);
        EXPECT_EQ(std::stod(fixture.scalar("SELECT updated_at FROM app_settings;")),
                  fixture.clock.now().timeIntervalSince1970());
    }
    // The same prompt call on an untouched row: completed becomes 1 and hiding stays 0, which the
    // joined columns show as "10".
    RepositoryFixture fixture;
    const AppSettingsRepository repository(fixture.store(), fixture.clock);
    repository.completeDockIconPrompt(false);
    EXPECT_EQ(
        fixture.scalar("SELECT dock_icon_prompt_completed || hide_dock_icon_after_setup FROM app_settings;"),
        "10");
}

TEST(AppSettingsRepositoryTest, ASetterKeepsWhatAnotherProcessChangedMeanwhile) {
    RepositoryFixture fixture;
    // A second store on the same file has its own connection and plays the other process.
    MetadataStore otherStore(fixture.databaseURL(), nullptr);
    const AppSettingsRepository other(otherStore, fixture.clock);
    const AppSettingsRepository repository(fixture.store(), fixture.clock);

    // A setter that loaded all settings, changed one and saved them all could write back the
    // launch-at-login value from before the other change. Both changes have to be there
    // afterwards.
    testing::interleave(
        otherStore, [&] { other.setLaunchAtLoginEnabled(true); },
        [&] { repository.setSnapshotRetentionPolicy(SnapshotRetentionPolicy::ninetyDays); });

    const auto settings = repository.load();
    EXPECT_TRUE(settings.launchAtLoginEnabled);
    EXPECT_EQ(settings.snapshotRetentionPolicy, SnapshotRetentionPolicy::ninetyDays);
}

TEST(AppSettingsRepositoryTest, SettersOfSeveralProcessesNeverUndoEachOther) {
    RepositoryFixture fixture;
    constexpr int rounds = 60;
    // Each process flips its own switch and checks after every write that it still holds the
    // value it wrote: only a lost update could change it back.
    const auto statuses = testing::runInChildProcesses(2, [&](int process) {
        // Each child opens its own store, as a SQLite connection must not be carried from one
        // process into another.
        MetadataStore store(fixture.databaseURL(), nullptr);
        const AppSettingsRepository repository(store);
        for (int round = 0; round < rounds; ++round) {
            // Even rounds write true and odd rounds false, so each write flips the value and a
            // lost one is visible in the check that follows.
            const bool value = round % 2 == 0;
            if (process == 0) {
                repository.setMonitoringEnabled(value);
                if (repository.load().monitoringEnabled != value) {
                    // The value becomes the child's status, so a lost update shows as 10 in the
                    // list compared with {0, 0} below.
                    return 10;
                }
            } else {
                repository.setHideDockIconAfterSetup(value);
                if (repository.load().hideDockIconAfterSetup != value) {
                    return 10;
                }
            }
        }
        return 0;
    });
    EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace inkvault
