/*
 * Opens databases in several states, such as new, written by an early version, or lacking a table
 * or an index, and checks the schema and values that opening leaves behind. MetadataStore migrates
 * in its constructor, so many tests open and destroy one in a block of its own and then look at
 * the result. RawDatabase prepares and reads the same file with plain SQL, so the checks do not go
 * through the store. The last two tests have several processes open one file at once, where each
 * opening must succeed although the others may be at work on the same schema.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/store/MetadataStore.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::RawDatabase;
using testing::TemporaryDirectory;

/// A database as an early version wrote it (in WAL mode, as every version does): settings without
/// the later columns, and a service state with the old `helper_registered` flag instead of the
/// registration state.
void writeEarlyDatabase(const std::filesystem::path& path, int helperRegistered, int schemaVersion = 4) {
    RawDatabase db(path);
    // CHECK (id = 1) limits each table to a single row, which is why the queries in the tests need
    // no WHERE.
    db.exec(R"SQL(
        PRAGMA journal_mode = WAL;
        CREATE TABLE app_settings (
            id INTEGER PRIMARY KEY CHECK (id = 1),
            monitoring_enabled INTEGER NOT NULL DEFAULT 0,
            launch_at_login_enabled INTEGER NOT NULL DEFAULT 0,
            schema_version INTEGER NOT NULL DEFAULT 4,
            storage_version INTEGER NOT NULL DEFAULT 1,
            updated_at REAL NOT NULL DEFAULT 0
        );
        CREATE TABLE service_state (
            id INTEGER PRIMARY KEY CHECK (id = 1),
            aggregate_status TEXT NOT NULL DEFAULT 'paused',
            helper_registered INTEGER NOT NULL DEFAULT 0,
            last_heartbeat_at REAL,
            last_startup_result TEXT,
            helper_pid INTEGER
        );
    )SQL");
    // monitoring_enabled is 1 against a default of 0, so a migration that replaced the row with a
    // new one would be noticed.
    db.exec("INSERT INTO app_settings (id, monitoring_enabled, schema_version) VALUES (1, 1, " +
            std::to_string(schemaVersion) + ");");
    // 'monitoring' and 77 differ from the defaults 'paused' and NULL for the same reason.
    db.exec(
        "INSERT INTO service_state (id, aggregate_status, helper_registered, helper_pid) VALUES (1, "
        "'monitoring', " +
        std::to_string(helperRegistered) + ", 77);");
}

// cid is the position of a column in its table, so the list shows the original columns first and
// then the added ones in the order they were added. The table name is pasted into the SQL, so it
// must be a plain name without quotes.
std::vector<std::string> columnsOfTable(RawDatabase& db, const std::string& table) {
    return db.column("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid;");
}

TEST(SchemaMigrationTest, EarlyDatabaseGainsEveryColumnAndKeepsItsValues) {
    TemporaryDirectory folder;
    const auto path = folder / "inkvault.sqlite";
    writeEarlyDatabase(path, 1);
    { MetadataStore store(path, nullptr); }

    // The block above has already destroyed the store, so this connection reads what the migration
    // left in the file.
    RawDatabase db(path);
    // The old helper_registered column stays in place beside the registration state that was
    // derived from it.
    EXPECT_EQ(columnsOfTable(db, "service_state"),
              (std::vector<std::string>{"id", "aggregate_status", "helper_registered", "last_heartbeat_at",
                                        "last_startup_result", "helper_pid", "helper_registration_state",
                                        "broker_last_heartbeat_at", "broker_startup_result", "broker_pid",
                                        "broker_instance_id", "broker_mode"}));
    EXPECT_EQ(
        columnsOfTable(db, "app_settings"),
        (std::vector<std::string>{
            "id", "monitoring_enabled", "launch_at_login_enabled", "schema_version", "storage_version",
            "updated_at", "broker_mode_enabled", "snapshot_retention_policy", "hide_dock_icon_after_setup",
            "dock_icon_prompt_completed", "history_cleanup_version", "retention_policy_version",
            "last_maintenance_at", "last_blob_compaction_at", "database_created_at"}));
    // In SQL, || gives NULL as soon as one operand is NULL, which would wipe out the whole string.
    // The empty broker_pid therefore goes in through typeof.
    EXPECT_EQ(
        db.column("SELECT helper_registration_state || ',' || broker_mode || ',' || aggregate_status || ',' "
                  "|| helper_pid || ',' || typeof(broker_pid) FROM service_state;"),
        std::vector<std::string>{"enabled,inactive,monitoring,77,null"});
    // The version rises from 4 to 9, while monitoring_enabled keeps its 1.
    EXPECT_EQ(
        db.column(
            "SELECT monitoring_enabled || ',' || broker_mode_enabled || ',' || schema_version || ',' || "
            "snapshot_retention_policy || ',' || history_cleanup_version || ',' || "
            "typeof(last_maintenance_at) || ',' || typeof(database_created_at) FROM app_settings;"),
        std::vector<std::string>{"1,1,9,indefinite,0,null,null"});  // its creation time is unknown
    // The early file had two tables, so the other fifteen come from this opening. The count has no
    // filter on names, so adding a table to the schema changes it.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table';"), "17");
}

TEST(SchemaMigrationTest, ANewDatabaseRecordsWhenItWasCreatedAndKeepsIt) {
    TemporaryDirectory folder;
    const auto path = folder / "inkvault.sqlite";
    // The clock is read on both sides of the opening, so the recorded time has to lie between the
    // two readings, give or take the margin below.
    const auto before = std::chrono::system_clock::now();
    { MetadataStore store(path, nullptr); }
    const auto after = std::chrono::system_clock::now();
    const auto seconds = [](std::chrono::system_clock::time_point time) {
        return std::chrono::duration<double>(time.time_since_epoch()).count();
    };

    RawDatabase db(path);
    const std::string recorded = db.scalar("SELECT database_created_at FROM app_settings;");
    // The margin covers the coarser clock: with `before` at 5.0007 s the record may say 5.000,
    // which is too early by itself but passes against 4.9987.
    EXPECT_GE(std::stod(recorded), seconds(before) - 0.002);  // SQLite's clock counts milliseconds
    EXPECT_LE(std::stod(recorded), seconds(after) + 0.002);
    db.exec("UPDATE app_settings SET monitoring_enabled = 1;");
    { MetadataStore store(path, nullptr); }
    // Compared as text with the first reading, so a second opening that wrote its own time would
    // show even if it came only milliseconds later.
    EXPECT_EQ(db.scalar("SELECT database_created_at FROM app_settings;"), recorded);
}

TEST(SchemaMigrationTest, RegistrationStateBackfill) {
    struct Case {
        int helperRegistered;
        const char* existingState;  // null: the column does not exist yet
        const char* expected;
    };
    const Case cases[] = {
        {1, nullptr, "enabled"},
        {0, nullptr, "notRegistered"},
        {0, "enabled", "enabled"},              // an existing state is kept
        {1, "notRegistered", "notRegistered"},  // the backfill runs only together with the new column
    };
    for (const auto& c : cases) {
        TemporaryDirectory folder;
        const auto path = folder / "inkvault.sqlite";
        writeEarlyDatabase(path, c.helperRegistered);
        // Adds the column by hand, as a database that was already migrated this far has it. Flag
        // and state disagree on purpose: if the backfill ran again, the flag 0 would turn
        // "enabled" into "notRegistered".
        if (c.existingState != nullptr) {
            RawDatabase db(path);
            db.exec(std::string(
                        "ALTER TABLE service_state ADD COLUMN helper_registration_state TEXT NOT NULL "
                        "DEFAULT 'notRegistered'; UPDATE service_state SET helper_registration_state = '") +
                    c.existingState + "';");
        }
        { MetadataStore store(path, nullptr); }
        RawDatabase db(path);
        EXPECT_EQ(db.scalar("SELECT helper_registration_state FROM service_state;"), c.expected)
            << c.helperRegistered << " " << (c.existingState ? c.existingState : "-");
    }
}

TEST(SchemaMigrationTest, ReopeningAMigratedDatabaseChangesNothing) {
    TemporaryDirectory folder;
    const auto path = folder / "inkvault.sqlite";
    writeEarlyDatabase(path, 0);
    { MetadataStore store(path, nullptr); }
    RawDatabase before(path);
    // sqlite_master keeps the SQL text of each table and index, and ALTER TABLE ADD COLUMN
    // rewrites that text, so a column added by the second opening would show up in the comparison.
    const auto schema = before.column("SELECT sql FROM sqlite_master ORDER BY name;");
    { MetadataStore store(path, nullptr); }
    RawDatabase after(path);
    EXPECT_EQ(after.column("SELECT sql FROM sqlite_master ORDER BY name;"), schema);
}

TEST(SchemaMigrationTest, IndexesMissingFromAnExistingDatabaseAreCreatedOnOpen) {
    TemporaryDirectory folder;
    const auto path = folder / "inkvault.sqlite";
    { MetadataStore store(path, nullptr); }
    // Indexes named sqlite_... are those SQLite makes itself for PRIMARY KEY and UNIQUE
    // constraints. They cannot be dropped, so they have to stay out of the list.
    const std::string listIndexes =
        "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name;";
    std::vector<std::string> indexes;
    {
        // As a database written before some of its indexes were added: none of them, and rows.
        RawDatabase db(path);
        indexes = db.column(listIndexes);
        for (const auto& index : indexes) {
            db.exec("DROP INDEX " + index + ";");
        }
        // Without a column list the INSERT must give a value for each of the table's ten columns
        // in table order, so a column added to snapshot breaks this statement.
        db.exec(
            "INSERT INTO snapshot VALUES ('00000000-0000-0000-0000-000000000001', "
            "'00000000-0000-0000-0000-000000000002', 'hash', '00000000-0000-0000-0000-000000000003', "
            "'wordRecoveryFile', 'a.asd', 10, NULL, 1, 'v1');");
    }
    // With an empty list the comparison below would hold without having tested anything.
    ASSERT_FALSE(indexes.empty());

    { MetadataStore store(path, nullptr); }

    RawDatabase db(path);
    EXPECT_EQ(db.column(listIndexes), indexes);
    // INDEXED BY makes SQLite refuse the query if the index is missing or cannot be used, so the
    // answer 1 shows that the new index also covers the row inserted while it was gone.
    EXPECT_EQ(
        db.scalar("SELECT COUNT(*) FROM snapshot INDEXED BY snapshot_blob_idx WHERE blob_sha256 = 'hash';"),
        "1");
}

TEST(SchemaMigrationTest, AnyOneTableOrIndexMissingIsCreatedOnOpen) {
    TemporaryDirectory folder;
    const auto fresh = folder / "fresh.sqlite";
    { MetadataStore store(fresh, nullptr); }
    // The SQL text is part of each entry, so an object that comes back under the same name but
    // with another definition fails the test.
    const std::string listObjects =
        "SELECT type || ' ' || name || ': ' || sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
        "ORDER BY name;";
    std::vector<std::string> names;
    std::vector<std::string> objects;
    {
        RawDatabase db(fresh);
        // Entries read like "table snapshot", so each one completes the DROP statement below as it
        // stands.
        names = db.column("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%';");
        objects = db.column(listObjects);
    }
    // The seventeen tables alone do not reach this number, so the list must hold indexes as well.
    ASSERT_GT(names.size(), 30u);
    for (const auto& name : names) {
        const auto path = folder / "missing.sqlite";
        // copy_file fails when its target exists, so the file of the round before has to go first.
        std::filesystem::remove(path);
        std::filesystem::copy_file(fresh, path);
        // Dropping a table takes its indexes with it, so for a table the opening has to restore
        // these too.
        RawDatabase(path).exec("DROP " + name + ";");
        { MetadataStore store(path, nullptr); }
        EXPECT_EQ(RawDatabase(path).column(listObjects), objects) << name;
    }
}

TEST(SchemaMigrationTest, FailedMigrationFailsTheOpenAndLeavesNoPartialColumns) {
    TemporaryDirectory folder;
    const auto path = folder / "inkvault.sqlite";
    {
        RawDatabase db(path);
        // A settings table without `schema_version`, which no migration adds: the forced update fails.
        db.exec("CREATE TABLE app_settings (id INTEGER PRIMARY KEY CHECK (id = 1), updated_at REAL);");
    }
    try {
        MetadataStore store(path, nullptr);
        FAIL() << "expected an error";
    } catch (const MetadataStoreError& error) {
        EXPECT_EQ(error.message(),
                  "Failed to open SQLite database at " + path.string() + ": no such column: schema_version");
    }
    RawDatabase db(path);
    // Whatever the migration had added before the failing statement must be gone again, which
    // leaves the two columns created above.
    EXPECT_EQ(db.column("SELECT name FROM pragma_table_info('app_settings') ORDER BY cid;"),
              (std::vector<std::string>{"id", "updated_at"}));
}

TEST(SchemaMigrationTest, ProcessesOpeningAnEarlyDatabaseAtOnceAllSucceed) {
    // Whether the openings overlap depends on timing, hence several rounds. Each round writes a
    // new early database, since a migrated one would leave the processes nothing to compete for.
    constexpr int rounds = 8;
    constexpr int processes = 4;
    for (int round = 0; round < rounds; ++round) {
        TemporaryDirectory folder;
        const auto path = folder / "inkvault.sqlite";
        writeEarlyDatabase(path, 1);
        // Any answer but "enabled" would mean that a process saw the new column before its value
        // was filled in from the old flag.
        const auto statuses = testing::runInChildProcesses(processes, [&](int) {
            MetadataStore store(path, nullptr);
            return store.query("SELECT helper_registration_state FROM service_state;")
                               .at(0)
                               .string("helper_registration_state") == "enabled"
                       ? 0
                       : 1;
        });
        ASSERT_EQ(statuses, std::vector<int>(processes, 0)) << "round " << round;
    }
}

TEST(SchemaMigrationTest, ProcessesCreatingTheDatabaseAtOnceAllSucceed) {
    constexpr int rounds = 8;
    constexpr int processes = 4;
    for (int round = 0; round < rounds; ++round) {
        TemporaryDirectory folder;
        // The Metadata folder does not exist yet, so the processes also compete to create it.
        const auto path = folder / "Metadata" / "inkvault.sqlite";
        const auto statuses = testing::runInChildProcesses(processes, [&](int) {
            MetadataStore store(path, nullptr);
            // Exactly one settings row must exist, whichever process inserted it.
            return store.query("SELECT COUNT(*) AS n FROM app_settings;").at(0).int64("n") == 1 ? 0 : 1;
        });
        ASSERT_EQ(statuses, std::vector<int>(processes, 0)) << "round " << round;
        RawDatabase db(path);
        // WAL mode is recorded in the database file, so a new connection reports what the stores
        // set.
        EXPECT_EQ(db.scalar("PRAGMA journal_mode;"), "wal");
    }
}

}  // namespace
}  // namespace inkvault
