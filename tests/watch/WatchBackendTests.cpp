#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "InkvaultCore/watch/DispatchSourceWatchBackend.hpp"
#include "InkvaultCore/watch/FSEventsWatchBackend.hpp"
#include "platform/Executor.hpp"
#include "tests/support/Recorder.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;
using testing::TemporaryDirectory;
using testing::writeFile;

using Call = std::vector<UUID>;

UUID sourceNumber(std::uint8_t n) {
    UUID::Bytes bytes{};
    bytes[15] = n;
    return UUID(bytes);
}

const UUID word = sourceNumber(1);
const UUID excel = sourceNumber(2);
const UUID sentinel = sourceNumber(9);

bool mentions(const Call& call, const UUID& id) {
    return std::find(call.begin(), call.end(), id) != call.end();
}

/// Records the handler's calls.
struct Calls {
    Recorder<Call> recorder;

    WatchEventHandler handler() {
        return [this](Call call) { recorder.record(std::move(call)); };
    }
    /// Waits for a call, made from the `first`-th on, that names the source.
    bool waitFor(const UUID& id, std::size_t first = 0) {
        return recorder.waitUntil([&](const std::vector<Call>& calls) {
            return std::any_of(calls.begin() + static_cast<long>(std::min(first, calls.size())), calls.end(),
                               [&](const Call& call) { return mentions(call, id); });
        });
    }
    bool mentioned(const UUID& id, std::size_t first = 0) const {
        const auto calls = recorder.values();
        return std::any_of(calls.begin() + static_cast<long>(std::min(first, calls.size())), calls.end(),
                           [&](const Call& call) { return mentions(call, id); });
    }
};

/// `inotify_add_watch` that counts its calls and refuses, with ENOSPC, paths containing "/full".
struct CountingAddWatch {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    InotifyAddWatchFunction function() const {
        return [calls = calls](int fd, const char* path, std::uint32_t mask) {
            ++*calls;
            if (std::string_view(path).find("/full") != std::string_view::npos) {
                errno = ENOSPC;
                return -1;
            }
            return ::inotify_add_watch(fd, path, mask);
        };
    }
};

/// Makes more events in the folder than the kernel queues for one inotify instance (its
/// `max_queued_events`), while nothing reads them: the queue overflows.
void overflowEventQueue(const std::filesystem::path& folder) {
    std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    ASSERT_TRUE(limitFile >> limit);
    const std::string path = (folder / "churn").native();
    // Each round adds at least a creation and a removal, which the kernel cannot merge.
    for (long round = 0; round < limit; ++round) {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
}

/// A handler whose first call is held, so that the kernel's event queue can fill up behind it;
/// every call is recorded.
struct BlockingCalls : Calls {
    std::promise<void> entered;
    std::promise<void> released;
    std::shared_future<void> releasedFuture = released.get_future().share();
    std::atomic<bool> first = true;

    WatchEventHandler handler() {
        return [this](Call call) {
            if (first.exchange(false)) {
                entered.set_value();
                releasedFuture.wait();
            }
            recorder.record(std::move(call));
        };
    }
    /// Writes a file into the folder, and while the handler is held in its call for it, overflows
    /// the event queue with changes in the same folder; then lets the handler go on.
    void overflowWhileHeld(const std::filesystem::path& folder) {
        writeFile(folder / "first.asd", "1");
        const bool held =
            entered.get_future().wait_for(testing::deliveryTimeout) == std::future_status::ready;
        if (held) {
            overflowEventQueue(folder);
        }
        released.set_value();  // on every way out, so that the backend can stop
        ASSERT_TRUE(held);
    }
};

FSEventsWatchBackend::Options fastStream(WatchBackendLog log = {}, InotifyAddWatchFunction addWatch = {},
                                         Executor* executor = nullptr) {
    return {50ms, std::move(log), std::move(addWatch), executor};
}

TEST(FSEventsWatchBackendTest, TwoFoldersChangedTogetherGiveOneBatchWithBothSources) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word");
    std::filesystem::create_directories(root / "Excel");
    FSEventsWatchBackend backend({300ms, {}, {}});
    Calls calls;
    backend.installWatchedDirectories({{word, root / "Word"}, {excel, root / "Excel"}}, calls.handler());

    writeFile(root / "Word" / "a.asd", "1");
    writeFile(root / "Word" / "b.asd", "1");
    writeFile(root / "Excel" / "c.xlsb", "1");
    ASSERT_TRUE(calls.recorder.waitForCount(1));
    auto first = calls.recorder.values().front();
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (Call{word, excel}));
    backend.stop();
}

