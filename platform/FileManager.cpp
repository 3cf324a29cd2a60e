/*
 * Does file, folder, lock and process work through Linux system calls, `std::filesystem` and
 * `/proc`. Operations that must succeed throw `std::system_error`, mostly with the path in the
 * message, while queries answer with false, an empty optional or an empty list. An open file
 * travels as a `FileDescriptor`: `openFile` makes it, the read, write, sync and lock calls borrow
 * it, and `closeFile` or its destructor gives it up. The path passed beside a descriptor serves
 * only for error messages. Lock queries go from `/proc/locks` through `listedLocks` and
 * `heldLocks` to two public methods that each pick their own kinds of lock.
 */
#include "platform/FileManager.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "platform/Errors.hpp"
#include "platform/ExtendedAttributes.hpp"
#include "platform/ProcessIO.hpp"
#include "platform/ProcessOpenFiles.hpp"
#include "platform/ProcessTable.hpp"
#include "platform/UserHome.hpp"

namespace inkvault {
namespace {

// The errno value comes in as an argument, so it is read before `path.string()` allocates memory
// and could change errno.
std::system_error pathError(int errnoValue, const std::filesystem::path& path) {
    return posixError(errnoValue, path.string());
}

/// The byte count of a `read` or `write` made by `call`, made again while a signal interrupts it.
template <class Call>
std::size_t byteCountRetryingInterrupts(const Call& call, const std::filesystem::path& path) {
    // Only EINTR loops; every other error throws. A count of 0 (end of file for a read) and a
    // count shorter than asked are returned as they are, so a caller that needs the whole buffer
    // has to call again for the rest.
    for (;;) {
        const ssize_t count = call();
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            throw pathError(errno, path);
        }
    }
}

// A double near 1.7 billion seconds has steps of about 0.24 microseconds, so the nanoseconds are
// rounded and two times closer than that can give equal dates.
Date dateOf(const struct timespec& time) {
    return Date(static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9);
}

// Shared by `fileStatus` and `itemStatus`, so both fill the fields alike. A FIFO, socket or device
// matches none of the tests and leaves `kind` as `FileStatus` initializes it.
FileStatus statusOf(const struct stat& info) {
    FileStatus status;
    if (S_ISREG(info.st_mode)) {
        status.kind = FileStatus::Kind::regularFile;
    } else if (S_ISDIR(info.st_mode)) {
        status.kind = FileStatus::Kind::directory;
    } else if (S_ISLNK(info.st_mode)) {
        status.kind = FileStatus::Kind::symbolicLink;
    }
    status.size = static_cast<std::int64_t>(info.st_size);
    status.modificationDate = dateOf(info.st_mtim);
    status.statusChangeDate = dateOf(info.st_ctim);
    status.device = static_cast<std::uint64_t>(info.st_dev);
    status.inode = static_cast<std::uint64_t>(info.st_ino);
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100644
    // becomes 0644.
    status.permissions = static_cast<std::uint32_t>(info.st_mode & 07777);
    status.ownerID = static_cast<std::uint32_t>(info.st_uid);
    return status;
}

/// The entries of one folder in name order, or nothing when it cannot be listed.
std::optional<std::vector<std::filesystem::directory_entry>> sortedEntries(
    const std::filesystem::path& folder, bool skipsHiddenFiles) {
    std::error_code error;
    std::filesystem::directory_iterator iterator(folder, error);
    // Only a folder that cannot be opened gives no value. An error later in the listing ends it
    // with the entries read so far, unlike `contentsOfDirectory`, which throws then.
    if (error) {
        return std::nullopt;
    }
    std::vector<std::filesystem::directory_entry> entries;
    for (; iterator != std::filesystem::directory_iterator(); iterator.increment(error)) {
        if (error) {
            break;
        }
        // Must be a copy: `filename()` returns a temporary path, and a reference to its string
        // would dangle after this statement.
        const auto name = iterator->path().filename().native();
        if (skipsHiddenFiles && !name.empty() && name.front() == '.') {
            continue;
        }
        entries.push_back(*iterator);
    }
    // The system lists entries in no particular order; sorting makes a walk over the same tree
    // repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const auto& lhs, const auto& rhs) { return lhs.path().filename() < rhs.path().filename(); });
    return entries;
}

}  // namespace

