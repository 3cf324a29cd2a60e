// What `/proc` tells about the I/O of a process, its threads and a device: the parsers over fixed
// texts, and the file manager's reading of this very process.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/FileManager.hpp"
#include "platform/ProcessIO.hpp"
#include "tests/support/ProgramProcess.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/WriteThrottle.hpp"

namespace inkvault {
namespace {

TEST(ProcessIOTest, ReadsTheCountersTheStateTheWaitChannelAndTheDeviceWritesOfProc) {
    // Lines are found by their key, and syscr, syscw and cancelled_write_bytes are passed over.
    // The result holds rchar, wchar, read_bytes and write_bytes in that order; a missing key or a
    // value that is no number gives no counters at all, not partial ones.
    const auto counters = parseProcessIOCounters(
        "rchar: 1200\nwchar: 3400\nsyscr: 7\nsyscw: 9\nread_bytes: 4096\nwrite_bytes: 8192\n"
        "cancelled_write_bytes: 0\n");
    EXPECT_EQ(counters, (ProcessIOCounters{1200, 3400, 4096, 8192}));
    EXPECT_EQ(parseProcessIOCounters("rchar: 1\nwchar: 2\nread_bytes: 3\n"), std::nullopt) << "one missing";
    EXPECT_EQ(parseProcessIOCounters("rchar: x\nwchar: 2\nread_bytes: 3\nwrite_bytes: 4\n"), std::nullopt);

    struct StatCase {
        const char* text;
        std::optional<bool> waits;
    };
    // The state is the letter after the last closing parenthesis, and D alone counts as waiting.
    // In the third row the first closing parenthesis is followed by D, but that is still part of
    // the name; after the last one comes T, hence false. Without parentheses the state cannot be
    // located, so the answer is none and not false.
    for (const auto& row :
         {StatCase{"123 (InkvaultApp) D 1 123 123 0 -1", true},
          StatCase{"123 (InkvaultApp) S 1 123 123 0 -1", false},
          StatCase{"123 (a (strange) D name) T 1 2", false}, StatCase{"123 (with blanks) D 1 2", true},
          StatCase{"123 InkvaultApp D", std::nullopt}}) {
        EXPECT_EQ(parseWaitsInKernel(row.text), row.waits) << row.text;
    }

    EXPECT_EQ(parseWaitChannel("folio_wait_bit"), "folio_wait_bit");
    // The line end is not part of the name.
    EXPECT_EQ(parseWaitChannel("jbd2_log_wait_commit\n"), "jbd2_log_wait_commit");
    EXPECT_EQ(parseWaitChannel("0"), std::nullopt) << "running, or hidden by the kernel";
    EXPECT_EQ(parseWaitChannel(""), std::nullopt);

    using std::chrono::milliseconds;
    // After major, minor and name, the seventh number is the sectors written and the tenth the
    // milliseconds the device was busy. For vda these are 5034824 and 8224. Numbers after them may
    // be present or not, but loop1 has just nine and so lacks the busy time.
    const char* diskstats =
        " 254       0 vda 28448 5511 2282466 5567 15804 16050 5034824 33435 0 8224 40597 0 0 0 0 12 7\n"
        " 254       1 vda1 28000 5500 2200000 5500 15000 16000 5000000 33000 0 8000 40000\n"
        "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0\n"
        "   7       1 loop1 0 0 0 0 0 0 0 0 0\n";
    EXPECT_EQ(parseDeviceIOCounters(diskstats, 254, 0), (DeviceIOCounters{5034824, milliseconds(8224)}));
    EXPECT_EQ(parseDeviceIOCounters(diskstats, 254, 1), (DeviceIOCounters{5000000, milliseconds(8000)}));
    // An idle device has counters of zero, which is not the same as having none.
    EXPECT_EQ(parseDeviceIOCounters(diskstats, 7, 0), (DeviceIOCounters{0, milliseconds(0)}));
    EXPECT_EQ(parseDeviceIOCounters(diskstats, 7, 1), std::nullopt) << "a line without the busy time";
    EXPECT_EQ(parseDeviceIOCounters(diskstats, 8, 0), std::nullopt) << "no such device";
}

TEST(ProcessIOTest, AThreadWaitsOnWriteBackOnlyInASyncOrAtAWriteBackWaitOfTheKernel) {
    // The first field is the number of the system call. The text is fixed, so the plain 74 is
    // compared and not a SYS_ constant, whose value depends on the architecture.
    EXPECT_EQ(parseSystemCall("74 0x3 0x0 0x0 0x7fab44e34b98 0x0 0x0 0x7ffce3026918 0x7fab44f1cc20\n"), 74);
    EXPECT_EQ(parseSystemCall("running\n"), std::nullopt);
    EXPECT_EQ(parseSystemCall("-1 0x7ffce3026918 0x7fab44f1cc20\n"), std::nullopt) << "blocked outside one";
    EXPECT_EQ(parseSystemCall(""), std::nullopt);

    struct Case {
        const char* name;
        bool inKernel;
        std::optional<long> systemCall;
        std::optional<std::string> waitChannel;
        bool waitsOnWriteBack;
    };
    // A thread must first be waiting in the kernel. Then a sync call is enough by itself, whatever
    // the wait channel says, even when there is none. For other calls the channel decides, and
    // only a name that stands for write-back counts: folio_wait_bit does not, because reads wait
    // for their pages there too. So fsync at folio_wait_bit is true, while read at the same place
    // is false.
    const Case cases[] = {
        {"fsync, waiting at the kernel's shared page wait", true, SYS_fsync, "folio_wait_bit", true},
        {"fdatasync", true, SYS_fdatasync, "folio_wait_bit", true},
        {"sync_file_range, as a ranged write-back waits", true, SYS_sync_file_range, "folio_wait_bit", true},
        {"msync of a mapped file", true, SYS_msync, std::nullopt, true},
        {"a read waiting for its page at the same shared wait", true, SYS_read, "folio_wait_bit", false},
        {"a write throttled until its dirty pages are written", true, SYS_write, "balance_dirty_pages", true},
        {"a call the kernel does not tell, at a journal's commit", true, std::nullopt, "jbd2_log_wait_commit",
         true},
        {"a call the kernel does not tell, at the shared page wait", true, std::nullopt, "folio_wait_bit",
         false},
        {"an open waiting for a lock", true, SYS_openat, "rwsem_down_write_slowpath", false},
        {"nothing told at all", true, std::nullopt, std::nullopt, false},
        {"fsync of a thread that runs, not in the kernel's wait", false, SYS_fsync, std::nullopt, false},
    };
    for (const Case& row : cases) {
        // The thread id and the absent counters are fillers; the expectation rests on the other
        // three values.
        const ThreadIOActivity thread{7, std::nullopt, row.inKernel, row.waitChannel, row.systemCall};
        EXPECT_EQ(thread.waitsOnWriteBack(), row.waitsOnWriteBack) << row.name;
    }
}

TEST(ProcessIOTest, TheFileManagerReadsTheIOOfAProcessAndFindsNoDeviceUnderAMemoryFileSystem) {
    const auto activity = FileManager::defaultManager().processIOActivity(::getpid());
    ASSERT_TRUE(activity.has_value());
    EXPECT_GT(activity->counters.readCharacters, 0u);
    // Searched by thread id and not by process id, since the two agree just for a process's main
    // thread.
    const auto self = std::find_if(activity->threads.begin(), activity->threads.end(),
                                   [](const auto& thread) { return thread.threadID == ::gettid(); });
    ASSERT_NE(self, activity->threads.end()) << "the thread that runs this test is listed";
    EXPECT_FALSE(self->waitsInKernel) << "it runs this test";
    EXPECT_EQ(self->waitChannel, std::nullopt) << "read only for a thread in the kernel's wait";
    EXPECT_EQ(self->systemCall, std::nullopt) << "read only for a thread in the kernel's wait";
    // Callers can rely on the threads coming in ascending order of their ids.
    EXPECT_TRUE(
        std::is_sorted(activity->threads.begin(), activity->threads.end(),
                       [](const auto& left, const auto& right) { return left.threadID < right.threadID; }));
    // No process has the id 0, which gives none and not an empty activity.
    EXPECT_EQ(FileManager::defaultManager().processIOActivity(0), std::nullopt);
    // The proc file system has no disk behind it, so its device number appears in no line of the
    // disk statistics.
    const auto procDevice = FileManager::defaultManager().itemStatus("/proc").device;
    EXPECT_EQ(FileManager::defaultManager().deviceIOCounters(procDevice), std::nullopt);
}

TEST(ProcessIOTest, AProgramSyncingOnASlowDiskIsSeenWaitingInTheKernelOnItsOwnWriteBack) {
    testing::TemporaryDirectory folder;
    // 4 MiB at 1 MiB/s: the sync lasts a few seconds.
    auto made = testing::WriteThrottle::make(folder.path(), 1024 * 1024);
    // make() gives either the throttle or a text saying why there is none; the text goes into the
    // skip message.
    if (const auto* why = std::get_if<std::string>(&made)) {
        GTEST_SKIP() << "A process's disk writes cannot be throttled on this machine (" << *why
                     << "); this test needs cgroup v1 blkio throttle.write_bps_device or cgroup v2 io.max, "
                        "as root.";
    }
    // Refers into made, which owns the throttle and has to outlive the program started below.
    const auto& throttle = std::get<std::unique_ptr<testing::WriteThrottle>>(made);
    // The shell joins the group before it becomes dd, which writes into the page cache and then
    // waits in fdatasync while the throttled disk writes it back.
    testing::ProgramProcess syncing(
        "/bin/sh", {"-c", "echo $$ > \"$0\" && exec dd if=/dev/zero of=\"$1\" bs=1M count=4 conv=fdatasync",
                    throttle->membersFile().string(), (folder / "synced").string()});
    // Kept outside the polling, as a copy, so the sighting is still there after the snapshot it
    // came from is gone.
    std::optional<ThreadIOActivity> waiting;
    const bool seen = testing::eventually(
        [&] {
            const auto activity = FileManager::defaultManager().processIOActivity(syncing.pid());
            if (activity) {
                for (const auto& thread : activity->threads) {
                    // Both are needed: the system call is told just for a thread in the kernel's
                    // wait, and the kernel may withhold it even then.
                    if (thread.waitsInKernel && thread.systemCall) {
                        waiting = thread;
                    }
                }
            }
            // Waits seen earlier, such as one while dd still writes, are replaced by later
            // sightings, so polling goes on until the last one seen is in fdatasync.
            return waiting && waiting->systemCall == SYS_fdatasync;
        },
        std::chrono::seconds(30));
    // The sync need not finish, as the sighting has been copied.
    syncing.kill();
    ASSERT_TRUE(seen) << "no thread of dd was seen in fdatasync in the kernel's wait";
    EXPECT_TRUE(waiting->waitsOnWriteBack()) << "waiting at " << waiting->waitChannel.value_or("?");
}

/// A thread of this process that writes a file when told to, then waits to be let go.
class WritingThread {
  public:
    explicit WritingThread(std::filesystem::path path)
        : thread_([this, path = std::move(path)] {
              // Held during the write as well, since just the waits on changed_ release it. A
              // caller therefore sees the stage from before the write or the finished result,
              // nothing in between.
              std::unique_lock lock(mutex_);
              threadID_ = ::gettid();
              changed_.notify_all();
              changed_.wait(lock, [&] { return stage_ >= Stage::write; });
              // 4194304 bytes, the amount the test below expects the counters to grow by.
              const std::string bytes(4 * 1024 * 1024, 'w');
              const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
              // One call has to take the whole buffer; a short write counts as a failure.
              writtenAll_ = file >= 0 &&
                            ::write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
              ::close(file);
              stage_ = Stage::written;
              changed_.notify_all();
              changed_.wait(lock, [&] { return stage_ == Stage::finish; });
          }) {}
    ~WritingThread() {
        advance(Stage::finish);
        thread_.join();
    }

