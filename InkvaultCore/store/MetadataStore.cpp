#include "InkvaultCore/store/MetadataStore.hpp"

#include <chrono>
#include <cstring>
#include <thread>

#include <sqlite3.h>
#include <unicode/utf8.h>

#include "InkvaultCore/store/MetadataSchema.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {
namespace {

constexpr int busyTimeoutMilliseconds = 15000;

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

/// Prepares, binds and steps one statement (to its end for a query, once for an execute) and
/// finalizes it.
std::optional<StatementFailure> runStatement(sqlite3* db, const std::filesystem::path& databaseURL,
                                             const std::string& text,
                                             const std::vector<SQLiteValue>& bindings,
                                             std::vector<SQLiteRow>* rows) {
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

    sqlite3_stmt* compiled = nullptr;
    // Length -1: only the first statement of the text is compiled, up to its first NUL.
    const int prepared = sqlite3_prepare_v2(db, text.c_str(), -1, &compiled, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(compiled, sqlite3_finalize);
    if (prepared != SQLITE_OK) {
        return failure(sqlite3_errmsg(db), prepared, text);
    }
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const int bound = bindValue(statement.get(), static_cast<int>(i + 1), bindings[i]);
        if (bound != SQLITE_OK) {
            const char* ownText = statement ? sqlite3_sql(statement.get()) : nullptr;
            return failure(sqlite3_errmsg(db), bound, ownText != nullptr ? ownText : "<unavailable>");
        }
    }
    if (rows == nullptr) {
        const int stepped = sqlite3_step(statement.get());
        if (stepped != SQLITE_DONE) {
            return failure("SQLite step failed for SQL: " + text + "\n" + sqlite3_errmsg(db), stepped, text);
        }
        return std::nullopt;
    }
    for (;;) {
        const int stepped = sqlite3_step(statement.get());
        if (stepped == SQLITE_DONE) {
            return std::nullopt;
        }
        if (stepped != SQLITE_ROW) {
            return failure(sqlite3_errmsg(db), stepped, text);
        }
        SQLiteRow row;
        const int columnCount = sqlite3_column_count(statement.get());
        for (int column = 0; column < columnCount; ++column) {
            const char* name = sqlite3_column_name(statement.get(), column);
            row.values.insert_or_assign(name != nullptr ? name : "", columnValue(statement.get(), column));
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

/// The open connection; closing it is the last thing the store does.
class MetadataStore::SQLiteConnection {
  public:
    explicit SQLiteConnection(sqlite3* handle) : db(handle) {}
    ~SQLiteConnection() { sqlite3_close_v2(db); }
    SQLiteConnection(const SQLiteConnection&) = delete;
    SQLiteConnection& operator=(const SQLiteConnection&) = delete;

    sqlite3* const db;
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
    const std::string text(sql.text());
    std::optional<StatementFailure> failure;
    {
        auto lock = lockConnection();
        sqlite3* db = connection_->db;
        failure = runStatement(db, databaseURL_, text, bindings, rows);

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
