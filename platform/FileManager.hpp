#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "platform/Bytes.hpp"
#include "platform/Date.hpp"
#include "platform/ProcessIO.hpp"

namespace inkvault {

/// What a directory walk does after visiting an item.
enum class DirectoryWalkStep { proceed, skipDescendants, stop };

/// An open file descriptor, closed when its owner goes away.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;

    int get() const { return descriptor_; }
    bool isOpen() const { return descriptor_ >= 0; }
    /// Closes the descriptor now and throws the error of `close`.
    void close();

  private:
    int descriptor_ = -1;
};

/// What `lstat` or `fstat` tells about an item.
struct FileStatus {
    enum class Kind { regularFile, directory, symbolicLink, other };

    Kind kind = Kind::other;
    std::int64_t size = 0;
    /// The content modification time, nanoseconds kept.
    Date modificationDate;
    /// The status change time: it moves with every write, rename or change of the item's times and
    /// cannot be set back.
    Date statusChangeDate;
    /// The file system and the file on it: together they name the file itself, whatever path leads
    /// to it, for as long as it exists or is open.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    /// The permission bits (`st_mode & 07777`) and the owner's user ID.
    std::uint32_t permissions = 0;
    std::uint32_t ownerID = 0;

    bool isRegularFile() const { return kind == Kind::regularFile; }
    bool operator==(const FileStatus&) const = default;
};

/// How much room a file system has left (`statvfs`), for the user who asks.
struct FileSystemSpace {
    /// Where the file system is mounted: the highest folder above the path on the same device.
    std::filesystem::path mountPoint;
    std::uint64_t totalBytes = 0;
    /// What an unprivileged user may still write (`f_bavail`).
    std::uint64_t availableBytes = 0;
    /// Files that may still be made (`f_favail`); 0 on a file system that does not count them is
    /// told by `totalFiles` being 0 too.
    std::uint64_t availableFiles = 0;
    std::uint64_t totalFiles = 0;
    /// Mounted read-only (`ST_RDONLY`): nothing on it can be written, whatever room it has.
    bool readOnly = false;

    bool operator==(const FileSystemSpace&) const = default;
};

/// The step in which a file system of the type `fileSystemType` (`statfs`'s `f_type`) keeps the times
/// of its items, where that step is whole seconds: two for FAT (vfat, msdos), exFAT, the network
/// shares (SMB/CIFS, NFS, AFS, Ceph, 9P, Coda, NCP) and FUSE, whose real file system, or the server's,
/// may keep FAT's; one for HFS, HFS+ and ReiserFS. Nothing for a file system that keeps finer times.
std::optional<std::chrono::seconds> wholeSecondTimeStep(std::uint32_t fileSystemType);

/// One POSIX or open-file-description advisory lock that the system lists (`/proc/locks`).
struct AdvisoryFileLock {
    /// The process holding it; none for a lock of an open file description (`F_OFD_SETLK`), which
    /// belongs to no process.
    std::optional<std::int64_t> pid;
    /// A write (exclusive) lock, else a read (shared) lock.
    bool exclusive = false;
    /// The first byte and the last byte it covers; none for a lock to the end of the file.
    std::uint64_t firstByte = 0;
    std::optional<std::uint64_t> lastByte;

    bool operator==(const AdvisoryFileLock&) const = default;
};

/// How `FileManager::lockFile` holds its advisory lock.
enum class FileLockMode { shared, exclusive };

/// The one door through which the system reaches the file system. Services take it as a seam, so
/// a test can stand in for any call or make it fail (`FaultInjectingFileManager`); the base class
/// is the real file system, so a stand-in overrides only what it changes.
///
/// Besides the queries below, each operation of the second group is one step of the operating
/// system (one system call, or the fallback that a file system without it needs). Their failures
/// are `std::system_error`s in the generic category with the POSIX error and the path as context.
/// The composite operations of `platform/SafeFileIO.hpp` (streamed reads, hashes and durable
/// copies of outside files) are written over them.
class FileManager {
  public:
    virtual ~FileManager() = default;

    /// Whether an item exists at the path (a final symbolic link is followed); when it does and
    /// `isDirectory` is given, it receives whether the item is a folder.
    virtual bool fileExists(const std::filesystem::path& path, bool* isDirectory = nullptr) const;

    /// Whether the process may read the item at the path (for a folder: list it).
    virtual bool isReadableFile(const std::filesystem::path& path) const;

    /// Creates the folder. With intermediate folders, missing parents are created too and an
    /// existing folder is no error. Throws the POSIX error of the failing call.
    virtual void createDirectory(const std::filesystem::path& path, bool withIntermediateDirectories) const;

    /// The shared container of an application group, `<data home>/<group identifier>` (see
    /// `dataHomeDirectory()`); no value when the data home is unknown. Creates nothing.
    virtual std::optional<std::filesystem::path> containerURL(
        std::string_view securityApplicationGroupIdentifier) const;

    /// The user's application-support folder, the data home (see `dataHomeDirectory()`), created
    /// with its parents when `create` is true. Throws ENOENT when the data home is unknown, or the
    /// error of creating it.
    virtual std::filesystem::path applicationSupportDirectory(bool create) const;

