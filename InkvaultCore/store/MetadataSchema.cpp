/*
 * Brings an open SQLite database up to the current schema and does no writing when it is already
 * there. `apply` first asks `needsNothing`, inside a read transaction, whether tables, indexes,
 * seeded rows, columns and forced settings all match. If something differs, one write transaction
 * runs the schema script, then the column migrations, then the forced settings update, in that
 * order because the later steps rely on tables and columns the earlier ones provide. Both paths
 * read the same script and migration tables, so the check and the work stay in step. Failures
 * leave as `MetadataStoreError`, after the open transaction is rolled back.
 */
#include "InkvaultCore/store/MetadataSchema.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <sqlite3.h>

#include "InkvaultCore/store/MetadataStoreError.hpp"

namespace inkvault::metadata_schema {
namespace {

// Safe to run again on a filled database: existing tables and indexes are left alone, and the seed
// inserts skip a row that exists. For the same reason a column added only here never reaches an
// existing table; it needs a migration entry as well. An index on a migrated column would fail on
// an older table, since the script runs before the migrations. `scriptObjects` reads this text
// line by line, so each CREATE must start its line, in exactly this spelling, with the object's
// name on that line.
constexpr const char* schemaScript = R"SQL(
CREATE TABLE IF NOT EXISTS app_settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    monitoring_enabled INTEGER NOT NULL DEFAULT 0,
    launch_at_login_enabled INTEGER NOT NULL DEFAULT 0,
    broker_mode_enabled INTEGER NOT NULL DEFAULT 1,
    hide_dock_icon_after_setup INTEGER NOT NULL DEFAULT 0,
    dock_icon_prompt_completed INTEGER NOT NULL DEFAULT 0,
    snapshot_retention_policy TEXT NOT NULL DEFAULT 'indefinite',
    schema_version INTEGER NOT NULL DEFAULT 9,
    storage_version INTEGER NOT NULL DEFAULT 1,
    history_cleanup_version INTEGER NOT NULL DEFAULT 0,
    retention_policy_version INTEGER NOT NULL DEFAULT 0,
    last_maintenance_at REAL,
    last_blob_compaction_at REAL,
    updated_at REAL NOT NULL DEFAULT (strftime('%s','now')),
    database_created_at REAL DEFAULT ((julianday('now') - 2440587.5) * 86400.0)
);

INSERT OR IGNORE INTO app_settings (id) VALUES (1);

CREATE TABLE IF NOT EXISTS recovery_source (
    id TEXT PRIMARY KEY,
    display_path TEXT NOT NULL,
    bookmark_data BLOB,
    source_type TEXT NOT NULL,
    is_user_confirmed_default INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 1,
    status TEXT NOT NULL,
    last_successful_access_at REAL,
    last_activity_at REAL,
    last_snapshot_at REAL,
    last_error_code TEXT,
    last_error_message TEXT,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS service_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    aggregate_status TEXT NOT NULL DEFAULT 'paused',
    helper_registration_state TEXT NOT NULL DEFAULT 'notRegistered',
    last_heartbeat_at REAL,
    last_startup_result TEXT,
    helper_pid INTEGER,
    broker_last_heartbeat_at REAL,
    broker_startup_result TEXT,
    broker_pid INTEGER,
    broker_instance_id TEXT,
    broker_mode TEXT NOT NULL DEFAULT 'inactive'
);

INSERT OR IGNORE INTO service_state (id) VALUES (1);

CREATE TABLE IF NOT EXISTS broker_lock (
    lock_id TEXT PRIMARY KEY,
    broker_pid INTEGER NOT NULL,
    broker_instance_id TEXT NOT NULL,
    acquired_at REAL NOT NULL,
    heartbeat_at REAL NOT NULL,
    app_version TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS staged_candidate (
    id TEXT PRIMARY KEY,
    source_id TEXT NOT NULL,
    original_display_path TEXT NOT NULL,
    staged_relative_path TEXT NOT NULL,
    observed_size INTEGER NOT NULL,
    observed_mtime REAL,
    sha256 TEXT,
    status TEXT NOT NULL,
    claimed_by TEXT,
    claimed_at REAL,
    attempt_count INTEGER NOT NULL DEFAULT 0,
    staged_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    last_error_at REAL,
    error_message TEXT
);

CREATE INDEX IF NOT EXISTS staged_candidate_status_staged_idx
ON staged_candidate(status, staged_at);

CREATE INDEX IF NOT EXISTS staged_candidate_claimed_idx
ON staged_candidate(status, claimed_at);

CREATE TABLE IF NOT EXISTS protected_action_request (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    source_id TEXT,
    snapshot_id TEXT,
    recovery_operation_id TEXT,
    cleanup_record_id TEXT,
    status TEXT NOT NULL,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    error_message TEXT
);

CREATE INDEX IF NOT EXISTS protected_action_request_status_created_idx
ON protected_action_request(status, created_at);

CREATE TABLE IF NOT EXISTS health_event (
    id TEXT PRIMARY KEY,
    source_id TEXT,
    event_type TEXT NOT NULL,
    severity TEXT NOT NULL,
    message TEXT NOT NULL,
    created_at REAL NOT NULL
);

CREATE INDEX IF NOT EXISTS health_event_created_idx
ON health_event(created_at);

CREATE TABLE IF NOT EXISTS capture_attempt (
    id TEXT PRIMARY KEY,
    source_id TEXT NOT NULL,
    candidate_path TEXT NOT NULL,
    classifier_version TEXT NOT NULL,
    first_seen_at REAL NOT NULL,
    stabilized_at REAL,
    outcome TEXT NOT NULL,
    failure_reason TEXT
);

CREATE INDEX IF NOT EXISTS capture_attempt_first_seen_idx
ON capture_attempt(first_seen_at);

CREATE TABLE IF NOT EXISTS blob_ref (
    sha256 TEXT PRIMARY KEY,
    byte_size INTEGER NOT NULL,
    relative_path TEXT NOT NULL,
    integrity_status TEXT NOT NULL,
    created_at REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS document_history (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    binding_state TEXT NOT NULL,
    lineage_key TEXT,
    canonical_document_path TEXT,
    canonical_document_bookmark BLOB,
    last_snapshot_at REAL
);

CREATE UNIQUE INDEX IF NOT EXISTS document_history_lineage_key_idx
ON document_history(lineage_key)
WHERE lineage_key IS NOT NULL;

CREATE TABLE IF NOT EXISTS snapshot (
    id TEXT PRIMARY KEY,
    history_id TEXT NOT NULL,
    blob_sha256 TEXT NOT NULL,
    source_id TEXT NOT NULL,
    source_kind TEXT NOT NULL,
    file_name TEXT NOT NULL,
    accepted_at REAL NOT NULL,
    observed_source_mtime REAL,
    byte_size INTEGER NOT NULL,
    ingest_version TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS snapshot_history_accepted_idx
ON snapshot(history_id, accepted_at DESC);

CREATE INDEX IF NOT EXISTS snapshot_history_kind_idx
ON snapshot(history_id, source_kind);

CREATE INDEX IF NOT EXISTS snapshot_accepted_idx
ON snapshot(accepted_at);

CREATE INDEX IF NOT EXISTS snapshot_blob_idx
ON snapshot(blob_sha256);

CREATE TABLE IF NOT EXISTS snapshot_preview (
    snapshot_id TEXT PRIMARY KEY,
    generator_version TEXT NOT NULL,
    kind TEXT NOT NULL,
    plain_text TEXT,
    notice TEXT,
    source_format TEXT NOT NULL,
    generated_at REAL NOT NULL
);

CREATE INDEX IF NOT EXISTS snapshot_preview_generator_idx
ON snapshot_preview(generator_version);

CREATE TABLE IF NOT EXISTS recovery_operation (
    id TEXT PRIMARY KEY,
    snapshot_id TEXT NOT NULL,
    source_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    status TEXT NOT NULL,
    message TEXT NOT NULL,
    artifact_path TEXT,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);

CREATE INDEX IF NOT EXISTS recovery_operation_snapshot_idx
ON recovery_operation(snapshot_id, updated_at DESC);

CREATE INDEX IF NOT EXISTS recovery_operation_active_idx
ON recovery_operation(kind, snapshot_id, source_id, status, updated_at DESC);

CREATE TABLE IF NOT EXISTS recovery_artifact_cleanup (
    id TEXT PRIMARY KEY,
    recovery_operation_id TEXT,
    snapshot_id TEXT NOT NULL,
    source_id TEXT NOT NULL,
    artifact_path TEXT NOT NULL UNIQUE,
    eligible_at REAL NOT NULL,
    state TEXT NOT NULL,
    last_error_message TEXT,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    completed_at REAL
);

CREATE INDEX IF NOT EXISTS recovery_artifact_cleanup_state_eligible_idx
ON recovery_artifact_cleanup(state, eligible_at);

CREATE INDEX IF NOT EXISTS recovery_artifact_cleanup_source_state_idx
ON recovery_artifact_cleanup(source_id, state);

CREATE INDEX IF NOT EXISTS recovery_artifact_cleanup_snapshot_state_idx
ON recovery_artifact_cleanup(snapshot_id, state);

CREATE TABLE IF NOT EXISTS binding_evidence (
    id TEXT PRIMARY KEY,
    history_id TEXT NOT NULL,
    snapshot_id TEXT NOT NULL,
    confidence TEXT NOT NULL,
    method TEXT NOT NULL,
    reason_code TEXT NOT NULL,
    serialized_evidence TEXT
);

CREATE INDEX IF NOT EXISTS binding_evidence_snapshot_idx
ON binding_evidence(snapshot_id);

CREATE INDEX IF NOT EXISTS binding_evidence_history_idx
ON binding_evidence(history_id);

CREATE TABLE IF NOT EXISTS watch_baseline (
    source_id TEXT PRIMARY KEY,
    directory_path BLOB NOT NULL,
    seeded_at REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS watch_candidate (
    source_id TEXT NOT NULL,
    candidate_path BLOB NOT NULL,
    fingerprint TEXT NOT NULL,
    recorded_at REAL NOT NULL,
    PRIMARY KEY (source_id, candidate_path)
);
)SQL";

// Pairs a column with the statement that adds it. The name is what the presence checks look for,
// so it must match the one in the statement: a mismatch would make the column seem missing for
// good, and adding it a second time is an error in SQLite.
struct ColumnMigration {
    const char* column;
    const char* statement;
};

// SQLite accepts a NOT NULL column on an existing table only with a default that is not null,
// which is why the two such columns here carry one. The rows already present take that default.
constexpr ColumnMigration serviceStateMigrations[] = {
    {"helper_registration_state",
     "ALTER TABLE service_state\nADD COLUMN helper_registration_state TEXT NOT NULL DEFAULT "
     "'notRegistered';"},
    {"broker_last_heartbeat_at", "ALTER TABLE service_state\nADD COLUMN broker_last_heartbeat_at REAL;"},
    {"broker_startup_result", "ALTER TABLE service_state\nADD COLUMN broker_startup_result TEXT;"},
    {"broker_pid", "ALTER TABLE service_state\nADD COLUMN broker_pid INTEGER;"},
    {"broker_instance_id", "ALTER TABLE service_state\nADD COLUMN broker_instance_id TEXT;"},
    {"broker_mode", "ALTER TABLE service_state\nADD COLUMN broker_mode TEXT NOT NULL DEFAULT 'inactive';"},
};

// Carries the older `helper_registered` flag over: 1 becomes 'enabled', while 0, NULL or another
// value becomes 'notRegistered'. The schema script does not create that column, so the statement
// compiles only on a table that still has it, and the caller must check first.
constexpr const char* helperRegistrationBackfill =
    "UPDATE service_state\n"
    "SET helper_registration_state = CASE helper_registered\n"
    "WHEN 1 THEN 'enabled'\n"
    "ELSE 'notRegistered'\n"
    "END\n"
    "WHERE helper_registration_state = 'notRegistered';";

// Each of these columns is also in the script's `app_settings`, so a new database gets them there
// and only older tables are altered. Defaults should agree in both places, or a setting would
// start differently depending on the database's age.
constexpr ColumnMigration appSettingsMigrations[] = {
    {"broker_mode_enabled",
     "ALTER TABLE app_settings\nADD COLUMN broker_mode_enabled INTEGER NOT NULL DEFAULT 1;"},
    {"snapshot_retention_policy",
     "ALTER TABLE app_settings\nADD COLUMN snapshot_retention_policy TEXT NOT NULL DEFAULT 'indefinite';"},
    {"hide_dock_icon_after_setup",
     "ALTER TABLE app_settings\nADD COLUMN hide_dock_icon_after_setup INTEGER NOT NULL DEFAULT 0;"},
    {"dock_icon_prompt_completed",
     "ALTER TABLE app_settings\nADD COLUMN dock_icon_prompt_completed INTEGER NOT NULL DEFAULT 0;"},
    {"history_cleanup_version",
     "ALTER TABLE app_settings\nADD COLUMN history_cleanup_version INTEGER NOT NULL DEFAULT 0;"},
    {"retention_policy_version",
     "ALTER TABLE app_settings\nADD COLUMN retention_policy_version INTEGER NOT NULL DEFAULT 0;"},
    {"last_maintenance_at", "ALTER TABLE app_settings\nADD COLUMN last_maintenance_at REAL;"},
    {"last_blob_compaction_at", "ALTER TABLE app_settings\nADD COLUMN last_blob_compaction_at REAL;"},
    // A database made before this column existed keeps it empty: its file's age stands in.
    {"database_created_at", "ALTER TABLE app_settings\nADD COLUMN database_created_at REAL;"},
};

// Raises an older version and never lowers a newer one: 7 becomes 9, while 12 stays 12. The 9 also
// stands in the script's column default and in the last query of `needsNothing`, and the three
// must change together. If only this one rose, a database at 9 would pass the check and never be
// updated.
constexpr const char* forcedSettingsUpdate =
    "UPDATE app_settings\n"
    "SET broker_mode_enabled = 1,\n"
    "schema_version = CASE\n"
    "WHEN schema_version < 9 THEN 9\n"
    "ELSE schema_version\n"
    "END\n"
    "WHERE id = 1;";

/// One statement compiled for the reads below, finalized when it goes; failures throw SQLite's
/// message and extended result code.
class ReadStatement {
  public:
    // When compiling fails, SQLite sets the handle to null, so nothing leaks although the
    // destructor does not run for a constructor that throws.
    ReadStatement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &handle_, nullptr) != SQLITE_OK) {
            fail();
        }
    }
    ~ReadStatement() { sqlite3_finalize(handle_); }
    // A copy would hold the same handle, and both destructors would finalize it.
    ReadStatement(const ReadStatement&) = delete;
    ReadStatement& operator=(const ReadStatement&) = delete;

    /// True at a row, false at the end.
    bool step() {
        const int stepped = sqlite3_step(handle_);
        // Errors such as a busy or damaged database must not pass for the end of the rows, or a
        // check would decide on a partial result.
        if (stepped != SQLITE_ROW && stepped != SQLITE_DONE) {
            fail();
        }
        return stepped == SQLITE_ROW;
    }
    // NULL comes back as an empty string, so a caller that must tell the two apart checks the
    // column type first. The text is copied because SQLite's pointer is valid only until the next
    // step or finalize.
    std::string text(int column) const {
        const auto* value = sqlite3_column_text(handle_, column);
        return value != nullptr ? reinterpret_cast<const char*>(value) : "";
    }
    bool isOne(int column) const {
        // The type is checked first because SQLite converts on reading: the text '1' would
        // otherwise also come back as the number 1.
        return sqlite3_column_type(handle_, column) == SQLITE_INTEGER &&
               sqlite3_column_int64(handle_, column) == 1;
    }
    // Lets `columnNames` step the statement itself, without the exception that `step` throws on an
    // error.
    sqlite3_stmt* handle() const { return handle_; }

  private:
    // Reads the connection's most recent error, so it has to be called before any other SQLite
    // call on the same connection replaces it.
    [[noreturn]] void fail() const {
        throw MetadataStoreError(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
    }

    // Borrowed for error messages and never closed here; the connection must outlive the
    // statement.
    sqlite3* db_;
    sqlite3_stmt* handle_ = nullptr;
};

std::set<std::string> columnNames(sqlite3* db, const char* tableInfoStatement) {
    ReadStatement statement(db, tableInfoStatement);
    std::set<std::string> names;
    // A step that reports neither a row nor the end ends the collection.
    while (sqlite3_step(statement.handle()) == SQLITE_ROW) {
        if (sqlite3_column_type(statement.handle(), 1) != SQLITE_NULL) {
            names.emplace(statement.text(1));
        }
    }
    return names;
}

/// The rows of a query as pairs of its first two columns' texts.
std::set<std::pair<std::string, std::string>> textPairs(sqlite3* db, const char* sql) {
    ReadStatement statement(db, sql);
    // The set's order, by type and then by name, is what lets `needsNothing` compare two such sets
    // with `std::includes`.
    std::set<std::pair<std::string, std::string>> pairs;
    while (statement.step()) {
        pairs.emplace(statement.text(0), statement.text(1));
    }
    return pairs;
}

/// Whether a query's single value is the integer 1 (no row counts as no).
bool isTrue(sqlite3* db, const char* sql) {
    ReadStatement statement(db, sql);
    // NULL, text and other numbers count as no, and rows after the first are not looked at.
    return statement.step() && statement.isOne(0);
}

// Leaves out SQLite's own objects, such as the automatic indexes behind primary keys. The
// underscore is escaped because LIKE would otherwise take it as any single character and also hide
// a name like 'sqliteX'.
constexpr const char* schemaObjectsQuery =
    "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\';";

/// The tables and indexes that the schema script creates, as (type, name): read from the lines of
/// the script that begin its CREATE statements, so they always follow the script (a test holds them
/// equal to what SQLite makes of it). Reading the text costs far less than running the script.
const std::set<std::pair<std::string, std::string>>& scriptObjects() {
    // Built on the first call and kept for the life of the process, since the script is a
    // constant. Initialization of a local static is thread-safe in C++.
    static const auto objects = [] {
        constexpr std::pair<std::string_view, const char*> statements[] = {
            {"CREATE TABLE IF NOT EXISTS ", "table"},
            {"CREATE INDEX IF NOT EXISTS ", "index"},
            {"CREATE UNIQUE INDEX IF NOT EXISTS ", "index"},
        };
        std::set<std::pair<std::string, std::string>> found;
        std::string_view rest = schemaScript;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            // The last line may lack a newline; the rest then becomes empty and the loop ends.
            // Otherwise it continues just past the newline.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            for (const auto& [start, type] : statements) {
                if (line.starts_with(start)) {
                    const auto name = line.substr(start.size());
                    // The name ends at the first space or parenthesis: "CREATE TABLE IF NOT EXISTS
                    // blob_ref (" gives ("table", "blob_ref"). An index line has neither after the
                    // name, so the search returns `npos` and `substr` takes the whole remainder,
                    // as with "snapshot_blob_idx".
                    found.emplace(type, std::string(name.substr(0, name.find_first_of(" ("))));
                }
            }
        }
        return found;
    }();
    return objects;
}