bool FileManager::fileExists(const std::filesystem::path& path, bool* isDirectory) const {
    struct stat info {};
    // `stat` follows symbolic links, so a link whose target is gone does not exist here, although
    // `itemStatus` still describes the link itself. Any other error, such as a parent folder that
    // may not be searched, gives false too, and `*isDirectory` is then left untouched.
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    if (isDirectory != nullptr) {
        *isDirectory = S_ISDIR(info.st_mode);
    }
    return true;
}

bool FileManager::isReadableFile(const std::filesystem::path& path) const {
    // `access` judges by the real user and group IDs, whereas `accessError` judges by the
    // effective ones; the two can differ in a setuid program.
    return ::access(path.c_str(), R_OK) == 0;
}

void FileManager::createDirectory(const std::filesystem::path& path, bool withIntermediateDirectories) const {
    // The two branches treat an existing folder differently: `create_directories` accepts it
    // without an error, while plain `mkdir` fails with EEXIST, which tells the caller that it did
    // not make the folder.
    if (withIntermediateDirectories) {
        std::error_code error;
        std::filesystem::create_directories(path, error);
        if (error) {
            throw std::system_error(error, path.string());
        }
        return;
    }
    // The process's umask takes bits away from 0777; with a umask of 022 the folder gets 0755.
    if (::mkdir(path.c_str(), 0777) != 0) {
        throwPOSIXError(path.string());
    }
}

// Only puts the path together; the folder is neither made nor checked for existence.
std::optional<std::filesystem::path> FileManager::containerURL(
    std::string_view securityApplicationGroupIdentifier) const {
    const auto dataHome = dataHomeDirectory();
    if (!dataHome || securityApplicationGroupIdentifier.empty()) {
        return std::nullopt;
    }
    return *dataHome / securityApplicationGroupIdentifier;
}

std::filesystem::path FileManager::applicationSupportDirectory(bool create) const {
    const auto dataHome = dataHomeDirectory();
    if (!dataHome) {
        throw posixError(ENOENT, "the user's home folder is unknown");
    }
    // Asks for intermediate folders, so a folder that is already there is no error and repeated
    // calls are harmless.
    if (create) {
        createDirectory(*dataHome, true);
    }
    return *dataHome;
}

std::filesystem::path FileManager::homeDirectoryForCurrentUser() const {
    return UserHome::system().homeDirectory();
}

std::vector<std::filesystem::path> FileManager::contentsOfDirectory(const std::filesystem::path& url,
                                                                    bool skipsHiddenFiles) const {
    std::error_code error;
    std::filesystem::directory_iterator iterator(url, error);
    std::vector<std::filesystem::path> items;
    // `error` is tested before the iterator, so a failed open and a failed step both leave the
    // loop and reach the throw below; the caller gets a complete list or an exception, never part
    // of one.
    for (; !error && iterator != std::filesystem::directory_iterator(); iterator.increment(error)) {
        const auto name = iterator->path().filename().native();
        if (skipsHiddenFiles && !name.empty() && name.front() == '.') {
            continue;
        }
        items.push_back(iterator->path());
    }
    if (error) {
        throw std::system_error(error, url.string());
    }
    std::sort(items.begin(), items.end(),
              [](const auto& lhs, const auto& rhs) { return lhs.filename() < rhs.filename(); });
    return items;
}

// The result tells only whether the root could be listed: a visitor that stops the walk still gets
// true. Each entry is visited before its children are listed, so the visitor can skip a folder
// before it is opened. With `a`, `a/x` and `b` under the root, the stack starts as [b, a]; taking
// `a` pushes `x`, giving the order a, a/x, b.
bool FileManager::enumerateDirectory(
    const std::filesystem::path& root, bool skipsHiddenFiles,
    const std::function<DirectoryWalkStep(const std::filesystem::path&)>& visitor) const {
    auto rootEntries = sortedEntries(root, skipsHiddenFiles);
    if (!rootEntries) {
        return false;
    }
    // Depth first with an explicit stack (entries pushed in reverse), so deep trees cost no recursion.
    std::vector<std::filesystem::directory_entry> pending(rootEntries->rbegin(), rootEntries->rend());
    while (!pending.empty()) {
        // Taken off the stack before the visit, because pushing the children below may reallocate
        // `pending` and invalidate a reference into it.
        const auto entry = std::move(pending.back());
        pending.pop_back();
        const auto step = visitor(entry.path());
        if (step == DirectoryWalkStep::stop) {
            break;
        }
        std::error_code error;
        // `is_directory` follows symbolic links, so the `is_symlink` test is what keeps the walk
        // from entering linked folders, where a link to a parent could make it go round without
        // end.
        if (step == DirectoryWalkStep::skipDescendants || !entry.is_directory(error) ||
            entry.is_symlink(error)) {
            continue;
        }
        // A subfolder that cannot be listed is passed over and the walk goes on; only the root's
        // failure is reported.
        if (auto children = sortedEntries(entry.path(), skipsHiddenFiles)) {
            pending.insert(pending.end(), children->rbegin(), children->rend());
        }
    }
    return true;
}

