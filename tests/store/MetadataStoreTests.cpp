/*
 * Exercises the opening of a metadata store, the statements it runs and the failures it reports,
 * against real SQLite files in temporary folders. Tests of a failing open spoil one thing through
 * a raw connection, a fault-injecting VFS or RestrictedFileManager, then compare the problem, the
 * message and the details. Messages are repeated here word for word, so a change of wording in the
 * store must be made here too. Locks of other processes come from forked children, which report
 * "holding" once they have the lock and keep it until told otherwise. StoreFixture,
 * throwsStoreError() and lastEntry() serve the tests of statements and of the log.
 */
#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/UserHome.hpp"
#include "tests/support/FaultInjectingVFS.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::RawDatabase;
using testing::readLines;
using testing::TemporaryDirectory;

/// A store over a fresh database in a temporary folder, with a runtime log beside it.
struct StoreFixture {
    // The order of these members matters. The path and the logger are built from the folder, and
    // the store from both; destruction runs backwards, so the store closes its database before the
    // folder goes away.
    TemporaryDirectory folder;
    std::filesystem::path databaseURL = folder / "Metadata" / "inkvault.sqlite";
    std::shared_ptr<RuntimeDiagnosticsLogger> logger =
        std::make_shared<RuntimeDiagnosticsLogger>(folder / "Logs");
    MetadataStore store{databaseURL, logger};

    std::vector<std::string> logLines() const { return readLines(logger->logFileURL()); }
};

std::vector<std::string> texts(const std::vector<SQLiteRow>& rows, std::string_view column) {
    std::vector<std::string> result;
    for (const auto& row : rows) {
        result.push_back(row.string(column).value_or("<none>"));
    }
    return result;
}

/// Whether `call` throws the store's error (domain, code 1) with this message and extended result code.
bool throwsStoreError(const std::function<void()>& call, const std::string& message, int extendedResultCode) {
    // Wrong fields are recorded as test failures but still answer true, so a caller can go on to
    // check the log entry. False means that nothing was thrown, and then there is no new entry to
    // look at.
    try {
        call();
    } catch (const MetadataStoreError& error) {
        EXPECT_EQ(error.domain(), "Inkvault.MetadataStore");
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.message(), message);
        EXPECT_EQ(error.extendedResultCode(), extendedResultCode) << message;
        return true;
    }
    ADD_FAILURE() << "expected an error: " << message;
    return false;
}

TEST(MetadataStoreSchemaTest, FreshDatabaseHasEveryTableIndexAndSetting) {
    StoreFixture fixture;
    auto& store = fixture.store;
    EXPECT_TRUE(std::filesystem::is_regular_file(fixture.databaseURL));

    // The list is compared whole, so a new table must be added to it. SQLite's own tables are not
    // filtered out here: a column with AUTOINCREMENT anywhere in the schema would bring in
    // sqlite_sequence.
    const auto tables =
        texts(store.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"), "name");
    EXPECT_EQ(tables,
              (std::vector<std::string>{
                  "app_settings", "binding_evidence", "blob_ref", "broker_lock", "capture_attempt",
                  "document_history", "health_event", "protected_action_request", "recovery_artifact_cleanup",
                  "recovery_operation", "recovery_source", "service_state", "snapshot", "snapshot_preview",
                  "staged_candidate", "watch_baseline", "watch_candidate"}));
    // The filter leaves out the indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE,
    // whose names begin with "sqlite_autoindex_".
    const auto indexes = texts(store.query("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT "
                                           "LIKE 'sqlite_%' ORDER BY name;"),
                               "name");
    EXPECT_EQ(
        indexes,
        (std::vector<std::string>{
            "binding_evidence_history_idx", "binding_evidence_snapshot_idx", "capture_attempt_first_seen_idx",
            "document_history_lineage_key_idx", "health_event_created_idx",
            "protected_action_request_status_created_idx", "recovery_artifact_cleanup_snapshot_state_idx",
            "recovery_artifact_cleanup_source_state_idx", "recovery_artifact_cleanup_state_eligible_idx",
            "recovery_operation_active_idx", "recovery_operation_snapshot_idx", "snapshot_accepted_idx",
            "snapshot_blob_idx", "snapshot_history_accepted_idx", "snapshot_history_kind_idx",
            "snapshot_preview_generator_idx", "staged_candidate_claimed_idx",
            "staged_candidate_status_staged_idx"}));
    // A capture's duplicate test finds the history's latest snapshot without reading the others.
    const auto plan = texts(store.query("EXPLAIN QUERY PLAN SELECT * FROM snapshot WHERE history_id = ? "
                                        "ORDER BY accepted_at DESC LIMIT 1;",
                                        {std::string("history")}),
                            "detail");
    // A single SEARCH step means that the index serves both the filter and the order. Without the
    // date in the index, SQLite would add a step that sorts the history's rows before LIMIT 1
    // could take one.
    EXPECT_EQ(plan, std::vector<std::string>{
                        "SEARCH snapshot USING INDEX snapshot_history_accepted_idx (history_id=?)"});

    // The journal mode is kept in the database file, but synchronous and foreign_keys belong to a
    // connection, so they have to be asked through the store and not through a second connection.
    EXPECT_EQ(store.query("PRAGMA journal_mode;").at(0).string("journal_mode"), "wal");
    EXPECT_EQ(store.query("PRAGMA synchronous;").at(0).int64("synchronous"), 1);  // NORMAL
    EXPECT_EQ(store.query("PRAGMA foreign_keys;").at(0).int64("foreign_keys"), 1);

    const auto settings = store.query("SELECT * FROM app_settings;");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].int64("id"), 1);
    EXPECT_EQ(settings[0].int64("broker_mode_enabled"), 1);
    // The same 9 is the lowest version that a reopened database may have in
    // EveryOpenForcesBrokerModeAndRaisesTheSchemaVersion, so the two tests change together.
    EXPECT_EQ(settings[0].int64("schema_version"), 9);
    EXPECT_EQ(settings[0].int64("storage_version"), 1);
    EXPECT_EQ(settings[0].string("snapshot_retention_policy"), "indefinite");
    EXPECT_TRUE(settings[0].date("updated_at"));

    const auto state = store.query("SELECT * FROM service_state;");
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state[0].int64("id"), 1);
    EXPECT_EQ(state[0].string("aggregate_status"), "paused");
    EXPECT_EQ(state[0].string("helper_registration_state"), "notRegistered");
    EXPECT_EQ(state[0].string("broker_mode"), "inactive");
}

TEST(MetadataStoreSchemaTest, ConstraintsOfTheSchema) {
    StoreFixture fixture;
    auto& store = fixture.store;
    // Both tables hold one row, with id 1, which the open has already made. The id 2 is free, so
    // it is not a duplicate key that refuses these inserts.
    EXPECT_THROW(store.execute("INSERT INTO app_settings (id) VALUES (2);"), MetadataStoreError);
    EXPECT_THROW(store.execute("INSERT INTO service_state (id) VALUES (2);"), MetadataStoreError);

    // A and B both leave lineage_key NULL and are accepted, because SQLite's unique indexes treat
    // NULLs as different from each other. C takes 'k', so D with the same key is refused.
    store.execute("INSERT INTO document_history (id, title, binding_state) VALUES ('A', 't', 'unbound');");
    store.execute("INSERT INTO document_history (id, title, binding_state) VALUES ('B', 't', 'unbound');");
    store.execute(
        "INSERT INTO document_history (id, title, binding_state, lineage_key) VALUES ('C', 't', 'unbound', "
        "'k');");
    EXPECT_THROW(store.execute("INSERT INTO document_history (id, title, binding_state, lineage_key) "
                               "VALUES ('D', 't', 'unbound', 'k');"),
                 MetadataStoreError);

    // The second row differs from this one only in its id, so it is refused for what the other
    // columns hold and not for its primary key.
    store.execute(
        "INSERT INTO recovery_artifact_cleanup (id, snapshot_id, source_id, artifact_path, eligible_at, "
        "state, created_at, updated_at) VALUES ('A', 's', 's', '/p', 0, 'scheduled', 0, 0);");
    EXPECT_THROW(
        store.execute("INSERT INTO recovery_artifact_cleanup (id, snapshot_id, source_id, artifact_path, "
                      "eligible_at, state, created_at, updated_at) VALUES ('B', 's', 's', '/p', 0, "
                      "'scheduled', 0, 0);"),
        MetadataStoreError);
}

