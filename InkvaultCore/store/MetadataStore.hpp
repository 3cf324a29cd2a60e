#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/SQLText.hpp"
#include "InkvaultCore/store/SQLiteValue.hpp"
#include "InkvaultCore/store/TransactionGate.hpp"
#include "platform/Errors.hpp"
#include "platform/FileManager.hpp"
#include "platform/TimedMutex.hpp"

struct sqlite3;

namespace inkvault {

/// A transaction whose operation (or commit) failed and whose rollback failed too.
class TransactionRollbackFailure : public std::runtime_error {
  public:
    TransactionRollbackFailure(std::exception_ptr operationError, std::exception_ptr rollbackError);

    const std::exception_ptr& operationError() const { return operationError_; }
    const std::exception_ptr& rollbackError() const { return rollbackError_; }

  private:
    std::exception_ptr operationError_;
    std::exception_ptr rollbackError_;
};

/// The one access path to the metadata database. Opening it creates the database when needed, sets
/// WAL, `synchronous = NORMAL`, foreign keys and a 15 s busy timeout, and brings the schema up to
/// date. It looks first, in a read transaction, whether anything needs doing (a table or index of
/// the schema missing, a seeded row, a migrated column, a forced settings value) and takes the
/// write lock only then, so an open never waits behind another process's write when there is
/// nothing to change. Open failures name the database file and are logged.
///
/// Connections: one write connection, and up to `readConnectionLimit` read-only connections made
/// when needed. Each keeps a page cache of at most `pageCacheKibibytes` (filled as pages are read),
/// so the store's caches take at most (1 + `readConnectionLimit`) × `pageCacheKibibytes` KiB. Every
/// `execute`, every transaction and every statement of a thread inside its own transaction runs on the write
/// connection. Other `query` calls run on a read connection when their statement only reads (no pragma, no
/// transaction or schema statement, and SQLite calls it read-only); write-ahead logging lets them read the
/// last committed state, so they never wait for a writer of this process or another, and never see part of a
/// transaction. A text that a read connection cannot compile (a temporary table of the write connection) runs
/// on the write connection. With a limit of 0 every statement uses the write connection.
///
/// The database file: the store remembers which file it opened (device and inode). It compares that
/// with what the path names now before every immediate transaction and, at most once per
/// `databaseFileCheckInterval`, before other statements (and whenever `checkDatabaseFile` is
/// called). Once it finds the file removed or replaced, it writes that to the runtime log (category
/// "metadata_database") and from then on refuses every statement that is not part of a transaction
/// already open with `MetadataDatabaseUnavailableError`: nothing more is written into a deleted
/// file, and the process's loops see one clear error.
///
/// Statements run one at a time per connection with `?` parameters. Each text is compiled once per
/// connection and kept (keyed by the text, the least recently used dropped past a bound), and is
/// reset with its values cleared before the call returns, so a kept statement behaves as a freshly
/// prepared one. A failing statement throws `MetadataStoreError` and, when the store has a logger,
/// appends a "sqlite" entry with SQLite's codes to the runtime log: after the connection is released
/// (no statement waits for the file system, and the logger never calls back into the store) and
/// before the caller sees the error.
///
/// Transactions: `withImmediateTransaction` runs an operation between "BEGIN IMMEDIATE
/// TRANSACTION;" and "COMMIT;" (or "ROLLBACK;" when it throws). Calls from different threads wait
/// at a first-in-first-out gate; a call made on a thread that already has a transaction open joins
/// it. While a thread has a transaction open, the write connection is that thread's: statements of
/// other threads that write wait until it ends, so they never become part of (and are never rolled
/// back with) another thread's transaction. Work inside a transaction therefore runs on the thread
/// that opened it.
class MetadataStore {
  public:
    static constexpr std::size_t defaultReadConnectionLimit = 4;
    /// Enough for the index pages that the window's refresh walks at 100,000 snapshots (the history
    /// summaries and the selected history's snapshots together); with less, one query's pages push
    /// out the other's and each refresh reads them from the file again.
    static constexpr std::size_t defaultPageCacheKibibytes = 16 * 1024;
    /// The room SQLite's shared-memory index (`<database>-shm`) takes once the database is open:
    /// its first region, which the first connection writes out in full.
    static constexpr std::uint64_t sharedMemoryIndexBytes = 32 * 1024;
    /// The room one write-ahead-log frame takes: a page of the database and the frame's header.
    static constexpr std::uint64_t logFrameBytes = 4096 + 24;

