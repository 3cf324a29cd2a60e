/*
 * Runs the transactions and waits of a MetadataStore against real SQLite files, with threads,
 * child processes and second connections as rivals. Two locks are in play: a gate inside the
 * store, served in order of arrival, and SQLite's write lock between connections.
 * withImmediateTransaction takes the gate, begins, runs the operation, then commits or rolls back,
 * and a nested call on the same thread joins what is open. The first part follows that path and
 * its failures; the second is about how long a write may wait for either lock before it fails as
 * busy. TransactionFixture supplies the store, and its expectIdle checks that no transaction is
 * left over.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "InkvaultCore/store/HeldDatabaseWrites.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/WorkProgress.hpp"
#include "tests/support/FaultInjectingVFS.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::RawDatabase;
using testing::TemporaryDirectory;

// Expected both from each statement tried after SQLite has ended the transaction and from the
// commit of that transaction.
const std::string transactionRolledBack =
    "The transaction was already rolled back after a failure inside it; no further statement of it can run.";

// Polls with no time limit, so pass only a condition that another thread is bound to bring about.
// What the condition reads must be atomic or guarded by a lock.
void waitUntil(const std::function<bool()>& condition) {
    while (!condition()) {
        std::this_thread::sleep_for(1ms);
    }
}

TEST(TransactionGateTest, WaitersGetTheGateInArrivalOrder) {
    TransactionGate gate;
    // Held by this thread first, so that each thread started below has to queue.
    gate.acquire();
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int k = 0; k < 3; ++k) {
        threads.emplace_back([&, k] { gate.withLock([&] { order.push_back(k); }); });
        // Each thread must stand in line before the next one starts, or the scheduler and not the
        // gate would decide the order. The count goes 1, 2, 3.
        waitUntil([&] { return gate.waiterCount() == static_cast<std::size_t>(k + 1); });
    }
    // This thread still holds the gate, so no waiter can be writing to the vector while it is
    // read.
    EXPECT_TRUE(order.empty());
    gate.release();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(gate.isLocked());
    EXPECT_EQ(gate.waiterCount(), 0u);
}

TEST(TransactionGateTest, ReleasedWhateverTheOperationDoes) {
    TransactionGate gate;
    EXPECT_EQ(gate.withLock([] { return 7; }), 7);
    EXPECT_FALSE(gate.isLocked());
    // The return type is spelled out because a body that only throws would be deduced as void;
    // this way the failure of an operation with a result is covered.
    EXPECT_THROW(gate.withLock([]() -> int { throw std::runtime_error("failed"); }), std::runtime_error);
    EXPECT_FALSE(gate.isLocked());
    gate.acquire();  // returns at once
    EXPECT_TRUE(gate.isLocked());
    gate.release();
    EXPECT_FALSE(gate.isLocked());
}

/// A store with a table of named items and a runtime log.
struct TransactionFixture {
    // The order of these members matters: the path and the logger are built from the folder, and
    // the store from both. Destruction runs the other way, so the store is closed before its
    // folder goes.
    TemporaryDirectory folder;
    std::filesystem::path databaseURL = folder / "inkvault.sqlite";
    std::shared_ptr<RuntimeDiagnosticsLogger> logger =
        std::make_shared<RuntimeDiagnosticsLogger>(folder / "Logs");
    MetadataStore store{databaseURL, logger};

    TransactionFixture() {
        store.execute("CREATE TABLE item (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT);");
    }

    void insert(const std::string& name) { store.execute("INSERT INTO item (name) VALUES (?);", {name}); }
    // Ids rise with each insert, so the names come back in the order in which they were written.
    std::vector<std::string> names() {
        std::vector<std::string> result;
        for (const auto& row : store.query("SELECT name FROM item ORDER BY id;")) {
            result.push_back(*row.string("name"));
        }
        return result;
    }
    // The query at the end shows that the connection still runs statements after whatever the test
    // did to it. Call this when no transaction is meant to be open on any thread.
    void expectIdle() {
        EXPECT_FALSE(store.transactionGate().isLocked());
        EXPECT_FALSE(store.ownsOpenTransaction());
        EXPECT_EQ(store.query("SELECT 1 AS one;").size(), 1u);
    }
};

TEST(ImmediateTransactionTest, CommitsTheOperationAndReturnsItsResult) {
    TransactionFixture fixture;
    const auto result = fixture.store.withImmediateTransaction([&] {
        EXPECT_TRUE(fixture.store.ownsOpenTransaction());
        fixture.insert("a");
        fixture.insert("b");
        return std::string("done");
    });
    EXPECT_EQ(result, "done");
    EXPECT_EQ(fixture.names(), (std::vector<std::string>{"a", "b"}));
    fixture.expectIdle();
    // The rows are committed for other connections too.
    RawDatabase other(fixture.databaseURL);
    EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM item;"), "2");
}

TEST(ImmediateTransactionTest, WaitingTransactionsRunInArrivalOrderEachAfterThePreviousCommitted) {
    TransactionFixture fixture;
    // The first promise tells that the holder's transaction is open, the second lets it end. In
    // between, the waiters can be lined up one at a time.
    std::promise<void> entered;
    std::promise<void> finish;
    std::thread holder([&] {
        fixture.store.withImmediateTransaction([&] {
            fixture.insert("holder");
            entered.set_value();
            finish.get_future().wait();
        });
    });
    entered.get_future().wait();

    // Sized beforehand, so that each thread writes to an element of its own and needs no lock.
    std::vector<std::size_t> rowsSeen(3);
    std::vector<std::thread> waiters;
    for (int k = 0; k < 3; ++k) {
        waiters.emplace_back([&, k] {
            fixture.store.withImmediateTransaction([&] {
                // Counted before the insert, so waiter k sees the holder's row and those of the k
                // waiters before it: 1, 2 and 3 rows. A lower number would mean that it began
                // before the previous commit.
                rowsSeen[k] = fixture.store.query("SELECT id FROM item;").size();
                fixture.insert(std::to_string(k));
            });
        });
        waitUntil(
            [&] { return fixture.store.transactionGate().waiterCount() == static_cast<std::size_t>(k + 1); });
    }
    finish.set_value();
    holder.join();
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(fixture.names(), (std::vector<std::string>{"holder", "0", "1", "2"}));
    EXPECT_EQ(rowsSeen, (std::vector<std::size_t>{1, 2, 3}));
    fixture.expectIdle();
}

// Not derived from std::exception, so the store has to pass on thrown objects of any type and
// cannot count on a what().
struct OperationFailure {
    int value;
};

TEST(ImmediateTransactionTest, FailingOperationLeavesNothingAndItsOwnErrorReachesTheCaller) {
    TransactionFixture fixture;
    const OperationFailure* thrown = nullptr;
    try {
        fixture.store.withImmediateTransaction([&] {
            fixture.insert("a");
            fixture.insert("b");
            try {
                throw OperationFailure{42};
            } catch (OperationFailure& failure) {
                // A bare throw goes on with the same exception object, so its address can be
                // compared in the outer handler. A store that caught the error and threw a copy
                // would fail that comparison.
                thrown = &failure;
                throw;
            }
        });
        FAIL() << "expected the operation's error";
    } catch (OperationFailure& failure) {
        EXPECT_EQ(failure.value, 42);
        EXPECT_EQ(&failure, thrown);  // the very same exception object
    }
    EXPECT_TRUE(fixture.names().empty());
    fixture.expectIdle();
}

TEST(ImmediateTransactionTest, NestedCallsJoinTheOpenTransaction) {
    TransactionFixture fixture;
    auto& store = fixture.store;
    store.withImmediateTransaction([&] {
        fixture.insert("outer");
        // The inner call hands back its result at once, while its row still depends on the outer
        // commit.
        EXPECT_EQ(store.withImmediateTransaction([&] {
            fixture.insert("inner");
            return 5;
        }),
                  5);
        EXPECT_TRUE(store.ownsOpenTransaction());  // the inner call did not commit
    });
    EXPECT_EQ(fixture.names(), (std::vector<std::string>{"outer", "inner"}));

    // A nested failure that the outer operation lets through rolls back the outer writes too.
    EXPECT_THROW(store.withImmediateTransaction([&] {
        fixture.insert("outer 2");
        store.withImmediateTransaction([&] {
            fixture.insert("inner 2");
            throw std::runtime_error("inner failed");
        });
    }),
                 std::runtime_error);
    EXPECT_EQ(fixture.names(), (std::vector<std::string>{"outer", "inner"}));

    // One that the outer operation handles is its own affair: nothing is rolled back.
    store.withImmediateTransaction([&] {
        fixture.insert("outer 3");
        try {
            // A nested call sets no point to return to: "inner 3" was written before the throw and
            // is committed with the outer rows. An operation that handles a nested failure has to
            // undo those writes itself if it does not want them.
            store.withImmediateTransaction([&] {
                fixture.insert("inner 3");
                throw std::runtime_error("inner failed");
            });
        } catch (const std::runtime_error&) {
        }
    });
    EXPECT_EQ(fixture.names(), (std::vector<std::string>{"outer", "inner", "outer 3", "inner 3"}));
    EXPECT_TRUE(testing::readLines(fixture.logger->logFileURL()).empty());  // no second BEGIN ever failed
    fixture.expectIdle();
}

TEST(ImmediateTransactionTest, FailedCommitRollsBackAndThrowsTheCommitError) {
    TransactionFixture fixture;
    auto& store = fixture.store;
    store.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY);");
    // Deferring the foreign key moves its check from the INSERT to the COMMIT. SQLite leaves the
    // transaction open when a commit fails this way, so the store has to send the ROLLBACK itself;
    // without it the connection would stay inside the transaction.
    store.execute(
        "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER "
        "REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
    try {
        store.withImmediateTransaction([&] {
            fixture.insert("a");
            store.execute("INSERT INTO child (parent_id) VALUES (99);");  // checked only at COMMIT
            return 1;
        });
        FAIL() << "expected the commit to fail";
    } catch (const MetadataStoreError& error) {
        EXPECT_EQ(error.message(), "SQLite step failed for SQL: COMMIT;\nFOREIGN KEY constraint failed");
    }
    EXPECT_TRUE(fixture.names().empty());
    EXPECT_TRUE(store.query("SELECT * FROM child;").empty());
    fixture.expectIdle();
}

TEST(ImmediateTransactionTest, RollbackFailureDescribesBothErrors) {
    // Built by hand and not by a store, so only the wording and the two errors it keeps are
    // checked here.
    const TransactionRollbackFailure failure(std::make_exception_ptr(std::runtime_error("operation failed")),
                                             std::make_exception_ptr(MetadataStoreError(
                                                 "SQLite step failed for SQL: ROLLBACK;\nout of memory", 7)));
    EXPECT_STREQ(
        failure.what(),
        "The transaction failed, and rollback also failed. Operation error: operation failed Rollback "
        "error: SQLite step failed for SQL: ROLLBACK;\nout of memory");
    // Both errors are kept as exception pointers, so a caller can get either back with its own
    // type.
    EXPECT_THROW(std::rethrow_exception(failure.operationError()), std::runtime_error);
    EXPECT_THROW(std::rethrow_exception(failure.rollbackError()), MetadataStoreError);
}

TEST(ImmediateTransactionTest, AnOperationThatEndsTheTransactionItselfGetsItsOwnErrorBack) {
    TransactionFixture fixture;
    auto& store = fixture.store;
    try {
        store.withImmediateTransaction([&] {
            fixture.insert("a");
            // SQLite refuses a ROLLBACK when no transaction is open. The wrapper therefore has to
            // notice that this one has ended, or the caller would get a failed rollback in place
            // of the error thrown next.
            store.rollbackTransaction();  // nothing is left for the wrapper to roll back
            throw std::runtime_error("operation failed");
        });
        FAIL() << "expected the operation's error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "operation failed");
        // A handler for runtime_error takes derived types as well, so the type is checked besides
        // the text.
        EXPECT_EQ(dynamic_cast<const TransactionRollbackFailure*>(&error), nullptr);
    }
    EXPECT_TRUE(fixture.names().empty());
    EXPECT_TRUE(testing::readLines(fixture.logger->logFileURL()).empty());  // no ROLLBACK failed
    fixture.expectIdle();
}

// A full disk at COMMIT: SQLite rolls the transaction back by itself, the store stays sound, and the
// caller gets the commit's error (not a failed rollback).
TEST(ImmediateTransactionTest, ACommitThatFailsOnAFullDiskReportsTheCommitError) {
    // Must be there before the fixture opens its database and must outlive the store, hence its
    // place above the fixture.
    testing::FaultInjectingVFS vfs;
    TransactionFixture fixture;
    auto& store = fixture.store;
    try {
        store.withImmediateTransaction([&] {
            fixture.insert("a");
            // Set after the insert and for the write-ahead log alone. The changed pages of so
            // small a transaction are written there at COMMIT, so the first write to fail belongs
            // to the commit and not to the insert.
            vfs.inject(testing::FaultInjectingVFS::Operation::write, "inkvault.sqlite-wal", SQLITE_FULL);
            return 1;
        });
        FAIL() << "expected the commit to fail";
    } catch (const MetadataStoreError& error) {
        EXPECT_EQ(error.message(), "SQLite step failed for SQL: COMMIT;\ndatabase or disk is full");
        EXPECT_EQ(error.extendedResultCode(), SQLITE_FULL);
        // Busy would tell the caller to try again once another connection lets go, which does not
        // help against a full disk.
        EXPECT_FALSE(error.isBusy());
    }
    EXPECT_GT(vfs.failures(), 0);
    vfs.clear();
    const auto log = testing::readLines(fixture.logger->logFileURL());
    ASSERT_EQ(log.size(), 2u);  // the commit's entry alone
    EXPECT_TRUE(log[1].find("sql=COMMIT;") != std::string::npos) << log[1];

    EXPECT_TRUE(fixture.names().empty());
    fixture.expectIdle();
    store.withImmediateTransaction([&] { fixture.insert("b"); });
    EXPECT_EQ(fixture.names(), std::vector<std::string>{"b"});
}

// SQLite rolls a transaction back by itself when a statement in it fails on a full disk. An
// operation that catches that error can no longer use the transaction: what it does next fails at
// once (a nested transactional call used to wait for ever on its own thread's gate).
TEST(ImmediateTransactionTest, AfterSQLiteRolledTheTransactionBackTheOperationCannotGoOn) {
    TransactionFixture fixture;
    auto& store = fixture.store;
    // SQLite does not lower this limit below the present size of the file, so asking for 1 page
    // freezes the file as it is. Short names still fit into the pages in use; the name of 200,000
    // bytes below needs new ones and fails.
    store.query("PRAGMA max_page_count = 1;");  // the "disk" is full: the file may not grow

    // Three different ways into the store, each of which must be refused with the same error
    // instead of running.
    struct Step {
        const char* name;
        std::function<void()> call;
    };
    bool nestedRan = false;
    const Step steps[] = {
        {"nested transaction", [&] { store.withImmediateTransaction([&] { nestedRan = true; }); }},
        {"statement", [&] { fixture.insert("after"); }},
        {"query", [&] { fixture.names(); }},
    };
    std::vector<std::string> outcomes;
    try {
        store.withImmediateTransaction([&] {
            fixture.insert("before");
            try {
                // The failure takes the earlier row along: "before" went in without an error and
                // is gone at the end too.
                store.execute("INSERT INTO item (name) VALUES (?);", {std::string(200'000, 'x')});
                ADD_FAILURE() << "expected a full disk";
            } catch (const MetadataStoreError& error) {
                EXPECT_EQ(error.primaryResultCode(), SQLITE_FULL);
            }
            for (const auto& step : steps) {
                try {
                    step.call();
                    outcomes.push_back(std::string(step.name) + " ran");
                } catch (const MetadataStoreError& error) {
                    // This extended code marks a statement stopped because its transaction was
                    // rolled back, so the case can be told without reading the message.
                    EXPECT_EQ(error.extendedResultCode(), SQLITE_ABORT_ROLLBACK);
                    outcomes.push_back(std::string(step.name) + ": " + error.message());
                }
            }
            // The thread still counts as the owner although SQLite has no transaction any more. If
            // ownership ended here, the "statement" step would run on its own, outside a
            // transaction, and its row would stay.
            EXPECT_TRUE(store.ownsOpenTransaction());
            // Returning normally commits nothing either.
        });
        FAIL() << "expected the commit to fail";
    } catch (const MetadataStoreError& error) {
        EXPECT_EQ(error.message(), transactionRolledBack);
    }
    EXPECT_FALSE(nestedRan);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"nested transaction: " + transactionRolledBack,
                                                  "statement: " + transactionRolledBack,
                                                  "query: " + transactionRolledBack}));
    // The limit lasts as long as the connection, so it has to be raised before the store can grow
    // again.
    store.query("PRAGMA max_page_count = 1000000;");
    EXPECT_TRUE(fixture.names().empty());
    fixture.expectIdle();
    store.withImmediateTransaction([&] { fixture.insert("later"); });
    EXPECT_EQ(fixture.names(), std::vector<std::string>{"later"});
}

TEST(ImmediateTransactionTest, FailedBeginRunsNothingAndFreesTheGate) {
    TransactionFixture fixture;
    auto& store = fixture.store;
    store.query("PRAGMA busy_timeout = 20;");  // instead of waiting 15 s for the other writer
    // A second connection is enough to play another process, since SQLite's write lock stands
    // between connections.
    RawDatabase otherProcess(fixture.databaseURL);
    otherProcess.exec("BEGIN IMMEDIATE;");
    bool ran = false;
    try {
        store.withImmediateTransaction([&] { ran = true; });
        FAIL() << "expected BEGIN to fail";
    } catch (const MetadataStoreError& error) {
        EXPECT_EQ(error.message(),
                  "SQLite step failed for SQL: BEGIN IMMEDIATE TRANSACTION;\ndatabase is locked");
        EXPECT_EQ(error.extendedResultCode(), SQLITE_BUSY);
        EXPECT_TRUE(error.isBusy());
    }
    EXPECT_FALSE(ran);
    // BEGIN fails when the gate is already taken, so this path has to give the gate back as well;
    // otherwise the transaction below would wait for ever.
    fixture.expectIdle();
    otherProcess.exec("ROLLBACK;");
    store.withImmediateTransaction([&] { fixture.insert("a"); });
    EXPECT_EQ(fixture.names(), std::vector<std::string>{"a"});
}

TEST(ImmediateTransactionTest, OtherThreadsWritesWaitForTheTransactionAndSurviveItsRollback) {
    struct Case {
        const char* name;
        std::function<void(TransactionFixture&)> write;
    };
    // Both ways to write with one statement. The second is called like a read, but its INSERT with
    // RETURNING writes. All threads share the store's one connection, so a statement let through
    // too early would join the open transaction and vanish with its rollback.
    const Case cases[] = {
        {"execute", [](TransactionFixture& fixture) { fixture.insert("kept"); }},
        {"query that writes",
         [](TransactionFixture& fixture) {
             fixture.store.query("INSERT INTO item (name) VALUES ('kept') RETURNING id;");
         }},
    };
    for (const auto& c : cases) {
        TransactionFixture fixture;
        std::promise<void> transactionOpen;
        std::atomic<bool> otherStatementIssued = false;
        std::atomic<bool> otherStatementDone = false;
        // Starts as true, so the check below fails if the operation never gets as far as reading
        // the flag. It is read only after the join and needs no atomic.
        bool doneBeforeRollback = true;

        std::thread transaction([&] {
            try {
                fixture.store.withImmediateTransaction([&] {
                    fixture.insert("rolled back");
                    transactionOpen.set_value();
                    waitUntil([&] { return otherStatementIssued.load(); });
                    // Time for the other statement to run, were it not held back.
                    std::this_thread::sleep_for(100ms);
                    doneBeforeRollback = otherStatementDone.load();
                    throw std::runtime_error("operation failed");
                });
            } catch (const std::runtime_error&) {
            }
        });
        transactionOpen.get_future().wait();
        // Set before the call because the call is expected to block. From here on, the other
        // thread leaves it 100 ms in which it could wrongly get through.
        otherStatementIssued = true;
        c.write(fixture);
        otherStatementDone = true;
        transaction.join();

        EXPECT_FALSE(doneBeforeRollback) << c.name;
        EXPECT_EQ(fixture.names(), std::vector<std::string>{"kept"}) << c.name;
        fixture.expectIdle();
    }
}

TEST(ImmediateTransactionTest, TransactionsOfSeveralProcessesNeverLoseAnUpdate) {
    TemporaryDirectory folder;
    const auto databaseURL = folder / "inkvault.sqlite";
    {
        // Closed at the end of this block, before the child processes start: a SQLite connection
        // must not be carried across a fork. Each child opens its own.
        MetadataStore store(databaseURL, nullptr);
        store.execute("CREATE TABLE counter (id INTEGER PRIMARY KEY, value INTEGER NOT NULL);");
        store.execute("INSERT INTO counter (id, value) VALUES (1, 0);");
    }
    constexpr int processes = 4;
    constexpr int increments = 40;
    const auto statuses = testing::runInChildProcesses(processes, [&](int) {
        MetadataStore store(databaseURL, nullptr);
        for (int i = 0; i < increments; ++i) {
            store.withImmediateTransaction([&] {
                // The read and the write have to be in one transaction. As separate statements,
                // two processes could both read 7 and both write 8, and one increment would be
                // lost.
                const auto value =
                    *store.query("SELECT value FROM counter WHERE id = 1;").at(0).int64("value");
                store.execute("UPDATE counter SET value = ? WHERE id = 1;", {value + 1});
            });
        }
        return 0;
    });
    EXPECT_EQ(statuses, std::vector<int>(processes, 0));
    MetadataStore store(databaseURL, nullptr);
    // 4 processes with 40 increments each make 160; a lost update would leave less.
    EXPECT_EQ(store.query("SELECT value FROM counter;").at(0).int64("value"), processes * increments);
}

}  // namespace
}  // namespace inkvault

namespace inkvault {
namespace {

/// Whether `write` fails as busy; the time it took either way.
std::pair<bool, std::chrono::steady_clock::duration> failsBusy(const std::function<void()>& write) {
    const auto start = std::chrono::steady_clock::now();
    // Stays false both for success and for a store error of another kind, so a test that needs to
    // know whether the row was written has to look at the names as well. Exceptions of other types
    // pass through.
    bool busy = false;
    try {
        write();
    } catch (const MetadataStoreError& error) {
        busy = error.isBusy();
    }
    return {busy, std::chrono::steady_clock::now() - start};
}

TEST(DatabaseWaitTest, AWaitingStatementGoesOnOnceTheOtherConnectionLetsGo) {
    TransactionFixture fixture;
    RawDatabase otherProcess(fixture.databaseURL);
    otherProcess.exec("BEGIN IMMEDIATE;");
    // The lock is let go after 300 ms, well within the 15 s that the store waits by itself. The
    // main thread is in its insert meanwhile, so only this thread uses the other connection.
    std::thread holder([&] {
        std::this_thread::sleep_for(300ms);
        otherProcess.exec("ROLLBACK;");
    });
    fixture.insert("after the hold");
    holder.join();
    EXPECT_EQ(fixture.names(), std::vector<std::string>{"after the hold"});
}

TEST(DatabaseWaitTest, AWaitLimitOrAStoreThatStoppedWaitingFailsBusyWhereItWouldWaitAndWritesWhereItNeedNot) {
    // Each case ends long before the store's own 15 s would, and fails as busy without an entry in
    // the runtime log: the caller keeps what it wanted to write.
    struct Case {
        const char* name;
        std::function<void(TransactionFixture&, const std::function<void()>&)> write;
    };
    const Case cases[] = {
        {"a wait limit, one statement",
         [](TransactionFixture&, const std::function<void()>& write) {
             // The limit holds while this object is in scope, so it needs a name: an unnamed
             // temporary would be gone before write() runs.
             const MetadataStore::WaitLimit limit(200ms);
             write();
         }},
        {"a wait limit inside a longer one",
         [](TransactionFixture&, const std::function<void()>& write) {
             const MetadataStore::WaitLimit outer(10s);
             // The shorter limit decides. With 0 ms the write fails at the first refusal, although
             // the outer limit alone would let it wait 10 s, past the 5 s checked below.
             const MetadataStore::WaitLimit inner(0ms);
             write();
         }},
        {"a store that stopped waiting",
         [](TransactionFixture& fixture, const std::function<void()>& write) {
             // Nothing takes this back. When the case runs a second time on the free database, the
             // store still does not wait, but it does write.
             fixture.store.stopWaiting();
             write();
         }},
    };
    for (const auto& c : cases) {
        // Without a transaction the lock is refused at the INSERT, with one already at the BEGIN;
        // both have to give up in the same way.
        for (const bool transaction : {false, true}) {
            TransactionFixture fixture;
            const auto write = [&] {
                if (transaction) {
                    fixture.store.withImmediateTransaction([&] { fixture.insert("held"); });
                } else {
                    fixture.insert("held");
                }
            };
            RawDatabase otherProcess(fixture.databaseURL);
            otherProcess.exec("BEGIN IMMEDIATE;");
            const auto [busy, took] = failsBusy([&] { c.write(fixture, write); });
            EXPECT_TRUE(busy) << c.name << (transaction ? ", transaction" : "");
            // Far above the limits in force, at most 200 ms, and far below 15 s: a slow machine
            // passes, a full wait does not.
            EXPECT_LT(took, 5s) << c.name << (transaction ? ", transaction" : "");
            otherProcess.exec("ROLLBACK;");
            fixture.expectIdle();
            EXPECT_TRUE(testing::readLines(fixture.logger->logFileURL()).empty())
                << c.name << ": nothing logged";
            // Once the database is free, the same call writes.
            c.write(fixture, write);
            EXPECT_EQ(fixture.names(), std::vector<std::string>{"held"}) << c.name;
        }
    }
}

TEST(DatabaseWaitTest, AStatementWaitingForAnotherConnectionEndsSoonAfterTheStoreStopsWaiting) {
    TransactionFixture fixture;
    RawDatabase otherProcess(fixture.databaseURL);
    otherProcess.exec("BEGIN IMMEDIATE;");
    // The launch policy is needed: a deferred call would not start before get(), and wait_for
    // would then report deferred instead of a timeout.
    auto waiting = std::async(std::launch::async, [&] { return failsBusy([&] { fixture.insert("held"); }); });
    ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "it waits for the holder";
    const auto stoppedAt = std::chrono::steady_clock::now();
    // Called while the other thread sits in its wait, so the stop has to reach a wait that has
    // already begun and not just later ones.
    fixture.store.stopWaiting();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get().first);
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 5s);
    otherProcess.exec("ROLLBACK;");
    fixture.insert("free");
    EXPECT_EQ(fixture.names(), std::vector<std::string>{"free"}) << "a free database is still written";
}

TEST(DatabaseWaitTest, AWaitLimitAlsoEndsTheWaitForThisStoresOwnWriters) {
    TransactionFixture fixture;
    std::promise<void> holding;
    std::promise<void> letGo;
    std::thread writer([&] {
        fixture.store.withImmediateTransaction([&] {
            fixture.insert("first");
            holding.set_value();
            // Bounded, so that the writer ends by itself after 10 s even if the signal never
            // comes.
            letGo.get_future().wait_for(10s);
        });
    });
    holding.get_future().wait();
    // The rival is a thread of the same store this time, so the wait takes place inside the store
    // and not in SQLite. The caller must get the same busy error all the same.
    const MetadataStore::WaitLimit limit(100ms);
    EXPECT_TRUE(failsBusy([&] { fixture.insert("second"); }).first) << "another thread's transaction";
    EXPECT_TRUE(
        failsBusy([&] { fixture.store.withImmediateTransaction([&] { fixture.insert("second"); }); }).first)
        << "the gate another thread holds";
    // A waiter that timed out but kept its place would be given the gate later with nobody there
    // to release it.
    EXPECT_EQ(fixture.store.transactionGate().waiterCount(), 0u) << "it left the line";
    letGo.set_value();
    writer.join();
    fixture.insert("second");
    EXPECT_EQ(fixture.names(), (std::vector<std::string>{"first", "second"}));
}

TEST(DatabaseWaitTest, WaitingForAnotherConnectionIsNoStallOfTheWork) {
    TransactionFixture fixture;
    RawDatabase otherProcess(fixture.databaseURL);
    otherProcess.exec("BEGIN IMMEDIATE;");
    // A clock that the test moves by hand. It is atomic because both threads set it and
    // WorkProgress reads it through the callback.
    std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::now()};
    WorkProgress progress([&] { return now.load(); });
    std::promise<void> begun;
    std::thread worker([&] {
        auto work = progress.begin("a write");
        begun.set_value();
        // Long enough for the main thread to look after 300 ms while the wait is on. It also has
        // to end the wait, because the lock is released only after this thread has been joined.
        const MetadataStore::WaitLimit limit(2s);
        (void)failsBusy([&] { fixture.insert("held"); });
        // Not current any more: the wait has ended with the statement.
        now = now.load() + 1h;
        EXPECT_TRUE(progress.overdueWork(1min).has_value()) << "the wait ended with its statement";
    });
    begun.get_future().wait();
    std::this_thread::sleep_for(300ms);
    // One hour is far beyond the minute asked about below, so only the wait in progress can keep
    // the work from being overdue.
    now = now.load() + 1h;
    EXPECT_FALSE(progress.overdueWork(1min).has_value()) << "waiting for another process's write";
    worker.join();
    otherProcess.exec("ROLLBACK;");
}

TEST(DatabaseWaitTest, TheBusyLockHolderOfThisProcessCountsOnlyWhenAsked) {
    TransactionFixture fixture;
    // The lookups are made inside the operation, while this process holds the write lock for
    // certain.
    fixture.store.withImmediateTransaction([&] {
        fixture.insert("held");
        EXPECT_EQ(databaseBusyLockHolder(fixture.databaseURL), std::nullopt);
        const auto holder = databaseBusyLockHolder(fixture.databaseURL, FileManager::defaultManager(),
                                                   /*countsThisProcess=*/true);
        ASSERT_TRUE(holder.has_value());
        EXPECT_EQ(holder->pid, static_cast<std::int64_t>(::getpid()));
        EXPECT_EQ(holder->lock, DatabaseLockHolder::Lock::write);
    });
    // After the commit the lock is free, so even counting this process finds no holder.
    EXPECT_EQ(databaseBusyLockHolder(fixture.databaseURL, FileManager::defaultManager(), true), std::nullopt);
}

