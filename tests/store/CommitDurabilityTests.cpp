/*
 * Watches SQLite's file operations through FaultInjectingVFS to test two promises of MetadataStore
 * that query results alone cannot show. One is that synchronizeCommittedTransactions() brings
 * commits in the write-ahead log to disk and reports a failed sync as an error. The other is that
 * releaseCachedPages() really drops the page cache.
 */
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "tests/support/FaultInjectingVFS.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::FaultInjectingVFS;

TEST(CommitDurabilityTest, SyncingTheCommittedTransactionsSyncsTheWriteAheadLog) {
    // Declared before the store, so it is in place when the database is opened and is destroyed
    // after the store has closed it.
    FaultInjectingVFS vfs;
    testing::TemporaryDirectory folder;
    const auto logger = std::make_shared<RuntimeDiagnosticsLogger>(folder / "Logs");
    MetadataStore store(folder / "inkvault.sqlite", logger);
    std::mutex mutex;
    std::vector<std::string> logSteps;
    vfs.observe([&](FaultInjectingVFS::Operation operation, std::string_view path) {
        if (path.ends_with("inkvault.sqlite-wal") && operation != FaultInjectingVFS::Operation::read) {
            std::lock_guard lock(mutex);
            logSteps.emplace_back(operation == FaultInjectingVFS::Operation::sync ? "sync" : "write");
        }
    });

    // With `synchronous = NORMAL` a commit is written to the log and not synced.
    store.execute(
        "INSERT INTO health_event (id, event_type, severity, message, created_at) "
        "VALUES ('E', 'planted', 'info', 'planted', 0);");
    ASSERT_FALSE(logSteps.empty());
    EXPECT_EQ(std::count(logSteps.begin(), logSteps.end(), "sync"), 0);

    logSteps.clear();
    store.synchronizeCommittedTransactions();
    // Exactly one sync and no write: the commit was already in the log and just had to be made
    // durable.
    EXPECT_EQ(logSteps, std::vector<std::string>{"sync"});

    // A failing sync is the store's error, logged like a failed statement.
    vfs.inject(FaultInjectingVFS::Operation::sync, "inkvault.sqlite-wal", SQLITE_IOERR_FSYNC);
    try {
        store.synchronizeCommittedTransactions();
        FAIL() << "expected the sync to fail";
    } catch (const MetadataStoreError& error) {
        EXPECT_EQ(error.extendedResultCode(), SQLITE_IOERR_FSYNC);
        EXPECT_EQ(error.message(), "Syncing the committed transactions of " +
                                       (folder / "inkvault.sqlite").string() + " failed: disk I/O error");
    }
    // The observer refers to local variables that are destroyed before the store. It has to be
    // detached first, or file operations during closing would reach them after their lifetime; the
    // injected fault is cleared for the same closing.
    vfs.observe(nullptr);
    vfs.clear();
    const auto entries = testing::readRuntimeLog(logger->logFileURL(), "sqlite");
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].details.at("extended_errcode"), std::to_string(SQLITE_IOERR_FSYNC));
}

TEST(CommitDurabilityTest, ReleasedPagesAreReadFromTheFileAgain) {
    FaultInjectingVFS vfs;
    testing::TemporaryDirectory folder;
    MetadataStore store(folder / "inkvault.sqlite", nullptr);
    store.execute(
        "INSERT INTO health_event (id, event_type, severity, message, created_at) "
        "VALUES ('E', 'planted', 'info', 'planted', 0);");
    std::atomic<int> reads{0};
    vfs.observe([&](FaultInjectingVFS::Operation operation, std::string_view path) {
        // The -shm file is the index of the write-ahead log and no place where pages are stored,
        // so reading it says nothing about the page cache.
        if (operation == FaultInjectingVFS::Operation::read && !path.ends_with("-shm")) {
            ++reads;
        }
    });
    const auto readEvents = [&] {
        reads = 0;
        EXPECT_EQ(store.query("SELECT id FROM health_event;").size(), 1U);
        return reads.load();
    };

    (void)readEvents();
    // The call before this one filled the cache, so the same query now needs no file read.
    EXPECT_EQ(readEvents(), 0) << "the pages are cached";
    store.releaseCachedPages();
    EXPECT_GT(readEvents(), 0);
    vfs.observe(nullptr);
}

}  // namespace
}  // namespace inkvault