TEST(FSEventsWatchBackendTest, ReportsAFileTwoLevelsDown) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word" / "x" / "y");
    FSEventsWatchBackend backend(fastStream());
    Calls calls;
    backend.installWatchedDirectories({{word, root / "Word"}}, calls.handler());

    writeFile(root / "Word" / "x" / "y" / "f.asd", "1");
    EXPECT_TRUE(calls.waitFor(word));
    backend.stop();
}

TEST(FSEventsWatchBackendTest, ARemovedAndRecreatedFolderIsWatchedAgain) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word");
    FSEventsWatchBackend backend(fastStream());
    Calls calls;
    backend.installWatchedDirectories({{word, root / "Word"}}, calls.handler());

    std::filesystem::remove_all(root / "Word");
    ASSERT_TRUE(calls.waitFor(word));
    std::filesystem::create_directories(root / "Word");
    ASSERT_TRUE(calls.waitFor(word, calls.recorder.count()));
    const std::size_t beforeWrite = calls.recorder.count();
    writeFile(root / "Word" / "f.asd", "1");
    EXPECT_TRUE(calls.waitFor(word, beforeWrite));
    backend.stop();
}

TEST(FSEventsWatchBackendTest, AnOverflowReportsEverySource) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word");
    Recorder<WatchBackendLogEntry> log;
    FSEventsWatchBackend backend(fastStream([&](const WatchBackendLogEntry& entry) { log.record(entry); }));
    Calls calls;
    backend.installWatchedDirectories({{word, root / "Word"}, {excel, root / "NotYetThere"}},
                                      calls.handler());

    backend.injectEventQueueOverflow();
    ASSERT_TRUE(calls.recorder.waitForCount(1));
    auto first = calls.recorder.values().front();
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (Call{word, excel}));
    ASSERT_TRUE(log.waitForCount(1));
    EXPECT_EQ(log.values()[0].category, "watch_backend");
    EXPECT_EQ(log.values()[0].severity, HealthSeverity::warning);
    backend.stop();
}

TEST(FSEventsWatchBackendTest, AKernelQueueOverflowReportsEverySource) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word");
    std::filesystem::create_directories(root / "Excel");
    Recorder<WatchBackendLogEntry> log;
    // Calls made on the stream's own thread, so that a held call keeps it from reading events.
    InlineExecutor onStreamThread;
    FSEventsWatchBackend backend(
        fastStream([&](const WatchBackendLogEntry& entry) { log.record(entry); }, {}, &onStreamThread));
    BlockingCalls calls;
    backend.installWatchedDirectories({{word, root / "Word"}, {excel, root / "Excel"}}, calls.handler());

    calls.overflowWhileHeld(root / "Word");

    // Nothing happened in the Excel folder: only the overflow can name it.
    EXPECT_TRUE(calls.waitFor(excel));
    ASSERT_TRUE(log.waitForCount(1));
    EXPECT_EQ(log.values()[0].severity, HealthSeverity::warning);
    EXPECT_EQ(log.values()[0].message,
              "Folder watching missed events because the event queue overflowed; every watched folder is "
              "read again.");
    // The watches were rebuilt.
    const std::size_t beforeWrite = calls.recorder.count();
    writeFile(root / "Excel" / "after.xlsb", "1");
    EXPECT_TRUE(calls.waitFor(excel, beforeWrite));
    backend.stop();
}