TEST(DatabaseWaitTest, WritesThatGoOnWhileTheDatabaseIsHeldWaitOutAMomentButNotAHold) {
    TransactionFixture fixture;
    // One object serves all the writes because it remembers between calls that the database was
    // found held. That decides whether the next write waits for a moment or is refused at once.
    HeldDatabaseWrites writes;
    RawDatabase otherProcess(fixture.databaseURL);

    // Held for a moment, by a process that starts beside this one: the very first write waits for
    // it and goes through, as every later one does.
    for (const std::string name : {"after a moment", "after another moment"}) {
        otherProcess.exec("BEGIN IMMEDIATE;");
        std::thread moment([&] {
            // Has to stay shorter than HeldDatabaseWrites::briefWait, or the write would be
            // refused.
            std::this_thread::sleep_for(200ms);
            otherProcess.exec("ROLLBACK;");
        });
        EXPECT_EQ(writes.write([&] { fixture.insert(name); }), std::nullopt) << name;
        // Joined before the next round, which uses the same connection from this thread.
        moment.join();
        EXPECT_FALSE(writes.held()) << name;
    }

    // Held for longer than a moment: refused, and from then on refused at once while it lasts.
    otherProcess.exec("BEGIN IMMEDIATE;");
    // Nobody lets go this time, so the write has to give up by itself. The busy error is returned
    // and not thrown.
    const auto refused = writes.write([&] { fixture.insert("held"); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->isBusy());
    EXPECT_TRUE(writes.held());
    // failsBusy looks for a thrown error while write returns one, so it is thrown again here to
    // have the second refusal timed.
    const auto [busy, took] = failsBusy([&] {
        if (const auto again = writes.write([&] { fixture.insert("held"); })) {
            throw *again;
        }
    });
    EXPECT_TRUE(busy);
    EXPECT_LT(took, HeldDatabaseWrites::briefWait) << "no second wait while the hold lasts";
    otherProcess.exec("ROLLBACK;");
    // The first write that gets through also ends the held state; no other call is needed. The two
    // refused writes are dropped and not made up for, as the names below show.
    EXPECT_EQ(writes.write([&] { fixture.insert("free again"); }), std::nullopt);
    EXPECT_FALSE(writes.held());
    EXPECT_EQ(fixture.names(),
              (std::vector<std::string>{"after a moment", "after another moment", "free again"}));
}

TEST(TransactionGateTest, AWaiterThatGivesUpLeavesTheLine) {
    TransactionGate gate;
    gate.acquire();
    // This thread holds the gate itself and is still refused after 50 ms: the gate does not let
    // its holder in twice. Joining nested calls is left to the store.
    EXPECT_FALSE(gate.acquireUntil(std::chrono::steady_clock::now() + 50ms));
    EXPECT_EQ(gate.waiterCount(), 0u);
    // Comes after a waiter that gave up. If that one still had a place in line, the release would
    // go to it and this thread would run into its 10 s limit.
    std::thread next([&] {
        EXPECT_TRUE(gate.acquireUntil(std::chrono::steady_clock::now() + 10s));
        gate.release();
    });
    // Makes sure that the release below finds the thread waiting, so that the handover is tested
    // and not a free gate.
    waitUntil([&] { return gate.waiterCount() == 1; });
    gate.release();
    next.join();
    EXPECT_FALSE(gate.isLocked());
}

}  // namespace
}  // namespace inkvault