TEST(MetadataStoreSchemaTest, EveryOpenForcesBrokerModeAndRaisesTheSchemaVersion) {
    TemporaryDirectory folder;
    const auto databaseURL = folder / "inkvault.sqlite";
    struct Case {
        std::int64_t storedVersion;
        std::int64_t expectedVersion;
    };
    // All three rounds use one database. Version 4 is raised to 9, 9 stays, and 12 stays as well:
    // an open does not lower a version that is higher than its own.
    for (const Case c : {Case{4, 9}, Case{9, 9}, Case{12, 12}}) {
        {
            // The block closes this store before the next one opens, so the values set here are
            // what the second open finds on disk.
            MetadataStore store(databaseURL, nullptr);
            store.execute(
                "UPDATE app_settings SET broker_mode_enabled = 0, schema_version = ?, "
                "monitoring_enabled = 1 WHERE id = 1;",
                {c.storedVersion});
        }
        MetadataStore store(databaseURL, nullptr);
        const auto settings = store.query("SELECT * FROM app_settings;").at(0);
        EXPECT_EQ(settings.int64("broker_mode_enabled"), 1);
        EXPECT_EQ(settings.int64("schema_version"), c.expectedVersion);
        EXPECT_EQ(settings.int64("monitoring_enabled"), 1);  // nothing else changes
        // The rounds open the database six times in all, and the row made by the first open must
        // not be added again.
        EXPECT_EQ(store.query("SELECT COUNT(*) AS n FROM service_state;").at(0).int64("n"), 1);
    }
}

TEST(MetadataStoreOpenTest, FailuresToOpenNameTheDatabaseAndAreLogged) {
    TemporaryDirectory folder;
    const auto logger = std::make_shared<RuntimeDiagnosticsLogger>(folder / "Logs");
    // A plain file stands where a parent folder is needed, so creating the folders below it fails
    // with "Not a directory".
    testing::writeFile(folder / "file", "x");
    // The folder cannot be created: said as a database that cannot be used, naming the folder.
    try {
        MetadataStore store(folder / "file" / "Metadata" / "inkvault.sqlite", logger);
        ADD_FAILURE() << "expected an error";
    } catch (const MetadataDatabaseUnavailableError& error) {
        EXPECT_EQ(error.problem(), MetadataDatabaseProblem::folderUnavailable);
        EXPECT_EQ(error.message(),
                  "Quillstash cannot create the folder " + (folder / "file" / "Metadata").string() +
                      " of its storage (Not a directory). Make sure " + (folder / "file").string() +
                      " is a folder the user who runs Quillstash may write to, or set "
                      "INKVAULT_STORAGE_ROOT to such a folder; then try again.");
    }

    const auto directory = folder / "folder.sqlite";
    std::filesystem::create_directories(directory);
    const auto garbage = folder / "garbage.sqlite";
    // One block of the letter g has no SQLite header, so SQLite reports SQLITE_NOTADB. The content
    // is compared again at the end, to show that the file was not replaced.
    testing::writeFile(garbage, std::string(4096, 'g'));
    const auto unreadable = folder / "unreadable.sqlite";
    const auto unwritable = folder / "unwritable.sqlite";
    for (const auto& path : {unreadable, unwritable}) {
        MetadataStore store(path, nullptr);
        store.execute("UPDATE app_settings SET broker_mode_enabled = 0;");  // the next open must write
    }

    using Operation = testing::FaultInjectingVFS::Operation;
    testing::FaultInjectingVFS vfs;
    struct Case {
        std::filesystem::path databaseURL;
        // Run just before this case opens its database, so that building the databases above is
        // not disturbed by an injected fault.
        std::function<void()> arrange;
        std::string loggedMessage;
        int extendedResultCode;
        /// For a database that cannot be opened at all: what is wrong and the message that says so.
        std::optional<MetadataDatabaseProblem> problem;
        // Left empty where `problem` has no value; such a case is checked against loggedMessage
        // alone, through throwsStoreError().
        std::string unavailableMessage;
    };
    const std::string folderText = folder.path().string();
    const Case cases[] = {
        {directory, [] {}, "Failed to open SQLite database at " + directory.string(), SQLITE_CANTOPEN,
         MetadataDatabaseProblem::inaccessible,
         "Quillstash cannot read and write the metadata database " + directory.string() +
             " (unable to open database file). Give the user who runs Quillstash read and write access to " +
             directory.string() + " and to the folder " + folderText +
             " (or run Quillstash as the user who owns them); then try again."},
        {garbage, [] {}, "Failed to open SQLite database at " + garbage.string() + ": file is not a database",
         SQLITE_NOTADB, MetadataDatabaseProblem::notADatabase,
         "The metadata database " + garbage.string() +
             " is not a database Quillstash can read (file is not a database); Quillstash left it as it is. "
             "Put a good copy of it back from a backup, or move it out of " +
             folderText + " (keep it) so that a new database can be made; then try again."},
        // SQLite reads the file's header as it opens it; an I/O error is the store's own error.
        {unreadable, [&] { vfs.inject(Operation::read, "unreadable.sqlite", SQLITE_IOERR_READ); },
         "Failed to open SQLite database at " + unreadable.string(), SQLITE_IOERR_READ, std::nullopt, ""},
        {unwritable, [&] { vfs.inject(Operation::write, "unwritable.sqlite-wal", SQLITE_IOERR_WRITE); },
         "Failed to open SQLite database at " + unwritable.string() + ": disk I/O error", SQLITE_IOERR_WRITE,
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.databaseURL.filename().string());
        c.arrange();
        // A database that cannot be used at all ends in MetadataDatabaseUnavailableError with a
        // message for the user, while an I/O error stays a MetadataStoreError. Both leave the same
        // kind of log entry, which is checked after the branches.
        if (c.problem) {
            try {
                MetadataStore store(c.databaseURL, logger);
                ADD_FAILURE() << "expected an error";
                // Without an error there is no new log entry, and the checks below would compare
                // this case with the entry of an earlier one.
                continue;
            } catch (const MetadataDatabaseUnavailableError& error) {
                EXPECT_EQ(error.problem(), *c.problem);
                EXPECT_EQ(error.databaseURL(), c.databaseURL);
                EXPECT_EQ(error.message(), c.unavailableMessage);
            }
        } else if (!throwsStoreError([&] { MetadataStore store(c.databaseURL, logger); }, c.loggedMessage,
                                     c.extendedResultCode)) {
            continue;
        }
        // The log keeps SQLite's own failure, whatever the caller is told.
        const auto lines = readLines(logger->logFileURL());
        // One entry fills two lines: the message on the second to last line and the indented
        // details on the last.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_TRUE(lines[lines.size() - 2].ends_with("] [ERROR] [sqlite] " + c.loggedMessage))
            << lines[lines.size() - 2];
        EXPECT_TRUE(lines.back().starts_with("  database_path=" + c.databaseURL.string() + " "))
            << lines.back();
        // The spaces around the pair make it match a whole number. Without the last one, the code
        // 26 of SQLITE_NOTADB would also be found in 266, the code of SQLITE_IOERR_READ.
        EXPECT_TRUE(lines.back().find(" extended_errcode=" + std::to_string(c.extendedResultCode) + " ") !=
                    std::string::npos)
            << lines.back();
    }
    // The faults must go before the two databases are opened again, or those opens would fail as
    // they did in the loop.
    vfs.clear();
    // Nothing was changed: the garbage stays garbage, the other two open as they were.
    EXPECT_EQ(testing::readFile(garbage), std::string(4096, 'g'));
    for (const auto& path : {unreadable, unwritable}) {
        MetadataStore store(path, logger);
        // The setting was left at 0 above and the failed opens could not change that, so a 1 shows
        // that this open both read the database and wrote to it.
        EXPECT_EQ(
            store.query("SELECT broker_mode_enabled FROM app_settings;").at(0).int64("broker_mode_enabled"),
            1);
    }
}

/// The real file system, but for the access it refuses, the room it reports and the folders it
/// does not make.
class RestrictedFileManager : public FileManager {
  public:
    // Keyed by the exact path, so a refusal applies only if the store asks with the same path as
    // the test wrote down. The error given here is the one reported as the cause.
    std::map<std::filesystem::path, std::errc> refused;
    // When set, it is the answer for whatever path is asked about. When empty, the real file
    // system is measured.
    std::optional<FileSystemSpace> space;
    std::optional<std::errc> folderRefusal;