FileDescriptor FileManager::openFile(const std::filesystem::path& path, int flags, mode_t mode) const {
    int descriptor;
    do {
        // O_CLOEXEC is added to whatever flags the caller gives, so a program started by this
        // process does not inherit the descriptor. `mode` matters only when the flags can create a
        // file. Opening may block, on a FIFO for example, which is where a signal can interrupt
        // it.
        descriptor = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        throw pathError(errno, path);
    }
    return FileDescriptor(descriptor);
}

FileStatus FileManager::fileStatus(const FileDescriptor& file, const std::filesystem::path& path) const {
    struct stat info {};
    // Asks about the open file itself, so the answer stays right after the path has been renamed,
    // removed or given to another file.
    if (::fstat(file.get(), &info) != 0) {
        throw pathError(errno, path);
    }
    return statusOf(info);
}

FileStatus FileManager::itemStatus(const std::filesystem::path& path) const {
    struct stat info {};
    // `lstat` does not follow a final symbolic link: this reports the link's own kind, size and
    // dates.
    if (::lstat(path.c_str(), &info) != 0) {
        throw pathError(errno, path);
    }
    return statusOf(info);
}

std::optional<Date> FileManager::creationDate(const std::filesystem::path& path) const {
    struct statx status {};
    // `statx` succeeds even when the file system keeps no birth time, so success alone says
    // nothing about it; the returned mask has to be checked, and the modification time stands in
    // when the bit is missing. Both are requested in one call, which also means both describe the
    // same moment.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &status) != 0) {
        return std::nullopt;
    }
    const auto& time = (status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime : status.stx_mtime;
    // Same arithmetic as `dateOf`, written out because `statx` has a timestamp type of its own.
    return Date(static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9);
}

std::size_t FileManager::readFile(const FileDescriptor& file, std::span<std::uint8_t> buffer,
                                  const std::filesystem::path& path) const {
    // Reads at the descriptor's file position and moves it on, while `readFileAt` leaves the
    // position alone.
    return byteCountRetryingInterrupts([&] { return ::read(file.get(), buffer.data(), buffer.size()); },
                                       path);
}

std::size_t FileManager::readFileAt(const FileDescriptor& file, std::uint64_t offset,
                                    std::span<std::uint8_t> buffer, const std::filesystem::path& path) const {
    // No file reaches past the largest `off_t`, so such an offset is treated as lying beyond the
    // end: 0 bytes. Without the check, the cast would turn it into a negative offset.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return 0;
    }
    return byteCountRetryingInterrupts(
        [&] { return ::pread(file.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset)); }, path);
}

std::size_t FileManager::writeFile(const FileDescriptor& file, std::span<const std::uint8_t> bytes,
                                   const std::filesystem::path& path) const {
    return byteCountRetryingInterrupts([&] { return ::write(file.get(), bytes.data(), bytes.size()); }, path);
}

std::size_t FileManager::writeFileAt(const FileDescriptor& file, std::uint64_t offset,
                                     std::span<const std::uint8_t> bytes,
                                     const std::filesystem::path& path) const {
    // Unlike the read, this cannot answer 0, since a caller looping until all is written would
    // make no progress; it fails as a file grown too large does.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        throw pathError(EFBIG, path);
    }
    return byteCountRetryingInterrupts(
        [&] { return ::pwrite(file.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)); }, path);
}

void FileManager::synchronizeFile(const FileDescriptor& file, const std::filesystem::path& path) const {
    // Waits until the file's data and metadata have been handed to the device. The new name of a
    // created or renamed file belongs to its folder, which needs a sync of its own.
    if (::fsync(file.get()) != 0) {
        throw pathError(errno, path);
    }
}

