/*
 * Runs the inotify event stream and the directory watcher against real folders in temporary
 * directories and checks which paths they report. The stream tests change the file system on the
 * test thread while callbacks store batches in recorders, on which the test then waits. A test
 * that expects silence first waits for a later event that must be reported, because an empty
 * recorder alone could just mean that delivery is slow. Where a report may repeat an earlier one,
 * the test notes the batch count before acting and searches only from there. Replaceable watch
 * functions and injected overflows produce failures that are hard to cause for real.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include "platform/InotifyDirectoryWatcher.hpp"
#include "platform/InotifyEventStream.hpp"
#include "tests/support/Recorder.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;
using testing::TemporaryDirectory;
using testing::writeFile;

using Batch = std::vector<std::string>;

// Compares whole path strings, so a report of a parent folder does not count as a report of a file
// inside it.
bool contains(const Batch& batch, const std::string& path) {
    return std::find(batch.begin(), batch.end(), path) != batch.end();
}

/// One stream whose batches and problems are recorded.
struct RecordedStream {
    Recorder<Batch> batches;
    Recorder<InotifyProblem> problems;
    // Declared last so that it is destroyed first, while the recorders its callbacks write to
    // still exist.
    std::unique_ptr<InotifyEventStream> stream;

    // The callbacks capture `this`, so the object must stay where it is once started. The ASSERT
    // below needs a void function, and its failure leaves only this function, not the calling
    // test.
    void start(std::vector<std::filesystem::path> roots, std::chrono::milliseconds latency = 50ms,
               InotifyAddWatchFunction addWatch = {}) {
        std::vector<std::string> paths;
        for (const auto& root : roots) {
            paths.push_back(root.native());
        }
        stream = InotifyEventStream::start(
            std::move(paths), [this](Batch batch) { batches.record(std::move(batch)); },
            {latency, [this](const InotifyProblem& problem) { problems.record(problem); },
             std::move(addWatch)});
        ASSERT_NE(stream, nullptr);
    }

    /// Waits for a batch, recorded from `first` on, that holds the path.
    bool waitForPath(const std::filesystem::path& path, std::size_t first = 0) {
        return batches.waitUntil([&](const std::vector<Batch>& recorded) {
            // `first` is clamped because it may lie beyond what has been recorded: with 2 batches
            // and `first` = 3 the range is empty, the predicate is false and the wait goes on,
            // where an unclamped iterator would run past the end.
            return std::any_of(recorded.begin() + static_cast<long>(std::min(first, recorded.size())),
                               recorded.end(),
                               [&](const Batch& batch) { return contains(batch, path.native()); });
        });
    }

    // Looks at a snapshot without waiting. A false result only means something after a later event
    // is known to have been delivered.
    bool everReported(const std::filesystem::path& path) {
        const auto recorded = batches.values();
        return std::any_of(recorded.begin(), recorded.end(),
                           [&](const Batch& batch) { return contains(batch, path.native()); });
    }
};

// An inotify watch covers one directory and not its subfolders, so a file three levels down is
// reported only if x and y received watches of their own at start.
TEST(InotifyEventStreamTest, ReportsFilesDeepInsideARoot) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word" / "x" / "y");
    RecordedStream recorded;
    recorded.start({root / "Word"});

    writeFile(root / "Word" / "x" / "y" / "f.asd", "1");
    EXPECT_TRUE(recorded.waitForPath(root / "Word" / "x" / "y" / "f.asd"));
}

TEST(InotifyEventStreamTest, FoldersCreatedLaterAreWatchedWithWhatTheyAlreadyHold) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word");
    RecordedStream recorded;
    recorded.start({root / "Word"});

    // Written at once: the file may exist before the new folders are watched.
    writeFile(root / "Word" / "n" / "m" / "first.asd", "1");
    EXPECT_TRUE(recorded.waitForPath(root / "Word" / "n" / "m" / "first.asd"));
    // The first file could be found by listing the new folders; this one, written after that
    // report, shows that the folder m itself is being watched.
    writeFile(root / "Word" / "n" / "m" / "second.asd", "1");
    EXPECT_TRUE(recorded.waitForPath(root / "Word" / "n" / "m" / "second.asd"));
}

// Each case takes the root away, waits for the root's own path to be reported, puts a folder back
// and checks that a new file in it is reported. A fresh directory and stream per case keep the
// cases independent.
TEST(InotifyEventStreamTest, ARootTakenFromItsPathIsReportedAndWatchedAgainWhenAFolderIsBack) {
    using Step = std::function<void(const std::filesystem::path& root)>;
    struct Case {
        const char* name;
        Step away;
        /// Brings a folder back to the path, unless `away` already did.
        Step back;
        /// Where the root's old folder went, if it still exists.
        const char* movedTo;
        /// Whether the old folder itself comes back (and with it what it holds).
        bool comesBack = false;
    };
    namespace fs = std::filesystem;
    // `movedTo` is relative to the temporary directory. Renaming p to q carries Word along, so the
    // old folder is then found at q/Word even though only its parent was renamed.
    const Case cases[] = {
        {"removed, made again", [](const auto& r) { fs::remove_all(r / "p" / "Word"); },
         [](const auto& r) { fs::create_directories(r / "p" / "Word"); }, nullptr},
        {"moved away, moved back", [](const auto& r) { fs::rename(r / "p" / "Word", r / "Away"); },
         [](const auto& r) { fs::rename(r / "Away", r / "p" / "Word"); }, "Away", true},
        {"its parent removed, both made again", [](const auto& r) { fs::remove_all(r / "p"); },
         [](const auto& r) { fs::create_directories(r / "p" / "Word"); }, nullptr},
        {"its parent moved away, a new one made", [](const auto& r) { fs::rename(r / "p", r / "q"); },
         [](const auto& r) { fs::create_directories(r / "p" / "Word"); }, "q/Word"},
        {"its parent moved away, moved back", [](const auto& r) { fs::rename(r / "p", r / "q"); },
         [](const auto& r) { fs::rename(r / "q", r / "p"); }, "q/Word", true},
        {"a file in its place, then a folder",
         [](const auto& r) {
             fs::remove_all(r / "p" / "Word");
             // The folder has to go first, since a file cannot be created at a path a directory
             // occupies. The way back removes this file for the same reason.
             writeFile(r / "p" / "Word", "x");
         },
         [](const auto& r) {
             fs::remove(r / "p" / "Word");
             fs::create_directories(r / "p" / "Word");
         },
         nullptr},
        {"another folder renamed onto it",
         [](const auto& r) {
             // A directory can only be renamed onto an existing one that is empty, so sub is
             // removed first. The rename both removes the old root and supplies the new one, which
             // is why this case has no `back` step.
             fs::remove_all(r / "p" / "Word" / "sub");
             fs::create_directories(r / "New");
             fs::rename(r / "New", r / "p" / "Word");
         },
         {},
         nullptr},
    };
    for (const auto& c : cases) {
        TemporaryDirectory root;
        const auto word = root / "p" / "Word";
        fs::create_directories(word / "sub");
        RecordedStream recorded;
        recorded.start({word});

        c.away(root.path());
        ASSERT_TRUE(recorded.waitForPath(word)) << c.name;
        if (c.movedTo != nullptr) {
            // Written while the folder is away. If that same folder later returns, the file
            // returns with it and is expected under the root's path.
            writeFile(root / c.movedTo / "stray.asd", "1");
        }
        if (c.back) {
            // The report of the loss already holds the same path. If it was batch 0, the count is
            // 1 and the search starts at index 1, so the old report cannot pass for the return.
            const std::size_t beforeReturn = recorded.batches.count();
            c.back(root.path());
            ASSERT_TRUE(recorded.waitForPath(word, beforeReturn)) << c.name;
        }
        const std::size_t beforeWrite = recorded.batches.count();
        writeFile(word / "after.asd", "1");
        EXPECT_TRUE(recorded.waitForPath(word / "after.asd", beforeWrite)) << c.name;
        // What happens in the folder while it is away is never reported under its own path, nor under
        // the root's unless it comes back.
        if (c.movedTo != nullptr) {
            // Checked only after after.asd was reported. The stray file was written earlier, so a
            // report of it would be expected to be there by now.
            EXPECT_FALSE(recorded.everReported(root / c.movedTo / "stray.asd")) << c.name;
            EXPECT_EQ(recorded.everReported(word / "stray.asd"), c.comesBack) << c.name;
        }
    }
}

TEST(InotifyEventStreamTest, AnAncestorThatGoesJustBeforeItIsWatchedHandsTheWaitToTheOneAboveIt) {
    TemporaryDirectory root;
    const auto parent = root / "p";
    const auto word = parent / "Word";
    std::filesystem::create_directories(word);
    // Once the root is gone, its parent is removed just before the stream's watch on it is made, as
    // when a whole tree is being removed.
    std::atomic<bool> removeParentFirst = false;
    RecordedStream recorded;
    recorded.start({word}, 50ms, [&](int fd, const char* path, std::uint32_t mask) {
        // Comparing with a std::string compares the text, not the pointers. The flag is cleared
        // before the removal, so only the first attempt on the parent is disturbed; the real call
        // below then finds no such directory and fails.
        if (removeParentFirst && path == parent.native()) {
            removeParentFirst = false;
            std::filesystem::remove(parent);
        }
        return ::inotify_add_watch(fd, path, mask);
    });

    removeParentFirst = true;
    std::filesystem::remove(word);
    ASSERT_TRUE(recorded.waitForPath(word));
    // Both conditions are needed because the hook clears the flag before it removes the folder.
    // Creating the root again too early would leave the parent in place and miss the case under
    // test.
    ASSERT_TRUE(testing::eventually([&] { return !removeParentFirst && !std::filesystem::exists(parent); }));
    const std::size_t beforeReturn = recorded.batches.count();
    std::filesystem::create_directories(word);
    ASSERT_TRUE(recorded.waitForPath(word, beforeReturn)) << "the root is watched again";
    const std::size_t beforeWrite = recorded.batches.count();
    writeFile(word / "after.asd", "1");
    EXPECT_TRUE(recorded.waitForPath(word / "after.asd", beforeWrite));
}

TEST(InotifyEventStreamTest, ARootThatDoesNotExistYetIsWatchedOnceItAppears) {
    TemporaryDirectory root;
    const auto word = root / "a" / "b" / "Word";
    RecordedStream recorded;
    recorded.start({word});

    // The path appears in two steps, so the wait has to move down from the temporary directory,
    // the nearest existing ancestor at the start, towards the root.
    std::filesystem::create_directories(root / "a");
    std::filesystem::create_directories(word);
    ASSERT_TRUE(recorded.waitForPath(word));
    writeFile(word / "f.asd", "1");
    EXPECT_TRUE(recorded.waitForPath(word / "f.asd"));
}

TEST(InotifyEventStreamTest, ARootMovedAwayIsReportedAndNoLongerFollowed) {
    TemporaryDirectory root;
    const auto word = root / "Word";
    const auto sentinel = root / "Sentinel";
    std::filesystem::create_directories(word);
    std::filesystem::create_directories(sentinel);
    RecordedStream recorded;
    // The second root stays in place, so its events can show that the stream has got past the
    // moved folder's events.
    recorded.start({word, sentinel});

    std::filesystem::rename(word, root / "Moved");
    ASSERT_TRUE(recorded.waitForPath(word));
    writeFile(root / "Moved" / "f.asd", "1");
    // Events arrive in order: once the sentinel's file is reported, a report of the moved folder's
    // file would have come already.
    writeFile(sentinel / "s.asd", "1");
    ASSERT_TRUE(recorded.waitForPath(sentinel / "s.asd"));
    EXPECT_FALSE(recorded.everReported(word / "f.asd"));
    EXPECT_FALSE(recorded.everReported(root / "Moved" / "f.asd"));
}

TEST(InotifyEventStreamTest, FoldersMovedWithinTheTreeAreFollowedUnderTheirNewPath) {
    TemporaryDirectory root;
    const auto word = root / "Word";
    std::filesystem::create_directories(word / "Sub" / "inner");
    RecordedStream recorded;
    // Sub is both a root and a subfolder of the other root, so inner is reached through both.
    // After the move it lies under Word only and must have lost its old path.
    recorded.start({word, word / "Sub"});

    std::filesystem::rename(word / "Sub" / "inner", word / "renamed");
    writeFile(word / "renamed" / "f.asd", "1");
    EXPECT_TRUE(recorded.waitForPath(word / "renamed" / "f.asd"));
    EXPECT_FALSE(recorded.everReported(word / "Sub" / "inner" / "f.asd"));
}

TEST(InotifyEventStreamTest, OneFolderUnderTwoRootsIsReportedUnderBoth) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "real" / "x");
    std::filesystem::create_directory_symlink(root / "real", root / "link");
    RecordedStream recorded;
    // inotify follows the symbolic link and returns the same watch descriptor for the same
    // directory within one instance. One descriptor therefore has to map to two paths, and each
    // event on it has to be reported under both.
    recorded.start({root / "real", root / "link"});

    writeFile(root / "real" / "x" / "f.asd", "1");
    EXPECT_TRUE(recorded.waitForPath(root / "real" / "x" / "f.asd"));
    EXPECT_TRUE(recorded.waitForPath(root / "link" / "x" / "f.asd"));

    // Removing the shared subfolder under one path drops it under both, once.
    std::filesystem::remove_all(root / "real" / "x");
    EXPECT_TRUE(recorded.waitForPath(root / "link" / "x"));
    std::filesystem::create_directories(root / "real" / "x");
    writeFile(root / "real" / "x" / "g.asd", "1");
    // The folder was made through real, yet the path awaited is the one through link, so the
    // recreated folder must be mapped to both roots again.
    EXPECT_TRUE(recorded.waitForPath(root / "link" / "x" / "g.asd"));
}

TEST(InotifyEventStreamTest, AnOverflowReportsEveryRootAndKeepsWatching) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word" / "deep");
    RecordedStream recorded;
    // Missing is never created before the overflow, so the test also covers a root that is still
    // waiting to appear.
    recorded.start({root / "Word", root / "Missing"});

    recorded.stream->injectEventQueueOverflow();
    // Nothing has been written yet, so the first batch must come from the overflow, and it has to
    // hold both roots together rather than spread over two batches.
    ASSERT_TRUE(recorded.batches.waitUntil([&](const std::vector<Batch>& batches) {
        return !batches.empty() && contains(batches.front(), (root / "Word").native()) &&
               contains(batches.front(), (root / "Missing").native());
    }));
    ASSERT_TRUE(recorded.problems.waitForCount(1));
    EXPECT_EQ(recorded.problems.values().front().kind, InotifyProblem::Kind::eventQueueOverflow);

    // The file lies in a subfolder that existed before the overflow, so watches below the root
    // must work afterwards too. The Missing root must likewise still be picked up when it appears.
    writeFile(root / "Word" / "deep" / "after.asd", "1");
    EXPECT_TRUE(recorded.waitForPath(root / "Word" / "deep" / "after.asd"));
    std::filesystem::create_directories(root / "Missing");
    writeFile(root / "Missing" / "f.asd", "1");
    EXPECT_TRUE(recorded.waitForPath(root / "Missing" / "f.asd"));
}

TEST(InotifyEventStreamTest, AnExhaustedWatchLimitIsReportedOnceAndTheRestIsWatched) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word" / "full1");
    std::filesystem::create_directories(root / "Word" / "full2");
    std::filesystem::create_directories(root / "Word" / "ok");
    RecordedStream recorded;
    recorded.start({root / "Word"}, 50ms, [](int fd, const char* path, std::uint32_t mask) {
        // Matches full1 and full2 but not ok. Setting errno and returning -1 mimics the kernel's
        // answer when the user's watch limit is reached, and every other path gets a real watch.
        if (std::string_view(path).find("/full") != std::string_view::npos) {
            errno = ENOSPC;
            return -1;
        }
        return ::inotify_add_watch(fd, path, mask);
    });

    writeFile(root / "Word" / "ok" / "f.asd", "1");
    ASSERT_TRUE(recorded.waitForPath(root / "Word" / "ok" / "f.asd"));
    const auto problems = recorded.problems.values();
    // Two folders fail but one problem is expected, and it names full1, so the stream has to try
    // full1 before full2 and stay quiet about the second.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].kind, InotifyProblem::Kind::watchLimitReached);
    EXPECT_EQ(problems[0].path, (root / "Word" / "full1").native());
    EXPECT_EQ(problems[0].error, ENOSPC);
}

TEST(InotifyEventStreamTest, NothingIsDeliveredAfterStop) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word");
    RecordedStream stopped;
    stopped.start({root / "Word"}, 200ms);
    // A second stream on the same folder with the same latency serves as a clock: once it has
    // reported a file, the stopped one would have had about as long to do so.
    RecordedStream sentinel;
    sentinel.start({root / "Word"}, 200ms);

    // A batch is pending when the stream stops.
    writeFile(root / "Word" / "pending.asd", "1");
    ASSERT_TRUE(sentinel.waitForPath(root / "Word" / "pending.asd"));
    // Stopping right after this write falls within the 200 ms latency, so the event is still
    // waiting to be delivered.
    writeFile(root / "Word" / "pending2.asd", "1");
    stopped.stream->stop();
    // Read after stop() has returned, so batches delivered before that are included and only later
    // ones would change the count.
    const std::size_t atStop = stopped.batches.count();
    writeFile(root / "Word" / "later.asd", "1");
    ASSERT_TRUE(sentinel.waitForPath(root / "Word" / "later.asd"));
    EXPECT_EQ(stopped.batches.count(), atStop);
    stopped.stream->stop();  // a second stop does nothing
}

TEST(InotifyEventStreamTest, StopWaitsForTheBatchBeingDelivered) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word");
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> returned = false;
    auto stream = InotifyEventStream::start({(root / "Word").native()},
                                            [&, releaseFuture = release.get_future().share()](Batch) {
                                                static std::atomic<int> calls = 0;
                                                // Only the first call signals and blocks. Setting
                                                // the value of a promise twice throws, and one write
                                                // can lead to more than one batch.
                                                if (calls++ == 0) {
                                                    entered.set_value();
                                                    releaseFuture.wait();
                                                    returned = true;
                                                }
                                            },
                                            {10ms, {}, {}});
    writeFile(root / "Word" / "f.asd", "1");
    ASSERT_EQ(entered.get_future().wait_for(testing::deliveryTimeout), std::future_status::ready);
    // The release has to come from another thread: stop() is expected to block until the callback
    // returns, and the callback waits for the release. The delay lets stop() begin while the
    // callback is still held; if it returned early, `returned` would still be false.
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        release.set_value();
    });
    stream->stop();
    EXPECT_TRUE(returned);
    // The thread uses `release` by reference, and destroying a std::thread that has not been
    // joined ends the program.
    releaser.join();
}

TEST(InotifyEventStreamTest, TheCallbackMayStopItsOwnStream) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word");
    Recorder<Batch> batches;
    std::unique_ptr<InotifyEventStream> stream;
    std::mutex streamMutex;
    {
        // Held across the assignment, so that a callback arriving early waits at its own lock
        // until `stream` is set instead of calling stop() through a null pointer.
        std::lock_guard lock(streamMutex);
        stream = InotifyEventStream::start({(root / "Word").native()},
                                           [&](Batch batch) {
                                               {
                                                   // The lock ends before the batch is recorded,
                                                   // because recording wakes the test thread, which
                                                   // takes the same mutex next. Reaching the record
                                                   // also shows that stop() returned on the callback's
                                                   // own path instead of waiting for itself.
                                                   std::lock_guard guard(streamMutex);
                                                   stream->stop();
                                               }
                                               batches.record(std::move(batch));
                                           },
                                           {10ms, {}, {}});
    }
    writeFile(root / "Word" / "f.asd", "1");
    ASSERT_TRUE(batches.waitForCount(1));
    std::lock_guard lock(streamMutex);
    stream.reset();
    EXPECT_EQ(batches.count(), 1u);
}

TEST(InotifyDirectoryWatcherTest, TwoWatchesOfOneFolderShareItsWatch) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word");
    Recorder<int> fired;
    auto watcher = InotifyDirectoryWatcher::start({});
    ASSERT_NE(watcher, nullptr);
    // The two callbacks record different numbers, which tells later whose watch fired.
    const auto first = watcher->watch(root / "Word", [&] { fired.record(1); });
    const auto second = watcher->watch(root / "Word", [&] { fired.record(2); });
    ASSERT_TRUE(first && second);

    writeFile(root / "Word" / "a", "1");
    // At least one of each is asked for rather than an exact count, since writing a file raises
    // several inotify events.
    ASSERT_TRUE(fired.waitUntil([](const auto& values) {
        return std::count(values.begin(), values.end(), 1) >= 1 &&
               std::count(values.begin(), values.end(), 2) >= 1;
    }));

    // Cancelling one leaves the other's (shared) watch in place.
    watcher->cancel(*first);
    // Counted after the cancel, so a callback of the first watch that ran until then is not held
    // against it. From this index on only the value 2 may appear.
    const std::size_t before = fired.count();
    writeFile(root / "Word" / "b", "1");
    ASSERT_TRUE(fired.waitUntil([&](const auto& values) {
        return std::count(values.begin() + static_cast<long>(before), values.end(), 2) >= 1;
    }));
    const auto values = fired.values();
    EXPECT_EQ(std::count(values.begin() + static_cast<long>(before), values.end(), 1), 0);
}

TEST(InotifyDirectoryWatcherTest, CancelWaitsForTheCallbackBeingDelivered) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "Word");
    std::promise<void> entered;
    std::atomic<bool> returned = false;
    std::atomic<int> calls = 0;
    auto watcher = InotifyDirectoryWatcher::start({});
    const auto id = watcher->watch(root / "Word", [&] {
        if (calls++ == 0) {
            entered.set_value();
            // Keeps the callback running while the test calls cancel(). The flag is set after the
            // sleep, so it is true afterwards only if cancel() waited.
            std::this_thread::sleep_for(100ms);
            returned = true;
        }
    });
    writeFile(root / "Word" / "a", "1");
    ASSERT_EQ(entered.get_future().wait_for(testing::deliveryTimeout), std::future_status::ready);
    watcher->cancel(*id);
    EXPECT_TRUE(returned);
}

TEST(InotifyDirectoryWatcherTest, AnOverflowFiresEveryWatch) {
    TemporaryDirectory root;
    std::filesystem::create_directories(root / "A");
    std::filesystem::create_directories(root / "B");
    Recorder<InotifyProblem> problems;
    Recorder<char> fired;
    // The recorders are declared before the watcher and so outlive it, which matters because its
    // callbacks hold references to them.
    auto watcher = InotifyDirectoryWatcher::start({[&](const InotifyProblem& p) { problems.record(p); }, {}});
    watcher->watch(root / "A", [&] { fired.record('A'); });
    watcher->watch(root / "B", [&] { fired.record('B'); });

    watcher->injectEventQueueOverflow();
    // No file is written in A or B, so both values can only stem from the injected overflow.
    ASSERT_TRUE(fired.waitForCount(2));
    auto values = fired.values();
    // Sorted because the test does not depend on which watch fires first.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<char>{'A', 'B'}));
    ASSERT_TRUE(problems.waitForCount(1));
    EXPECT_EQ(problems.values()[0].kind, InotifyProblem::Kind::eventQueueOverflow);
}

}  // namespace
}  // namespace inkvault