    /// The current user's home folder (`UserHome::system().homeDirectory()`).
    virtual std::filesystem::path homeDirectoryForCurrentUser() const;

    /// The items directly in the folder, in name order; symbolic links are listed, not followed.
    /// With `skipsHiddenFiles`, items whose name begins with "." are left out. Throws the error of
    /// listing the folder.
    virtual std::vector<std::filesystem::path> contentsOfDirectory(const std::filesystem::path& url,
                                                                   bool skipsHiddenFiles) const;

    /// Walks everything below `root` depth first, each folder's entries in name order, and calls
    /// `visitor` with each item's path. A folder is descended into unless the visitor answers
    /// `skipDescendants`; `stop` ends the walk. Symbolic links are visited but never followed. With
    /// `skipsHiddenFiles`, items whose name begins with "." are left out with everything below them.
    /// Folders that cannot be listed are passed over. Returns false when `root` itself cannot be
    /// listed (nothing is visited then). An exception of the visitor ends the walk and reaches the
    /// caller.
    virtual bool enumerateDirectory(
        const std::filesystem::path& root, bool skipsHiddenFiles,
        const std::function<DirectoryWalkStep(const std::filesystem::path&)>& visitor) const;

    // One step of the operating system each.

    /// `open` with `O_CLOEXEC` added, retried when a signal interrupts it.
    virtual FileDescriptor openFile(const std::filesystem::path& path, int flags, mode_t mode = 0) const;
    /// `fstat` of an open file; `path` names it in the error.
    virtual FileStatus fileStatus(const FileDescriptor& file, const std::filesystem::path& path) const;
    /// `lstat`: the item itself, a final symbolic link reported as one.
    virtual FileStatus itemStatus(const std::filesystem::path& path) const;
    /// When the item came into being (`statx`): its birth time, or, on a file system that keeps
    /// none, its modification time (later than the birth, so never too early). No value when the
    /// item cannot be looked up. A final symbolic link is not followed.
    virtual std::optional<Date> creationDate(const std::filesystem::path& path) const;
    /// One `read` from the file's position: at most `buffer.size()` bytes, 0 at the end.
    virtual std::size_t readFile(const FileDescriptor& file, std::span<std::uint8_t> buffer,
                                 const std::filesystem::path& path) const;
    /// One `pread` at `offset`, leaving the file's position alone: at most `buffer.size()` bytes, 0 at
    /// the end (also for an offset past what a file offset can hold).
    virtual std::size_t readFileAt(const FileDescriptor& file, std::uint64_t offset,
                                   std::span<std::uint8_t> buffer, const std::filesystem::path& path) const;
    /// One `write` at the file's position (the end for a file opened with `O_APPEND`); returns how
    /// many bytes it wrote, which may be fewer than given.
    virtual std::size_t writeFile(const FileDescriptor& file, std::span<const std::uint8_t> bytes,
                                  const std::filesystem::path& path) const;
    /// One `pwrite` at `offset`, leaving the file's position alone; returns how many bytes it wrote,
    /// which may be fewer than given. Throws EFBIG for an offset past what a file offset can hold.
    virtual std::size_t writeFileAt(const FileDescriptor& file, std::uint64_t offset,
                                    std::span<const std::uint8_t> bytes,
                                    const std::filesystem::path& path) const;
    /// `fsync`: the file's data and size reach the disk.
    virtual void synchronizeFile(const FileDescriptor& file, const std::filesystem::path& path) const;
    /// `sync_file_range` over `length` bytes at `offset`: with `wait`, waits for the writeback of
    /// the range already under way and writes what is left of it back before it returns; without,
    /// starts the writeback of its dirty pages and returns. Neither makes the file durable (its
    /// size and metadata wait for `synchronizeFile`). Nothing on a file system without it.
    virtual void writeBackRange(const FileDescriptor& file, std::uint64_t offset, std::uint64_t length,
                                bool wait, const std::filesystem::path& path) const;
    /// Closes the descriptor and reports the error of `close` (the descriptor is released anyway).
    virtual void closeFile(FileDescriptor& file, const std::filesystem::path& path) const;
    /// Waits until the open file holds an advisory lock (`flock`) in `mode`; closing the last
    /// descriptor of its open file description releases it.
    virtual void lockFile(const FileDescriptor& file, FileLockMode mode,
                          const std::filesystem::path& path) const;
    /// Takes an advisory lock (`flock`) in `mode` without waiting: false when another open file
    /// description holds one that conflicts (EWOULDBLOCK), true when the open file holds it now.
    virtual bool tryLockFile(const FileDescriptor& file, FileLockMode mode,
                             const std::filesystem::path& path) const;
    /// Renames without ever replacing an item at `destination` (EEXIST): `renameat2` with
    /// `RENAME_NOREPLACE`, or a hard link and an unlink on a file system without it.
    virtual void renameItemWithoutReplacing(const std::filesystem::path& source,
                                            const std::filesystem::path& destination) const;
    /// `rename`: moves the item at `source` to `destination`, replacing an item there in one step,
    /// so that whoever opens `destination` finds either the old item or the new one, never neither
    /// (and keeps reading what it opened before). Both names must be on one file system.
    virtual void replaceItem(const std::filesystem::path& source,
                             const std::filesystem::path& destination) const;
    /// `link`: a second name for the item at `source` (itself, not what a link there names); fails
    /// with EEXIST when `destination` exists.
    virtual void linkItem(const std::filesystem::path& source,
                          const std::filesystem::path& destination) const;
    /// `unlink`: removes the name, never a folder and never what a symbolic link names.
    virtual void removeFile(const std::filesystem::path& path) const;
    /// Removes the item with everything below it (symbolic links removed, not followed); nothing
    /// at the path is no error.
    virtual void removeItem(const std::filesystem::path& path) const;
    /// Sets the item's content modification time to now and keeps its access time; a final symbolic
    /// link is not followed.
    virtual void setModificationDateToNow(const std::filesystem::path& path) const;
    /// Creates or replaces an extended attribute (see `platform/ExtendedAttributes.hpp`).
    virtual void setExtendedAttribute(const std::filesystem::path& path, std::string_view name,
                                      const Bytes& value) const;
    /// Whether the item has the extended attribute; throws when that cannot be told (nothing at
    /// the path, no permission, a file system without extended attributes).
    virtual bool hasExtendedAttribute(const std::filesystem::path& path, std::string_view name) const;

