#include "InkvaultCore/store/MetadataStore.hpp"

#include <chrono>
#include <cstring>
#include <list>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <sqlite3.h>
#include <unicode/utf8.h>

#include "InkvaultCore/store/MetadataSchema.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {
namespace {

constexpr int busyTimeoutMilliseconds = 15000;
// More than the distinct statements the repositories run, so a steady workload compiles each once.
constexpr std::size_t statementCacheCapacity = 128;

/// Switches the database to the write-ahead log. Switching a new database takes an exclusive lock,
/// and SQLite reports a busy database at once, without waiting, when two connections attempt it
/// together (as two processes starting on a new storage root do); so a busy result is retried for
/// as long as the busy timeout would have waited.
void enableWriteAheadLog(sqlite3* db) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMilliseconds);
    for (;;) {
        char* error = nullptr;
        if (sqlite3_exec(db, "PRAGMA journal_mode = WAL;", nullptr, nullptr, &error) == SQLITE_OK) {
            return;
        }
        const std::string message = error != nullptr ? error : "Unknown SQLite error";
        sqlite3_free(error);
        if ((sqlite3_errcode(db) & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
            throw MetadataStoreError(message);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "Unknown error";
    }
}

/// UTF-8 text as stored, with every ill-formed sequence replaced by U+FFFD.
std::string repairedUTF8(const char* bytes, std::size_t length) {
    std::string text;
    text.reserve(length);
    const auto* input = reinterpret_cast<const std::uint8_t*>(bytes);
    const auto end = static_cast<std::int32_t>(length);
    std::int32_t index = 0;
    while (index < end) {
        const std::int32_t start = index;
        UChar32 codePoint;
        U8_NEXT(input, index, end, codePoint);
        if (codePoint < 0) {
            text += "\xEF\xBF\xBD";
        } else {
            text.append(bytes + start, static_cast<std::size_t>(index - start));
        }
    }
    return text;
}

SQLiteValue columnValue(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            return SQLiteValue(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
        case SQLITE_FLOAT:
            return SQLiteValue(sqlite3_column_double(statement, column));
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            if (text == nullptr) {
                return SQLiteValue(std::string());
            }
            // Text ends at its first NUL character.
            return SQLiteValue(repairedUTF8(text, std::strlen(text)));
        }
        case SQLITE_BLOB: {
            const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
            const int size = sqlite3_column_bytes(statement, column);
            return SQLiteValue(blob == nullptr || size <= 0 ? Bytes() : Bytes(blob, blob + size));
        }
        default:
            return SQLiteValue();
    }
}

int bindValue(sqlite3_stmt* statement, int index, const SQLiteValue& value) {
    return std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, std::int64_t>) {
                return sqlite3_bind_int64(statement, index, payload);
            } else if constexpr (std::is_same_v<T, double>) {
                return sqlite3_bind_double(statement, index, payload);
            } else if constexpr (std::is_same_v<T, std::string>) {
                // Length -1: the text ends at its first NUL character.
                return sqlite3_bind_text(statement, index, payload.c_str(), -1, SQLITE_TRANSIENT);
            } else if constexpr (std::is_same_v<T, Bytes>) {
                if (payload.empty()) {
                    return sqlite3_bind_zeroblob(statement, index, 0);  // an empty blob, not NULL
                }
                return sqlite3_bind_blob64(statement, index, payload.data(), payload.size(),
                                           SQLITE_TRANSIENT);
            } else {
                return sqlite3_bind_null(statement, index);
            }
        },
        value.storage());
}

std::string withLineFeedsAsSpaces(std::string text) {
    for (char& c : text) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return text;
}

/// A failed statement: the error message and the details of its runtime-log entry, gathered at the
/// moment of failure.
struct StatementFailure {
    std::string message;
    RuntimeDiagnosticsLogger::Details details;
};

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