void FileManager::writeBackRange(const FileDescriptor& file, std::uint64_t offset, std::uint64_t length,
                                 bool wait, const std::filesystem::path& path) const {
    // The length is compared with the room left after `offset` rather than added to it, so the sum
    // cannot wrap. With `offset` 10 below the maximum, a length of 20 is more than 10 and returns
    // here. A length of 0 passes, and `sync_file_range` takes it as "up to the end of the file".
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset) {
        return;
    }
    // With `wait`, pages already being written are waited for, dirty ones are started, and those
    // are waited for as well; without it, writing is only started. Neither way writes the metadata
    // needed to find the data after a crash, so this evens out the writing but does not replace
    // `synchronizeFile`.
    const unsigned int flags =
        wait ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER
             : SYNC_FILE_RANGE_WRITE;
    int result;
    do {
        result = ::sync_file_range(file.get(), static_cast<off_t>(offset), static_cast<off_t>(length), flags);
    } while (result != 0 && errno == EINTR);
    // A file system or kernel without it leaves everything to the final sync.
    if (result != 0 && errno != ENOSYS && errno != EINVAL && errno != ESPIPE && errno != EOPNOTSUPP) {
        throw pathError(errno, path);
    }
}

void FileManager::closeFile(FileDescriptor& file, const std::filesystem::path& path) const {
    // `FileDescriptor::close` does not know the path, so its error is thrown again with the same
    // code and the path. The descriptor is given up in either case and must not be closed again.
    try {
        file.close();
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), path.string());
    }
}