    void createDirectory(const std::filesystem::path& path, bool withIntermediateDirectories) const override {
        // Only a folder that is still missing is refused. One that exists goes on to the real
        // call, so a test can set a refusal and still have its existing folders accepted.
        if (folderRefusal && !std::filesystem::is_directory(path)) {
            throw std::system_error(std::make_error_code(*folderRefusal), path.string());
        }
        FileManager::createDirectory(path, withIntermediateDirectories);
    }

    std::error_code accessError(const std::filesystem::path& path, int mode) const override {
        // Only a request that includes write access is refused. With R_OK as 4 and W_OK as 2,
        // asking for 6 gets the listed error, while asking for 4 goes to the real check.
        if (const auto found = refused.find(path); found != refused.end() && (mode & W_OK) != 0) {
            return std::make_error_code(found->second);
        }
        return FileManager::accessError(path, mode);
    }
    std::optional<FileSystemSpace> fileSystemSpace(const std::filesystem::path& path) const override {
        return space ? space : FileManager::fileSystemSpace(path);
    }
};

// The suffixes come back in a fixed order, so two results can be compared as lists, and an empty
// list means that the database stands alone.
std::vector<std::string> sideFilesBeside(const std::filesystem::path& databaseURL) {
    std::vector<std::string> found;
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        if (std::filesystem::exists(databaseURL.string() + suffix)) {
            found.push_back(suffix);
        }
    }
    return found;
}

TEST(MetadataStoreOpenTest, AFileItCannotUseIsNamedAndGetsNoSideFiles) {
    TemporaryDirectory folder;
    const auto databaseURL = folder / "Metadata" / "inkvault.sqlite";
    { MetadataStore store(databaseURL, nullptr); }
    // The cases below compare the side files before and after a refused open, so the starting
    // point must be a database that has none.
    ASSERT_EQ(sideFilesBeside(databaseURL), std::vector<std::string>{}) << "the last connection cleans up";
    const std::string wal = databaseURL.string() + "-wal";
    const std::string shm = databaseURL.string() + "-shm";
    // Where a permission is refused, the message says whose the file is and who asks.
    const auto user = [](uid_t uid) {
        return userDatabaseName(uid).value_or("") + " (uid " + std::to_string(uid) + ")";
    };
    // The test makes the files itself, so owner and running user are the same here. The mode 0644
    // is the one set on the side files in the loop below, and the two must agree.
    const std::string ownedByThisUser =
        user(::geteuid()) + " with mode 0644, and Quillstash runs as " + user(::geteuid());
    struct Case {
        const char* name;
        /// Files laid beside the database first.
        std::vector<std::string> sideFiles;
        // The refusals come from RestrictedFileManager and not from real permission bits, so the
        // cases behave alike for every user, even root, whom permission bits do not stop.
        std::map<std::filesystem::path, std::errc> refused;
        std::string namedFile;
        std::string message;
    };
    const Case cases[] = {
        {"a database opened for reading only",
         {},
         {{databaseURL, std::errc::read_only_file_system}},
         databaseURL.string(),
         "Quillstash cannot read and write the metadata database " + databaseURL.string() +
             " (Read-only file system), so it leaves the database untouched (even a read would make the side "
             "files inkvault.sqlite-wal and inkvault.sqlite-shm beside it, which would stand in the way once "
             "the database is mended). Give the user who runs Quillstash read and write access to " +
             databaseURL.string() +
             " (and to inkvault.sqlite-wal and inkvault.sqlite-shm beside it where they exist), or run "
             "Quillstash as the user who owns it; then try again."},
        {"a write-ahead log it cannot write",
         {wal},
         {{wal, std::errc::permission_denied}},
         wal,
         "Quillstash cannot read and write " + wal + ", the write-ahead log of the metadata database " +
             databaseURL.string() + " (Permission denied: it belongs to " + ownedByThisUser +
             "), so it leaves both untouched. Give the user who runs Quillstash read and write access to " +
             wal +
             " (do not delete it: it may hold changes that are not yet in the database), or run Quillstash "
             "as "
             "the user who owns it; then try again."},
        {"a shared-memory index it cannot write",
         {shm},
         {{shm, std::errc::permission_denied}},
         shm,
         "Quillstash cannot read and write " + shm + ", the shared-memory index of the metadata database " +
             databaseURL.string() + " (Permission denied: it belongs to " + ownedByThisUser +
             "), so it leaves both untouched. Give the user who runs Quillstash read and write access to " +
             shm + ", or run Quillstash as the user who owns it; then try again."},
    };
    const std::string before = testing::readFile(databaseURL);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& file : c.sideFiles) {
            // The mode is set explicitly after the file is written, because a new file's mode
            // would otherwise depend on the umask of whoever runs the test.
            testing::writeFile(file, "");
            std::filesystem::permissions(
                file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                          std::filesystem::perms::group_read | std::filesystem::perms::others_read);
        }
        // Taken after the side files of this case are laid down, so that the comparison below
        // shows both a file the open added and one it removed.
        const auto besideBefore = sideFilesBeside(databaseURL);
        RestrictedFileManager files;
        files.refused = c.refused;
        try {
            // The 0 asks for no read connections and the empty braces pass no callback, so the
            // file manager in the last place is the one thing that differs from an ordinary open.
            MetadataStore store(databaseURL, nullptr, 0, MetadataStore::defaultPageCacheKibibytes, {}, files);
            ADD_FAILURE() << "the store opened";
        } catch (const MetadataDatabaseUnavailableError& error) {
            EXPECT_EQ(error.problem(), MetadataDatabaseProblem::inaccessible);
            EXPECT_EQ(error.message(), c.message);
            // The details carry "path" only when the file at fault is not the database itself.
            EXPECT_EQ(error.details().contains("path"), c.namedFile != databaseURL.string());
        }
        EXPECT_EQ(sideFilesBeside(databaseURL), besideBefore) << "no side file made, none removed";
        // The next case lays down other side files, or none, so these must not be left behind.
        for (const auto& file : c.sideFiles) {
            std::filesystem::remove(file);
        }
    }
    EXPECT_EQ(testing::readFile(databaseURL), before);
}

TEST(MetadataStoreOpenTest, ALinkThatLeadsNowhereIsNotAMissingDatabase) {
    TemporaryDirectory folder;
    const auto databaseURL = folder / "Metadata" / "inkvault.sqlite";
    std::filesystem::create_directories(databaseURL.parent_path());
    // A relative target is resolved from the folder of the link, so this link leads to itself and
    // following it fails with "Too many levels of symbolic links".
    std::filesystem::create_symlink("inkvault.sqlite", databaseURL);  // a loop
    // Becomes true if the open consults the callback passed below, which it must not do for a
    // broken link.
    bool asked = false;
    // The open is refused as a broken link, for `reason`.
    const auto refusedAsBrokenLink = [&](const std::string& reason) {
        try {
            MetadataStore store(databaseURL, nullptr, 0, MetadataStore::defaultPageCacheKibibytes,
                                [&](MetadataDatabaseProblem) { asked = true; });
            ADD_FAILURE() << "the store opened";
        } catch (const MetadataDatabaseUnavailableError& error) {
            EXPECT_EQ(error.problem(), MetadataDatabaseProblem::brokenLink);
            EXPECT_EQ(error.message(), "The metadata database " + databaseURL.string() +
                                           " is a symbolic link that cannot be followed (" + reason +
                                           "), so there is no database file to open. Point the link at "
                                           "the database file, or remove the link so that a new "
                                           "database can be made; then try again.");
        }
    };
    refusedAsBrokenLink("Too many levels of symbolic links");
    EXPECT_FALSE(asked) << "not taken for a missing database, whose backup could not be put back";
    EXPECT_TRUE(std::filesystem::is_symlink(databaseURL));
    // Nor is a link into a folder that does not exist: `cp` would not write through it, and SQLite
    // cannot make the database there. Where it leads is named.
    std::filesystem::remove(databaseURL);
    // Seen from the Metadata folder, "../gone" is the folder "gone" beside it, which does not
    // exist yet. The message must name this resolved path and not the relative text of the link.
    std::filesystem::create_symlink("../gone/inkvault.sqlite", databaseURL);
    refusedAsBrokenLink("it leads to " + (folder / "gone" / "inkvault.sqlite").string() +
                        ", in a folder that does not exist");
    EXPECT_FALSE(asked);
    // The refused open must not make the folder the link points into either.
    EXPECT_FALSE(std::filesystem::exists(folder / "gone"));
    // Into a folder that exists, the link is followed and the database made where it leads.
    std::filesystem::create_directories(folder / "gone");
    { MetadataStore store(databaseURL, nullptr); }
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "gone" / "inkvault.sqlite"));
    // A link to a database is followed as ever.
    std::filesystem::remove(databaseURL);
    { MetadataStore store(folder / "elsewhere.sqlite", nullptr); }
    // This link has an absolute target outside the Metadata folder, and the database there already
    // exists, so the open has only to follow it.
    std::filesystem::create_symlink(folder / "elsewhere.sqlite", databaseURL);
    MetadataStore store(databaseURL, nullptr);
    EXPECT_EQ(store.query("SELECT COUNT(*) AS n FROM app_settings;").at(0).int64("n"), 1);
}