    /// The least room a change of the database needs: the header of a new write-ahead log and the
    /// frames of a small transaction (a row, its index entries and the database's first page).
    static constexpr std::uint64_t changeRoomBytes = 32 + 3 * logFrameBytes;

    /// What opening a database writes on its file system where it is not there yet.
    struct RoomToOpen {
        /// Bytes: what the shared-memory index lacks of its full size (all of it where none is
        /// there, none while another process has the database open), and for a database without tables (no file, or an empty one) its
        /// schema in the write-ahead log (`newDatabaseBytes`); the log itself starts empty.
        std::uint64_t bytes = 0;
        /// Files: the database, its log and its index, those of them that are not there.
        std::uint64_t files = 0;
        /// Whether a new database's schema is among the bytes.
        bool makesSchema = false;
    };
    /// What opening the database at `databaseURL` would write now, looked at through `fileManager`.
    static RoomToOpen roomToOpen(const std::filesystem::path& databaseURL, const FileManager& fileManager);
    /// The room a new database's schema takes in the write-ahead log: its pages as log frames, and
    /// the log's header (counted once, from the schema built in memory).
    static std::uint64_t newDatabaseBytes();
    /// The longest time between two comparisons of the open database file with its path, outside
    /// immediate transactions (each of which compares first).
    static constexpr std::chrono::seconds databaseFileCheckInterval{1};
    /// How long a statement waits for a database that another connection holds before it fails
    /// as busy.
    static constexpr std::chrono::seconds busyTimeout{15};

    /// Asked, before anything is created, when opening finds no database file (`missing`) or one
    /// that holds no table (`empty`). It returns to let the store make a new database there, as for
    /// a new storage root, or throws to refuse: the open then fails with that error and nothing is
    /// created or changed.
    using NewDatabaseCheck = std::function<void(MetadataDatabaseProblem problem)>;

    /// Opens (or creates) the database and its schema. Throws `MetadataDatabaseUnavailableError`
    /// when the database folder cannot be created (`folderUnavailable`), the path is a link that
    /// cannot be followed (`brokenLink`), the file is no database (`notADatabase`), it or one of
    /// its side files (`-wal`, `-shm`) cannot be read and written, or it opens for reading only
    /// (`inaccessible`; nothing is changed, and no side file is made, in any of these), the file
    /// system has no room for what the open writes (`diskFull`), the error of `newDatabaseCheck`
    /// when it refuses, and `MetadataStoreError` for every other failure (another process's lock
    /// held past the busy timeout among them). Without a check a missing or empty database is
    /// always made anew. The database folder is made, and the database file looked at, through
    /// `fileManager` (SQLite opens and writes the files itself).
    MetadataStore(std::filesystem::path databaseURL,
                  std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
                  std::size_t readConnectionLimit = defaultReadConnectionLimit,
                  std::size_t pageCacheKibibytes = defaultPageCacheKibibytes,
                  NewDatabaseCheck newDatabaseCheck = {},
                  const FileManager& fileManager = FileManager::defaultManager());
    ~MetadataStore();
    MetadataStore(const MetadataStore&) = delete;
    MetadataStore& operator=(const MetadataStore&) = delete;

    const std::filesystem::path& databaseURL() const { return databaseURL_; }

    /// Compares the database file the store opened with what its path names now: nothing while it
    /// is the same file (or when that cannot be told: the path cannot be looked up for another
    /// reason than its absence), else `removed` or `replaced`. A problem, once found, stays: the
    /// store refuses statements from then on (see the class comment). Cheap: one `lstat`.
    std::optional<MetadataDatabaseProblem> checkDatabaseFile();
    /// The problem found so far, without looking again.
    std::optional<MetadataDatabaseProblem> databaseFileProblem() const;
    /// `checkDatabaseFile`, throwing `MetadataDatabaseUnavailableError` (whose message says what
    /// happened and what to do) when the file was removed or replaced.
    void verifyDatabaseFile();

    /// Runs the first statement of `sql` once on the write connection; it must not yield a row.
    void execute(const SQLText& sql, const std::vector<SQLiteValue>& bindings = {});
    /// Runs the first statement of `sql` and returns its rows in the order SQLite delivers them.
    std::vector<SQLiteRow> query(const SQLText& sql, const std::vector<SQLiteValue>& bindings = {});

    /// The bare transaction statements. They take no gate; the thread that begins a transaction
    /// owns the write connection until the connection leaves the transaction.
    void beginTransaction();
    void commitTransaction();
    void rollbackTransaction();