bool hasEveryColumn(sqlite3* db, const char* tableInfoStatement,
                    std::span<const ColumnMigration> migrations) {
    // Reads the table's columns once and looks up each migration in them. Columns the migrations
    // do not name are ignored.
    const auto columns = columnNames(db, tableInfoStatement);
    return std::all_of(migrations.begin(), migrations.end(),
                       [&](const ColumnMigration& migration) { return columns.contains(migration.column); });
}

/// Whether the open-time sequence would change nothing: every table and index of the schema script
/// exists, the single rows it seeds are there, no column migration is due and the forced settings
/// values already hold. Only reads.
bool needsNothing(sqlite3* db) {
    const auto existing = textPairs(db, schemaObjectsQuery);
    const auto& required = scriptObjects();
    // A subset test, so additional tables or indexes in the database do not matter. It compares
    // names only; a table with missing columns passes here and is caught by the column checks
    // below.
    if (!std::includes(existing.begin(), existing.end(), required.begin(), required.end())) {
        return false;
    }
    // The order matters, because a statement naming a missing table or column fails to compile and
    // throws. The tables are known to exist by now, and the column checks run before the last
    // query reads `broker_mode_enabled`. `IS 1` gives 0 rather than NULL for a NULL value.
    return isTrue(db,
                  "SELECT EXISTS (SELECT 1 FROM app_settings WHERE id = 1)\n"
                  "AND EXISTS (SELECT 1 FROM service_state WHERE id = 1);") &&
           hasEveryColumn(db, "PRAGMA table_info(service_state);", serviceStateMigrations) &&
           hasEveryColumn(db, "PRAGMA table_info(app_settings);", appSettingsMigrations) &&
           // What the forced update would write is already there.
           isTrue(db,
                  "SELECT broker_mode_enabled IS 1 AND NOT (schema_version < 9)\n"
                  "FROM app_settings WHERE id = 1;");
}