TEST(MetadataStoreOpenTest, AFullFileSystemIsNamedWithItsFreeSpaceNotAsAFailingDisk) {
    TemporaryDirectory folder;
    const auto databaseURL = folder / "Metadata" / "inkvault.sqlite";
    {
        MetadataStore store(databaseURL, nullptr);
        store.execute("UPDATE app_settings SET broker_mode_enabled = 0;");  // the next open must write
    }
    // Another connection keeps the side files, so the open goes ahead and fails where it writes.
    RawDatabase reader(databaseURL);
    (void)reader.scalar("SELECT COUNT(*) FROM app_settings;");
    using Operation = testing::FaultInjectingVFS::Operation;
    struct Case {
        const char* name;
        int resultCode;
        std::uint64_t availableBytes;
        // Whether the failure must be told as a full file system. It follows the result code and
        // not the free bytes: SQLITE_FULL counts even with 500,000,000 bytes free, while a write
        // error with 24 KiB free does not.
        bool full;
    };
    const Case cases[] = {
        {"SQLite's own full disk", SQLITE_FULL, 500'000'000, true},
        {"SQLite's own full disk with little room", SQLITE_FULL, 24 * 1024, true},
        // Only where it grows the shared-memory index does SQLite report a lack of room as an I/O
        // error alone; this open made no index (the reader's is there), so the error is the disk's.
        {"an I/O error with little room", SQLITE_IOERR_WRITE, 24 * 1024, false},
        {"an I/O error with room", SQLITE_IOERR_WRITE, 500'000'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestrictedFileManager files;
        // The size of 4 * 1024 * 1024 = 4194304 bytes and the mount point come back in the
        // expected message, so they must be changed there as well.
        files.space = FileSystemSpace{"/mnt/storage", 4 * 1024 * 1024, c.availableBytes, 10, 100};
        // Made anew in each round, so that a case meets only the fault it injects. The fault sits
        // on the write-ahead log because that is where the pending change of the setting is
        // written first.
        testing::FaultInjectingVFS vfs;
        vfs.inject(Operation::write, "inkvault.sqlite-wal", c.resultCode);
        try {
            MetadataStore store(databaseURL, nullptr, 0, MetadataStore::defaultPageCacheKibibytes, {}, files);
            ADD_FAILURE() << "the store opened";
        } catch (const MetadataDatabaseUnavailableError& error) {
            // Which handler is entered is the verdict. This one stands for a full file system, and
            // the one below for an ordinary I/O error, so each checks the flag of its case before
            // it compares texts.
            EXPECT_TRUE(c.full);
            EXPECT_EQ(error.problem(), MetadataDatabaseProblem::diskFull);
            EXPECT_TRUE(error.message().starts_with(
                "The file system that holds the metadata database " + databaseURL.string() + " is full: " +
                byteCountText(c.availableBytes) + " free of 4194304 bytes (4 MiB) on /mnt/storage"))
                << error.message();
            // The call's own words.
            EXPECT_NE(error.message().find("(database or disk is full)"), std::string::npos) << error.message();
            EXPECT_EQ(error.details().at("fileSystem"), "/mnt/storage");
            EXPECT_EQ(error.details().at("availableBytes"), std::to_string(c.availableBytes));
        } catch (const MetadataStoreError& error) {
            EXPECT_FALSE(c.full) << error.message();
            EXPECT_EQ(error.message(),
                      "Failed to open SQLite database at " + databaseURL.string() + ": disk I/O error");
        }
    }
    // The unit in brackets is the count divided by 1024 for each step: 24576 / 1024 = 24 KiB, and
    // 1572864 / 1048576 = 1.5 MiB. A count below one KiB has no brackets, and a single byte has no
    // plural.
    EXPECT_EQ(byteCountText(24 * 1024), "24576 bytes (24 KiB)");
    EXPECT_EQ(byteCountText(1), "1 byte");
    EXPECT_EQ(byteCountText(1536 * 1024), "1572864 bytes (1.5 MiB)");
}

TEST(MetadataStoreOpenTest, TheOpenIsRefusedForRoomOnlyWhereWhatItWritesDoesNotFitAndThenMakesNothing) {
    TemporaryDirectory folder;
    const auto databaseURL = folder / "Metadata" / "inkvault.sqlite";
    { MetadataStore store(databaseURL, nullptr); }
    const std::string before = testing::readFile(databaseURL);
    constexpr std::uint64_t index = MetadataStore::sharedMemoryIndexBytes;
    // A new database needs room for its own pages and also for the shared-memory index, whereas an
    // existing one without side files needs only the index.
    const std::uint64_t newDatabase = MetadataStore::newDatabaseBytes() + index;
    // The schema's pages: more than the database's first page, less than the whole test disk.
    ASSERT_GT(MetadataStore::newDatabaseBytes(), 4 * MetadataStore::logFrameBytes);
    // Keeps the figure within reason. A schema that grew past 1 MiB would stop the test here
    // instead of giving cases with odd sizes.
    ASSERT_LT(newDatabase, 1024 * 1024);
    struct Case {
        const char* name;
        const char* database;  // the existing database, or a new one
        FileSystemSpace space;
        /// The room the refusal names as needed; 0: the open goes ahead.
        std::uint64_t needed;
    };
    // Ten free files unless a case says otherwise, so that the bytes alone decide in those cases.
    const auto space = [](std::uint64_t available, std::uint64_t files = 10) {
        return FileSystemSpace{"/mnt/storage", 4 * 1024 * 1024, available, files, 100};
    };
    // The limit itself is enough: exactly `index` bytes let the existing database open, and
    // exactly `newDatabase` bytes let a new one be made, while 4096 bytes fewer are refused. Free
    // files count too, so 400,000,000 bytes with none of 100 files left are refused. A file system
    // that reports 0 of 0 files does not count them, and its 0 is not taken for a lack.
    const Case cases[] = {
        {"no room", "inkvault.sqlite", space(0), index},
        {"less than the index", "inkvault.sqlite", space(24 * 1024), index},
        {"room for the index", "inkvault.sqlite", space(index), 0},
        {"868 KiB", "inkvault.sqlite", space(868 * 1024), 0},
        {"room for no more files", "inkvault.sqlite", space(400'000'000, 0), index},
        {"a file system that counts no files", "inkvault.sqlite", {"/mnt/storage", 500'000'000, 400'000'000, 0, 0}, 0},
        {"a new database without room for its tables", "new.sqlite", space(newDatabase - 4096), newDatabase},
        {"a new database with room for its tables", "new.sqlite", space(newDatabase), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto url = folder / "Metadata" / c.database;
        RestrictedFileManager files;
        files.space = c.space;
        try {
            MetadataStore store(url, nullptr, 0, MetadataStore::defaultPageCacheKibibytes, {}, files);
            // Reaching this line is right only for a case that names no needed room. The handler
            // below checks the opposite.
            EXPECT_EQ(c.needed, 0U) << "the store opened";
        } catch (const MetadataDatabaseUnavailableError& error) {
            ASSERT_NE(c.needed, 0U) << error.message();
            EXPECT_EQ(error.problem(), MetadataDatabaseProblem::diskFull);
            EXPECT_EQ(error.details().at("fileSystem"), "/mnt/storage");
            EXPECT_EQ(error.details().at("neededBytes"), std::to_string(c.needed));
            // No call returned a lack of room: what is free and what was needed, not the system's words.
            EXPECT_EQ(error.message().find("No space left on device"), std::string::npos) << error.message();
            EXPECT_NE(error.message().find(byteCountText(c.space.availableBytes) + " free of 4194304 bytes (4 MiB) on /mnt/storage"),
                      std::string::npos)
                << error.message();
            // Where the files have run out, the free bytes are more than what is needed, so a
            // sentence saying "less than" would be untrue and is not expected.
            if (c.space.availableFiles > 0) {
                EXPECT_NE(error.message().find("less than the " + byteCountText(c.needed)), std::string::npos)
                    << error.message();
            }
            EXPECT_EQ(sideFilesBeside(url), std::vector<std::string>{});
            // A refused open must leave things as they were: the existing database is still there,
            // and the new one has not been created.
            EXPECT_EQ(std::filesystem::exists(url), std::string(c.database) == "inkvault.sqlite");
        }
        // The two cases with a new database share this name, so a file made by one round must not
        // be there for the next. Removing a file that does not exist does nothing.
        std::filesystem::remove(folder / "Metadata" / "new.sqlite");
        EXPECT_EQ(sideFilesBeside(databaseURL), std::vector<std::string>{});
    }
    EXPECT_EQ(testing::readFile(databaseURL), before);
    // While another connection has the database open its side files are there: the open makes
    // nothing and goes ahead even without any room (a read needs none).
    RawDatabase reader(databaseURL);
    (void)reader.scalar("SELECT COUNT(*) FROM app_settings;");
    // The same lack of room that was refused in the first case. The difference is the reader
    // above, whose side files are already there.
    RestrictedFileManager files;
    files.space = space(0);
    MetadataStore store(databaseURL, nullptr, 0, MetadataStore::defaultPageCacheKibibytes, {}, files);
    EXPECT_EQ(store.query("SELECT COUNT(*) AS n FROM app_settings;").at(0).int64("n"), 1);
}

TEST(MetadataStoreOpenTest, ADatabaseOnAFileSystemMountedReadOnlyNamesTheMount) {
    TemporaryDirectory folder;
    const auto databaseURL = folder / "Metadata" / "inkvault.sqlite";
    { MetadataStore store(databaseURL, nullptr); }
    struct Case {
        const char* name;
        bool readOnlyMount;
    };
    for (const Case c : {Case{"a read-only mount", true}, Case{"a file without write permission", false}}) {
        SCOPED_TRACE(c.name);
        RestrictedFileManager files;
        // The two causes differ only in this error and in the read-only flag below, and the advice
        // has to differ with them: remounting or another folder for the one, access rights or
        // another user for the other.
        files.refused.emplace(databaseURL, c.readOnlyMount ? std::errc::read_only_file_system
                                                           : std::errc::permission_denied);
        files.space = FileSystemSpace{"/mnt/storage", 4 * 1024 * 1024, 2 * 1024 * 1024, 10, 100, c.readOnlyMount};
        try {
            MetadataStore store(databaseURL, nullptr, 0, MetadataStore::defaultPageCacheKibibytes, {}, files);
            ADD_FAILURE() << "the store opened";
        } catch (const MetadataDatabaseUnavailableError& error) {
            EXPECT_EQ(error.problem(), MetadataDatabaseProblem::inaccessible);
            const std::string& message = error.message();
            // Each comparison holds the result of the search against the flag, so one line demands
            // the words in one case and their absence in the other.
            EXPECT_EQ(message.find("mounted read-only") != std::string::npos, c.readOnlyMount) << message;
            EXPECT_EQ(message.find("Remount /mnt/storage read-write") != std::string::npos, c.readOnlyMount)
                << message;
            EXPECT_EQ(message.find("INKVAULT_STORAGE_ROOT") != std::string::npos, c.readOnlyMount) << message;
            // Who owns the file cannot help with a read-only mount.
            EXPECT_EQ(message.find("the user who owns") != std::string::npos, !c.readOnlyMount) << message;
        }
        EXPECT_EQ(sideFilesBeside(databaseURL), std::vector<std::string>{});
    }
}

TEST(MetadataStoreOpenTest, AFolderItCannotMakeNamesTheDeepestFolderThatCannotBeWritten) {
    TemporaryDirectory folder;
    const auto home = folder / "data home";
    // Only this folder exists. The three below it are missing, which makes it the deepest one that
    // could have been written to.
    std::filesystem::create_directories(home);
    const auto databaseURL = home / "group" / "Inkvault" / "Metadata" / "inkvault.sqlite";
    const auto mode = [](const std::filesystem::path& path) {
        char text[8];
        // The mask keeps the permission bits together with the set-id and sticky bits, at most
        // four octal digits. A folder with mode 755 gives "0755", and the text with its end mark
        // fits the 8 bytes.
        std::snprintf(text, sizeof text, "%04o",
                      static_cast<unsigned>(std::filesystem::status(path).permissions()) & 07777u);
        return std::string(text);
    };
    const auto user =
        userDatabaseName(::geteuid()).value_or("") + " (uid " + std::to_string(::geteuid()) + ")";
    RestrictedFileManager files;
    // Both refusals are needed: this one makes the creation fail, and the one on `home` gives the
    // store a cause to find when it looks upwards through the parents.
    files.folderRefusal = std::errc::permission_denied;
    files.refused = {{home, std::errc::permission_denied}};
    try {
        MetadataStore store(databaseURL, nullptr, 0, MetadataStore::defaultPageCacheKibibytes, {}, files);
        ADD_FAILURE() << "the store opened";
    } catch (const MetadataDatabaseUnavailableError& error) {
        EXPECT_EQ(error.problem(), MetadataDatabaseProblem::folderUnavailable);
        EXPECT_EQ(error.message(),
                  "Quillstash cannot create the folder " + databaseURL.parent_path().string() +
                      " of its storage, because " + home.string() +
                      " cannot be written (Permission denied: it "
                      "belongs to " +
                      user + " with mode " + mode(home) + ", and Quillstash runs as " + user +
                      "). Give the user who runs Quillstash write access to " + home.string() +
                      ", or set INKVAULT_STORAGE_ROOT to a folder it may write to; then try again.");
        // The details name the folder to be repaired, while the message also names the folder that
        // was wanted.
        EXPECT_EQ(error.details().at("path"), home.string());
    }
    // A folder above that may be written is no cause: the folder itself is named, as before.
    files.refused.clear();
    try {
        // Creating the folder still fails here, because folderRefusal stays set. Only the
        // explanation has gone, so the message falls back to the bare error.
        MetadataStore store(databaseURL, nullptr, 0, MetadataStore::defaultPageCacheKibibytes, {}, files);
        ADD_FAILURE() << "the store opened";
    } catch (const MetadataDatabaseUnavailableError& error) {
        EXPECT_EQ(error.problem(), MetadataDatabaseProblem::folderUnavailable);
        EXPECT_TRUE(error.message().starts_with("Quillstash cannot create the folder " +
                                                databaseURL.parent_path().string() +
                                                " of its storage (Permission denied)"))
            << error.message();
        EXPECT_FALSE(error.details().contains("path"));
    }
}

TEST(MetadataStoreOpenTest, AnotherProcessHoldingTheDatabaseForItselfIsFoundWithItsPid) {
    TemporaryDirectory folder;
    const auto databaseURL = folder / "inkvault.sqlite";
    { MetadataStore store(databaseURL, nullptr); }
    // Runs one statement in a child process and keeps its connection open until "done". The store
    // made above is closed by now, which the exclusive case needs: the shared lock of an open
    // connection would keep the child from getting its own.
    const auto holderWith = [&](const char* pragma) {
        return std::make_unique<testing::ForkedChild>(
            [&, pragma](const testing::ForkedChild::Channel& channel) {
                // The statement is passed by value because the parameter ends with holderWith(),
                // and the connection is opened in the child, not inherited. Setting the locking
                // mode takes no lock yet; the SELECT that follows does, so "holding" is sent after
                // it.
                RawDatabase database(databaseURL);
                database.exec(pragma);
                (void)database.scalar("SELECT COUNT(*) FROM app_settings;");
                channel.send("holding");
                return channel.receive() == "done" ? 0 : 1;
            });
    };
    // A connection in exclusive locking mode keeps every other process out while it lives.
    auto holder = holderWith("PRAGMA locking_mode = EXCLUSIVE;");
    ASSERT_EQ(holder->channel().receive(), "holding");
    const auto found = exclusiveDatabaseLockHolder(databaseURL);
    ASSERT_TRUE(found.has_value());
    // Checked on its own before it is read, because a lock may be found without a process id.
    ASSERT_TRUE(found->pid.has_value());
    EXPECT_NE(*found->pid, ::getpid());
    EXPECT_EQ(found->lock, DatabaseLockHolder::Lock::exclusive);
    EXPECT_EQ(databaseBusyLockHolder(databaseURL), found) << "it keeps writers out too";
    holder->channel().send("done");
    EXPECT_EQ(holder->wait(), 0);
    EXPECT_EQ(exclusiveDatabaseLockHolder(databaseURL), std::nullopt) << "let go when it ends";
    // Ordinary readers and writers in WAL mode hold no such lock.
    holder = holderWith("BEGIN IMMEDIATE;");
    // The child now holds an ordinary write lock, which in WAL mode leaves readers alone, so it
    // must not be reported as exclusive.
    ASSERT_EQ(holder->channel().receive(), "holding");
    EXPECT_EQ(exclusiveDatabaseLockHolder(databaseURL), std::nullopt);
    holder->channel().send("done");
    EXPECT_EQ(holder->wait(), 0);
    RawDatabase own(databaseURL);
    // The parent now takes the same kind of lock that was found in the child, again by way of the
    // read on the next line.
    own.exec("PRAGMA locking_mode = EXCLUSIVE;");
    (void)own.scalar("SELECT COUNT(*) FROM app_settings;");
    EXPECT_EQ(exclusiveDatabaseLockHolder(databaseURL), std::nullopt)
        << "this process's own locks do not count";
    // A database that does not exist has no holder; the question gives an empty answer and not an
    // error.
    EXPECT_EQ(exclusiveDatabaseLockHolder(folder / "none.sqlite"), std::nullopt);
}

TEST(MetadataStoreOpenTest, AWriterOfAnotherProcessIsFoundByTheWriteLockOfWALMode) {
    TemporaryDirectory folder;
    const auto databaseURL = folder / "inkvault.sqlite";
    MetadataStore store(databaseURL, nullptr);  // keeps the side files, as a running process does
    const auto holderRunning = [&](const char* statements) {
        // The child uses only the connection it opens itself and leaves alone the store it
        // inherited from the parent, because an SQLite connection must not be used on the other
        // side of a fork.
        return std::make_unique<testing::ForkedChild>(
            [&, statements](const testing::ForkedChild::Channel& channel) {
                RawDatabase database(databaseURL);
                database.exec(statements);
                channel.send("holding");
                return channel.receive() == "done" ? 0 : 1;
            });
    };
    using Lock = DatabaseLockHolder::Lock;
    // Three ways to become the writer. A plain BEGIN takes no lock, so in the third it is the
    // UPDATE that takes the write lock, even though it stores the value that was there before.
    for (const char* begin : {"BEGIN IMMEDIATE;", "BEGIN EXCLUSIVE;",
                              "BEGIN; UPDATE app_settings SET monitoring_enabled = monitoring_enabled;"}) {
        SCOPED_TRACE(begin);
        auto holder = holderRunning(begin);
        ASSERT_EQ(holder->channel().receive(), "holding");
        const auto writer = databaseWriteLockHolder(databaseURL);
        ASSERT_TRUE(writer.has_value());
        EXPECT_EQ(writer->lock, Lock::write);
        ASSERT_TRUE(writer->pid.has_value());
        EXPECT_NE(*writer->pid, ::getpid());
        EXPECT_EQ(exclusiveDatabaseLockHolder(databaseURL), std::nullopt) << "readers go on";
        // With nobody holding the database exclusively, the general question for a busy database
        // must give the writer, with the same process id and lock.
        EXPECT_EQ(databaseBusyLockHolder(databaseURL), writer);
        holder->channel().send("done");
        EXPECT_EQ(holder->wait(), 0);
        EXPECT_EQ(databaseWriteLockHolder(databaseURL), std::nullopt) << "let go when it ends";
    }
    // A reader holds no write lock, and this process's own write does not count.
    auto reader = holderRunning("BEGIN; SELECT COUNT(*) FROM app_settings;");
    ASSERT_EQ(reader->channel().receive(), "holding");
    // The child's transaction has begun and read, so it holds a read lock. That must not be
    // mistaken for the lock of a writer.
    EXPECT_EQ(databaseWriteLockHolder(databaseURL), std::nullopt);
    reader->channel().send("done");
    EXPECT_EQ(reader->wait(), 0);
    store.withImmediateTransaction([&] {
        store.execute("UPDATE app_settings SET monitoring_enabled = monitoring_enabled;");
        // Asked from inside the open transaction: after the commit there would be no lock to find
        // and the check would prove nothing.
        EXPECT_EQ(databaseWriteLockHolder(databaseURL), std::nullopt);
    });
    EXPECT_EQ(databaseWriteLockHolder(folder / "none.sqlite"), std::nullopt);
}

TEST(MetadataStoreWriteProbeTest, AWriteWithoutWaitingIsBusyAtOnceWhileAnotherConnectionHoldsTheDatabase) {
    TemporaryDirectory folder;
    const auto databaseURL = folder / "inkvault.sqlite";
    MetadataStore store(databaseURL, nullptr);
    const auto brokerModeEnabled = [&] {
        return store.query("SELECT broker_mode_enabled AS on_ FROM app_settings;").at(0).int64("on_");
    };
    const SQLText switchOff = "UPDATE app_settings SET broker_mode_enabled = 0;";
    const SQLText switchOn = "UPDATE app_settings SET broker_mode_enabled = 1;";
    // True only for a store error that calls itself busy. Any other store error answers false,
    // like a write that succeeded.
    const auto isBusyAtOnce = [&](const SQLText& statements) {
        try {
            store.writeWithoutWaiting(statements);
        } catch (const MetadataStoreError& error) {
            return error.isBusy();
        }
        return false;  // written: it waited until the holder let go
    };

    // A fresh store has the setting at 1, so the 0 read below shows that the text took effect.
    store.writeWithoutWaiting(switchOff + switchOn + switchOff);
    EXPECT_EQ(brokerModeEnabled(), 0) << "every statement, in one transaction";

    // Another process holds the database for writing and lets go by itself a few seconds later,
    // long before the store's busy timeout would have ended a wait.
    testing::ForkedChild holder([&](const testing::ForkedChild::Channel& channel) {
        RawDatabase database(databaseURL);
        database.exec("BEGIN IMMEDIATE;");
        channel.send("holding");
        (void)channel.receive(std::chrono::seconds(5));
        database.exec("ROLLBACK;");
        return 0;
    });
    ASSERT_EQ(holder.channel().receive(), "holding");
    // The child holds the lock but changes nothing, so if this statement got through after all,
    // the setting would become 1 and the check after the child's end would notice it.
    EXPECT_TRUE(isBusyAtOnce(switchOn)) << "another process's lock";
    holder.channel().send("done");
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(brokerModeEnabled(), 0);

    // A thread of this process holds the store's own write connection: it does not wait behind it.
    std::promise<void> holding;
    std::promise<void> letGo;
    std::thread writer([&] {
        store.withImmediateTransaction([&] {
            store.execute(switchOff);
            holding.set_value();
            // The limit keeps a failure from becoming a deadlock. If the call below waited behind
            // this transaction, the main thread could not reach letGo, but after 5 seconds the
            // commit would let it through and the test would report the failure.
            letGo.get_future().wait_for(std::chrono::seconds(5));
        });
    });
    holding.get_future().wait();
    EXPECT_TRUE(isBusyAtOnce(switchOn)) << "this store's own writer";
    letGo.set_value();
    writer.join();
    EXPECT_EQ(brokerModeEnabled(), 0);

    // A statement the database refuses fails with SQLite's codes, and nothing of it stays.
    try {
        // The first statement is valid and the second is not. If the first were kept, the setting
        // would read 1, so the 0 expected below shows that the whole text was undone.
        store.writeWithoutWaiting(switchOn + "INSERT INTO no_such_table VALUES (1);");
        ADD_FAILURE() << "written";
    } catch (const MetadataStoreError& error) {
        EXPECT_EQ(error.primaryResultCode(), SQLITE_ERROR);
        EXPECT_NE(error.message().find("no such table"), std::string::npos) << error.message();
    }
    EXPECT_EQ(brokerModeEnabled(), 0) << "rolled back";
}

TEST(MetadataStoreStatementTest, QueryAndExecute) {
    StoreFixture fixture;
    auto& store = fixture.store;
    store.execute("CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, data BLOB);");
    EXPECT_TRUE(store.query("SELECT * FROM item;").empty());

    // Only the first statement of a text runs.
    store.execute("INSERT INTO item (name) VALUES ('one'); INSERT INTO item (name) VALUES ('two');");
    EXPECT_EQ(texts(store.query("SELECT name FROM item;"), "name"), std::vector<std::string>{"one"});

    // Values are bound in order; rows come in SQLite's order; the later of two equal names wins.
    store.execute("INSERT INTO item (name, data) VALUES (?, ?);", {"two", Bytes{}});
    // The second column takes the name of the first, so value("name") gives the ids 1 and 2 and
    // not the texts "one" and "two".
    const auto rows = store.query("SELECT name, id AS name, data FROM item WHERE id >= ? ORDER BY id;", {1});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[0].value("name"), SQLiteValue(1));
    EXPECT_EQ(*rows[1].value("name"), SQLiteValue(2));
    // The first row was inserted without data, so its value is a true NULL, in contrast to the
    // empty blob of the second row.
    EXPECT_TRUE(rows[0].value("data")->isNull());
    EXPECT_EQ(rows[1].data("data"), Bytes{});  // an empty blob is bound and read as empty bytes, not NULL
}

TEST(MetadataStoreStatementTest, TextEndsAtItsFirstNulAndIllFormedUTF8IsRepaired) {
    StoreFixture fixture;
    auto& store = fixture.store;
    store.execute("CREATE TABLE item (name TEXT);");
    // The length of 5 is given because the text holds a NUL in the middle. Made from the bare
    // literal, the string would already end after "ab" and the store would have nothing to cut.
    store.execute("INSERT INTO item (name) VALUES (?);", {std::string("ab\0cd", 5)});
    EXPECT_EQ(store.query("SELECT name, length(name) AS n FROM item;").at(0).string("name"), "ab");
    EXPECT_EQ(store.query("SELECT 'x' || char(0) || 'y' AS v;").at(0).string("v"), "x");
    // The bytes are a, FF, b, E2 82. FF cannot occur in UTF-8, and E2 82 is the start of a
    // three-byte character that breaks off; each becomes one U+FFFD, written EF BF BD. The
    // expected literal is split after the first BD because a following "b" would be read as
    // another hex digit of the escape.
    EXPECT_EQ(store.query("SELECT CAST(x'61FF62E282' AS TEXT) AS v;").at(0).string("v"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(store.query("SELECT x'' AS v;").at(0).data("v"), Bytes{});
}

/// The fields of the last runtime-log entry: its line and its details line.
std::pair<std::string, std::string> lastEntry(const StoreFixture& fixture) {
    const auto lines = fixture.logLines();
    if (lines.size() < 2) {
        // With fewer than two lines there is no complete entry. The empty texts returned then
        // match none of the expectations of the callers.
        return {};
    }
    return {lines[lines.size() - 2], lines.back()};
}

TEST(MetadataStoreFailureTest, FailuresCarrySQLitesMessageAndAreLogged) {
    StoreFixture fixture;
    auto& store = fixture.store;
    const std::string path = fixture.databaseURL.string();
    struct Case {
        std::function<void()> call;
        std::string message;
        int extendedResultCode;
        // The second line of the log entry, compared in full, so the order of its fields matters
        // as well.
        std::string details;
    };
    // query() passes on SQLite's message alone, while a failed step in execute() puts the SQL in
    // front. A line break in the SQL turns into a space in the details. The extended code holds
    // the plain one in its low byte: 275 = 256 + 19 for the failed CHECK. A SELECT given to
    // execute() fails with 100, SQLITE_ROW, because a row arrives where the statement should have
    // ended.
    const Case cases[] = {
        {[&] { store.query("SELECT *\nFROM missing_table;"); }, "no such table: missing_table", SQLITE_ERROR,
         "  database_path=" + path +
             " errcode=1 extended_errcode=1 result_code=1 result_name=SQL logic error sql=SELECT * FROM "
             "missing_table; transaction_active=false"},
        {[&] { store.execute("SELECT 1;"); }, "SQLite step failed for SQL: SELECT 1;\nanother row available",
         SQLITE_ROW,
         "  database_path=" + path +
             " errcode=100 extended_errcode=100 result_code=100 result_name=another row available sql=SELECT "
             "1; "
             "transaction_active=false"},
        {[&] { store.execute("INSERT INTO app_settings (id)\nVALUES (2);"); },
         "SQLite step failed for SQL: INSERT INTO app_settings (id)\nVALUES (2);\nCHECK constraint failed: "
         "id = 1",
         SQLITE_CONSTRAINT_CHECK,
         "  database_path=" + path +
             " errcode=19 extended_errcode=275 result_code=19 result_name=constraint failed sql=INSERT INTO "
             "app_settings (id) VALUES (2); transaction_active=false"},
        {[&] {
             // Two values for one placeholder: binding the second is what fails, with "column
             // index out of range".
             store.query("SELECT ?;", {1, 2});
         },
         "column index out of range", SQLITE_RANGE,
         "  database_path=" + path +
             " errcode=25 extended_errcode=25 result_code=25 result_name=column index out of range "
             "sql=SELECT ?; "
             "transaction_active=false"},
        // A query whose step fails after its rows began: SQLite's message alone.
        {[&] { store.query("SELECT json(v) AS j FROM (SELECT '[1]' AS v UNION ALL SELECT '{');"); },
         "malformed JSON", SQLITE_ERROR,
         "  database_path=" + path +
             " errcode=1 extended_errcode=1 result_code=1 result_name=SQL logic error "
             "sql=SELECT json(v) AS j FROM (SELECT '[1]' AS v UNION ALL SELECT '{'); "
             "transaction_active=false"},
        // A text without a statement has no text of its own to bind to.
        {[&] { store.execute("-- nothing", {1}); }, "not an error", SQLITE_MISUSE,
         "  database_path=" + path +
             " errcode=0 extended_errcode=0 result_code=21 result_name=bad parameter or other API misuse "
             "sql=<unavailable> transaction_active=false"},
    };
    for (const auto& c : cases) {
        if (!throwsStoreError(c.call, c.message, c.extendedResultCode)) {
            continue;
        }
        // The entry is in the log by the time the caller sees the error.
        const auto [line, details] = lastEntry(fixture);
        std::string escaped = c.message;
        // The message line shows a line break as a backslash and an n, so the expected text is
        // changed in the same way. The search goes on at `at + 2`, just past the two characters
        // put in: a break at position 1 is followed by a search from position 3.
        for (auto at = escaped.find('\n'); at != std::string::npos; at = escaped.find('\n', at + 2)) {
            escaped.replace(at, 1, "\\n");
        }
        EXPECT_TRUE(line.ends_with("] [ERROR] [sqlite] " + escaped)) << line;
        EXPECT_EQ(details, c.details);
    }
    // The connection stays usable.
    EXPECT_EQ(store.query("SELECT 7 AS v;").at(0).int64("v"), 7);
}

TEST(MetadataStoreFailureTest, LogSaysWhetherATransactionWasOpen) {
    StoreFixture fixture;
    auto& store = fixture.store;
    EXPECT_THROW(store.withImmediateTransaction([&] { store.query("SELECT * FROM missing;"); }),
                 MetadataStoreError);
    // The flag tells the state at the moment of the failure, before the rollback. The second half
    // of the test fails outside a transaction, and its false shows that the first one was really
    // ended.
    EXPECT_TRUE(lastEntry(fixture).second.ends_with(" transaction_active=true"));
    EXPECT_THROW(store.query("SELECT * FROM missing;"), MetadataStoreError);
    EXPECT_TRUE(lastEntry(fixture).second.ends_with(" transaction_active=false"));
}

TEST(MetadataStoreFailureTest, WithoutALoggerFailuresAreOnlyThrown) {
    TemporaryDirectory folder;
    MetadataStore store(folder / "inkvault.sqlite", nullptr);
    EXPECT_THROW(store.query("SELECT * FROM missing;"), MetadataStoreError);
}

// Every text is compiled once and kept; a kept statement must behave exactly as a fresh one.
TEST(MetadataStoreStatementCacheTest, AKeptStatementStartsWithNoValuesBound) {
    StoreFixture fixture;
    auto& store = fixture.store;
    store.execute("CREATE TABLE item (id INTEGER PRIMARY KEY, a, b);");
    // The same text runs three times with fewer values each time. If the values of an earlier run
    // stayed bound, "x" or 1 would turn up in the later rows where NULL is expected.
    store.execute("INSERT INTO item (a, b) VALUES (?, ?);", {"x", 1});
    store.execute("INSERT INTO item (a, b) VALUES (?, ?);", {"y"});  // b is unbound: NULL
    store.execute("INSERT INTO item (a, b) VALUES (?, ?);");
    const auto rows = store.query("SELECT a, b FROM item ORDER BY id;");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].string("a"), "x");
    EXPECT_EQ(rows[0].int64("b"), 1);
    EXPECT_EQ(rows[1].string("a"), "y");
    EXPECT_TRUE(rows[1].value("b")->isNull());
    EXPECT_TRUE(rows[2].value("a")->isNull());
    EXPECT_TRUE(rows[2].value("b")->isNull());

    // The ids are asked for out of order, so a value left over from the call before would fetch
    // the wrong row. Row 3 has a NULL in `a`, which coalesce turns into "-".
    for (const std::int64_t id : {3, 1, 2}) {
        EXPECT_EQ(texts(store.query("SELECT coalesce(a, '-') AS a FROM item WHERE id = ?;", {id}), "a"),
                  std::vector<std::string>{id == 1   ? "x"
                                           : id == 2 ? "y"
                                                     : "-"});
    }
    // Only the first statement of a text runs, on every call.
    for (int i = 0; i < 2; ++i) {
        store.execute("INSERT INTO item (a) VALUES ('one'); INSERT INTO item (a) VALUES ('two');");
    }
    // Two calls store "one" twice and "two" not at all: the second call starts again at the first
    // statement and does not go on with the rest of the text.
    EXPECT_EQ(texts(store.query("SELECT a FROM item WHERE a IN ('one', 'two');"), "a"),
              (std::vector<std::string>{"one", "one"}));
}

TEST(MetadataStoreStatementCacheTest, AFailedStatementIsResetAndRunsAgain) {
    StoreFixture fixture;
    auto& store = fixture.store;
    store.execute("CREATE TABLE item (id INTEGER PRIMARY KEY, doc TEXT);");
    const SQLText insert = "INSERT INTO item (id, doc) VALUES (?, ?);";
    store.execute(insert, {1, "[1]"});
    EXPECT_THROW(store.execute(insert, {1, "[2]"}), MetadataStoreError);  // the same key again
    // SQLite stores this text without complaint, and only json() refuses it. The query below
    // therefore yields the row of id 1 and then fails at id 2, in the middle of its rows.
    store.execute(insert, {2, "not json"});

    // A query that fails after its first row, and an execute that stops at a row, leave no statement
    // running: otherwise the table could not be dropped below ("database table is locked").
    const SQLText parse = "SELECT json(doc) AS v FROM item ORDER BY id;";
    EXPECT_THROW(store.query(parse), MetadataStoreError);
    EXPECT_THROW(store.execute("SELECT * FROM item;"), MetadataStoreError);
    // sqlite_stmt lists the statements of a connection and tells which are running. The counting
    // query is itself running while it counts, so the filter on its text leaves it out.
    EXPECT_EQ(
        store.query("SELECT count(*) AS n FROM sqlite_stmt WHERE busy AND sql NOT LIKE '%sqlite_stmt%';")
            .at(0)
            .int64("n"),
        0);
    // Repairs the row that made the query fail, so the same text, run again, can now return both
    // rows.
    store.execute("UPDATE item SET doc = ? WHERE id = ?;", {"[3]", 2});
    EXPECT_EQ(texts(store.query(parse), "v"), (std::vector<std::string>{"[1]", "[3]"}));

    // In a transaction the same holds, and the rollback undoes what the statement did before.
    EXPECT_THROW(store.withImmediateTransaction([&] {
        // The first of the two equal inserts succeeds and the second breaks the primary key, so
        // there is a change for the rollback to undo.
        store.execute(insert, {5, "[5]"});
        store.execute(insert, {5, "[5]"});
    }),
                 MetadataStoreError);
    store.execute(insert, {6, "[6]"});
    // The ids are 1, 2 and 6. If the row with id 5 had survived the rollback, the count would be
    // 4.
    EXPECT_EQ(store.query("SELECT count(*) AS n FROM item;").at(0).int64("n"), 3);
    store.execute("DROP TABLE item;");
}

TEST(MetadataStoreStatementCacheTest, SchemaChangesAreSeenAndReportedAsWithoutTheCache) {
    StoreFixture fixture;
    auto& store = fixture.store;
    // A second connection outside the store, so the store gets no notice of its changes and has to
    // find them through SQLite.
    RawDatabase other(fixture.databaseURL);
    store.execute("CREATE TABLE item (a);");
    store.execute("INSERT INTO item (a) VALUES (1);");
    const SQLText selectAll = "SELECT * FROM item;";
    EXPECT_EQ(store.query(selectAll).at(0).size(), 1u);

    // A column added by this connection or by another one shows in the kept "SELECT *".
    store.execute("ALTER TABLE item ADD COLUMN b DEFAULT 2;");
    // The row was stored before the column existed, so the 2 is the default of the new column,
    // seen by a text that was first compiled for one column.
    EXPECT_EQ(store.query(selectAll).at(0).int64("b"), 2);
    other.exec("ALTER TABLE item ADD COLUMN c DEFAULT 3;");
    EXPECT_EQ(store.query(selectAll).at(0).int64("c"), 3);

    // A table dropped by this connection: a kept statement fails as a text that does not compile.
    store.execute("DROP TABLE item;");
    try {
        store.execute("INSERT INTO item (a) VALUES (1);");
        FAIL() << "expected an error";
    } catch (const MetadataStoreError& error) {
        // The message has no "SQLite step failed" in front, although this text had run before and
        // may be kept: it is the message that a newly compiled text would give.
        EXPECT_EQ(error.message(), "no such table: item");
    }
    EXPECT_TRUE(lastEntry(fixture).second.find(" result_code=1 ") != std::string::npos);
    EXPECT_THROW(store.query(selectAll), MetadataStoreError);

    // Made again by the other connection, the table is found by the same texts.
    other.exec("CREATE TABLE item (z); INSERT INTO item (z) VALUES (9);");
    // The new table has a column z and no a, so the text that failed a moment ago must be compiled
    // anew to give this answer.
    EXPECT_EQ(store.query(selectAll).at(0).int64("z"), 9);
}

TEST(MetadataStoreStatementCacheTest, KeptStatementsAreBoundedAndFinalizedOnClose) {
    TemporaryDirectory folder;
    const auto databaseURL = folder / "inkvault.sqlite";
    {
        // The store lives only inside this block, so that its closing can be checked afterwards by
        // looking for the log file.
        MetadataStore store(databaseURL, nullptr);
        // 300 distinct texts: "SELECT ?;", "SELECT ?, ?;", …
        for (std::size_t count = 1; count <= 300; ++count) {
            std::vector<SQLiteValue> values;
            for (std::size_t i = 0; i < count; ++i) {
                values.emplace_back(static_cast<std::int64_t>(i));
            }
            // The alias belongs to the last placeholder only. With a count of 3 the values 0, 1
            // and 2 are bound and `last` is 2, so a value bound at the wrong place would show.
            const auto rows =
                store.query(SQLText("SELECT ") + SQLText::placeholders(count) + " AS last;", values);
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].int64("last"), static_cast<std::int64_t>(count - 1));
        }
        // More than 300 texts have run by now, so a count of at most 130 shows that older
        // statements were dropped, and at least 100 that the store does keep a good number. The
        // range leaves the exact limit open.
        const auto kept = store.query("SELECT count(*) AS n FROM sqlite_stmt;").at(0).int64("n");
        EXPECT_GE(kept, 100);
        EXPECT_LE(kept, 130);
    }
    // With every statement finalized the connection really closed: the last connection of a
    // database in WAL mode checkpoints and removes the log.
    EXPECT_FALSE(std::filesystem::exists(folder / "inkvault.sqlite-wal"));
}