    /// Runs `operation` inside one immediate transaction and returns its result. When it throws,
    /// the transaction is rolled back and the same exception is rethrown; when the commit fails,
    /// the result is discarded, the transaction rolled back and the commit error thrown; when the
    /// rollback fails too, `TransactionRollbackFailure` holds both errors. When SQLite has already
    /// rolled the transaction back by itself (after a full disk, an I/O error or an interrupt), no
    /// rollback is needed and the error is thrown unchanged. Nested calls on the same thread join
    /// the open transaction; the outermost call commits or rolls back.
    ///
    /// Once SQLite has rolled the transaction back, whatever the operation still does on the store
    /// (a statement, a nested transactional call, the commit) fails at once with a
    /// `MetadataStoreError`: it can no longer be part of the transaction, and running it on its own
    /// would commit part of the operation's work.
    template <class Operation>
    std::invoke_result_t<Operation&> withImmediateTransaction(Operation&& operation);

    /// Whether the calling thread has a transaction open on this store.
    bool ownsOpenTransaction() const;

    /// Runs `statements` (a script of one or more, taking no values) in one immediate transaction on a
    /// connection of its own that never waits: where another connection, of any process, holds
    /// the database for writing, it fails at once as busy (`MetadataStoreError::isBusy`) instead
    /// of waiting `busyTimeout`, and it never waits behind this store's own writers either. For a
    /// probe of whether the database takes writes at all (a full disk, a read-only file), which a
    /// process frozen while it holds the database must not hold up. Any other failure throws
    /// `MetadataStoreError` with SQLite's codes; a database file removed or replaced throws as
    /// `verifyDatabaseFile` does.
    void writeWithoutWaiting(const SQLText& statements);

    /// Makes the transactions committed so far durable. With `synchronous = NORMAL` a commit is in
    /// the write-ahead log but reaches the disk only with a later checkpoint, so a power cut may
    /// undo it; this syncs the log (as `synchronous = FULL` does at every commit, and its folder
    /// entry when the log is new). Call it after a commit and before removing something that the
    /// commit made redundant, such as the only other copy of what it recorded. Waits while another
    /// thread has a transaction open. Throws `MetadataStoreError` (logged) when the sync fails.
    void synchronizeCommittedTransactions();

    /// Gives back the memory of the pages that the connections no call uses now keep cached (they
    /// are read from the file again when next needed), and hands the process's freed memory back to
    /// the operating system (`malloc_trim`). For a long-running process after a rare read of the
    /// whole store, so that its memory does not stay grown by that read.
    void releaseCachedPages();

    /// Interrupts the statement that `thread` is running on this store at this moment, if any
    /// (`sqlite3_interrupt` on the connection it runs on; statements of other threads go on). The
    /// interrupted call throws `CancellationError`; inside a transaction SQLite may roll the whole
    /// transaction back. A statement that starts just after the request is not interrupted, so
    /// long operations also check their stop token between statements. To end a thread's
    /// statements when its stop token is triggered:
    ///
    ///     const auto interruption = store.interruptStatementsOnStop(stopToken);
    void interrupt(std::thread::id thread);

    class StatementInterruption;
    /// Until the result is destroyed, a stop requested through `stopToken` interrupts the statement
    /// that the calling thread runs on this store at that moment (`interrupt`). A long operation
    /// that polls a stop token makes one where it starts, on the thread that runs it.
    [[nodiscard]] StatementInterruption interruptStatementsOnStop(std::stop_token stopToken);

    class WaitLimit;

    /// From now on no statement of any thread waits for a database that another connection holds:
    /// a statement that waits gives up within a few milliseconds, and every later one fails at once
    /// as busy (`MetadataStoreError::isBusy`) where it would wait, while one that finds the
    /// database free runs as before. For a process that stops: what it still writes (its
    /// heartbeat's clearing, a lock's release) is tried without waiting, and no call of its
    /// threads keeps it waiting behind another process's write. It cannot be undone.
    void stopWaiting();
    /// Whether `stopWaiting` was called.
    bool waitingStopped() const { return waitingStopped_.load(); }

    const TransactionGate& transactionGate() const { return transactionGate_; }

  private:
    /// Before the open: a database path that is a link leading nowhere (`brokenLink`), or a database
    /// or side file this process cannot read and write (`inaccessible`), throws.
    void checkDatabaseFiles() const;
    /// The constructor's work: the folder, the connections, the schema.
    void open(std::size_t readConnectionLimit, std::size_t pageCacheKibibytes,
              NewDatabaseCheck newDatabaseCheck);
    class SQLiteConnection;
    class ReadConnections;

