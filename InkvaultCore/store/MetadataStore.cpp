#include "InkvaultCore/store/MetadataStore.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include "InkvaultCore/model/RuntimeHang.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"
#include "InkvaultCore/store/MetadataSchema.hpp"
#include "platform/FileManager.hpp"
#include "platform/WorkProgress.hpp"

namespace inkvault {
namespace {

constexpr int busyTimeoutMilliseconds =
    static_cast<int>(std::chrono::milliseconds(MetadataStore::busyTimeout).count());
static_assert(MetadataStore::busyTimeout < RuntimeHangPolicy::workStallLimit,
              "waiting for a busy database is no stalled work");
/// The wait limit of this thread (`MetadataStore::WaitLimit`), when one lives.
thread_local std::optional<std::chrono::milliseconds> threadWaitLimit;

/// The busy wait of the statement this thread runs: since when it waits, and its work marked as
/// waiting for another's meanwhile. Ended by `BusyWaitEnd` once the statement returns.
struct BusyWait {
    std::chrono::steady_clock::time_point since;
    std::optional<WorkProgress::Wait> waiting;
};
thread_local BusyWait threadBusyWait;

/// Ends the calling thread's busy wait, if any, when it goes out of scope: the statement whose
/// wait it was has returned.
struct BusyWaitEnd {
    BusyWaitEnd() = default;
    BusyWaitEnd(const BusyWaitEnd&) = delete;
    BusyWaitEnd& operator=(const BusyWaitEnd&) = delete;
    ~BusyWaitEnd() { threadBusyWait.waiting.reset(); }
};

/// The pauses between two looks at a busy database, as SQLite's own busy timeout makes them: short
/// at first, then a tenth of a second.
constexpr std::array<int, 12> busyPauseMilliseconds{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

// More than the distinct statements the repositories run, so a steady workload compiles each once.
constexpr std::size_t statementCacheCapacity = 128;

constexpr const char* transactionRolledBackMessage =
    "The transaction was already rolled back after a failure inside it; no further statement of it can run.";

/// Switches the database to the write-ahead log. Switching a new database takes an exclusive lock,
/// and SQLite reports a busy database at once, without waiting, when two connections attempt it
/// together (as two processes starting on a new storage root do); so a busy result is retried for
/// as long as the busy timeout would have waited. A database already in WAL mode needs no lock.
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
            throw MetadataStoreError(message, sqlite3_extended_errcode(db));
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
    const std::string_view input(bytes, length);
    for (std::size_t index = 0; index < input.size();) {
        const DecodedScalar scalar = decodeUTF8(input, index);
        if (scalar.value < 0) {
            text += "\xEF\xBF\xBD";
        } else {
            text.append(input.substr(index, scalar.length));
        }
        index += scalar.length;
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

/// The extended result code of a failed call that returned `resultCode`: the connection's, when
/// the connection holds that failure (a misuse that SQLite does not record on the connection keeps
/// the call's own code).
int extendedResultCode(sqlite3* db, int resultCode) {
    return db != nullptr && sqlite3_errcode(db) == resultCode ? sqlite3_extended_errcode(db) : resultCode;
}

/// The runtime-log details that name a failed call: the database, the connection's current result
/// codes (the call's own without a connection) and the call's result code.
RuntimeDiagnosticsLogger::Details failureDetails(sqlite3* db, const std::filesystem::path& databaseURL,
                                                 int resultCode) {
    return {
        {"database_path", databaseURL.string()},
        {"errcode", std::to_string(db != nullptr ? sqlite3_errcode(db) : resultCode & 0xFF)},
        {"extended_errcode", std::to_string(db != nullptr ? sqlite3_extended_errcode(db) : resultCode)},
        {"result_code", std::to_string(resultCode)},
        {"result_name", sqlite3_errstr(resultCode)},
    };
}

/// A failed statement: the error message, the extended result code and the details of its
/// runtime-log entry, gathered at the moment of failure.
struct StatementFailure {
    std::string message;
    int resultCode = SQLITE_ERROR;
    int extendedResultCode = SQLITE_ERROR;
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

/// Whether an authorizer action code belongs to the connection rather than to the data: a pragma
/// (it reads or sets the connection's own state) or a transaction statement.
bool concernsTheConnection(int action) {
    return action == SQLITE_PRAGMA || action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT;
}

/// Compiled statements of one connection, keyed by their SQL text, at most `capacity` of them; the
/// least recently used is finalized first. Statements rest reset, with no values bound.
///
/// A statement that changes the schema empties the cache once it has run: every text is then
/// compiled against the new schema, so a text that no longer compiles fails as a compile error, as
/// it would without the cache (SQLite's own re-compiling of a kept statement inside its step would
/// report the same problem as a step failure). The connection's authorizer tells which statements
/// change the schema, and which only read data, while they are compiled; it never refuses anything.
class StatementCache {
  public:
    struct Statement {
        sqlite3_stmt* handle = nullptr;
        bool changesSchema = false;
        /// Reads data and nothing else: no pragma, transaction or schema statement, and read-only
        /// for SQLite. Such a statement may run on a read connection.
        bool onlyReads = false;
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
        compilingConnectionStatement_ = false;
        // Length -1: only the first statement of the text is compiled, up to its first NUL.
        const int prepared =
            sqlite3_prepare_v3(db_, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement.handle, nullptr);
        if (prepared != SQLITE_OK || statement.handle == nullptr) {
            return prepared;
        }
        statement.changesSchema = compilingSchemaChange_;
        statement.onlyReads = !compilingSchemaChange_ && !compilingConnectionStatement_ &&
                              sqlite3_stmt_readonly(statement.handle) != 0;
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

    static int authorize(void* context, int action, const char*, const char*, const char*, const char*) {
        auto* cache = static_cast<StatementCache*>(context);
        if (changesSchema(action)) {
            cache->compilingSchemaChange_ = true;
        }
        if (concernsTheConnection(action)) {
            cache->compilingConnectionStatement_ = true;
        }
        return SQLITE_OK;
    }

    sqlite3* db_;
    std::size_t capacity_;
    bool compilingSchemaChange_ = false;
    bool compilingConnectionStatement_ = false;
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

/// For an open that failed busy (`extendedCode`), the process holding the write lock of
/// `databaseURL`, looked up while the failed connection is still open: closing it may remove a
/// shared-memory file that it alone had open, and with it the only trace of a writer that stopped
/// before building the index.
std::optional<std::int64_t> writeLockHolderWhileOpen(int extendedCode, const std::filesystem::path& databaseURL,
                                                     const FileManager& fileManager) {
    if (!MetadataStoreError("", extendedCode).isBusy()) {
        return std::nullopt;
    }
    const auto holder = databaseWriteLockHolder(databaseURL, fileManager);
    return holder ? holder->pid : std::nullopt;
}

/// Opens a connection to the database file with `flags` (full mutex added), the busy timeout and a
/// page cache of at most `pageCacheKibibytes`. Throws `MetadataStoreError` with "Failed to open
/// SQLite database at <path>" or "SQLite returned a null database handle for <path>"; `logFailure`
/// gets the error's details first. A failure that is busy carries the write lock's holder, looked
/// up through `fileManager`.
sqlite3* openConnection(
    const std::filesystem::path& databaseURL, int flags, std::size_t pageCacheKibibytes,
    const std::function<void(const MetadataStoreError&, RuntimeDiagnosticsLogger::Details)>& logFailure,
    const FileManager& fileManager = FileManager::defaultManager(),
    const std::function<void(sqlite3*)>& setBusyWait = {}) {
    const std::string path = databaseURL.string();
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        const MetadataStoreError error("Failed to open SQLite database at " + path,
                                       extendedResultCode(db, opened),
                                       db != nullptr ? sqlite3_system_errno(db) : 0);
        auto details = failureDetails(db, databaseURL, opened);
        if (db != nullptr) {
            sqlite3_close_v2(db);
        }
        logFailure(error, std::move(details));
        throw error;
    }
    if (db == nullptr) {
        const MetadataStoreError error("SQLite returned a null database handle for " + path, SQLITE_ERROR);
        logFailure(error, failureDetails(nullptr, databaseURL, SQLITE_ERROR));
        throw error;
    }
    // First of all, so that switching the journal mode and migrating wait for another process that
    // is opening the same database instead of failing at once.
    if (setBusyWait) {
        setBusyWait(db);
    } else {
        sqlite3_busy_timeout(db, busyTimeoutMilliseconds);
    }
    // A negative size counts KiB. The pragma takes no parameters; the text holds only a number.
    const std::string cacheSize =
        "PRAGMA cache_size = -" + std::to_string(std::max<std::size_t>(pageCacheKibibytes, 1)) + ";";
    // Setting the cache reads the schema: the first statement that may find the database busy.
    const int configured = sqlite3_exec(db, cacheSize.c_str(), nullptr, nullptr, nullptr);
    if (configured != SQLITE_OK) {
        const int extended = extendedResultCode(db, configured);
        const MetadataStoreError error("Failed to open SQLite database at " + path + ": " + sqlite3_errmsg(db),
                                       extended, 0, writeLockHolderWhileOpen(extended, databaseURL, fileManager));
        auto details = failureDetails(db, databaseURL, configured);
        sqlite3_close_v2(db);
        logFailure(error, std::move(details));
        throw error;
    }
    return db;
}

/// Whether the database holds any table, index or other schema item. A file of zero bytes holds
/// none; reading it writes nothing.
bool holdsSchema(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master LIMIT 1;", -1, &statement, nullptr) !=
        SQLITE_OK) {
        throw MetadataStoreError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
    }
    const int stepped = sqlite3_step(statement);
    const int extended = sqlite3_extended_errcode(db);
    const std::string message = sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    if (stepped != SQLITE_ROW && stepped != SQLITE_DONE) {
        throw MetadataStoreError(message, extended);
    }
    return stepped == SQLITE_ROW;
}

/// The device and inode of the item at `path` (a final symbolic link itself), or none when it
/// cannot be looked up.
std::optional<std::pair<std::uint64_t, std::uint64_t>> fileIdentity(const std::filesystem::path& path,
                                                                    const FileManager& fileManager) {
    try {
        const FileStatus status = fileManager.itemStatus(path);
        return std::pair{status.device, status.inode};
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

/// The side files SQLite keeps beside a database in write-ahead-log mode.
std::array<std::filesystem::path, 2> sideFiles(const std::filesystem::path& databaseURL) {
    const std::string name = databaseURL.filename().string();
    return {databaseURL.parent_path() / (name + "-wal"), databaseURL.parent_path() / (name + "-shm")};
}

std::string detachedMessage(MetadataDatabaseProblem problem, const std::filesystem::path& databaseURL) {
    const std::string name = databaseURL.filename().string();
    // The write-ahead log of the file this process had open stays beside it, and SQLite would read
    // its pages into any database put there.
    const std::string leftovers = "remove " + name + "-wal and " + name +
                                  "-shm beside it, which belong to the database this process had open";
    if (problem == MetadataDatabaseProblem::replaced) {
        return "The metadata database " + databaseURL.string() +
               " was replaced by another file while this process was using it, so this process stopped "
               "using the old file. Quit Quillstash; if the new file is a backup, " +
               leftovers + ", then start Quillstash again.";
    }
    return "The metadata database " + databaseURL.string() +
           " was removed while this process was using it, so this process stopped using it rather than "
           "write into a deleted file. Quit Quillstash; then " +
           leftovers +
           " and put the database file back from a backup (or, to start afresh, move the storage root's "
           "Blobs folder aside), and start Quillstash again.";
}

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// The write locks that other processes (and, with `countsThisProcess`, this one) hold on the file
/// at `file` (a path without links), as the system lists them; nothing when there is no such file
/// or the list cannot be read. The file is looked up without opening it: closing a descriptor of
/// the file would release every POSIX lock this process's own connections hold on it.
std::optional<std::vector<AdvisoryFileLock>> writeLocksOn(const std::filesystem::path& file,
                                                          const FileManager& fileManager,
                                                          bool countsThisProcess = false) {
    FileStatus status;
    try {
        status = fileManager.itemStatus(file);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    auto locks = fileManager.advisoryLocks(status.device, status.inode);
    if (locks) {
        const std::int64_t self = ::getpid();
        std::erase_if(*locks, [&](const AdvisoryFileLock& lock) {
            return !lock.exclusive || (!countsThisProcess && lock.pid && *lock.pid == self);
        });
    }
    return locks;
}

/// Whether `lock` covers a byte of `first` to `last`.
bool covers(const AdvisoryFileLock& lock, std::uint64_t first, std::uint64_t last) {
    return lock.firstByte <= last &&
           lock.lastByte.value_or(std::numeric_limits<std::uint64_t>::max()) >= first;
}

std::optional<DatabaseLockHolder> exclusiveLockHolder(const std::filesystem::path& databaseURL,
                                                      const FileManager& fileManager,
                                                      bool countsThisProcess) {
    // SQLite's lock bytes (os_unix.c): the pending byte at 1 GiB, the reserved byte after it, then
    // 510 bytes of the shared range. A write lock on the pending byte or on the shared range keeps
    // readers out; one on the reserved byte alone (a writer outside WAL mode) does not.
    constexpr std::uint64_t pendingByte = 0x40000000;
    constexpr std::uint64_t reservedByte = pendingByte + 1;
    constexpr std::uint64_t sharedLast = pendingByte + 2 + 510 - 1;
    std::error_code unresolved;
    const auto file = std::filesystem::canonical(databaseURL, unresolved);
    if (unresolved) {
        return std::nullopt;
    }
    const auto locks = writeLocksOn(file, fileManager, countsThisProcess);
    if (!locks) {
        return std::nullopt;
    }
    for (const AdvisoryFileLock& lock : *locks) {
        const bool onlyReserved = lock.firstByte == reservedByte && lock.lastByte == reservedByte;
        if (covers(lock, pendingByte, sharedLast) && !onlyReserved) {
            return DatabaseLockHolder{lock.pid, DatabaseLockHolder::Lock::exclusive};
        }
    }
    return std::nullopt;
}

std::optional<DatabaseLockHolder> writeLockHolder(const std::filesystem::path& databaseURL,
                                                  const FileManager& fileManager, bool countsThisProcess) {
    // The shared-memory file's lock bytes (os_unix.c): from byte 120, the write lock, the
    // checkpoint lock, the recovery lock and five read marks, then the byte every connection holds
    // shared while it has the file open. SQLite names the file after the database's own path, with
    // links resolved.
    constexpr std::uint64_t writeLockByte = 120;
    std::error_code unresolved;
    const auto file = std::filesystem::canonical(databaseURL, unresolved);
    if (unresolved) {
        return std::nullopt;
    }
    const auto locks = writeLocksOn(file.string() + "-shm", fileManager, countsThisProcess);
    if (!locks) {
        return std::nullopt;
    }
    for (const AdvisoryFileLock& lock : *locks) {
        if (covers(lock, writeLockByte, writeLockByte)) {
            return DatabaseLockHolder{lock.pid, DatabaseLockHolder::Lock::write};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<DatabaseLockHolder> exclusiveDatabaseLockHolder(const std::filesystem::path& databaseURL,
                                                              const FileManager& fileManager) {
    return exclusiveLockHolder(databaseURL, fileManager, /*countsThisProcess=*/false);
}

std::optional<DatabaseLockHolder> databaseWriteLockHolder(const std::filesystem::path& databaseURL,
                                                          const FileManager& fileManager) {
    return writeLockHolder(databaseURL, fileManager, /*countsThisProcess=*/false);
}

std::optional<DatabaseLockHolder> databaseWriteLockHolderBeforeIndex(const std::filesystem::path& databaseURL,
                                                                     const FileManager& fileManager) {
    // The index's header: two copies of the 48-byte header, then the 40-byte checkpoint record.
    constexpr std::int64_t indexHeaderBytes = 2 * 48 + 40;
    auto holder = databaseWriteLockHolder(databaseURL, fileManager);
    if (!holder) {
        return std::nullopt;
    }
    std::error_code unresolved;
    const auto file = std::filesystem::canonical(databaseURL, unresolved);
    if (unresolved) {
        return std::nullopt;
    }
    try {
        // Looked up without opening it, as the locks are.
        if (fileManager.itemStatus(file.string() + "-shm").size >= indexHeaderBytes) {
            return std::nullopt;
        }
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    return holder;
}

std::optional<DatabaseLockHolder> databaseBusyLockHolder(const std::filesystem::path& databaseURL,
                                                         const FileManager& fileManager,
                                                         bool countsThisProcess) {
    if (auto holder = exclusiveLockHolder(databaseURL, fileManager, countsThisProcess)) {
        return holder;
    }
    return writeLockHolder(databaseURL, fileManager, countsThisProcess);
}

bool isBusyStoreFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const MetadataStoreError& error) {
        return error.isBusy();
    } catch (const TransactionRollbackFailure& rollbackFailure) {
        return rollbackFailure.operationError() && isBusyStoreFailure(rollbackFailure.operationError());
    } catch (...) {
        return false;
    }
}

TransactionRollbackFailure::TransactionRollbackFailure(std::exception_ptr operationError,
                                                       std::exception_ptr rollbackError)
    : std::runtime_error("The transaction failed, and rollback also failed. Operation error: " +
                         describe(operationError) + " Rollback error: " + describe(rollbackError)),
      operationError_(std::move(operationError)),
      rollbackError_(std::move(rollbackError)) {}

/// An open connection and its compiled statements; closing it is the last thing its owner does.
/// It also knows which thread runs a statement on it, so that `interrupt` ends only that thread's
/// statement.
class MetadataStore::SQLiteConnection {
  public:
    explicit SQLiteConnection(sqlite3* handle) : db(handle), statements(handle, statementCacheCapacity) {}
    ~SQLiteConnection() {
        statements.detach();
        sqlite3_close_v2(db);
    }
    SQLiteConnection(const SQLiteConnection&) = delete;
    SQLiteConnection& operator=(const SQLiteConnection&) = delete;

    /// The kept statement for `text`, compiled now when there is none; a failure to compile.
    std::optional<StatementFailure> compile(const std::filesystem::path& databaseURL, std::string_view text,
                                            StatementCache::Statement& compiled) {
        if (const auto kept = statements.find(text)) {
            compiled = *kept;
            return std::nullopt;
        }
        const int prepared = statements.prepare(std::string(text), compiled);
        if (prepared != SQLITE_OK) {
            return failure(databaseURL, sqlite3_errmsg(db), prepared, std::string(text));
        }
        // A text without a statement (white space, comments) is not kept, and SQLite refuses to step
        // it as it always did.
        return std::nullopt;
    }

    /// Binds and steps a compiled statement (to its end for a query, once for an execute) for the
    /// calling thread, and leaves it reset.
    std::optional<StatementFailure> run(const std::filesystem::path& databaseURL, std::string_view text,
                                        sqlite3_stmt* statement, const std::vector<SQLiteValue>& bindings,
                                        std::vector<SQLiteRow>* rows) {
        // Failure details are gathered in the return expressions, before the statement is reset.
        const StatementReset reset(statement);
        for (std::size_t i = 0; i < bindings.size(); ++i) {
            const int bound = bindValue(statement, static_cast<int>(i + 1), bindings[i]);
            if (bound != SQLITE_OK) {
                const char* ownText = statement != nullptr ? sqlite3_sql(statement) : nullptr;
                return failure(databaseURL, sqlite3_errmsg(db), bound,
                               ownText != nullptr ? ownText : "<unavailable>");
            }
        }
        const RunningThread running(*this);
        const BusyWaitEnd busyWaitEnd;
        if (rows == nullptr) {
            const int stepped = sqlite3_step(statement);
            if (stepped != SQLITE_DONE) {
                std::string message = "SQLite step failed for SQL: ";
                message += text;
                message += '\n';
                message += sqlite3_errmsg(db);
                return failure(databaseURL, std::move(message), stepped, std::string(text));
            }
            return std::nullopt;
        }
        // The rows share the statement's column names, read with the first row.
        std::shared_ptr<const SQLiteRow::Columns> columns;
        for (;;) {
            const int stepped = sqlite3_step(statement);
            if (stepped == SQLITE_DONE) {
                return std::nullopt;
            }
            if (stepped != SQLITE_ROW) {
                return failure(databaseURL, sqlite3_errmsg(db), stepped, std::string(text));
            }
            const int columnCount = sqlite3_column_count(statement);
            if (!columns) {
                SQLiteRow::Columns names;
                names.reserve(static_cast<std::size_t>(columnCount));
                for (int column = 0; column < columnCount; ++column) {
                    const char* name = sqlite3_column_name(statement, column);
                    names.emplace_back(name != nullptr ? name : "");
                }
                columns = std::make_shared<const SQLiteRow::Columns>(std::move(names));
            }
            std::vector<SQLiteValue> values;
            values.reserve(static_cast<std::size_t>(columnCount));
            for (int column = 0; column < columnCount; ++column) {
                values.push_back(columnValue(statement, column));
            }
            rows->emplace_back(columns, std::move(values));
        }
    }

    /// Interrupts the statement running on this connection when `thread` runs it.
    void interrupt(std::thread::id thread) {
        std::lock_guard lock(runningMutex_);
        if (runningThread_ == thread) {
            sqlite3_interrupt(db);
        }
    }

    sqlite3* const db;
    StatementCache statements;

  private:
    /// Marks the calling thread as the one whose statement runs, for as long as it lives.
    class RunningThread {
      public:
        explicit RunningThread(SQLiteConnection& connection) : connection_(connection) {
            std::lock_guard lock(connection_.runningMutex_);
            connection_.runningThread_ = std::this_thread::get_id();
        }
        ~RunningThread() {
            std::lock_guard lock(connection_.runningMutex_);
            connection_.runningThread_ = {};
        }
        RunningThread(const RunningThread&) = delete;
        RunningThread& operator=(const RunningThread&) = delete;

      private:
        SQLiteConnection& connection_;
    };

    StatementFailure failure(const std::filesystem::path& databaseURL, std::string message, int resultCode,
                             std::string sqlDetail) const {
        auto details = failureDetails(db, databaseURL, resultCode);
        details.emplace("sql", withLineFeedsAsSpaces(std::move(sqlDetail)));
        details.emplace("transaction_active", sqlite3_get_autocommit(db) == 0 ? "true" : "false");
        return {std::move(message), resultCode, extendedResultCode(db, resultCode), std::move(details)};
    }

    // Held only to set, clear or interrupt the running thread, never while a statement runs.
    std::mutex runningMutex_;
    std::thread::id runningThread_;
};

/// The read-only connections: opened when a read finds none free, at most `limit` of them; a read
/// that finds the limit reached waits for one to be free. Each is used by one call at a time.
class MetadataStore::ReadConnections {
  public:
    /// A connection taken for one call; given back when the lease ends.
    class Lease {
      public:
        Lease(ReadConnections& pool, SQLiteConnection& connection) : pool_(pool), connection_(connection) {}
        ~Lease() { pool_.giveBack(connection_); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        SQLiteConnection& operator*() const { return connection_; }
        SQLiteConnection* operator->() const { return &connection_; }

      private:
        ReadConnections& pool_;
        SQLiteConnection& connection_;
    };

    /// `verifyFile` runs before and after each new connection opens and throws when the path no
    /// longer names the store's file.
    ReadConnections(
        std::filesystem::path databaseURL, std::size_t limit, std::size_t pageCacheKibibytes,
        std::function<void(const MetadataStoreError&, RuntimeDiagnosticsLogger::Details)> logFailure,
        std::function<void()> verifyFile, std::function<void(sqlite3*)> setBusyWait)
        : databaseURL_(std::move(databaseURL)),
          limit_(limit),
          pageCacheKibibytes_(pageCacheKibibytes),
          logFailure_(std::move(logFailure)),
          verifyFile_(std::move(verifyFile)),
          setBusyWait_(std::move(setBusyWait)) {}

    Lease lease() {
        std::unique_lock lock(mutex_);
        returned_.wait(lock, [&] { return !idle_.empty() || all_.size() + opening_ < limit_; });
        if (!idle_.empty()) {
            SQLiteConnection* connection = idle_.back();
            idle_.pop_back();
            return Lease(*this, *connection);
        }
        ++opening_;
        lock.unlock();
        std::unique_ptr<SQLiteConnection> connection;
        try {
            // Opened by its path, so only while the path still names the store's file (compared
            // before, so a removed file is reported as such, and after).
            verifyFile_();
            connection = std::make_unique<SQLiteConnection>(
                openConnection(databaseURL_, SQLITE_OPEN_READONLY, pageCacheKibibytes_, logFailure_,
                               FileManager::defaultManager(), setBusyWait_));
            verifyFile_();
        } catch (...) {
            lock.lock();
            --opening_;
            returned_.notify_one();
            throw;
        }
        lock.lock();
        --opening_;
        all_.push_back(std::move(connection));
        return Lease(*this, *all_.back());
    }

    void interrupt(std::thread::id thread) {
        std::lock_guard lock(mutex_);
        for (const auto& connection : all_) {
            connection->interrupt(thread);
        }
    }

    /// Empties the page caches of the connections no call uses now.
    void releaseCachedPages() {
        std::lock_guard lock(mutex_);
        for (SQLiteConnection* connection : idle_) {
            sqlite3_db_release_memory(connection->db);
        }
    }

  private:
    void giveBack(SQLiteConnection& connection) {
        std::lock_guard lock(mutex_);
        idle_.push_back(&connection);
        returned_.notify_one();
    }

    std::filesystem::path databaseURL_;
    std::size_t limit_;
    std::size_t pageCacheKibibytes_;
    std::function<void(const MetadataStoreError&, RuntimeDiagnosticsLogger::Details)> logFailure_;
    std::function<void()> verifyFile_;
    std::function<void(sqlite3*)> setBusyWait_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<SQLiteConnection>> all_;
    std::vector<SQLiteConnection*> idle_;  // the most recently used last, so few connections stay warm
    std::size_t opening_ = 0;
};

MetadataStore::MetadataStore(std::filesystem::path databaseURL,
                             std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
                             std::size_t readConnectionLimit, std::size_t pageCacheKibibytes,
                             NewDatabaseCheck newDatabaseCheck, const FileManager& fileManager)
    : databaseURL_(std::move(databaseURL)), diagnosticsLogger_(std::move(diagnosticsLogger)), fileManager_(fileManager) {
    try {
        open(readConnectionLimit, pageCacheKibibytes, std::move(newDatabaseCheck));
    } catch (const MetadataDatabaseUnavailableError& unavailable) {
        // What cannot be written on a file system mounted read-only is the mount's doing.
        if (unavailable.problem() == MetadataDatabaseProblem::inaccessible ||
            unavailable.problem() == MetadataDatabaseProblem::folderUnavailable) {
            if (const auto space = fileManager_.fileSystemSpace(databaseURL_.parent_path());
                space && space->readOnly) {
                const auto reason = unavailable.details().find("error");
                throw readOnlyFileSystemError(databaseURL_, space->mountPoint,
                                              reason != unavailable.details().end() ? reason->second
                                                                                    : unavailable.message());
            }
        }
        throw;
    } catch (const MetadataStoreError& failure) {
        const auto space = fileManager_.fileSystemSpace(databaseURL_.parent_path());
        // A file system mounted read-only: said as such, not as the database's permissions.
        if (space && space->readOnly && failure.primaryResultCode() != SQLITE_BUSY &&
            failure.primaryResultCode() != SQLITE_LOCKED) {
            throw readOnlyFileSystemError(databaseURL_, space->mountPoint, failure.message());
        }
        if (failure.isFileSystemFull()) {
            // A call returned it: said in SQLite's or the system's words.
            const std::string reason = failure.systemErrorNumber() != 0
                                           ? std::generic_category().message(failure.systemErrorNumber())
                                           : std::string(sqlite3_errstr(failure.extendedResultCode()));
            throw fullFileSystemError(databaseURL_, space, reason);
        }
        // SQLite reports the shared-memory index it cannot grow as an I/O error alone: taken for a
        // file system without room only where the open had to make or grow the index (more room
        // needed than a new database's tables) and the file system now lacks the room it needed.
        if (failure.primaryResultCode() == SQLITE_IOERR && space &&
            openingRoom_.bytes > (openingRoom_.makesSchema ? newDatabaseBytes() : 0) &&
            space->availableBytes < openingRoom_.bytes) {
            throw tooLittleRoomError(databaseURL_, *space, openingRoom_.bytes, openingRoom_.files,
                                     openingRoom_.makesSchema);
        }
        // A file that is no database, or one this user cannot read and write: said as such, with
        // what to do; the file stays as it is.
        if (const auto problem = unopenableDatabaseProblem(failure.extendedResultCode())) {
            throw unopenableDatabaseError(*problem, databaseURL_, sqlite3_errstr(failure.extendedResultCode()));
        }
        throw;
    }
}

std::uint64_t MetadataStore::newDatabaseBytes() {
    static const std::uint64_t bytes = [] {
        sqlite3* db = nullptr;
        std::uint64_t pages = 0;
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
            try {
                metadata_schema::apply(db);
                sqlite3_stmt* statement = nullptr;
                if (sqlite3_prepare_v2(db, "PRAGMA page_count;", -1, &statement, nullptr) == SQLITE_OK &&
                    sqlite3_step(statement) == SQLITE_ROW) {
                    pages = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
                }
                sqlite3_finalize(statement);
            } catch (const MetadataStoreError&) {
                pages = 0;
            }
        }
        sqlite3_close_v2(db);
        constexpr std::uint64_t logHeaderBytes = 32;
        return logHeaderBytes + pages * logFrameBytes;
    }();
    return bytes;
}

MetadataStore::RoomToOpen MetadataStore::roomToOpen(const std::filesystem::path& databaseURL,
                                                    const FileManager& fileManager) {
    const auto sizeOf = [&](const std::filesystem::path& file) -> std::optional<std::int64_t> {
        try {
            return fileManager.itemStatus(file).size;
        } catch (const std::system_error&) {
            return std::nullopt;
        }
    };
    // SQLite names the side files after the database's own path, with links resolved.
    std::error_code unresolved;
    auto file = std::filesystem::canonical(databaseURL, unresolved);
    if (unresolved) {
        file = databaseURL;
    }
    RoomToOpen room;
    const auto database = sizeOf(file);
    const auto& [writeAheadLog, sharedMemoryIndex] = sideFiles(file);
    if (!database || *database == 0) {
        room.bytes += newDatabaseBytes();
        room.makesSchema = true;
    }
    room.files += database ? 0 : 1;
    room.files += sizeOf(writeAheadLog) ? 0 : 1;
    const auto index = sizeOf(sharedMemoryIndex);
    room.files += index ? 0 : 1;
    // An index that is there is written over in place (the first connection cuts it short and
    // grows it again into the room it gave back): only what it lacks of its full size is new.
    const std::uint64_t indexBytes = index ? static_cast<std::uint64_t>(std::max<std::int64_t>(*index, 0)) : 0;
    room.bytes += sharedMemoryIndexBytes - std::min(indexBytes, sharedMemoryIndexBytes);
    return room;
}

void MetadataStore::checkDatabaseFiles() const {
    // A link that leads nowhere is no missing database: putting a file back would not help (`cp`
    // does not write through it), and SQLite, which would make the database where it leads, cannot
    // where that folder does not exist. Said as a link: its loop, or where it leads.
    try {
        if (fileManager_.itemStatus(databaseURL_).kind == FileStatus::Kind::symbolicLink) {
            const auto unreachable = fileManager_.accessError(databaseURL_, F_OK);
            if (unreachable && unreachable != std::errc::no_such_file_or_directory) {
                throw unopenableDatabaseError(MetadataDatabaseProblem::brokenLink, databaseURL_,
                                              unreachable.message());
            }
            if (const auto target = fileManager_.symbolicLinkTarget(databaseURL_); unreachable && target) {
                const auto led = (databaseURL_.parent_path() / *target).lexically_normal();
                bool isDirectory = false;
                if (!fileManager_.fileExists(led.parent_path(), &isDirectory) || !isDirectory) {
                    throw unopenableDatabaseError(
                        MetadataDatabaseProblem::brokenLink, databaseURL_,
                        "it leads to " + led.string() + ", in a folder that does not exist");
                }
            }
        }
    } catch (const std::system_error&) {
        return;  // nothing there (or it cannot be looked at): the open tells what it finds
    }
    if (!fileManager_.fileExists(databaseURL_)) {
        return;
    }
    // SQLite opens a database it may not write for reading alone, and makes its side files (with the
    // database's mode) at the first read: files nobody could write once the database is mended. A
    // side file this process cannot use would fail every statement later. Both are said now, before
    // anything is made.
    for (const auto& file : {databaseURL_, sideFiles(databaseURL_)[0], sideFiles(databaseURL_)[1]}) {
        if (file != databaseURL_ && !fileManager_.fileExists(file)) {
            continue;
        }
        if (const auto denied = fileManager_.accessError(file, R_OK | W_OK)) {
            throw inaccessibleDatabaseFileError(databaseURL_, file,
                                                fileAccessReason(file, denied, fileManager_));
        }
    }
}

void MetadataStore::open(std::size_t readConnectionLimit, std::size_t pageCacheKibibytes,
                         NewDatabaseCheck newDatabaseCheck) {
    try {
        fileManager_.createDirectory(databaseURL_.parent_path(), true);
    } catch (const std::system_error& error) {
        throw uncreatableFolderError(databaseURL_.parent_path(), databaseURL_, error.code(), fileManager_);
    }
    checkDatabaseFiles();
    // Asked before the open, which would create the file.
    const bool existed = fileManager_.fileExists(databaseURL_);
    if (newDatabaseCheck && !existed) {
        newDatabaseCheck(MetadataDatabaseProblem::missing);
    }

    // The open makes the side files (and a missing database) where they are not there yet: on a
    // file system without room for them they would stay behind, empty, after it failed. Refused
    // before anything is made when the room they need is not there; an open that needs none (the
    // files are there, as while another process has the database open) is never refused for room.
    openingRoom_ = roomToOpen(databaseURL_, fileManager_);
    const RoomToOpen& room = openingRoom_;
    if (room.bytes > 0 || room.files > 0) {
        if (const auto space = fileManager_.fileSystemSpace(databaseURL_.parent_path());
            space && !space->readOnly &&
            (space->availableBytes < room.bytes ||
             (space->totalFiles > 0 && space->availableFiles < room.files))) {
            throw tooLittleRoomError(databaseURL_, *space, room.bytes, room.files, room.makesSchema);
        }
    }

    const auto logOpenFailure = [logger = diagnosticsLogger_](const MetadataStoreError& error,
                                                              RuntimeDiagnosticsLogger::Details details) {
        if (logger) {
            logger->append("sqlite", HealthSeverity::error, error.message(), details);
        }
    };
    const auto setBusyWait = [this](sqlite3* connection) {
        sqlite3_busy_handler(connection, &MetadataStore::waitWhileBusy, this);
    };
    sqlite3* db = openConnection(databaseURL_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, pageCacheKibibytes,
                                 logOpenFailure, fileManager_, setBusyWait);
    // Opened for reading alone (the system refused writing in a way the checks above could not
    // see): refused before the first read makes side files.
    if (sqlite3_db_readonly(db, "main") == 1) {
        sqlite3_close_v2(db);
        throw inaccessibleDatabaseFileError(databaseURL_, databaseURL_, "it opens for reading only");
    }
    fileIdentity_ = fileIdentity(databaseURL_, fileManager_);
    try {
        // A file without any table gets its schema below: asked first, before anything is written.
        if (newDatabaseCheck && existed && !holdsSchema(db)) {
            newDatabaseCheck(MetadataDatabaseProblem::empty);
        }
        enableWriteAheadLog(db);
        metadata_schema::runScript(db, "PRAGMA synchronous = NORMAL;");
        metadata_schema::runScript(db, "PRAGMA foreign_keys = ON;");
        metadata_schema::apply(db);
    } catch (const MetadataDatabaseUnavailableError&) {
        sqlite3_close_v2(db);  // refused by the check: its own error, as it stands
        throw;
    } catch (const MetadataStoreError& failure) {
        // SQLite's text alone ("disk I/O error") would not say which database failed; the system's
        // error underneath tells a full file system from a failing disk.
        const MetadataStoreError error(
            "Failed to open SQLite database at " + databaseURL_.string() + ": " + failure.message(),
            failure.extendedResultCode(), sqlite3_system_errno(db),
            writeLockHolderWhileOpen(failure.extendedResultCode(), databaseURL_, fileManager_));
        // The codes come from the error: a rollback after the failure may have reset the connection's.
        auto details = failureDetails(nullptr, databaseURL_, failure.primaryResultCode());
        details.insert_or_assign("extended_errcode", std::to_string(failure.extendedResultCode()));
        sqlite3_close_v2(db);
        logOpenFailure(error, std::move(details));
        throw error;
    } catch (...) {
        sqlite3_close_v2(db);
        throw;
    }
    connection_ = std::make_unique<SQLiteConnection>(db);
    if (readConnectionLimit > 0) {
        readConnections_ = std::make_unique<ReadConnections>(
            databaseURL_, readConnectionLimit, pageCacheKibibytes, logOpenFailure,
            [this] { requireDatabaseFile(/*checkNow=*/true); }, setBusyWait);
    }
}

MetadataStore::~MetadataStore() = default;

std::unique_lock<TimedMutex> MetadataStore::lockWriteConnection() {
    const auto self = std::this_thread::get_id();
    const auto free = [&] {
        const auto owner = transactionOwner_.load();
        return owner == std::thread::id() || owner == self;
    };
    const auto limit = WaitLimit::current();
    if (!limit) {
        std::unique_lock lock(connectionMutex_);
        transactionEnded_.wait(lock, free);
        return lock;
    }
    const auto deadline = std::chrono::steady_clock::now() + *limit;
    std::unique_lock lock(connectionMutex_, deadline);
    if (!lock.owns_lock() || !transactionEnded_.wait_until(lock, deadline, free)) {
        throwHeldByThisProcess();
    }
    return lock;
}

MetadataStore::WaitLimit::WaitLimit(std::chrono::milliseconds limit) : previous_(threadWaitLimit) {
    threadWaitLimit = std::min(std::max(limit, std::chrono::milliseconds(0)),
                               previous_.value_or(std::chrono::milliseconds::max()));
}

MetadataStore::WaitLimit::~WaitLimit() {
    threadWaitLimit = previous_;
}

std::optional<std::chrono::milliseconds> MetadataStore::WaitLimit::current() {
    return threadWaitLimit;
}

void MetadataStore::stopWaiting() {
    waitingStopped_ = true;
}

std::chrono::milliseconds MetadataStore::waitForDatabase() const {
    if (waitingStopped_.load()) {
        return std::chrono::milliseconds(0);
    }
    const auto limit = std::chrono::milliseconds(busyTimeoutMilliseconds);
    return threadWaitLimit ? std::min(*threadWaitLimit, limit) : limit;
}

int MetadataStore::waitWhileBusy(void* store, int count) {
    const auto now = std::chrono::steady_clock::now();
    BusyWait& wait = threadBusyWait;
    if (count == 0) {
        wait.since = now;
        if (!wait.waiting) {
            // Waiting for another process's write is no stall of this thread's own work.
            wait.waiting.emplace();
        }
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - wait.since);
    const auto limit = static_cast<const MetadataStore*>(store)->waitForDatabase();
    if (waited >= limit) {
        return 0;  // SQLite gives up: SQLITE_BUSY
    }
    const auto pause = std::chrono::milliseconds(busyPauseMilliseconds[std::min<std::size_t>(
        static_cast<std::size_t>(count), busyPauseMilliseconds.size() - 1)]);
    std::this_thread::sleep_for(std::min(pause, limit - waited));
    return 1;
}

void MetadataStore::throwHeldByThisProcess() const {
    throw MetadataStoreError(
        "The metadata database " + databaseURL_.string() +
            " is held by another writer of this process, and this call does not wait for it.",
        SQLITE_BUSY);
}

bool MetadataStore::ownsOpenTransaction() const {
    return transactionOwner_.load() == std::this_thread::get_id();
}

void MetadataStore::requireOpenTransaction() {
    std::lock_guard lock(connectionMutex_);
    requireOpenTransactionLocked();
}

void MetadataStore::requireOpenTransactionLocked() const {
    if (transactionHeld_ && transactionOwner_.load() == std::this_thread::get_id() &&
        sqlite3_get_autocommit(connection_->db) != 0) {
        throw MetadataStoreError(transactionRolledBackMessage, SQLITE_ABORT_ROLLBACK);
    }
}

void MetadataStore::execute(const SQLText& sql, const std::vector<SQLiteValue>& bindings) {
    run(sql, bindings, nullptr);
}

std::vector<SQLiteRow> MetadataStore::query(const SQLText& sql, const std::vector<SQLiteValue>& bindings) {
    std::vector<SQLiteRow> rows;
    run(sql, bindings, &rows);
    return rows;
}

std::optional<MetadataDatabaseProblem> MetadataStore::checkDatabaseFile() {
    if (const auto found = databaseFileProblem()) {
        return found;
    }
    if (!fileIdentity_) {
        return std::nullopt;
    }
    std::optional<MetadataDatabaseProblem> problem;
    try {
        const FileStatus status = fileManager_.itemStatus(databaseURL_);
        if (std::pair{status.device, status.inode} != *fileIdentity_) {
            problem = MetadataDatabaseProblem::replaced;
        }
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::no_such_file_or_directory &&
            error.code() != std::errc::not_a_directory) {
            return std::nullopt;  // cannot be told now (a permission, say): looked at again later
        }
        problem = MetadataDatabaseProblem::removed;
    }
    if (!problem) {
        return std::nullopt;
    }
    int none = -1;
    if (fileProblem_.compare_exchange_strong(none, static_cast<int>(*problem)) && diagnosticsLogger_) {
        diagnosticsLogger_->append(
            "metadata_database", HealthSeverity::error,
            *problem == MetadataDatabaseProblem::replaced
                ? "The metadata database was replaced by another file while this process had it open; "
                  "this process no longer reads or writes it."
                : "The metadata database was removed while this process had it open; this process no "
                  "longer reads or writes it.",
            {{"database_path", databaseURL_.string()},
             {"problem", std::string(metadataDatabaseProblemName(*problem))}});
    }
    return databaseFileProblem();
}

std::optional<MetadataDatabaseProblem> MetadataStore::databaseFileProblem() const {
    const int found = fileProblem_.load();
    if (found < 0) {
        return std::nullopt;
    }
    return static_cast<MetadataDatabaseProblem>(found);
}

void MetadataStore::verifyDatabaseFile() {
    requireDatabaseFile(/*checkNow=*/true);
}

void MetadataStore::writeWithoutWaiting(const SQLText& statements) {
    requireDatabaseFile(/*checkNow=*/true);
    const std::string path = databaseURL_.string();
    // A connection for a few statements: a small cache, and its failure is its caller's to tell.
    sqlite3* db = openConnection(databaseURL_, SQLITE_OPEN_READWRITE, /*pageCacheKibibytes=*/64,
                                 [](const MetadataStoreError&, const RuntimeDiagnosticsLogger::Details&) {});
    sqlite3_busy_timeout(db, 0);  // a busy database fails at once
    const SQLText script = "BEGIN IMMEDIATE TRANSACTION;\n" + statements + "\nCOMMIT;";
    char* message = nullptr;
    const std::string text(script.text());
    const int ran = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
    if (ran != SQLITE_OK) {
        const MetadataStoreError error(
            "SQLite write failed at " + path + ": " + (message != nullptr ? message : sqlite3_errstr(ran)),
            extendedResultCode(db, ran), sqlite3_system_errno(db));
        sqlite3_free(message);
        if (sqlite3_get_autocommit(db) == 0) {
            (void)sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        }
        sqlite3_close_v2(db);
        throw error;
    }
    sqlite3_close_v2(db);
}

void MetadataStore::requireDatabaseFile(bool checkNow) {
    auto problem = databaseFileProblem();
    if (!problem) {
        const std::int64_t now = steadyNanoseconds();
        std::int64_t due = nextFileCheck_.load();
        // Of the threads that find the comparison due, one makes it.
        if (checkNow ||
            (now >= due && nextFileCheck_.compare_exchange_strong(
                               due, now + std::chrono::nanoseconds(databaseFileCheckInterval).count()))) {
            problem = checkDatabaseFile();
        }
    }
    if (problem) {
        throw MetadataDatabaseUnavailableError(*problem, databaseURL_,
                                               detachedMessage(*problem, databaseURL_));
    }
}

void MetadataStore::beginTransaction() {
    // Nothing of a new transaction goes into a file that is no longer the database.
    requireDatabaseFile(/*checkNow=*/true);
    execute("BEGIN IMMEDIATE TRANSACTION;");
}
void MetadataStore::commitTransaction() {
    execute("COMMIT;");
}
void MetadataStore::rollbackTransaction() {
    execute("ROLLBACK;");
}

void MetadataStore::beginHeldTransaction() {
    beginTransaction();  // the statement makes this thread the owner
    std::lock_guard lock(connectionMutex_);
    transactionHeld_ = true;
}

void MetadataStore::endHeldTransaction() {
    std::lock_guard lock(connectionMutex_);
    transactionHeld_ = false;
    if (sqlite3_get_autocommit(connection_->db) != 0) {
        transactionOwner_ = std::thread::id();
        transactionEnded_.notify_all();
    }
}

void MetadataStore::rollbackAfter(std::exception_ptr failure) {
    {
        std::lock_guard lock(connectionMutex_);
        if (sqlite3_get_autocommit(connection_->db) != 0) {
            // SQLite already rolled the transaction back (a failed commit on a full disk, an I/O
            // error, an interrupt): there is nothing left to undo.
            std::rethrow_exception(failure);
        }
    }
    try {
        rollbackTransaction();
    } catch (...) {
        throw TransactionRollbackFailure(failure, std::current_exception());
    }
    std::rethrow_exception(failure);
}

void MetadataStore::interrupt(std::thread::id thread) {
    connection_->interrupt(thread);
    if (readConnections_) {
        readConnections_->interrupt(thread);
    }
}

void MetadataStore::synchronizeCommittedTransactions() {
    int result = SQLITE_OK;
    {
        auto lock = lockWriteConnection();
        // The connection's write-ahead log (or rollback journal) as SQLite's own file object, so the
        // sync is SQLite's: `fsync` of the log, and of its folder the first time a new log is synced.
        // Another connection's commits are in the same file. Without an open log (no write-ahead log
        // mode) every commit was synced when it was made.
        sqlite3_file* journal = nullptr;
        result = sqlite3_file_control(connection_->db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal);
        if (result == SQLITE_OK && journal != nullptr && journal->pMethods != nullptr) {
            result = journal->pMethods->xSync(journal, SQLITE_SYNC_NORMAL);
        }
    }
    if (result == SQLITE_OK) {
        return;
    }
    const std::string message = "Syncing the committed transactions of " + databaseURL_.string() +
                                " failed: " + sqlite3_errstr(result);
    if (diagnosticsLogger_) {
        diagnosticsLogger_->append("sqlite", HealthSeverity::error, message,
                                   {{"database_path", databaseURL_.string()},
                                    {"extended_errcode", std::to_string(result)},
                                    {"result_name", sqlite3_errstr(result)}});
    }
    throw MetadataStoreError(message, result);
}

void MetadataStore::releaseCachedPages() {
    {
        auto lock = lockWriteConnection();
        sqlite3_db_release_memory(connection_->db);
    }
    if (readConnections_) {
        readConnections_->releaseCachedPages();
    }
    ::malloc_trim(0);
}

void MetadataStore::run(const SQLText& sql, const std::vector<SQLiteValue>& bindings,
                        std::vector<SQLiteRow>* rows) {
    if (!ownsOpenTransaction()) {
        requireDatabaseFile(/*checkNow=*/false);
    }
    const std::string_view text = sql.text();
    std::optional<StatementFailure> failure;
    bool ran = false;
    if (rows != nullptr && readConnections_ && !ownsOpenTransaction()) {
        const auto connection = readConnections_->lease();
        StatementCache::Statement compiled;
        // A text that the read connection cannot compile, or that does more than read, goes to the
        // write connection, which reports its failures as it always did.
        if (!connection->compile(databaseURL_, text, compiled) && compiled.onlyReads) {
            failure = connection->run(databaseURL_, text, compiled.handle, bindings, rows);
            ran = true;
        }
    }
    if (!ran) {
        auto lock = lockWriteConnection();
        requireOpenTransactionLocked();
        sqlite3* db = connection_->db;
        StatementCache::Statement compiled;
        failure = connection_->compile(databaseURL_, text, compiled);
        if (!failure) {
            failure = connection_->run(databaseURL_, text, compiled.handle, bindings, rows);
            if (compiled.changesSchema) {
                connection_->statements.clear();
            }
        }

        // The thread whose statement opened a transaction owns the write connection until the
        // transaction ends (a held one: until `withImmediateTransaction` returns); statements of
        // other threads wait in `lockWriteConnection` meanwhile.
        if (sqlite3_get_autocommit(db) != 0) {
            if (!transactionHeld_ && transactionOwner_.load() != std::thread::id()) {
                transactionOwner_ = std::thread::id();
                transactionEnded_.notify_all();
            }
        } else if (transactionOwner_.load() == std::thread::id()) {
            transactionOwner_ = std::this_thread::get_id();
        }
    }
    if (!failure) {
        return;
    }
    if (rows != nullptr) {
        rows->clear();
    }
    if ((failure->resultCode & 0xFF) == SQLITE_INTERRUPT) {
        throw CancellationError();  // asked for, not a failure: nothing is logged
    }
    // A caller that meant not to wait (or a process that stops) keeps what it wanted to write; its
    // busy failure is no fault of the store.
    const bool busy =
        (failure->resultCode & 0xFF) == SQLITE_BUSY || (failure->resultCode & 0xFF) == SQLITE_LOCKED;
    const bool keptForLater = busy && (WaitLimit::current() || waitingStopped_.load());
    // Logged after the connection is released, so other statements do not wait for the file
    // system; the entry is in the log before the caller sees the error.
    if (diagnosticsLogger_ && !keptForLater) {
        diagnosticsLogger_->append("sqlite", HealthSeverity::error, failure->message, failure->details);
    }
    throw MetadataStoreError(failure->message, failure->extendedResultCode);
}

}  // namespace inkvault