TEST(FSEventsWatchBackendTest, AnExhaustedWatchLimitIsAnErrorInTheRuntimeLog) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word" / "full");
    std::filesystem::create_directories(root / "Word" / "fuller");
    const auto logger = std::make_shared<RuntimeDiagnosticsLogger>(root / "Logs");
    CountingAddWatch addWatch;
    FSEventsWatchBackend backend(fastStream(runtimeWatchBackendLog(logger), addWatch.function()));
    Calls calls;
    backend.installWatchedDirectories({{word, root / "Word"}}, calls.handler());

    const auto entries = testing::readRuntimeLog(logger->logFileURL());
    ASSERT_EQ(entries.size(), 1u);
    const auto& entry = entries[0];
    EXPECT_EQ(entry.category, "watch_backend");
    EXPECT_EQ(entry.severity, "ERROR");
    EXPECT_EQ(
        entry.message,
        "Folder watching reached the system's limit of inotify watches; folders beyond the limit are not "
        "watched. Raise fs.inotify.max_user_watches.");
    EXPECT_EQ(entry.details.at("directory_path"), (root / "Word" / "full").native());
    std::ifstream limitFile("/proc/sys/fs/inotify/max_user_watches");
    std::string limit;
    limitFile >> limit;
    EXPECT_EQ(entry.details.at("max_user_watches"), limit);
    // The folders that could be watched still are.
    writeFile(root / "Word" / "f.asd", "1");
    EXPECT_TRUE(calls.waitFor(word));
    backend.stop();
}

TEST(FSEventsWatchBackendTest, FoldersLeftOutOfANewListAreNoLongerReported) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word");
    std::filesystem::create_directories(root / "Excel");
    FSEventsWatchBackend backend(fastStream());
    Calls calls;
    backend.installWatchedDirectories({{word, root / "Word"}}, calls.handler());
    backend.installWatchedDirectories({{excel, root / "Excel"}}, calls.handler());

    // One stream reads its events in order: once the later change is reported, the earlier one
    // would have been too.
    writeFile(root / "Word" / "a.asd", "1");
    writeFile(root / "Excel" / "b.xlsb", "1");
    ASSERT_TRUE(calls.waitFor(excel));
    EXPECT_FALSE(calls.mentioned(word));
    backend.stop();
}

TEST(FSEventsWatchBackendTest, AReinstallReportsTheFoldersItKeepsSoNoChangeBeforeItIsLost) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word");
    std::filesystem::create_directories(root / "Excel");
    ManualExecutor executor;
    // A batch is gathered for an hour: a change made now is still in the replaced stream's batch.
    FSEventsWatchBackend backend({1h, {}, {}, &executor});
    std::vector<Call> calls;  // the handler runs on this thread only
    const auto handler = [&](Call call) { calls.push_back(std::move(call)); };
    backend.installWatchedDirectories({{word, root / "Word"}}, handler);
    writeFile(root / "Word" / "a.asd", "1");

    // The watched folders change (a source is added): the kept folder is reported to the new
    // handler, so its source gets a pass that sees the change; a folder new to the list is not (its
    // source's first pass follows the install).
    backend.installWatchedDirectories({{word, root / "Word"}, {excel, root / "Excel"}}, handler);
    executor.runUntilIdle();
    EXPECT_EQ(calls, std::vector<Call>{{word}});
    backend.stop();
    executor.runUntilIdle();
    EXPECT_EQ(calls.size(), 1u);
}

TEST(FSEventsWatchBackendTest, NothingReachesTheHandlerAfterStop) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word");
    std::filesystem::create_directories(root / "Sentinel");
    FSEventsWatchBackend backend(fastStream());
    FSEventsWatchBackend sentinelBackend(fastStream());
    Calls calls;
    Calls sentinelCalls;
    sentinelBackend.installWatchedDirectories({{sentinel, root / "Sentinel"}}, sentinelCalls.handler());

    // A batch is pending when the backend stops.
    backend.installWatchedDirectories({{word, root / "Word"}}, calls.handler());
    writeFile(root / "Word" / "a.asd", "1");
    backend.stop();
    const std::size_t atStop = calls.recorder.count();
    writeFile(root / "Word" / "b.asd", "1");
    writeFile(root / "Sentinel" / "s.asd", "1");
    ASSERT_TRUE(sentinelCalls.waitFor(sentinel));
    EXPECT_EQ(calls.recorder.count(), atStop);

    // The backend can be installed again.
    backend.installWatchedDirectories({{word, root / "Word"}}, calls.handler());
    writeFile(root / "Word" / "c.asd", "1");
    EXPECT_TRUE(calls.waitFor(word, atStop));
    backend.stop();
    sentinelBackend.stop();
}