    void run(const SQLText& sql, const std::vector<SQLiteValue>& bindings, std::vector<SQLiteRow>* rows);
    /// Throws `MetadataDatabaseUnavailableError` when the database file was found removed or
    /// replaced; compares again first when `checkNow` is true or the interval has passed.
    void requireDatabaseFile(bool checkNow);
    /// The write connection for the calling thread, once no other thread's transaction holds it;
    /// a thread with a wait limit throws busy when that passes first.
    std::unique_lock<TimedMutex> lockWriteConnection();
    /// Throws when the calling thread's transaction was already rolled back by SQLite (the second
    /// with `connectionMutex_` held).
    void requireOpenTransaction();
    void requireOpenTransactionLocked() const;
    void beginHeldTransaction();
    void endHeldTransaction();
    [[noreturn]] void rollbackAfter(std::exception_ptr failure);

    /// SQLite's busy handler of every connection: waits while the calling thread's wait for the
    /// database lasts (`WaitLimit`, at most `busyTimeout`; none once waiting stopped), marking its
    /// work as waiting for another's (`WorkProgress::Wait`).
    static int waitWhileBusy(void* store, int count);
    /// How long a statement of the calling thread may wait for the database now.
    std::chrono::milliseconds waitForDatabase() const;
    /// Throws the busy failure of a thread whose wait limit passed while this store's own writers
    /// held the write connection or the transaction gate.
    [[noreturn]] void throwHeldByThisProcess() const;

    std::filesystem::path databaseURL_;
    std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
    const FileManager& fileManager_;
    TransactionGate transactionGate_;
    std::unique_ptr<SQLiteConnection> connection_;
    std::unique_ptr<ReadConnections> readConnections_;  // none when the limit is 0; closed first

    // The opened file's device and inode (none when its path could not be looked up), the problem
    // found with it (-1 for none) and when, on the steady clock, it is next compared.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> fileIdentity_;
    /// What the open found it had to write (told before it began).
    RoomToOpen openingRoom_;
    std::atomic<int> fileProblem_{-1};
    std::atomic<std::int64_t> nextFileCheck_{0};

    // The write connection runs one statement at a time under `connectionMutex_`. Its transaction
    // belongs to `transactionOwner_` (written under the mutex; read without it, since a thread only
    // asks whether it is the owner, which no other thread can change). A transaction of
    // `withImmediateTransaction` stays its thread's until the call ends, also when SQLite ends it
    // early (`transactionHeld_`); one begun with the bare statements ends with the connection's.
    std::atomic<bool> waitingStopped_ = false;
    // Timed, so that a thread with a wait limit (`WaitLimit`) gives up waiting for this store's own
    // writers too.
    mutable TimedMutex connectionMutex_;
    std::condition_variable_any transactionEnded_;
    std::atomic<std::thread::id> transactionOwner_;
    bool transactionHeld_ = false;
};

/// Whether `failure` is the store's answer that another connection held the database past the wait
/// (`MetadataStoreError::isBusy`), also as the first error of a transaction whose rollback failed
/// after it: the same call may succeed once the holder lets go.
bool isBusyStoreFailure(const std::exception_ptr& failure);

/// A process that holds a lock of SQLite's on a database file that keeps other processes waiting:
///
/// - `exclusive`: SQLite's exclusive lock or its pending lock on the database file itself, held by a
///   connection of another process (one in `PRAGMA locking_mode = EXCLUSIVE`, or one that is about
///   to write a database outside WAL mode). It keeps every reader out. SQLite's connections in WAL
///   mode take it only for a moment (to change the journal mode, or when the last one closes), so
///   one held for longer keeps every other process out until it ends.
/// - `write`: the write lock of WAL mode, a lock on one byte of the shared-memory file
///   (`<database>-shm`) that a connection holds from the start of its write transaction (`BEGIN
///   IMMEDIATE`, or its first write) to its end. Readers go on; every other writer waits for it, up
///   to its busy timeout.
struct DatabaseLockHolder {
    enum class Lock { exclusive, write };

