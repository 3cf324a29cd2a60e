#pragma once

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/SQLText.hpp"
#include "InkvaultCore/store/SQLiteValue.hpp"
#include "InkvaultCore/store/TransactionGate.hpp"
#include "platform/Errors.hpp"

struct sqlite3;

namespace inkvault {

/// Every failure of the metadata store: domain "Inkvault.MetadataStore", code 1, and SQLite's
/// message (the SQLite result codes go only to the runtime log).
class MetadataStoreError : public DomainError {
  public:
    static constexpr const char* errorDomain = "Inkvault.MetadataStore";
    explicit MetadataStoreError(const std::string& message) : DomainError(errorDomain, 1, message) {}
};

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

/// The one access path to the metadata database. Opening it creates the database when needed,
/// brings the schema up to date (every open) and sets WAL, `synchronous = NORMAL`, foreign keys
/// and a 15 s busy timeout. Statements run one at a time on the one connection with `?`
/// parameters. Each text is compiled once and kept (keyed by the text, the least recently used
/// dropped past a bound), and is reset with its values cleared before the call returns, so a
/// cached statement behaves as a freshly prepared one. A failing statement throws
/// `MetadataStoreError` and, when the store has a logger, appends a "sqlite" entry with SQLite's
/// codes to the runtime log.
///
/// Transactions: `withImmediateTransaction` runs an operation between "BEGIN IMMEDIATE
/// TRANSACTION;" and "COMMIT;" (or "ROLLBACK;" when it throws). Calls from different threads wait
/// at a first-in-first-out gate; a call made on a thread that already has a transaction open joins
/// it. While a thread has a transaction open, statements of other threads wait until it ends, so
/// they never become part of (and are never rolled back with) another thread's transaction. Work
/// inside a transaction therefore runs on the thread that opened it.
class MetadataStore {
  public:
    /// Opens (or creates) the database and its schema. Throws the file manager's error when the
    /// database folder cannot be created and `MetadataStoreError` for every other failure.
    MetadataStore(std::filesystem::path databaseURL,
                  std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger);
    ~MetadataStore();
    MetadataStore(const MetadataStore&) = delete;
    MetadataStore& operator=(const MetadataStore&) = delete;

    const std::filesystem::path& databaseURL() const { return databaseURL_; }

    /// Runs the first statement of `sql` once; it must not yield a row.
    void execute(const SQLText& sql, const std::vector<SQLiteValue>& bindings = {});
    /// Runs the first statement of `sql` and returns its rows in the order SQLite delivers them.
    std::vector<SQLiteRow> query(const SQLText& sql, const std::vector<SQLiteValue>& bindings = {});

    /// The bare transaction statements. They take no gate; the thread that begins a transaction
    /// owns it until the connection leaves it.
    void beginTransaction();
    void commitTransaction();
    void rollbackTransaction();

    /// Runs `operation` inside one immediate transaction and returns its result. When it throws,
    /// the transaction is rolled back and the same exception is rethrown; when the commit fails,
    /// the result is discarded, the transaction rolled back and the commit error thrown; when the
    /// rollback fails too, `TransactionRollbackFailure` holds both errors. Nested calls on the
    /// same thread join the open transaction; the outermost call commits or rolls back.
    template <class Operation>
    std::invoke_result_t<Operation&> withImmediateTransaction(Operation&& operation);

    /// Whether the calling thread has a transaction open on this store.
    bool ownsOpenTransaction() const;

    const TransactionGate& transactionGate() const { return transactionGate_; }

  private:
    class SQLiteConnection;

    std::unique_lock<std::mutex> lockConnection();
    void run(const SQLText& sql, const std::vector<SQLiteValue>& bindings, std::vector<SQLiteRow>* rows);
    [[noreturn]] void rollbackAfter(std::exception_ptr failure);

    std::filesystem::path databaseURL_;
    std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
    TransactionGate transactionGate_;
    std::unique_ptr<SQLiteConnection> connection_;

    mutable std::mutex connectionMutex_;
    std::condition_variable transactionEnded_;
    std::optional<std::thread::id> transactionOwner_;
};

template <class Operation>
std::invoke_result_t<Operation&> MetadataStore::withImmediateTransaction(Operation&& operation) {
    using Result = std::invoke_result_t<Operation&>;
    if (ownsOpenTransaction()) {
        return std::invoke(operation);
    }
    return transactionGate_.withLock([&]() -> Result {
        beginTransaction();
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
    });
}

}  // namespace inkvault