TEST(FSEventsWatchBackendTest, BatchesReachTheHandlerThroughItsExecutorAndNotAfterStop) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word");
    ManualExecutor executor;
    FSEventsWatchBackend backend(fastStream({}, {}, &executor));
    std::vector<Call> calls;  // the handler runs on this thread only
    backend.installWatchedDirectories({{word, root / "Word"}}, [&](Call call) { calls.push_back(call); });

    writeFile(root / "Word" / "a.asd", "1");
    ASSERT_TRUE(testing::eventually([&] { return executor.pendingCount() > 0; }));
    EXPECT_TRUE(calls.empty());  // the stream's thread only posted the batch
    executor.runUntilIdle();
    EXPECT_EQ(calls, std::vector<Call>{{word}});

    // A batch posted before `stop()` finds no handler when it runs after.
    writeFile(root / "Word" / "b.asd", "1");
    ASSERT_TRUE(testing::eventually([&] { return executor.pendingCount() > 0; }));
    backend.stop();
    executor.runUntilIdle();
    EXPECT_EQ(calls.size(), 1u);
}

TEST(FSEventsWatchBackendTest, TheHandlerMayStopTheBackend) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word");
    FSEventsWatchBackend backend(fastStream());
    Calls calls;
    backend.installWatchedDirectories({{word, root / "Word"}}, [&](Call call) {
        backend.stop();
        calls.recorder.record(std::move(call));
    });
    writeFile(root / "Word" / "a.asd", "1");
    ASSERT_TRUE(calls.recorder.waitForCount(1));
    backend.stop();
    EXPECT_EQ(calls.recorder.count(), 1u);
}

class DispatchSourceWatchBackendTest : public ::testing::Test {
  protected:
    TemporaryDirectory root;
    CountingAddWatch addWatch;
    Recorder<WatchBackendLogEntry> log;
    // One worker calls the handler in the order the watcher reported, which `flush()` relies on.
    ThreadPoolExecutor inReportOrder{1};
    DispatchSourceWatchBackend backend{options(&inReportOrder)};
    Calls calls;

    DispatchSourceWatchBackend::Options options(Executor* executor) {
        return {[this](const WatchBackendLogEntry& entry) { log.record(entry); }, addWatch.function(),
                executor};
    }

    void SetUp() override {
        std::filesystem::create_directories(root / "Word");
        std::filesystem::create_directories(root / "Sentinel");
        writeFile(root / "Word" / "existing.asd", "1");
    }
    void TearDown() override { backend.stop(); }

    /// Changes the sentinel folder and waits for its call: the watcher reads events in order, so
    /// any call for what happened before has been made by then.
    void flush() {
        static int counter = 0;
        const std::size_t before = calls.recorder.count();
        writeFile(root / "Sentinel" / ("s" + std::to_string(counter++)), "1");
        ASSERT_TRUE(calls.waitFor(sentinel, before));
    }
    /// Runs `change` and tells whether it made a call for `id`.
    bool fires(const UUID& id, const std::function<void()>& change) {
        const std::size_t before = calls.recorder.count();
        change();
        flush();
        return calls.mentioned(id, before);
    }
};