/// Whether an authorizer action code changes the schema (creates, drops or alters something).
bool changesSchema(int action) {
    switch (action) {
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_TEMP_INDEX:
        case SQLITE_CREATE_TEMP_TABLE:
        case SQLITE_CREATE_TEMP_TRIGGER:
        case SQLITE_CREATE_TEMP_VIEW:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_VIEW:
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_TEMP_INDEX:
        case SQLITE_DROP_TEMP_TABLE:
        case SQLITE_DROP_TEMP_TRIGGER:
        case SQLITE_DROP_TEMP_VIEW:
        case SQLITE_DROP_TRIGGER:
        case SQLITE_DROP_VIEW:
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
        case SQLITE_ALTER_TABLE:
        case SQLITE_CREATE_VTABLE:
        case SQLITE_DROP_VTABLE:
            return true;
        default:
            return false;
    }
}

/// Compiled statements of one connection, keyed by their SQL text, at most `capacity` of them; the
/// least recently used is finalized first. Statements rest reset, with no values bound.
///
/// A statement that changes the schema empties the cache once it has run: every text is then
/// compiled against the new schema, so a text that no longer compiles fails as a compile error, as
/// it would without the cache (SQLite's own re-compiling of a kept statement inside its step would
/// report the same problem as a step failure). The connection's authorizer tells which statements
/// change the schema while they are compiled; it never refuses anything.
class StatementCache {
  public:
    struct Statement {
        sqlite3_stmt* handle = nullptr;
        bool changesSchema = false;
    };

    StatementCache(sqlite3* db, std::size_t capacity) : db_(db), capacity_(capacity) {
        sqlite3_set_authorizer(db_, &StatementCache::authorize, this);
    }
    /// Finalizes the kept statements and removes the authorizer; must run before the connection
    /// closes (the destructor of the owning connection calls it).
    void detach() {
        clear();
        sqlite3_set_authorizer(db_, nullptr, nullptr);
    }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    /// The statement kept for `text`, or none.
    std::optional<Statement> find(std::string_view text) {
        const auto found = index_.find(text);
        if (found == index_.end()) {
            return std::nullopt;
        }
        entries_.splice(entries_.begin(), entries_, found->second);
        return found->second->statement;
    }

    /// Compiles the first statement of `text` (SQLite's result code; the handle is null for a text
    /// without a statement) and keeps it when there is one.
    int prepare(std::string text, Statement& statement) {
        compilingSchemaChange_ = false;
        // Length -1: only the first statement of the text is compiled, up to its first NUL.
        const int prepared =
            sqlite3_prepare_v3(db_, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement.handle, nullptr);
        statement.changesSchema = compilingSchemaChange_;
        if (prepared != SQLITE_OK || statement.handle == nullptr) {
            return prepared;
        }
        if (entries_.size() >= capacity_) {
            const auto last = std::prev(entries_.end());
            sqlite3_finalize(last->statement.handle);
            index_.erase(last->text);
            entries_.erase(last);
        }
        entries_.push_front(Entry{std::move(text), statement});
        index_.emplace(entries_.front().text, entries_.begin());
        return prepared;
    }

    /// Finalizes every kept statement.
    void clear() {
        for (const auto& entry : entries_) {
            sqlite3_finalize(entry.statement.handle);
        }
        index_.clear();
        entries_.clear();
    }

  private:
    struct Entry {
        std::string text;
        Statement statement;
    };

    static int authorize(void* cache, int action, const char*, const char*, const char*, const char*) {
        if (changesSchema(action)) {
            static_cast<StatementCache*>(cache)->compilingSchemaChange_ = true;
        }
        return SQLITE_OK;
    }

    sqlite3* db_;
    std::size_t capacity_;
    bool compilingSchemaChange_ = false;
    std::list<Entry> entries_;  // most recently used first; nodes never move, so keys stay valid
    std::unordered_map<std::string_view, std::list<Entry>::iterator, TextHash, std::equal_to<>> index_;
};

/// Leaves a statement reset and without bound values, on every way out of a call.
class StatementReset {
  public:
    explicit StatementReset(sqlite3_stmt* statement) : statement_(statement) {}
    ~StatementReset() {
        if (statement_ != nullptr) {
            sqlite3_reset(statement_);
            sqlite3_clear_bindings(statement_);
        }
    }
    StatementReset(const StatementReset&) = delete;
    StatementReset& operator=(const StatementReset&) = delete;