void FileManager::lockFile(const FileDescriptor& file, FileLockMode mode,
                           const std::filesystem::path& path) const {
    // Waits as long as another holder keeps the lock. A `flock` lock belongs to the open file
    // description: duplicated descriptors share it, while a second `openFile` of the same file,
    // even in this process, competes for it.
    const int operation = mode == FileLockMode::exclusive ? LOCK_EX : LOCK_SH;
    int result;
    do {
        result = ::flock(file.get(), operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        throw pathError(errno, path);
    }
}

bool FileManager::tryLockFile(const FileDescriptor& file, FileLockMode mode,
                              const std::filesystem::path& path) const {
    const int operation = (mode == FileLockMode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int result;
    do {
        result = ::flock(file.get(), operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Only a lock held elsewhere gives false; every other failure throws, so false can be read
        // as "someone else has it".
        if (errno == EWOULDBLOCK) {
            return false;
        }
        throw pathError(errno, path);
    }
    return true;
}

void FileManager::renameItemWithoutReplacing(const std::filesystem::path& source,
                                             const std::filesystem::path& destination) const {
    // The kernel checks for the destination and renames in one step, so no other process can
    // create the name in between. An existing destination gives EEXIST, which is thrown below.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    // EINVAL and ENOSYS are what a file system or kernel without this flag answers. The way round
    // it works for files but not for folders, which cannot be hard linked.
    if (errno != EINVAL && errno != ENOSYS) {
        throw pathError(errno, destination);
    }
    // A file system without RENAME_NOREPLACE: a hard link also fails when the name exists.
    if (::link(source.c_str(), destination.c_str()) != 0) {
        throw pathError(errno, destination);
    }
    // Until this succeeds the item has both names. If the old one cannot be removed, the new one
    // is taken back, so that a failed rename leaves things as they were.
    if (::unlink(source.c_str()) != 0) {
        // Saved first, because the next `unlink` may overwrite errno.
        const int error = errno;
        ::unlink(destination.c_str());
        throw pathError(error, source);
    }
}

void FileManager::replaceItem(const std::filesystem::path& source,
                              const std::filesystem::path& destination) const {
    // An existing destination is swapped in one step: others see the old item or the new one,
    // never a missing name. Both paths must be on the same file system, or it fails with EXDEV.
    if (::rename(source.c_str(), destination.c_str()) != 0) {
        throw pathError(errno, destination);
    }
}

void FileManager::linkItem(const std::filesystem::path& source,
                           const std::filesystem::path& destination) const {
    if (::link(source.c_str(), destination.c_str()) != 0) {
        throw pathError(errno, destination);
    }
}

void FileManager::removeFile(const std::filesystem::path& path) const {
    // Removes a single name and refuses folders; a missing item is an error (ENOENT), unlike in
    // `removeItem`.
    if (::unlink(path.c_str()) != 0) {
        throw pathError(errno, path);
    }
}

void FileManager::removeItem(const std::filesystem::path& path) const {
    std::error_code error;
    // Removes a folder with everything in it, and a symbolic link without its target. A path that
    // does not exist counts as success. After an error, part of the tree may already be gone.
    std::filesystem::remove_all(path, error);
    if (error) {
        throw std::system_error(error, path.string());
    }
}

void FileManager::setModificationDateToNow(const std::filesystem::path& path) const {
    // The first element is the access time, left as it is, and the second the modification time,
    // taken from the kernel's clock; the zero seconds are ignored with these markers. A symbolic
    // link has its own time set, not its target's.
    const std::array<struct timespec, 2> times{{{0, UTIME_OMIT}, {0, UTIME_NOW}}};
    if (::utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
        throw pathError(errno, path);
    }
}

void FileManager::setExtendedAttribute(const std::filesystem::path& path, std::string_view name,
                                       const Bytes& value) const {
    xattr::set(path, name, value);
}

bool FileManager::hasExtendedAttribute(const std::filesystem::path& path, std::string_view name) const {
    return xattr::existsOrThrow(path, name);
}

// A destructor cannot report a failing close, so a caller that needs to know about late write
// errors closes through `closeFile` first. After a move or `close()` the value is -1 and nothing
// happens.
FileDescriptor::~FileDescriptor() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

// The source is left at -1, so exactly one object closes the descriptor.
FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this test, moving an object onto itself would close the descriptor and then keep its
    // number.
    if (this != &other) {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

void FileDescriptor::close() {
    // Set to -1 before the system call, so that even when this throws, the destructor does not
    // close the number again; another thread may have been given the same number by then.
    const int descriptor = std::exchange(descriptor_, -1);
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    if (descriptor >= 0 && ::close(descriptor) != 0 && errno != EINTR) {
        throwPOSIXError("close");
    }
}

std::optional<ProcessIOActivity> FileManager::processIOActivity(std::int64_t pid) const {
    // Checked before the cast to `pid_t`, which would otherwise cut a large value down to some
    // other process: 4294967297 would become 1.
    if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) {
        return std::nullopt;
    }
    const auto io = readProcessFile(static_cast<pid_t>(pid), "io");
    // The process's own counters are required: without them there is no result at all, whereas the
    // thread details below are filled in as far as they can be read.
    const auto counters = io ? parseProcessIOCounters(*io) : std::nullopt;
    if (!counters) {
        return std::nullopt;
    }
    ProcessIOActivity activity{*counters, {}};
    const std::filesystem::path tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    std::error_code error;
    for (std::filesystem::directory_iterator entry(tasks, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        std::int64_t threadID = 0;
        const auto [parsedEnd, parseError] =
            std::from_chars(name.data(), name.data() + name.size(), threadID);
        // The whole name has to be a number; `from_chars` alone would accept "12ab" as 12.
        if (parseError != std::errc() || parsedEnd != name.data() + name.size()) {
            continue;
        }
        // A thread that ends between the listing and these reads is passed over.
        const auto stat = readKernelFile((entry->path() / "stat").string());
        const auto waits = stat ? parseWaitsInKernel(*stat) : std::nullopt;
        if (!waits) {
            continue;
        }
        // The optional parts start empty, and a file that cannot be read or understood leaves its
        // part empty; the thread is listed all the same.
        ThreadIOActivity thread{threadID, std::nullopt, *waits, std::nullopt, std::nullopt};
        if (const auto threadIO = readKernelFile((entry->path() / "io").string())) {
            thread.counters = parseProcessIOCounters(*threadIO);
        }
        // Only a thread that waits in the kernel has a wait channel and a pending system call to
        // tell about.
        if (thread.waitsInKernel) {
            if (const auto channel = readKernelFile((entry->path() / "wchan").string())) {
                thread.waitChannel = parseWaitChannel(*channel);
            }
            // Refused (EACCES) where the kernel lets only a tracer read it: the wait channel tells.
            if (const auto call = readKernelFile((entry->path() / "syscall").string())) {
                thread.systemCall = parseSystemCall(*call);
            }
        }
        activity.threads.push_back(std::move(thread));
    }
    // Sorted by number, so that two snapshots of one process can be compared thread by thread.
    std::sort(activity.threads.begin(), activity.threads.end(),
              [](const auto& left, const auto& right) { return left.threadID < right.threadID; });
    return activity;
}

// `device` is a device number as `FileStatus::device` holds it; its major and minor parts are what
// the lines of `/proc/diskstats` are keyed by.
std::optional<DeviceIOCounters> FileManager::deviceIOCounters(std::uint64_t device) const {
    if (::major(device) == 0) {
        return std::nullopt;  // no block device under it
    }
    const auto text = readKernelFile("/proc/diskstats");
    if (!text) {
        return std::nullopt;
    }
    return parseDeviceIOCounters(*text, ::major(device), ::minor(device));
}

// An empty list also stands for a pid out of range, so it does not prove that the process exists.
std::vector<std::filesystem::path> FileManager::filesOpenInFolder(std::int64_t pid,
                                                                  const std::filesystem::path& folder) const {
    if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) {
        return {};
    }
    return openFilesInFolder(static_cast<pid_t>(pid), folder);
}

std::error_code FileManager::accessError(const std::filesystem::path& path, int mode) const {
    // AT_EACCESS checks with the effective IDs, the ones used when a file is really opened. A
    // default `std::error_code` means success, and the refusal is returned, not thrown, so the
    // caller can tell EACCES from EROFS or ENOENT.
    if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) {
        return {};
    }
    return std::error_code(errno, std::generic_category());
}

// Gives the coarse time step assumed for a file system type, or nothing where `fileTimeGrain`
// should go by the kernel's clock. For a network or FUSE mount the type does not tell which file
// system really stores the times, so those share FAT's two seconds.
std::optional<std::chrono::seconds> wholeSecondTimeStep(std::uint32_t fileSystemType) {
    using std::chrono::seconds;
    switch (fileSystemType) {
        case 0x4d44:      // FAT: vfat, msdos
        case 0x2011BAB0:  // exFAT
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2/3
        case 0x517B:      // SMB
        case 0x6969:      // NFS
        case 0x5346414F:  // AFS
        case 0x00C36400:  // Ceph
        case 0x01021997:  // 9P
        case 0x73757245:  // Coda
        case 0x564C:      // NCP
        case 0x65735546:  // FUSE
            return seconds(2);
        case 0x4244:      // HFS
        case 0x482B:      // HFS+
        case 0x52654973:  // ReiserFS
            return seconds(1);
        default:
            return std::nullopt;
    }
}

std::optional<std::chrono::nanoseconds> FileManager::fileTimeGrain(const std::filesystem::path& path) const {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // `f_type` is a signed type on common platforms; the cast to 32 unsigned bits lets values with
    // the top bit set, such as 0xFF534D42, match their case.
    if (const auto step = wholeSecondTimeStep(static_cast<std::uint32_t>(info.f_type))) {
        return *step;
    }
    // Linux commonly stamps files from this coarse clock, which moves on once a tick: at 250 ticks
    // a second the grain is 4,000,000 ns, and two changes within one tick can carry the same time.
    struct timespec tick {};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(tick.tv_sec) + std::chrono::nanoseconds(tick.tv_nsec);
}

std::optional<FileSystemSpace> FileManager::fileSystemSpace(const std::filesystem::path& path) const {
    // The nearest folder that exists holds the item once it is made.
    std::filesystem::path existing = path;
    struct stat info {};
    // Climbs from the path to the nearest ancestor that can be examined: for `/mnt/a/b` with only
    // `/mnt` present it tries `/mnt/a/b`, `/mnt/a`, then `/mnt`. `info` then describes that
    // ancestor, and its device number is needed again below.
    while (::stat(existing.c_str(), &info) != 0) {
        // The parent of `/` is `/` itself, so without this exit the loop would never end when even
        // the root cannot be examined.
        if (!existing.has_relative_path()) {
            return std::nullopt;
        }
        existing = existing.parent_path();
    }
    struct statvfs space {};
    if (::statvfs(existing.c_str(), &space) != 0) {
        return std::nullopt;
    }
    FileSystemSpace result;
    // Block counts are in units of `f_frsize`, not `f_bsize`: 1,000,000 blocks of 4096 make
    // 4,096,000,000 bytes. The cast comes before the product, so that it is worked out in 64 bits.
    result.totalBytes = static_cast<std::uint64_t>(space.f_blocks) * space.f_frsize;
    // `f_bavail` leaves out the blocks reserved for root, so this can be 0 while the file system
    // still has free blocks.
    result.availableBytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    result.availableFiles = static_cast<std::uint64_t>(space.f_favail);
    // File systems that make inodes on demand, such as Btrfs, report 0 here, so 0 available files
    // means "full" only when the total is not 0.
    result.totalFiles = static_cast<std::uint64_t>(space.f_files);
    result.readOnly = (space.f_flag & ST_RDONLY) != 0;
    // Up while the folder above lies on the same device.
    std::filesystem::path mountPoint = std::filesystem::absolute(existing).lexically_normal();
    // Normalizing can leave a trailing slash (`/mnt/a/.` becomes `/mnt/a/`), and the parent of
    // that is `/mnt/a`, the same folder. Dropping the slash first makes each step below go up one
    // level; `/` itself is kept.
    if (!mountPoint.has_filename() && mountPoint.has_relative_path()) {
        mountPoint = mountPoint.parent_path();
    }
    while (mountPoint.has_relative_path()) {
        const auto above = mountPoint.parent_path();
        struct stat aboveInfo {};
        // A different device number above means that `mountPoint` is where the file system begins.
        // For a disk mounted at `/mnt/disk`, the climb from `/mnt/disk/a` stops at `/mnt/disk`,
        // because `/mnt` lies on another device.
        if (::stat(above.c_str(), &aboveInfo) != 0 || aboveInfo.st_dev != info.st_dev) {
            break;
        }
        mountPoint = above;
    }
    result.mountPoint = mountPoint;
    return result;
}

namespace {

/// One held lock of a `/proc/locks` line on the file `device`/`inode`: its kind ("POSIX", "OFDLCK",
/// "FLOCK", …), whether it is a write lock, its pid and its first and last byte as written.
struct ListedLock {
    std::string kind;
    bool exclusive = false;
    std::string pid;
    std::string start;
    // Kept as text because it may be the word "EOF"; `advisoryLocks` does the conversion.
    std::string end;
    // Compares every field; `heldLocks` relies on it to recognize a lock that several readings
    // list.
    bool operator==(const ListedLock&) const = default;
};

/// The held locks that `text` (`/proc/locks`) lists on the file `device`/`inode`.
std::vector<ListedLock> listedLocks(const std::string& text, std::uint64_t device, std::uint64_t inode) {
    // "<n>: POSIX  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end|EOF>"; a line with
    // "->" after the number is a lock that waits, not one that is held.
    std::vector<ListedLock> locks;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string number, advisory, access, file;
        ListedLock lock;
        // In a waiting line such as "1: -> POSIX ..." the arrow is the second word, so it lands in
        // `kind`.
        if (!(words >> number >> lock.kind) || lock.kind == "->") {
            continue;
        }
        if (!(words >> advisory >> access >> lock.pid >> file >> lock.start >> lock.end)) {
            continue;
        }
        unsigned int major = 0;
        unsigned int minor = 0;
        unsigned long long fileInode = 0;
        // Major and minor are hexadecimal, the inode decimal: "fd:00:77" is major 253, minor 0,
        // inode 77. They are joined with `makedev` to compare with a device number as `stat` gives
        // it.
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &fileInode) != 3 ||
            ::makedev(major, minor) != device || fileInode != inode) {
            continue;
        }
        lock.exclusive = access == "WRITE";
        locks.push_back(std::move(lock));
    }
    return locks;
}