/// Runs `work` inside a transaction begun with `begin`: commits when it returns, rolls back when it
/// throws (unless SQLite already did) and rethrows.
template <class Work>
auto inTransaction(sqlite3* db, const char* begin, Work&& work) {
    // Stays outside the `try`: if the begin itself fails, this call has opened no transaction that
    // it could roll back.
    runScript(db, begin);
    try {
        auto result = work();
        // Inside the `try`, because a commit can fail, for example on a busy database, and leave
        // the transaction open; the handler then rolls it back. The result is held in a variable
        // until then, so `work` has to return a value.
        runScript(db, "COMMIT;");
        return result;
    } catch (...) {
        // Autocommit is off only while a transaction is open. After some errors, such as a full
        // disk, SQLite may already have rolled back, and another ROLLBACK would be an error
        // itself. Its result is ignored so that the first exception is the one that reaches the
        // caller.
        if (sqlite3_get_autocommit(db) == 0) {
            sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        }
        throw;
    }
}

void migrateServiceState(sqlite3* db) {
    // Taken once, before any column is added, so the set describes the table as it was found. The
    // checks in the loop rely on that.
    const auto columns = columnNames(db, "PRAGMA table_info(service_state);");
    for (const auto& migration : serviceStateMigrations) {
        if (columns.contains(migration.column)) {
            continue;
        }
        runScript(db, migration.statement);
        // Reached only in the run that has just added the new column, because a column already
        // present is skipped above. A later 'notRegistered' is therefore not overwritten from the
        // old flag on the next open.
        if (std::string_view(migration.column) == "helper_registration_state" &&
            columns.contains("helper_registered")) {
            runScript(db, helperRegistrationBackfill);
        }
    }
}