  private:
    sqlite3_stmt* statement_;
};

/// Binds and steps one statement (to its end for a query, once for an execute), compiling it when
/// the cache has none for its text, and leaves it reset.
std::optional<StatementFailure> runStatement(sqlite3* db, StatementCache& cache,
                                             const std::filesystem::path& databaseURL, std::string_view text,
                                             const std::vector<SQLiteValue>& bindings,
                                             std::vector<SQLiteRow>* rows, bool& changedSchema) {
    const auto failure = [&](std::string message, int resultCode, std::string sqlDetail) {
        return StatementFailure{
            std::move(message),
            {
                {"database_path", databaseURL.string()},
                {"errcode", std::to_string(sqlite3_errcode(db))},
                {"extended_errcode", std::to_string(sqlite3_extended_errcode(db))},
                {"result_code", std::to_string(resultCode)},
                {"result_name", sqlite3_errstr(resultCode)},
                {"sql", withLineFeedsAsSpaces(std::move(sqlDetail))},
                {"transaction_active", sqlite3_get_autocommit(db) == 0 ? "true" : "false"},
            }};
    };

    StatementCache::Statement compiled;
    if (const auto kept = cache.find(text)) {
        compiled = *kept;
    } else {
        const int prepared = cache.prepare(std::string(text), compiled);
        if (prepared != SQLITE_OK) {
            return failure(sqlite3_errmsg(db), prepared, std::string(text));
        }
        // A text without a statement (white space, comments) is not kept, and SQLite refuses to
        // step it below as it always did.
    }
    changedSchema = compiled.changesSchema;
    sqlite3_stmt* const statement = compiled.handle;
    // Failure details are gathered in the return expressions, before the statement is reset.
    const StatementReset reset(statement);
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const int bound = bindValue(statement, static_cast<int>(i + 1), bindings[i]);
        if (bound != SQLITE_OK) {
            const char* ownText = statement != nullptr ? sqlite3_sql(statement) : nullptr;
            return failure(sqlite3_errmsg(db), bound, ownText != nullptr ? ownText : "<unavailable>");
        }
    }
    if (rows == nullptr) {
        const int stepped = sqlite3_step(statement);
        if (stepped != SQLITE_DONE) {
            std::string message = "SQLite step failed for SQL: ";
            message += text;
            message += '\n';
            message += sqlite3_errmsg(db);
            return failure(std::move(message), stepped, std::string(text));
        }
        return std::nullopt;
    }
    for (;;) {
        const int stepped = sqlite3_step(statement);
        if (stepped == SQLITE_DONE) {
            return std::nullopt;
        }
        if (stepped != SQLITE_ROW) {
            return failure(sqlite3_errmsg(db), stepped, std::string(text));
        }
        SQLiteRow row;
        const int columnCount = sqlite3_column_count(statement);
        for (int column = 0; column < columnCount; ++column) {
            const char* name = sqlite3_column_name(statement, column);
            row.values.insert_or_assign(name != nullptr ? name : "", columnValue(statement, column));
        }
        rows->push_back(std::move(row));
    }
}

}  // namespace

TransactionRollbackFailure::TransactionRollbackFailure(std::exception_ptr operationError,
                                                       std::exception_ptr rollbackError)
    : std::runtime_error("The transaction failed, and rollback also failed. Operation error: " +
                         describe(operationError) + " Rollback error: " + describe(rollbackError)),
      operationError_(std::move(operationError)),
      rollbackError_(std::move(rollbackError)) {}

/// The open connection and its compiled statements; closing it is the last thing the store does.
class MetadataStore::SQLiteConnection {
  public:
    explicit SQLiteConnection(sqlite3* handle) : db(handle), statements(handle, statementCacheCapacity) {}
    ~SQLiteConnection() {
        statements.detach();
        sqlite3_close_v2(db);
    }
    SQLiteConnection(const SQLiteConnection&) = delete;
    SQLiteConnection& operator=(const SQLiteConnection&) = delete;