TEST(MetadataStoreStatementCacheTest, ThreadsShareKeptStatements) {
    StoreFixture fixture;
    auto& store = fixture.store;
    store.execute("CREATE TABLE item (thread INTEGER, n INTEGER);");
    std::vector<std::thread> threads;
    for (std::int64_t thread = 0; thread < 6; ++thread) {
        // The thread number is captured by value because the loop goes on changing its own
        // variable while the threads run.
        threads.emplace_back([&store, thread] {
            for (std::int64_t n = 0; n < 100; ++n) {
                store.execute("INSERT INTO item (thread, n) VALUES (?, ?);", {thread, n});
                // The other threads use the same two texts with their own numbers. Each thread
                // must still find its newest n as the largest, so its write is visible to its next
                // read and its values are not mixed with another thread's.
                const auto rows = store.query("SELECT max(n) AS n FROM item WHERE thread = ?;", {thread});
                EXPECT_EQ(rows.at(0).int64("n"), n);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Since n stays below 1000, thread * 1000 + n is different for each pair: thread 2 with n = 5
    // gives 2005. Six threads with 100 rows each make 600, and a pair that was lost or stored
    // under another thread's values would lower the count.
    EXPECT_EQ(store.query("SELECT count(DISTINCT thread * 1000 + n) AS n FROM item;").at(0).int64("n"), 600);
}

}  // namespace
}  // namespace inkvault