    // What the system tells about the I/O of processes and devices (`/proc`).

    /// The I/O counters of the process `pid` and of each of its threads, with the threads' states
    /// and, for a thread in "D", where and in which system call it waits; nothing when the process's
    /// own counters cannot be read (no such process, another user's).
    virtual std::optional<ProcessIOActivity> processIOActivity(std::int64_t pid) const;
    /// The sectors written so far by the block device `device` (a `FileStatus::device`) and how
    /// long it was busy; nothing for a file system without one (a network or memory file system) or
    /// when they cannot be read.
    virtual std::optional<DeviceIOCounters> deviceIOCounters(std::uint64_t device) const;
    /// The files directly in `folder` that the process `pid` has open, each as `folder` / its name
    /// (`platform/ProcessOpenFiles.hpp`); none when they cannot be read.
    virtual std::vector<std::filesystem::path> filesOpenInFolder(std::int64_t pid,
                                                                 const std::filesystem::path& folder) const;
    /// Whether SIGKILL is pending for the process `pid` (`isKillPending`): it never runs its own code
    /// again, however long the kernel still holds it; false when that cannot be read.
    virtual bool processKillPending(std::int64_t pid) const;

    // What the system tells about an item's access, its file system and the locks on it.

    /// Whether this process may reach the item at the path in `mode` (`R_OK`, `W_OK`, `X_OK` or
    /// `F_OK`, following a final symbolic link, judged by its effective user and groups): no error
    /// when it may, else the POSIX error (EACCES, EROFS, ENOENT, ELOOP, …).
    virtual std::error_code accessError(const std::filesystem::path& path, int mode) const;
    /// The room left on the file system that holds the path; nothing when it cannot be told.
    virtual std::optional<FileSystemSpace> fileSystemSpace(const std::filesystem::path& path) const;
    /// The time grain of the file system that holds the path: the step in which it keeps its items'
    /// times (`wholeSecondTimeStep` of its `statfs` type), never finer than the tick of the kernel's
    /// coarse real-time clock, with which a local file system stamps them. An item changed at a time
    /// gets times no more than the grain before it. Nothing when the file system cannot be told.
    virtual std::optional<std::chrono::nanoseconds> fileTimeGrain(const std::filesystem::path& path) const;
    /// The POSIX and open-file-description advisory locks held on the file `device`/`inode` (a
    /// `FileStatus`'s), in the order the system lists them; nothing when the list cannot be read.
    /// Every lock held throughout the look is among them, also while other processes take and let
    /// go of locks meanwhile; one taken or let go during it may be.
    virtual std::optional<std::vector<AdvisoryFileLock>> advisoryLocks(std::uint64_t device,
                                                                       std::uint64_t inode) const;
    /// The processes that took the `flock` locks held on the file `device`/`inode`, in the order the
    /// system lists them (`/proc/locks`), as `advisoryLocks` looks; nothing when the list cannot be
    /// read.
    virtual std::optional<std::vector<std::int64_t>> wholeFileLockHolders(std::uint64_t device,
                                                                          std::uint64_t inode) const;
    /// What a symbolic link at the path holds (`readlink`), as written in it: a relative target is
    /// taken from the link's folder. Nothing when the item is no symbolic link or cannot be read.
    virtual std::optional<std::filesystem::path> symbolicLinkTarget(const std::filesystem::path& path) const;
    /// The program the process `pid` runs, as far as the system shows it to this process, also for
    /// another user's process: its executable's path (`/proc/<pid>/exe`, which only the process's
    /// own user may read), else the program its arguments name first (`cmdline`), else its command
    /// name (`comm`); nothing when none can be read (it has ended).
    virtual std::optional<std::string> processProgram(std::int64_t pid) const;

    /// The file manager of the real file system.
    static FileManager& defaultManager();
};

}  // namespace inkvault