    sqlite3* const db;
    StatementCache statements;
};

MetadataStore::MetadataStore(std::filesystem::path databaseURL,
                             std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger)
    : databaseURL_(std::move(databaseURL)), diagnosticsLogger_(std::move(diagnosticsLogger)) {
    FileManager::defaultManager().createDirectory(databaseURL_.parent_path(), true);

    const std::string path = databaseURL_.string();
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        if (db != nullptr) {
            sqlite3_close_v2(db);
        }
        throw MetadataStoreError("Failed to open SQLite database at " + path);
    }
    if (db == nullptr) {
        throw MetadataStoreError("SQLite returned a null database handle for " + path);
    }
    try {
        // The busy timeout comes first, so that switching the journal mode and migrating wait for
        // another process that is opening the same database instead of failing at once.
        sqlite3_busy_timeout(db, busyTimeoutMilliseconds);
        enableWriteAheadLog(db);
        metadata_schema::runScript(db, "PRAGMA synchronous = NORMAL;");
        metadata_schema::runScript(db, "PRAGMA foreign_keys = ON;");
        metadata_schema::apply(db);
    } catch (...) {
        sqlite3_close_v2(db);
        throw;
    }
    connection_ = std::make_unique<SQLiteConnection>(db);
}

MetadataStore::~MetadataStore() = default;

std::unique_lock<std::mutex> MetadataStore::lockConnection() {
    std::unique_lock lock(connectionMutex_);
    const auto self = std::this_thread::get_id();
    transactionEnded_.wait(lock, [&] { return !transactionOwner_ || *transactionOwner_ == self; });
    return lock;
}

bool MetadataStore::ownsOpenTransaction() const {
    std::lock_guard lock(connectionMutex_);
    return transactionOwner_ == std::this_thread::get_id();
}

void MetadataStore::execute(const SQLText& sql, const std::vector<SQLiteValue>& bindings) {
    run(sql, bindings, nullptr);
}

std::vector<SQLiteRow> MetadataStore::query(const SQLText& sql, const std::vector<SQLiteValue>& bindings) {
    std::vector<SQLiteRow> rows;
    run(sql, bindings, &rows);
    return rows;
}

void MetadataStore::beginTransaction() {
    execute("BEGIN IMMEDIATE TRANSACTION;");
}
void MetadataStore::commitTransaction() {
    execute("COMMIT;");
}
void MetadataStore::rollbackTransaction() {
    execute("ROLLBACK;");
}

void MetadataStore::rollbackAfter(std::exception_ptr failure) {
    try {
        rollbackTransaction();
    } catch (...) {
        throw TransactionRollbackFailure(failure, std::current_exception());
    }
    std::rethrow_exception(failure);
}

void MetadataStore::run(const SQLText& sql, const std::vector<SQLiteValue>& bindings,
                        std::vector<SQLiteRow>* rows) {
    std::optional<StatementFailure> failure;
    {
        auto lock = lockConnection();
        sqlite3* db = connection_->db;
        bool changedSchema = false;
        failure = runStatement(db, connection_->statements, databaseURL_, sql.text(), bindings, rows,
                               changedSchema);
        if (changedSchema) {
            connection_->statements.clear();
        }

        // The thread whose statement opened a transaction owns the connection until a statement
        // ends it; statements of other threads wait in `lockConnection` meanwhile.
        if (sqlite3_get_autocommit(db) != 0) {
            if (transactionOwner_) {
                transactionOwner_.reset();
                transactionEnded_.notify_all();
            }
        } else if (!transactionOwner_) {
            transactionOwner_ = std::this_thread::get_id();
        }
    }
    if (!failure) {
        return;
    }
    if (rows != nullptr) {
        rows->clear();
    }
    // Logged after the connection is released, so other statements do not wait for the file
    // system; the entry is in the log before the caller sees the error.
    if (diagnosticsLogger_) {
        diagnosticsLogger_->append("sqlite", HealthSeverity::error, failure->message, failure->details);
    }
    throw MetadataStoreError(failure->message);
}

}  // namespace inkvault