    /// None for a lock of an open file description, which belongs to no process.
    std::optional<std::int64_t> pid;
    Lock lock = Lock::exclusive;
    bool operator==(const DatabaseLockHolder&) const = default;
};

/// The holder of an `exclusive` lock on `databaseURL` now, as the system lists the locks
/// (`/proc/locks`); nothing when none is held (this process's own locks are not counted), when
/// there is no file or when the list cannot be read.
std::optional<DatabaseLockHolder> exclusiveDatabaseLockHolder(
    const std::filesystem::path& databaseURL, const FileManager& fileManager = FileManager::defaultManager());

/// The holder of the `write` lock of `databaseURL` now, on the shared-memory file beside the file
/// the path leads to; nothing as for `exclusiveDatabaseLockHolder`.
std::optional<DatabaseLockHolder> databaseWriteLockHolder(
    const std::filesystem::path& databaseURL, const FileManager& fileManager = FileManager::defaultManager());

/// The holder of the `write` lock of `databaseURL` while the shared-memory file holds no index
/// yet (it is shorter than the index's header: the holder took the lock before building it, and
/// stopped there). Every other connection, reader and writer alike, then waits for the index and
/// fails with SQLITE_PROTOCOL; nothing as for `exclusiveDatabaseLockHolder`.
std::optional<DatabaseLockHolder> databaseWriteLockHolderBeforeIndex(
    const std::filesystem::path& databaseURL, const FileManager& fileManager = FileManager::defaultManager());

/// Whoever keeps another process's write to `databaseURL` waiting now: the holder of an
/// `exclusive` lock, else of the `write` lock; nothing when neither is held by another process.
/// With `countsThisProcess`, a lock of this process counts too (it keeps the other processes
/// waiting as well).
std::optional<DatabaseLockHolder> databaseBusyLockHolder(
    const std::filesystem::path& databaseURL, const FileManager& fileManager = FileManager::defaultManager(),
    bool countsThisProcess = false);

/// While it lives, the statements and transactions that the calling thread runs on any store wait
/// at most `limit` for the database: for another connection that holds it (SQLite's busy wait)
/// and for this store's own writers (the write connection, the transaction gate, another
/// thread's transaction). Past the limit the call fails as busy (`MetadataStoreError::isBusy`),
/// without a "sqlite" entry in the runtime log: the caller meant not to wait, and keeps what it
/// wanted to write for later. Limits nest: the shorter one holds. A zero limit still runs a
/// statement that finds the database free. For work that must go on while another process holds
/// the database (the broker's copies of new versions), whose writes are tried again later.
class MetadataStore::WaitLimit {
  public:
    explicit WaitLimit(std::chrono::milliseconds limit);
    ~WaitLimit();
    WaitLimit(const WaitLimit&) = delete;
    WaitLimit& operator=(const WaitLimit&) = delete;

    /// The limit of the calling thread, when one lives.
    static std::optional<std::chrono::milliseconds> current();

  private:
    std::optional<std::chrono::milliseconds> previous_;
};

/// A stop callback that interrupts the statements of the thread that made it; neither copied nor
/// moved, so it stays on the stack frame of the operation it serves.
class MetadataStore::StatementInterruption {
  public:
    StatementInterruption(MetadataStore& store, std::stop_token stopToken)
        : callback_(std::move(stopToken), Interrupt{store, std::this_thread::get_id()}) {}

  private:
    struct Interrupt {
        MetadataStore& store;
        std::thread::id thread;
        void operator()() const noexcept { store.interrupt(thread); }
    };
    std::stop_callback<Interrupt> callback_;
};

inline MetadataStore::StatementInterruption MetadataStore::interruptStatementsOnStop(
    std::stop_token stopToken) {
    return StatementInterruption(*this, std::move(stopToken));
}

template <class Operation>
std::invoke_result_t<Operation&> MetadataStore::withImmediateTransaction(Operation&& operation) {
    using Result = std::invoke_result_t<Operation&>;
    if (ownsOpenTransaction()) {
        requireOpenTransaction();
        return std::invoke(operation);
    }
    if (const auto limit = WaitLimit::current()) {
        if (!transactionGate_.acquireUntil(std::chrono::steady_clock::now() + *limit)) {
            throwHeldByThisProcess();
        }
    } else {
        transactionGate_.acquire();
    }
    struct Release {
        TransactionGate& gate;
        ~Release() { gate.release(); }
    } release{transactionGate_};
    return [&]() -> Result {
        beginHeldTransaction();
        struct End {
            MetadataStore& store;
            ~End() { store.endHeldTransaction(); }
        } end{*this};
        std::exception_ptr failure;
        try {
            if constexpr (std::is_void_v<Result>) {
                std::invoke(operation);
                commitTransaction();
                return;
            } else {
                Result result = std::invoke(operation);
                commitTransaction();
                return result;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        rollbackAfter(failure);
    }();
}

}  // namespace inkvault