/// The read sizes of the readings of `heldLocks`, one reading each.
constexpr std::array<std::size_t, 3> lockListReadSizes{4096, 2900, 1700};

/// The held locks on the file `device`/`inode` that any of a few readings of `/proc/locks` in a row
/// lists, each once, in the order they are first listed; nothing when the first reading cannot be
/// made. The kernel makes the list a read at a time (a page at most), each read going on from a
/// position in lists that the locks of other processes join and leave in between: a lock held
/// throughout that begins a read is left out when one listed before it goes meanwhile, and one that
/// ends a read is listed again when one comes (with eight threads taking and letting go of locks
/// beside 120 held ones, about one look in two hundred left a held one out). Readings in reads of
/// different sizes begin their reads at different locks, so a lock held throughout is left out only
/// when each of them misses it; one taken or let go during them may be listed. Two locks listed
/// alike (two open file descriptions' read locks on one range) are listed once.
std::optional<std::vector<ListedLock>> heldLocks(std::uint64_t device, std::uint64_t inode) {
    std::optional<std::vector<ListedLock>> held;
    for (const std::size_t readSize : lockListReadSizes) {
        const auto text = readKernelFile("/proc/locks", readSize);
        // If the first reading fails, `held` is still without a value, which means "unknown"; if a
        // later one fails, the locks gathered so far are returned.
        if (!text) {
            return held;
        }
        if (!held) {
            // From here on an empty list means that no lock was found, which callers can tell
            // apart from an unreadable list.
            held.emplace();
        }
        for (auto& lock : listedLocks(*text, device, inode)) {
            if (std::find(held->begin(), held->end(), lock) == held->end()) {
                held->push_back(std::move(lock));
            }
        }
    }
    return held;
}

}  // namespace

