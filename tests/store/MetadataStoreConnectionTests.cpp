/*
 * Checks how a metadata store shares work between its write connection and its read connections:
 * what a reader sees while a transaction is open, which queries must stay on the write connection,
 * and how a running statement is cancelled. Except for the test of schema repair, each test starts
 * from ItemsDatabase, which makes a one-table database and closes it again. Promises between
 * threads and channel messages between processes force the order write, read, commit. Children are
 * forked before the parent opens its own store, because an SQLite connection must not be carried
 * across a fork.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "InkvaultCore/store/MetadataStore.hpp"
#include "tests/support/StopDuringStatement.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::ForkedChild;
using testing::RawDatabase;
using testing::TemporaryDirectory;

/// A store's database with a table of named items that holds one committed row, "committed". No
/// connection to it is open when the constructor returns, so a test may fork children first.
struct ItemsDatabase {
    TemporaryDirectory folder;
    // Built from `folder`, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    std::filesystem::path databaseURL = folder / "Metadata" / "inkvault.sqlite";

    // Passing false leaves the table empty, for a test that reasons about the total number of
    // rows: with the extra row, one transaction of 4 rows would count as 5.
    explicit ItemsDatabase(bool withCommittedRow = true) {
        MetadataStore store(databaseURL, nullptr);
        // AUTOINCREMENT gives a new row a larger id than the table has ever held, so ORDER BY id
        // in names() is the order of insertion.
        store.execute("CREATE TABLE item (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL);");
        if (withCommittedRow) {
            insert(store, "committed");
        }
    }

    static void insert(MetadataStore& store, const std::string& name) {
        store.execute("INSERT INTO item (name) VALUES (?);", {name});
    }
    /// The names in insertion order, joined with commas.
    static std::string names(MetadataStore& store) {
        std::string joined;
        for (const auto& row : store.query("SELECT name FROM item ORDER BY id;")) {
            // The comma goes in front of a name only once something is there, so "a" and "b" give
            // "a,b" and an empty table gives an empty text. A name that yields no value shows as
            // "?" instead of vanishing from the list.
            joined += (joined.empty() ? "" : ",") + row.string("name").value_or("?");
        }
        return joined;
    }
    static std::int64_t count(MetadataStore& store) {
        // No real count is -1, so an unreadable result cannot pass for one. The watchers below
        // report it too, since -1 % 4 is -1 and not 0.
        return store.query("SELECT count(*) AS n FROM item;").at(0).int64("n").value_or(-1);
    }
};

// The writer inserts, reads back its own row and then holds the transaction open until the main
// thread has read. The two reads overlap one transaction, yet must give different answers.
TEST(MetadataStoreReadConnectionTest, AnotherThreadReadsTheLastCommittedStateWhileATransactionIsOpen) {
    ItemsDatabase database;
    MetadataStore store(database.databaseURL, nullptr);
    std::promise<void> written;
    std::promise<void> answered;
    bool answeredDuringTheTransaction = false;
    std::string seenInside;
    std::thread writer([&] {
        store.withImmediateTransaction([&] {
            ItemsDatabase::insert(store, "uncommitted");
            // The transaction's own thread reads inside it.
            seenInside = ItemsDatabase::names(store);
            written.set_value();
            // The wait has a limit: if the transaction held back the outside read, this would turn
            // false after 30 seconds, the commit would release the reader, and the test would fail
            // instead of hanging.
            answeredDuringTheTransaction = answered.get_future().wait_for(30s) == std::future_status::ready;
        });
    });
    written.get_future().wait();
    const std::string seenOutside = ItemsDatabase::names(store);
    answered.set_value();
    // The writer sets seenInside and answeredDuringTheTransaction without a lock, so they may be
    // read only after this join.
    writer.join();

    EXPECT_TRUE(answeredDuringTheTransaction);
    EXPECT_EQ(seenInside, "committed,uncommitted");
    EXPECT_EQ(seenOutside, "committed");
    // The same thread reads again after the commit and must now see the new row, so its earlier
    // view of the database was not kept.
    EXPECT_EQ(ItemsDatabase::names(store), "committed,uncommitted");
}

TEST(MetadataStoreReadConnectionTest, AnotherProcessOpensAndReadsWhileThisProcessWrites) {
    ItemsDatabase database;
    // The child waits for "go", which the parent sends from inside its transaction, so the child's
    // open cannot happen before the parent holds the write lock.
    ForkedChild child([&](const ForkedChild::Channel& channel) {
        if (channel.receive() != "go") {
            return 1;
        }
        // Opening needs no write lock, so it does not wait for the parent's transaction.
        MetadataStore store(database.databaseURL, nullptr);
        channel.send(ItemsDatabase::names(store));
        return 0;
    });

    MetadataStore store(database.databaseURL, nullptr);
    std::optional<std::string> answer;
    store.withImmediateTransaction([&] {
        ItemsDatabase::insert(store, "uncommitted");
        child.channel().send("go");
        // Receiving inside the transaction proves that the child opened and read before the
        // commit. If no answer came, the optional stays empty and does not equal "committed".
        answer = child.channel().receive();
    });
    EXPECT_EQ(answer, "committed");
    EXPECT_EQ(child.wait(), 0);
}

TEST(MetadataStoreReadConnectionTest, ThisProcessOpensAndReadsWhileAnotherProcessWrites) {
    ItemsDatabase database;
    ForkedChild child([&](const ForkedChild::Channel& channel) {
        MetadataStore store(database.databaseURL, nullptr);
        store.withImmediateTransaction([&] {
            ItemsDatabase::insert(store, "uncommitted");
            // Sent after the insert, so the parent goes on only once the write lock is held. The
            // transaction stays open while the child waits in the receive below.
            channel.send("holding");
            (void)channel.receive();
        });
        return 0;
    });
    ASSERT_EQ(child.channel().receive(), "holding");

    std::string seen;
    {
        // Would wait for the busy timeout and fail with "database is locked" if it took the write lock.
        MetadataStore store(database.databaseURL, nullptr);
        seen = ItemsDatabase::names(store);
    }
    child.channel().send("commit");
    // The child ends after its transaction has committed, so waiting for it here makes sure that
    // the store opened below finds the second row.
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(seen, "committed");
    MetadataStore store(database.databaseURL, nullptr);
    EXPECT_EQ(ItemsDatabase::names(store), "committed,uncommitted");
}

TEST(MetadataStoreReadConnectionTest, ReadersNeverSeePartOfATransaction) {
    constexpr int transactions = 40;
    constexpr int rowsPerTransaction = 4;
    // 40 transactions of 4 rows end at 160. A reader that caught a transaction halfway might count
    // 6, and 6 % 4 = 2 gives it away.
    constexpr std::int64_t finalCount = transactions * rowsPerTransaction;
    ItemsDatabase database(false);

    // Reads until it has seen every transaction; answers the first count that is not a whole number
    // of transactions, or "ok".
    const auto watch = [](MetadataStore& store) -> std::string {
        // The loop has no time limit: it ends at a partial count or at the full 160, so it relies
        // on the writer below committing all of its transactions.
        for (;;) {
            const std::int64_t count = ItemsDatabase::count(store);
            if (count % rowsPerTransaction != 0) {
                return "saw " + std::to_string(count) + " rows";
            }
            if (count == finalCount) {
                return "ok";
            }
        }
    };
    ForkedChild child([&](const ForkedChild::Channel& channel) {
        MetadataStore store(database.databaseURL, nullptr);
        // Tells the parent that this store is open, so the writing starts with the child about to
        // count.
        channel.send("ready");
        channel.send(watch(store));
        return 0;
    });
    ASSERT_EQ(child.channel().receive(), "ready");

    MetadataStore store(database.databaseURL, nullptr);
    // This watcher shares the writer's store from another thread, while the child's watcher has a
    // store of its own in another process.
    auto threadReader = std::async(std::launch::async, [&] { return watch(store); });
    for (int transaction = 0; transaction < transactions; ++transaction) {
        store.withImmediateTransaction([&] {
            for (int row = 0; row < rowsPerTransaction; ++row) {
                ItemsDatabase::insert(store, std::to_string(transaction) + "." + std::to_string(row));
                // Gives the watchers a chance to run while the transaction is only partly written,
                // which is the moment that matters here.
                std::this_thread::yield();
            }
        });
    }
    EXPECT_EQ(threadReader.get(), "ok");
    EXPECT_EQ(child.channel().receive(), "ok");
    EXPECT_EQ(child.wait(), 0);
}

// A connection setting and a temporary table belong to one connection, so a read sent to a
// different one would give another answer or find no table.
TEST(MetadataStoreReadConnectionTest, QueriesThatDoMoreThanReadRunOnTheWriteConnection) {
    ItemsDatabase database;
    MetadataStore store(database.databaseURL, nullptr);

    // A pragma that sets a value configures the store's write connection, and a pragma reads it.
    store.query("PRAGMA busy_timeout = 20;");
    EXPECT_EQ(store.query("PRAGMA busy_timeout;").at(0).int64("timeout"), 20);
    // Replaces the 20 ms, so that the statements below do not run with so short a wait.
    store.query("PRAGMA busy_timeout = 15000;");

    // A query that writes.
    const auto returned = store.query("INSERT INTO item (name) VALUES ('returned') RETURNING name;");
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].string("name"), "returned");
    EXPECT_EQ(ItemsDatabase::names(store), "committed,returned");

    // A temporary table exists only on the write connection.
    store.execute("CREATE TEMP TABLE scratch (v INTEGER);");
    store.execute("INSERT INTO scratch (v) VALUES (7);");
    EXPECT_EQ(store.query("SELECT v FROM scratch;").at(0).int64("v"), 7);
}

TEST(MetadataStoreReadConnectionTest, WithoutReadConnectionsReadsWaitForAnotherThreadsTransaction) {
    ItemsDatabase database;
    MetadataStore store(database.databaseURL, nullptr, 0);
    std::promise<void> written;
    std::atomic<bool> readDone = false;
    // Starts as true, the failing value, so the test passes only if the writer really looked and
    // found the read unfinished.
    bool readDoneBeforeCommit = true;
    std::thread writer([&] {
        store.withImmediateTransaction([&] {
            ItemsDatabase::insert(store, "uncommitted");
            written.set_value();
            std::this_thread::sleep_for(100ms);  // time for the read to finish, were it not held back
            readDoneBeforeCommit = readDone.load();
        });
    });
    written.get_future().wait();
    // Without read connections this shares the writer's connection, which would show the
    // uncommitted row too. The text seen therefore cannot tell whether the read waited; the flag
    // taken before the commit can.
    const std::string seen = ItemsDatabase::names(store);
    readDone = true;
    writer.join();
    EXPECT_FALSE(readDoneBeforeCommit);
    EXPECT_EQ(seen, "committed,uncommitted");
}

// The open writes only when something is missing or due; what it checks follows the schema script.
TEST(MetadataStoreReadConnectionTest, AnOpenRecreatesWhatIsMissingFromTheSchema) {
    TemporaryDirectory folder;
    const auto fresh = folder / "fresh.sqlite";
    const auto damaged = folder / "damaged.sqlite";
    { MetadataStore store(fresh, nullptr); }
    { MetadataStore store(damaged, nullptr); }
    {
        // Works past the store and does four kinds of damage: an index gone, a table gone, a
        // required row gone and a setting changed. The connection closes at the end of the block,
        // before the store opens the file again.
        RawDatabase db(damaged);
        db.exec(
            "DROP INDEX staged_candidate_claimed_idx; DROP TABLE health_event; DELETE FROM service_state; "
            "UPDATE app_settings SET broker_mode_enabled = 0;");
    }
    { MetadataStore store(damaged, nullptr); }
    const std::string schema = "SELECT type || ' ' || name FROM sqlite_master ORDER BY name;";
    EXPECT_EQ(RawDatabase(damaged).column(schema), RawDatabase(fresh).column(schema));
    RawDatabase db(damaged);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM service_state WHERE id = 1;"), "1");
    EXPECT_EQ(db.scalar("SELECT broker_mode_enabled FROM app_settings;"), "1");
}

TEST(MetadataStoreInterruptTest, InterruptEndsOnlyTheNamedThreadsStatement) {
    ItemsDatabase database;
    MetadataStore store(database.databaseURL, nullptr);
    // The recursion has no upper limit, so this statement cannot finish by itself: the only good
    // way out is an interrupt.
    const SQLText endless =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) AS c FROM n;";

    std::promise<std::thread::id> targetThread;
    auto target = std::async(std::launch::async, [&]() -> std::string {
        targetThread.set_value(std::this_thread::get_id());
        try {
            store.query(endless);
            return "finished";
        } catch (const CancellationError&) {
            return "cancelled";
        }
    });
    const auto targetID = targetThread.get_future().get();

    // Inside a transaction the interrupted statement runs on the write connection; the transaction
    // is rolled back and the cancellation reaches the caller.
    std::promise<std::thread::id> transactionThread;
    auto transaction = std::async(std::launch::async, [&]() -> std::string {
        transactionThread.set_value(std::this_thread::get_id());
        try {
            store.withImmediateTransaction([&] {
                ItemsDatabase::insert(store, "interrupted");
                store.query(endless);
            });
            return "finished";
        } catch (const CancellationError&) {
            return "cancelled";
        }
    });
    const auto transactionID = transactionThread.get_future().get();

    // Another thread's statement runs on while both are interrupted again and again.
    auto bystander = std::async(std::launch::async, [&] {
        return store
            .query(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000) "
                "SELECT count(*) AS c FROM n;")
            .at(0)
            .int64("c");
    });
    // An interrupt may arrive before its statement has begun, so both are repeated until all three
    // futures are ready. While the bystander runs, its 1 ms wait sets the pace of the loop.
    while (bystander.wait_for(1ms) != std::future_status::ready ||
           target.wait_for(0ms) != std::future_status::ready ||
           transaction.wait_for(0ms) != std::future_status::ready) {
        store.interrupt(targetID);
        store.interrupt(transactionID);
    }
    EXPECT_EQ(target.get(), "cancelled");
    EXPECT_EQ(transaction.get(), "cancelled");
    EXPECT_EQ(bystander.get(), 2000000);
    // The row "interrupted" was inserted before the endless query in the same transaction, so its
    // absence shows the rollback.
    EXPECT_EQ(ItemsDatabase::names(store), "committed");
    EXPECT_FALSE(store.transactionGate().isLocked());
    store.withImmediateTransaction([&] { ItemsDatabase::insert(store, "later"); });
    EXPECT_EQ(ItemsDatabase::names(store), "committed,later");
}

TEST(MetadataStoreInterruptTest, AStopRequestEndsTheLongStatementItGuardsAndCommitsNothingOfIt) {
    // 2,001 rows: a join of three copies, or a count per row over a join of two, takes minutes.
    ItemsDatabase database;
    MetadataStore store(database.databaseURL, nullptr);
    store.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO item (name) SELECT 'seeded' FROM n;");
    // Two counts are needed: the first notices seeded rows that were renamed, the second notices
    // added ones. A leftover "partial" row would keep the first at 2001 but make the total 2002.
    const auto unchanged = [&] {
        return store.query("SELECT count(*) AS n FROM item WHERE name IN ('committed', 'seeded');")
                       .at(0)
                       .int64("n") == 2001 &&
               ItemsDatabase::count(store) == 2001;
    };
    ASSERT_TRUE(unchanged());

    struct Case {
        const char* name;
        std::function<void(std::stop_token)> work;
    };
    const Case cases[] = {
        {"a read on a read connection",
         [&](std::stop_token stopToken) {
             // Held in a named variable so that it lives until the work returns; a discarded
             // result would be destroyed at the end of this line.
             const auto interruption = store.interruptStatementsOnStop(stopToken);
             (void)store.query("SELECT count(*) AS n FROM item a, item b, item c;");
         }},
        {"a write in a transaction on the write connection",
         [&](std::stop_token stopToken) {
             const auto interruption = store.interruptStatementsOnStop(stopToken);
             store.withImmediateTransaction([&] {
                 // This insert is quick and the UPDATE after it is slow, so the stop is meant to
                 // come when the transaction already holds a change that must be undone.
                 ItemsDatabase::insert(store, "partial");
                 store.execute(
                     "UPDATE item SET name = (SELECT count(*) FROM item a, item b WHERE a.id <= item.id);");
             });
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(testing::stopWhileRunning(store, testCase.work), "cancelled");
        EXPECT_TRUE(unchanged());
        EXPECT_FALSE(store.transactionGate().isLocked());
    }
    store.withImmediateTransaction([&] { ItemsDatabase::insert(store, "later"); });
    EXPECT_EQ(ItemsDatabase::count(store), 2002);
}

}  // namespace
}  // namespace inkvault
