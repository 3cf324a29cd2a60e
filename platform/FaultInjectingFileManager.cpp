/*
 * Wraps another file manager, counts the calls made through it and makes one chosen call fail
 * without reaching the target. Counted methods go through countCall, which numbers the call, fires
 * the armed fault and tells the observer; most do so through countOrThrow, which turns the fault
 * into an exception. Arming, counters and the time step share one mutex, which is released before
 * the observer or the target runs. Queries about processes, locks, devices and standard folders
 * are passed on uncounted, so no fault can be aimed at them. File times can also be coarsened, as
 * on a file system with a large time grain.
 */
#include "platform/FaultInjectingFileManager.hpp"

#include <cmath>
#include <utility>

#include "platform/Errors.hpp"

namespace inkvault {

std::string_view fileOperationName(FileOperation operation) {
    // The switch has no default, so a compiler that checks enum switches can point out a new
    // operation without a name. The return after it serves values outside the enumerators.
    switch (operation) {
        case FileOperation::fileExists:
            return "fileExists";
        case FileOperation::isReadableFile:
            return "isReadableFile";
        case FileOperation::createDirectory:
            return "createDirectory";
        case FileOperation::contentsOfDirectory:
            return "contentsOfDirectory";
        case FileOperation::enumerateDirectory:
            return "enumerateDirectory";
        case FileOperation::openFile:
            return "openFile";
        case FileOperation::fileStatus:
            return "fileStatus";
        case FileOperation::itemStatus:
            return "itemStatus";
        case FileOperation::creationDate:
            return "creationDate";
        case FileOperation::readFile:
            return "readFile";
        case FileOperation::readFileAt:
            return "readFileAt";
        case FileOperation::writeFile:
            return "writeFile";
        case FileOperation::writeFileAt:
            return "writeFileAt";
        case FileOperation::synchronizeFile:
            return "synchronizeFile";
        case FileOperation::writeBackRange:
            return "writeBackRange";
        case FileOperation::closeFile:
            return "closeFile";
        case FileOperation::lockFile:
            return "lockFile";
        case FileOperation::tryLockFile:
            return "tryLockFile";
        // replaceItem is counted under this operation as well, so its calls also appear under this
        // name.
        case FileOperation::renameItem:
            return "renameItemWithoutReplacing";
        case FileOperation::linkItem:
            return "linkItem";
        case FileOperation::removeFile:
            return "removeFile";
        case FileOperation::removeItem:
            return "removeItem";
        case FileOperation::setModificationDate:
            return "setModificationDateToNow";
        case FileOperation::setExtendedAttribute:
            return "setExtendedAttribute";
        case FileOperation::hasExtendedAttribute:
            return "hasExtendedAttribute";
    }
    return "unknown";
}

FaultInjectingFileManager::FaultInjectingFileManager(const FileManager& target) : target_(target) {}

// Arms a single fault and replaces one still pending. Call numbers start at 1 and count from this
// moment, for the given operation only: with openFile, 2 and ENOSPC, the next openFile passes, the
// one after it fails, and calls of other operations in between change nothing.
void FaultInjectingFileManager::failCall(FileOperation operation, std::uint64_t callNumber, int error) {
    const std::lock_guard lock(mutex_);
    fault_ = Fault{operation, callNumber, error};
    // Kept apart from counts_, so neither calls made before arming nor a later resetCounts shifts
    // the call that fails.
    callsSinceArmed_ = 0;
    injected_ = false;
}

// Disarms a fault that has not fired yet. It leaves injected_ as it is, so faultInjected still
// tells whether the fault fired before.
void FaultInjectingFileManager::clearFault() {
    const std::lock_guard lock(mutex_);
    fault_.reset();
}

// Lets a test tell a run in which the fault fired from one that never reached the chosen call. The
// answer stays true until failCall arms the next fault.
bool FaultInjectingFileManager::faultInjected() const {
    const std::lock_guard lock(mutex_);
    return injected_;
}

// From here on fileStatus and itemStatus report times cut to multiples of the step, and
// fileTimeGrain reports the step itself. The step is used as a divisor in inSteps, so it has to be
// positive.
void FaultInjectingFileManager::keepTimesInSteps(std::chrono::seconds step) {
    const std::lock_guard lock(mutex_);
    timeStep_ = step;
}

FileStatus FaultInjectingFileManager::inSteps(FileStatus status) const {
    std::optional<std::chrono::seconds> step;
    {
        const std::lock_guard lock(mutex_);
        // Copied out so that the arithmetic below runs without the mutex and uses one step for
        // both dates.
        step = timeStep_;
    }
    if (step) {
        const auto cut = [&](Date date) {
            const double seconds = static_cast<double>(step->count());
            // Floor cuts towards the past, also before 1970: with a step of 2 seconds, 1001.7
            // becomes 1000 and -0.5 becomes -2. Two changes within one step therefore get the same
            // time.
            return Date(std::floor(date.timeIntervalSince1970() / seconds) * seconds);
        };
        status.modificationDate = cut(status.modificationDate);
        status.statusChangeDate = cut(status.statusChangeDate);
    }
    return status;
}

std::uint64_t FaultInjectingFileManager::callCount(FileOperation operation) const {
    const std::lock_guard lock(mutex_);
    // The enumerator's value is the index, so the array needs a slot for each value of
    // FileOperation.
    return counts_[static_cast<std::size_t>(operation)];
}

// Takes one consistent snapshot under the mutex. Operations that were never called are left out
// instead of being listed with 0, so a test can compare the map with just the calls it expects.
std::map<FileOperation, std::uint64_t> FaultInjectingFileManager::callCounts() const {
    const std::lock_guard lock(mutex_);
    std::map<FileOperation, std::uint64_t> counts;
    for (const FileOperation operation : allFileOperations) {
        if (const auto count = counts_[static_cast<std::size_t>(operation)]; count > 0) {
            counts.emplace(operation, count);
        }
    }
    return counts;
}

// Clears only the totals; an armed fault and its progress towards the failing call stay.
void FaultInjectingFileManager::resetCounts() {
    const std::lock_guard lock(mutex_);
    counts_.fill(0);
}

// Does the bookkeeping for one call and returns the error to inject, or no value when the call
// should go on to the target. It does not throw the fault itself, because some callers report
// failure by a return value.
std::optional<int> FaultInjectingFileManager::countCall(FileOperation operation,
                                                        const std::filesystem::path& path) const {
    std::uint64_t callNumber = 0;
    std::optional<int> error;
    {
        const std::lock_guard lock(mutex_);
        // This total runs since construction or the last resetCounts, and it is the number the
        // observer gets. It can differ from the fault's count: after 5 calls and then failCall
        // with call number 1, the failing call is number 6 here.
        callNumber = ++counts_[static_cast<std::size_t>(operation)];
        // The order of the tests matters: callsSinceArmed_ is raised only when a fault is armed
        // and the operation matches. It is raised before the comparison, so the first matching
        // call is number 1.
        if (fault_ && fault_->operation == operation && ++callsSinceArmed_ == fault_->callNumber) {
            error = fault_->error;
            // Disarmed as it fires, so a retry of the same operation reaches the target.
            fault_.reset();
            injected_ = true;
        }
    }
    // Called after the mutex is released, so the observer may itself use the counters or arm a
    // fault. It also sees calls that are about to fail, and it runs before the target does its
    // work, so a test can change the files at that point.
    if (observer_) {
        observer_(operation, callNumber, path);
    }
    return error;
}

void FaultInjectingFileManager::countOrThrow(FileOperation operation,
                                             const std::filesystem::path& path) const {
    // Tests whether there is an error, not its value: a fault armed with 0 still fails the call,
    // and posixError turns the 0 into EIO.
    if (const auto error = countCall(operation, path)) {
        throw posixError(*error, path.string());
    }
}

// This query has no way to report an error, so a fault reads as a missing file and its error
// number is dropped. The target is then not asked, and isDirectory keeps the value the caller gave
// it.
bool FaultInjectingFileManager::fileExists(const std::filesystem::path& path, bool* isDirectory) const {
    return !countCall(FileOperation::fileExists, path) && target_.fileExists(path, isDirectory);
}

bool FaultInjectingFileManager::isReadableFile(const std::filesystem::path& path) const {
    return !countCall(FileOperation::isReadableFile, path) && target_.isReadableFile(path);
}

// Counts as one call however many folders the target makes, since the target's inner steps do not
// pass through this wrapper.
void FaultInjectingFileManager::createDirectory(const std::filesystem::path& path,
                                                bool withIntermediateDirectories) const {
    countOrThrow(FileOperation::createDirectory, path);
    target_.createDirectory(path, withIntermediateDirectories);
}

std::optional<std::filesystem::path> FaultInjectingFileManager::containerURL(
    std::string_view securityApplicationGroupIdentifier) const {
    return target_.containerURL(securityApplicationGroupIdentifier);
}

std::filesystem::path FaultInjectingFileManager::applicationSupportDirectory(bool create) const {
    return target_.applicationSupportDirectory(create);
}

std::filesystem::path FaultInjectingFileManager::homeDirectoryForCurrentUser() const {
    return target_.homeDirectoryForCurrentUser();
}

std::vector<std::filesystem::path> FaultInjectingFileManager::contentsOfDirectory(
    const std::filesystem::path& url, bool skipsHiddenFiles) const {
    countOrThrow(FileOperation::contentsOfDirectory, url);
    return target_.contentsOfDirectory(url, skipsHiddenFiles);
}

bool FaultInjectingFileManager::enumerateDirectory(
    const std::filesystem::path& root, bool skipsHiddenFiles,
    const std::function<DirectoryWalkStep(const std::filesystem::path&)>& visitor) const {
    // A fault gives false before the visitor has seen a single path; it cannot break off a walk
    // halfway.
    return !countCall(FileOperation::enumerateDirectory, root) &&
           target_.enumerateDirectory(root, skipsHiddenFiles, visitor);
}

FileDescriptor FaultInjectingFileManager::openFile(const std::filesystem::path& path, int flags,
                                                   mode_t mode) const {
    // Throws before the target is asked, so a failed open with O_CREAT leaves no new file behind.
    countOrThrow(FileOperation::openFile, path);
    return target_.openFile(path, flags, mode);
}

FileStatus FaultInjectingFileManager::fileStatus(const FileDescriptor& file,
                                                 const std::filesystem::path& path) const {
    countOrThrow(FileOperation::fileStatus, path);
    // The fault is decided first, so only a status that the target really returned is cut to the
    // time step.
    return inSteps(target_.fileStatus(file, path));
}

FileStatus FaultInjectingFileManager::itemStatus(const std::filesystem::path& path) const {
    countOrThrow(FileOperation::itemStatus, path);
    return inSteps(target_.itemStatus(path));
}

// A fault looks the same as a file without a known creation date. The date is passed on uncut,
// even when a time step is set.
std::optional<Date> FaultInjectingFileManager::creationDate(const std::filesystem::path& path) const {
    if (countCall(FileOperation::creationDate, path)) {
        return std::nullopt;
    }
    return target_.creationDate(path);
}

std::size_t FaultInjectingFileManager::readFile(const FileDescriptor& file, std::span<std::uint8_t> buffer,
                                                const std::filesystem::path& path) const {
    countOrThrow(FileOperation::readFile, path);
    return target_.readFile(file, buffer, path);
}

std::size_t FaultInjectingFileManager::readFileAt(const FileDescriptor& file, std::uint64_t offset,
                                                  std::span<std::uint8_t> buffer,
                                                  const std::filesystem::path& path) const {
    countOrThrow(FileOperation::readFileAt, path);
    return target_.readFileAt(file, offset, buffer, path);
}

std::size_t FaultInjectingFileManager::writeFile(const FileDescriptor& file,
                                                 std::span<const std::uint8_t> bytes,
                                                 const std::filesystem::path& path) const {
    // A fault fails the whole write before a byte reaches the target; it does not imitate a short
    // write, which would show as a smaller return value.
    countOrThrow(FileOperation::writeFile, path);
    return target_.writeFile(file, bytes, path);
}

std::size_t FaultInjectingFileManager::writeFileAt(const FileDescriptor& file, std::uint64_t offset,
                                                   std::span<const std::uint8_t> bytes,
                                                   const std::filesystem::path& path) const {
    countOrThrow(FileOperation::writeFileAt, path);
    return target_.writeFileAt(file, offset, bytes, path);
}

void FaultInjectingFileManager::synchronizeFile(const FileDescriptor& file,
                                                const std::filesystem::path& path) const {
    // On a fault the target is not asked to synchronize, while what earlier writes put into the
    // file stays there.
    countOrThrow(FileOperation::synchronizeFile, path);
    target_.synchronizeFile(file, path);
}

void FaultInjectingFileManager::writeBackRange(const FileDescriptor& file, std::uint64_t offset,
                                               std::uint64_t length, bool wait,
                                               const std::filesystem::path& path) const {
    // Calls that wait and calls that do not share one count, so a fault's call number has to
    // include both kinds.
    countOrThrow(FileOperation::writeBackRange, path);
    target_.writeBackRange(file, offset, length, wait, path);
}

// Unlike the other operations, a failing close still has an effect, so it uses countCall directly
// and takes the descriptor from the caller before throwing. A caller that closed again after the
// error would otherwise act on a descriptor that Linux has already released.
void FaultInjectingFileManager::closeFile(FileDescriptor& file, const std::filesystem::path& path) const {
    if (const auto error = countCall(FileOperation::closeFile, path)) {
        // As on Linux, the descriptor is released even though close reports an error.
        FileDescriptor released = std::move(file);
        throw posixError(*error, path.string());
    }
    target_.closeFile(file, path);
}

void FaultInjectingFileManager::lockFile(const FileDescriptor& file, FileLockMode mode,
                                         const std::filesystem::path& path) const {
    countOrThrow(FileOperation::lockFile, path);
    target_.lockFile(file, mode, path);
}

bool FaultInjectingFileManager::tryLockFile(const FileDescriptor& file, FileLockMode mode,
                                            const std::filesystem::path& path) const {
    // A fault throws instead of returning false, so callers can tell a failed lock call from a
    // lock that someone else holds.
    countOrThrow(FileOperation::tryLockFile, path);
    return target_.tryLockFile(file, mode, path);
}

void FaultInjectingFileManager::renameItemWithoutReplacing(const std::filesystem::path& source,
                                                           const std::filesystem::path& destination) const {
    countOrThrow(FileOperation::renameItem, destination);
    target_.renameItemWithoutReplacing(source, destination);
}

// Shares its count with renameItemWithoutReplacing: after one call of each, renameItem stands at
// 2. A fault throws before the rename, so source and destination stay as they were. In a lock
// takeover this leaves the new lock file beside the old one.
void FaultInjectingFileManager::replaceItem(const std::filesystem::path& source,
                                            const std::filesystem::path& destination) const {
    countOrThrow(FileOperation::renameItem, destination);
    target_.replaceItem(source, destination);
}

void FaultInjectingFileManager::linkItem(const std::filesystem::path& source,
                                         const std::filesystem::path& destination) const {
    // As with the renames, the observer and the error text get the destination, the name to be
    // made, not the source.
    countOrThrow(FileOperation::linkItem, destination);
    target_.linkItem(source, destination);
}

void FaultInjectingFileManager::removeFile(const std::filesystem::path& path) const {
    countOrThrow(FileOperation::removeFile, path);
    target_.removeFile(path);
}

void FaultInjectingFileManager::removeItem(const std::filesystem::path& path) const {
    // One call counts once even if the target removes a whole tree, and a fault leaves the tree
    // untouched rather than partly removed.
    countOrThrow(FileOperation::removeItem, path);
    target_.removeItem(path);
}

void FaultInjectingFileManager::setModificationDateToNow(const std::filesystem::path& path) const {
    countOrThrow(FileOperation::setModificationDate, path);
    target_.setModificationDateToNow(path);
}

void FaultInjectingFileManager::setExtendedAttribute(const std::filesystem::path& path, std::string_view name,
                                                     const Bytes& value) const {
    countOrThrow(FileOperation::setExtendedAttribute, path);
    target_.setExtendedAttribute(path, name, value);
}

bool FaultInjectingFileManager::hasExtendedAttribute(const std::filesystem::path& path,
                                                     std::string_view name) const {
    // A fault throws here, so it cannot be mistaken for an attribute that is absent.
    countOrThrow(FileOperation::hasExtendedAttribute, path);
    return target_.hasExtendedAttribute(path, name);
}

std::optional<ProcessIOActivity> FaultInjectingFileManager::processIOActivity(std::int64_t pid) const {
    return target_.processIOActivity(pid);
}

std::optional<DeviceIOCounters> FaultInjectingFileManager::deviceIOCounters(std::uint64_t device) const {
    return target_.deviceIOCounters(device);
}

std::vector<std::filesystem::path> FaultInjectingFileManager::filesOpenInFolder(
    std::int64_t pid, const std::filesystem::path& folder) const {
    return target_.filesOpenInFolder(pid, folder);
}

std::error_code FaultInjectingFileManager::accessError(const std::filesystem::path& path, int mode) const {
    return target_.accessError(path, mode);
}

std::optional<FileSystemSpace> FaultInjectingFileManager::fileSystemSpace(
    const std::filesystem::path& path) const {
    return target_.fileSystemSpace(path);
}

std::optional<std::vector<AdvisoryFileLock>> FaultInjectingFileManager::advisoryLocks(
    std::uint64_t device, std::uint64_t inode) const {
    return target_.advisoryLocks(device, inode);
}

// Not counted, like processKillPending: a test of a lock takeover can fail its opens, locks,
// status reads and renames, but who holds the lock comes straight from the target.
std::optional<std::vector<std::int64_t>> FaultInjectingFileManager::wholeFileLockHolders(
    std::uint64_t device, std::uint64_t inode) const {
    return target_.wholeFileLockHolders(device, inode);
}

std::optional<std::filesystem::path> FaultInjectingFileManager::symbolicLinkTarget(
    const std::filesystem::path& path) const {
    return target_.symbolicLinkTarget(path);
}

std::optional<std::chrono::nanoseconds> FaultInjectingFileManager::fileTimeGrain(
    const std::filesystem::path& path) const {
    {
        const std::lock_guard lock(mutex_);
        if (timeStep_) {
            // Matches the dates that inSteps cuts, so code that allows for coarse times sees the
            // grain it really gets: a step of 2 seconds is reported as 2,000,000,000 nanoseconds.
            return *timeStep_;
        }
    }
    return target_.fileTimeGrain(path);
}

bool FaultInjectingFileManager::processKillPending(std::int64_t pid) const {
    return target_.processKillPending(pid);
}

std::optional<std::string> FaultInjectingFileManager::processProgram(std::int64_t pid) const {
    return target_.processProgram(pid);
}

}  // namespace inkvault