std::optional<std::vector<AdvisoryFileLock>> FileManager::advisoryLocks(std::uint64_t device,
                                                                        std::uint64_t inode) const {
    const auto held = heldLocks(device, inode);
    if (!held) {
        return std::nullopt;
    }
    std::vector<AdvisoryFileLock> locks;
    for (const auto& listed : *held) {
        // Keeps the byte-range locks, owned by a process ("POSIX") or by an open file description
        // ("OFDLCK"); "FLOCK" entries are left to `wholeFileLockHolders`.
        if (listed.kind != "POSIX" && listed.kind != "OFDLCK") {
            continue;
        }
        AdvisoryFileLock lock;
        lock.exclusive = listed.exclusive;
        try {
            const long long holder = std::stoll(listed.pid);
            // A lock owned by an open file description is listed with pid -1, so `pid` is left
            // unset for it.
            if (holder > 0) {
                lock.pid = holder;
            }
            lock.firstByte = std::stoull(listed.start);
            // Both ends are inclusive: "100 199" covers 100 bytes. "EOF" leaves `lastByte` unset,
            // for a lock that reaches to the end however far the file grows.
            if (listed.end != "EOF") {
                lock.lastByte = std::stoull(listed.end);
            }
        } catch (const std::exception&) {
            continue;  // a line of a form this reader does not know
        }
        locks.push_back(lock);
    }
    return locks;
}