    /// Its thread id, once it runs.
    pid_t threadID() {
        std::unique_lock lock(mutex_);
        // The id is 0 until the thread has stored it. The condition is tested before waiting, so
        // it does not matter whether the notification came earlier.
        changed_.wait(lock, [&] { return threadID_ != 0; });
        return threadID_;
    }
    /// Lets it write, and waits until it has; whether every byte was written.
    bool write() {
        // The lock is released between this call and the wait below. The wait looks at the stage
        // itself, so a write that ends in that gap is not missed.
        advance(Stage::write);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stage_ == Stage::written; });
        return writtenAll_;
    }

  private:
    // The order matters, because stages are compared by size in advance() and in the thread's
    // first wait.
    enum class Stage { waiting, write, written, finish };
    void advance(Stage stage) {
        std::lock_guard lock(mutex_);
        stage_ = std::max(stage_, stage);
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    Stage stage_ = Stage::waiting;
    pid_t threadID_ = 0;
    bool writtenAll_ = false;
    // Declared last because the thread starts while the members are initialized and at once uses
    // the mutex, the condition and the stage above, which must exist by then.
    std::thread thread_;
};

std::optional<ThreadIOActivity> threadOf(const ProcessIOActivity& activity, pid_t threadID) {
    const auto found = std::find_if(activity.threads.begin(), activity.threads.end(),
                                    [&](const auto& thread) { return thread.threadID == threadID; });
    // Returns a copy, so the result may outlive the activity; a thread that is not listed gives
    // none.
    return found == activity.threads.end() ? std::nullopt : std::optional(*found);
}

TEST(ProcessIOTest, EachThreadsOwnDiskWritesAreReadAndAThreadThatEndedIsLeftOut) {
    testing::TemporaryDirectory folder;
    const FileManager& files = FileManager::defaultManager();
    // Major number 0 is given to file systems without a block device of their own, such as tmpfs.
    if (::major(files.itemStatus(folder.path()).device) == 0) {
        GTEST_SKIP() << "The temporary folder " << folder.path()
                     << " lies on no block device, where the kernel counts no disk writes (write_bytes).";
    }
    // Built in place, because an object holding a mutex cannot be moved, and held in an optional
    // so that the test can end the thread at a chosen point.
    std::optional<WritingThread> writer(std::in_place, folder / "written");
    // Returns once the thread runs, so the snapshot that follows must list it.
    const pid_t writerID = writer->threadID();
    const auto before = files.processIOActivity(::getpid());
    ASSERT_TRUE(before.has_value());
    const auto writerBefore = threadOf(*before, writerID);
    ASSERT_TRUE(writerBefore.has_value()) << "the writing thread is listed";
    if (!writerBefore->counters) {
        GTEST_SKIP() << "/proc/" << ::getpid() << "/task/" << writerID
                     << "/io cannot be read here: a thread's own counters are not available.";
    }
    // The test's own thread serves as the comparison: it writes no file in between.
    const auto mainBefore = threadOf(*before, ::gettid());
    ASSERT_TRUE(mainBefore && mainBefore->counters);

    ASSERT_TRUE(writer->write());
    // Taken while the writer still waits to be let go, since the counters of an ended thread can
    // no longer be read.
    const auto after = files.processIOActivity(::getpid());
    ASSERT_TRUE(after.has_value());
    const auto writerAfter = threadOf(*after, writerID);
    ASSERT_TRUE(writerAfter && writerAfter->counters);
    constexpr std::uint64_t written = 4 * 1024 * 1024;
    // The kernel counts these bytes when a page is made dirty, not when it reaches the disk, so no
    // sync is needed. More than 4194304 is allowed, as the file system may add writes of its own.
    EXPECT_GE(writerAfter->counters->writtenBytes - writerBefore->counters->writtenBytes, written)
        << "the writer's own disk writes moved";
    EXPECT_GE(after->counters.writtenBytes - before->counters.writtenBytes, written) << "and the process's";
    const auto mainAfter = threadOf(*after, ::gettid());
    ASSERT_TRUE(mainAfter && mainAfter->counters);
    // Not compared with zero, since this thread may cause small writes itself.
    EXPECT_LT(mainAfter->counters->writtenBytes - mainBefore->counters->writtenBytes, written)
        << "another thread's are its own";

    // Joins the thread, so it has ended before the next snapshot is taken.
    writer.reset();
    const auto ended = files.processIOActivity(::getpid());
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(threadOf(*ended, writerID).has_value()) << "a thread that ended is left out";
    EXPECT_GE(ended->counters.writtenBytes, after->counters.writtenBytes)
        << "the process keeps the counts of its ended threads";
}

}  // namespace
}  // namespace inkvault