TEST_F(DispatchSourceWatchBackendTest, FiresForEntriesAndTheFolderItselfNotForWritesInPlace) {
    backend.installWatchedDirectories({{word, root / "Word"}, {sentinel, root / "Sentinel"}},
                                      calls.handler());
    const auto folder = root / "Word";
    EXPECT_FALSE(fires(word, [&] { writeFile(folder / "existing.asd", "rewritten in place"); }));
    EXPECT_FALSE(fires(word, [&] {
        std::filesystem::permissions(folder / "existing.asd", std::filesystem::perms::owner_read);
    }));
    EXPECT_TRUE(fires(word, [&] { writeFile(folder / "new.asd", "1"); }));
    EXPECT_TRUE(fires(word, [&] { std::filesystem::rename(folder / "new.asd", folder / "renamed.asd"); }));
    EXPECT_TRUE(fires(word, [&] { std::filesystem::remove(folder / "renamed.asd"); }));
    EXPECT_TRUE(fires(word, [&] { std::filesystem::create_directory(folder / "sub"); }));
    EXPECT_FALSE(fires(word, [&] { writeFile(folder / "sub" / "deeper.asd", "1"); }));
    EXPECT_TRUE(fires(word, [&] { ::chmod(folder.c_str(), 0750); }));
    EXPECT_TRUE(fires(word, [&] { std::filesystem::rename(folder, root / "Moved"); }));
    // The watch followed the folder that was there; a new folder at the path is not watched.
    EXPECT_FALSE(fires(word, [&] {
        std::filesystem::create_directories(folder);
        writeFile(folder / "again.asd", "1");
    }));
    for (const auto& call : calls.recorder.values()) {
        EXPECT_EQ(call.size(), 1u);
    }
}

TEST_F(DispatchSourceWatchBackendTest, KeepsUnchangedWatchesAndReplacesOnlyWhatChanged) {
    std::filesystem::create_directories(root / "Excel");
    std::filesystem::create_directories(root / "Excel2");
    const std::vector<WatchedDirectory> list = {
        {word, root / "Word"}, {excel, root / "Excel"}, {sentinel, root / "Sentinel"}};
    backend.installWatchedDirectories(list, calls.handler());
    EXPECT_EQ(*addWatch.calls, 3);
    backend.installWatchedDirectories(list, calls.handler());
    EXPECT_EQ(*addWatch.calls, 3);

    backend.installWatchedDirectories(
        {{word, root / "Word"}, {excel, root / "Excel2"}, {sentinel, root / "Sentinel"}}, calls.handler());
    EXPECT_EQ(*addWatch.calls, 4);
    EXPECT_FALSE(fires(excel, [&] { writeFile(root / "Excel" / "old.xlsb", "1"); }));
    EXPECT_TRUE(fires(excel, [&] { writeFile(root / "Excel2" / "new.xlsb", "1"); }));

    backend.installWatchedDirectories({{word, root / "Word"}, {sentinel, root / "Sentinel"}},
                                      calls.handler());
    EXPECT_EQ(backend.watchedSourceIDs(), (std::vector<UUID>{word, sentinel}));
    EXPECT_FALSE(fires(excel, [&] { writeFile(root / "Excel2" / "dropped.xlsb", "1"); }));
    EXPECT_TRUE(fires(word, [&] { writeFile(root / "Word" / "kept.asd", "1"); }));
}

TEST_F(DispatchSourceWatchBackendTest, FoldersThatCannotBeWatchedAreLeftOut) {
    std::filesystem::create_directories(root / "full");
    backend.installWatchedDirectories({{excel, root / "missing"},
                                       {word, root / "Word"},
                                       {sourceNumber(3), root / "full"},
                                       {sentinel, root / "Sentinel"}},
                                      calls.handler());
    EXPECT_EQ(backend.watchedSourceIDs(), (std::vector<UUID>{word, sentinel}));
    EXPECT_TRUE(fires(word, [&] { writeFile(root / "Word" / "new.asd", "1"); }));
    ASSERT_EQ(log.count(), 1u);
    EXPECT_EQ(log.values()[0].severity, HealthSeverity::error);
    EXPECT_EQ(log.values()[0].details.at("directory_path"), (root / "full").native());
}

TEST_F(DispatchSourceWatchBackendTest, OneFolderUnderTwoSourcesKeepsFiringForTheOneLeft) {
    std::filesystem::create_directory_symlink(root / "Word", root / "WordLink");
    backend.installWatchedDirectories(
        {{word, root / "Word"}, {excel, root / "WordLink"}, {sentinel, root / "Sentinel"}}, calls.handler());
    const std::size_t before = calls.recorder.count();
    writeFile(root / "Word" / "a.asd", "1");
    flush();
    EXPECT_TRUE(calls.mentioned(word, before));
    EXPECT_TRUE(calls.mentioned(excel, before));

    backend.installWatchedDirectories({{excel, root / "WordLink"}, {sentinel, root / "Sentinel"}},
                                      calls.handler());
    const std::size_t afterDrop = calls.recorder.count();
    EXPECT_TRUE(fires(excel, [&] { writeFile(root / "Word" / "b.asd", "1"); }));
    EXPECT_FALSE(calls.mentioned(word, afterDrop));
}