void migrateAppSettings(sqlite3* db) {
    // On a database the script has just created, every column is already in this set and no
    // statement runs.
    const auto columns = columnNames(db, "PRAGMA table_info(app_settings);");
    for (const auto& migration : appSettingsMigrations) {
        if (!columns.contains(migration.column)) {
            runScript(db, migration.statement);
        }
    }
}

}  // namespace

// `sqlite3_exec` stops at the first statement that fails, and the ones before it stay in effect. A
// script that must apply as a whole therefore has to run inside a transaction, as `apply` does.
void runScript(sqlite3* db, const char* script) {
    char* error = nullptr;
    if (sqlite3_exec(db, script, nullptr, nullptr, &error) != SQLITE_OK) {
        // SQLite allocates the message and the caller must free it, so it is copied before the
        // free. It can be null even on failure, and freeing null does nothing.
        const std::string message = error != nullptr ? error : "Unknown SQLite error";
        sqlite3_free(error);
        throw MetadataStoreError(message, sqlite3_extended_errcode(db));
    }
}

// Expects a connection with no transaction open, since SQLite does not nest BEGIN. The reads of
// `needsNothing` share one transaction, so they all see the same state of the database.
void apply(sqlite3* db) {
    // A read transaction first: it never waits for a writer, so an open of a current database does
    // not queue behind another process's write.
    if (inTransaction(db, "BEGIN DEFERRED TRANSACTION;", [&] { return needsNothing(db); })) {
        return;
    }
    // Everything inside one immediate transaction: a process that opens the database at the same
    // time waits for this one and then finds the tables, columns and values in place, and a
    // sequence that fails leaves nothing half done.
    inTransaction(db, "BEGIN IMMEDIATE TRANSACTION;", [&] {
        // Another process may have finished the same work between the check above and this point.
        // Each step allows for that: existing objects, rows and columns are skipped, and the
        // settings update writes the same values again.
        runScript(db, schemaScript);
        migrateServiceState(db);
        migrateAppSettings(db);
        // Must follow the migrations, because an older `app_settings` has no `broker_mode_enabled`
        // until they add it.
        runScript(db, forcedSettingsUpdate);
        // The value is unused; `inTransaction` stores what the work returns, which a void result
        // would not allow.
        return true;
    });
}

}  // namespace inkvault::metadata_schema
