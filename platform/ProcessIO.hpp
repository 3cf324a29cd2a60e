#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inkvault {

/// The I/O counters of one process or thread as `/proc/<pid>/io` (`/proc/<pid>/task/<tid>/io`)
/// gives them: bytes passed through its read and write calls (`rchar`, `wchar`, page cache, pipes
/// and `/proc` included) and those it made the storage read or was charged for writing
/// (`read_bytes`, `write_bytes`). Only the last two tell that the disk works for it: an idle
/// thread that reads a pipe or a file of `/proc` moves `rchar` without touching the disk.
struct ProcessIOCounters {
    std::uint64_t readCharacters = 0;
    std::uint64_t writtenCharacters = 0;
    std::uint64_t readBytes = 0;
    std::uint64_t writtenBytes = 0;

    bool operator==(const ProcessIOCounters&) const = default;
};

/// One thread of a process as `/proc/<pid>/task/<tid>/` shows it.
struct ThreadIOActivity {
    std::int64_t threadID = 0;
    /// Its own counters; nothing when they cannot be read.
    std::optional<ProcessIOCounters> counters;
    /// It sleeps inside the kernel, uninterruptibly (state "D": a read, a write or a sync waiting
    /// for the disk), where no signal reaches it.
    bool waitsInKernel = false;
    /// Where in the kernel a thread in "D" waits (`wchan`, a kernel function's name); nothing for
    /// any other thread, or when the kernel does not tell.
    std::optional<std::string> waitChannel;
    /// The system call a thread in "D" waits inside (`/proc/<pid>/task/<tid>/syscall`, by its number
    /// on this machine); nothing for any other thread, for one that waits outside a system call (a
    /// page fault), or when the kernel does not tell it (it shows another process's only to one that
    /// may trace it).
    std::optional<long> systemCall;

    /// Whether the thread waits inside the kernel for the write-back of files it wrote: in "D" inside
    /// a system call that writes files back and waits for the disk (`isWriteBackSystemCall`), or at a
    /// wait channel of the write-back family (`isWriteBackWaitChannel`). Another wait (a read, a lock)
    /// is not one, whatever else the disk does meanwhile.
    bool waitsOnWriteBack() const;

    bool operator==(const ThreadIOActivity&) const = default;
};

/// What a process does with its I/O now: the counters of the whole process (its threads that ended
/// included) and each of its threads, ascending by thread id. A thread that ended between the
/// listing and its reading is left out.
struct ProcessIOActivity {
    ProcessIOCounters counters;
    std::vector<ThreadIOActivity> threads;

    bool operator==(const ProcessIOActivity&) const = default;
};

/// A file of `/proc` (whose size reads as 0) read whole, `chunk` bytes a read at most; nothing when
/// it cannot be opened or read: a process may end between the open and the read.
std::optional<std::string> readKernelFile(const std::string& path, std::size_t chunk = 4096);

/// The fields of the text of `/proc/<pid>/stat` from the state (field 3) on. The command name before
/// them, in parentheses, may itself hold blanks and parentheses, so they are counted from its last
/// closing parenthesis; none when the text has no name.
std::vector<std::string_view> statFieldsAfterName(std::string_view statText);

/// The counters of the text of `/proc/<pid>/io`; nothing when one of the four is missing.
std::optional<ProcessIOCounters> parseProcessIOCounters(std::string_view text);

/// Whether the text of `/proc/<pid>/stat` (or of a thread's `stat`) gives the state "D"; nothing
/// when it has no state.
std::optional<bool> parseWaitsInKernel(std::string_view statText);

/// The kernel function named by the text of `/proc/<pid>/task/<tid>/wchan`; nothing for "0" or an
/// empty text (the thread does not wait, or the kernel hides it).
std::optional<std::string> parseWaitChannel(std::string_view text);

/// The system call named by the text of `/proc/<pid>/task/<tid>/syscall` (its number, then its
/// arguments); nothing for "running", for -1 (a thread blocked outside a system call) or an empty
/// text.
std::optional<long> parseSystemCall(std::string_view text);

/// Whether the system call `number` writes files back and waits until the disk has them: `fsync`,
/// `fdatasync`, `sync_file_range`, `msync`, `syncfs` and `sync`.
bool isWriteBackSystemCall(long number);

/// Whether a thread waiting at the kernel function `waitChannel` waits for write-back: throttled
/// while its dirty pages are written (`balance_dirty_pages`), waiting for pages under write-back
/// (`folio_wait_writeback`, `folio_wait_stable`, `__filemap_fdatawait_range`, …) or for a journal's
/// commit (`jbd2_log_wait_commit`, XFS's log force, …). A kernel that folds these waits into a
/// shared one (`folio_wait_bit`, where a read waiting for its page waits too) names none of them:
/// its system call tells.
bool isWriteBackWaitChannel(std::string_view waitChannel);

/// What a block device has done so far as `/proc/diskstats` gives it: the sectors it wrote, and how
/// long it was busy (`io_ticks`: the time with at least one request under way).
struct DeviceIOCounters {
    std::uint64_t sectorsWritten = 0;
    std::chrono::milliseconds busyTime{0};

    bool operator==(const DeviceIOCounters&) const = default;
};

/// The counters of the device `major`:`minor` in the text of `/proc/diskstats`; nothing when the
/// device has no line, or a line without them.
std::optional<DeviceIOCounters> parseDeviceIOCounters(std::string_view diskstats, unsigned major,
                                                      unsigned minor);

}  // namespace inkvault