TEST_F(DispatchSourceWatchBackendTest, NothingReachesTheHandlerAfterStop) {
    backend.installWatchedDirectories({{word, root / "Word"}}, calls.handler());
    writeFile(root / "Word" / "a.asd", "1");
    backend.stop();
    EXPECT_TRUE(backend.watchedSourceIDs().empty());
    const std::size_t atStop = calls.recorder.count();

    backend.installWatchedDirectories({{sentinel, root / "Sentinel"}}, calls.handler());
    writeFile(root / "Word" / "b.asd", "1");
    flush();
    EXPECT_FALSE(calls.mentioned(word, atStop));
}

TEST_F(DispatchSourceWatchBackendTest, ReportsReachTheHandlerThroughItsExecutorWhileTheirWatchLasts) {
    std::filesystem::create_directories(root / "Excel");
    std::filesystem::create_directories(root / "Excel2");
    ManualExecutor executor;
    DispatchSourceWatchBackend manualBackend(options(&executor));
    std::vector<Call> received;  // the handler runs on this thread only
    const auto record = [&](Call call) { received.push_back(call); };
    manualBackend.installWatchedDirectories({{word, root / "Word"}, {excel, root / "Excel"}}, record);

    writeFile(root / "Word" / "a.asd", "1");
    writeFile(root / "Excel" / "b.xlsb", "1");
    ASSERT_TRUE(testing::eventually([&] { return executor.pendingCount() >= 2; }));
    EXPECT_TRUE(received.empty());  // the watcher's thread only posted the reports
    // Excel's watch is replaced before its report runs: the report of the old watch is dropped.
    manualBackend.installWatchedDirectories({{word, root / "Word"}, {excel, root / "Excel2"}}, record);
    executor.runUntilIdle();
    EXPECT_EQ(received, std::vector<Call>{{word}});

    // A report posted before `stop()` is dropped when it runs after.
    writeFile(root / "Word" / "c.asd", "1");
    ASSERT_TRUE(testing::eventually([&] { return executor.pendingCount() > 0; }));
    manualBackend.stop();
    executor.runUntilIdle();
    EXPECT_EQ(received.size(), 1u);
}

TEST_F(DispatchSourceWatchBackendTest, AKernelQueueOverflowFiresEveryFolder) {
    std::filesystem::create_directories(root / "Excel");
    // Calls made on the watcher's own thread, so that a held call keeps it from reading events.
    InlineExecutor onWatcherThread;
    DispatchSourceWatchBackend inlineBackend(options(&onWatcherThread));
    BlockingCalls blocking;
    inlineBackend.installWatchedDirectories({{word, root / "Word"}, {excel, root / "Excel"}},
                                            blocking.handler());

    blocking.overflowWhileHeld(root / "Word");

    // Nothing happened in the Excel folder: only the overflow can fire its watch.
    EXPECT_TRUE(blocking.waitFor(excel));
    ASSERT_TRUE(log.waitForCount(1));
    EXPECT_EQ(log.values()[0].severity, HealthSeverity::warning);
    inlineBackend.stop();
}

TEST_F(DispatchSourceWatchBackendTest, AnOverflowFiresEveryFolder) {
    backend.installWatchedDirectories({{word, root / "Word"}, {sentinel, root / "Sentinel"}},
                                      calls.handler());
    backend.injectEventQueueOverflow();
    EXPECT_TRUE(calls.waitFor(word));
    EXPECT_TRUE(calls.waitFor(sentinel));
    ASSERT_TRUE(log.waitForCount(1));
    EXPECT_EQ(log.values()[0].severity, HealthSeverity::warning);
}

}  // namespace
}  // namespace inkvault