// Reports the kind of lock that `lockFile` and `tryLockFile` take, shared and exclusive alike.
// Entries whose pid is not positive or not a number are dropped, so an empty list does not
// strictly prove that the file is unlocked.
std::optional<std::vector<std::int64_t>> FileManager::wholeFileLockHolders(std::uint64_t device,
                                                                           std::uint64_t inode) const {
    const auto held = heldLocks(device, inode);
    if (!held) {
        return std::nullopt;
    }
    std::vector<std::int64_t> holders;
    for (const auto& listed : *held) {
        if (listed.kind != "FLOCK") {
            continue;
        }
        try {
            if (const long long holder = std::stoll(listed.pid); holder > 0) {
                holders.push_back(holder);
            }
        } catch (const std::exception&) {
            // a line of a form this reader does not know
        }
    }
    return holders;
}

std::optional<std::filesystem::path> FileManager::symbolicLinkTarget(
    const std::filesystem::path& path) const {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        // Covers a missing item as well as one that is not a symbolic link.
        if (length < 0) {
            return std::nullopt;
        }
        // `readlink` cuts a long target without an error and adds no terminator, so only a length
        // below the buffer's size proves that the target is complete. A target of exactly 256
        // bytes fills the first buffer, is read again into 512 bytes and is accepted then.
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return std::filesystem::path(target);
        }
        target.resize(target.size() * 2);  // it may have been cut short
    }
}

bool FileManager::processKillPending(std::int64_t pid) const {
    // The range tests come first, so the cast is reached only with a pid that fits.
    return pid >= 1 && pid <= std::numeric_limits<pid_t>::max() && isKillPending(static_cast<pid_t>(pid));
}

// Tries three sources, from the most to the least exact: the executable's path, the first command
// line argument, then the short name the kernel keeps. The result can therefore be a full path or
// a bare name.
std::optional<std::string> FileManager::processProgram(std::int64_t pid) const {
    if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) {
        return std::nullopt;
    }
    const auto process = static_cast<pid_t>(pid);
    // Through a thread that still runs when the main thread has ended.
    const std::filesystem::path directory = processDirectory(process);
    std::error_code unreadable;
    // Reading this link needs rights over the process and fails for kernel threads. For a program
    // whose file has been removed, the kernel adds " (deleted)" to the path.
    if (const auto executable = std::filesystem::read_symlink(directory / "exe", unreadable); !unreadable) {
        return executable.string();
    }
    if (const auto arguments = processArguments(process);
        arguments && !arguments->empty() && !arguments->front().empty()) {
        // This is whatever the starting program passed, so it may be a relative name, and the
        // process itself can change it.
        return arguments->front();
    }
    // The kernel cuts this name to 15 characters and ends it with a line break, which is removed
    // here.
    if (auto name = readProcessFile(process, "comm"); name && !name->empty()) {
        if (name->back() == '\n') {
            name->pop_back();
        }
        return name;
    }
    return std::nullopt;
}

FileManager& FileManager::defaultManager() {
    // Made on first use, and the language guarantees that this happens once even when several
    // threads get here together. Everyone shares this one object.
    static FileManager manager;
    return manager;
}

}  // namespace inkvault
