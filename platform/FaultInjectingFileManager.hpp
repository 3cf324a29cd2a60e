#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/FileManager.hpp"

namespace inkvault {

/// The operations of `FileManager` that can fail, one value each.
enum class FileOperation {
    fileExists,
    isReadableFile,
    createDirectory,
    contentsOfDirectory,
    enumerateDirectory,
    openFile,
    fileStatus,
    itemStatus,
    creationDate,
    readFile,
    readFileAt,
    writeFile,
    writeFileAt,
    synchronizeFile,
    writeBackRange,
    closeFile,
    lockFile,
    tryLockFile,
    renameItem,  // both renames: `renameItemWithoutReplacing` and `replaceItem`
    linkItem,
    removeFile,
    removeItem,
    setModificationDate,
    setExtendedAttribute,
    hasExtendedAttribute,
};

/// Every `FileOperation`, in declaration order.
inline constexpr std::array allFileOperations{
    FileOperation::fileExists,
    FileOperation::isReadableFile,
    FileOperation::createDirectory,
    FileOperation::contentsOfDirectory,
    FileOperation::enumerateDirectory,
    FileOperation::openFile,
    FileOperation::fileStatus,
    FileOperation::itemStatus,
    FileOperation::creationDate,
    FileOperation::readFile,
    FileOperation::readFileAt,
    FileOperation::writeFile,
    FileOperation::writeFileAt,
    FileOperation::synchronizeFile,
    FileOperation::writeBackRange,
    FileOperation::closeFile,
    FileOperation::lockFile,
    FileOperation::tryLockFile,
    FileOperation::renameItem,
    FileOperation::linkItem,
    FileOperation::removeFile,
    FileOperation::removeItem,
    FileOperation::setModificationDate,
    FileOperation::setExtendedAttribute,
    FileOperation::hasExtendedAttribute,
};

/// The operation's name, as the member function of `FileManager` is called.
std::string_view fileOperationName(FileOperation operation);

/// A file manager that passes every call on to another one and fails one chosen call, as a failing
/// disk, a full file system or a revoked permission would: `failCall(operation, n, error)` makes
/// the n-th call of `operation` after it fail with the POSIX error `error`, once, without reaching
/// the file system. A failure looks as that call's own failure does: a thrown `std::system_error`
/// with the path, or, for the calls that report failure by their result, false (`fileExists`,
/// `isReadableFile`, `enumerateDirectory`) or no value (`creationDate`). It counts every call of
/// each operation, so a test can run a piece of work once, read how many calls of each kind it
/// made, and then fail each of them in turn; an observer sees each call before it is made, so a
/// test can act at that moment (ask the work to stop, let another writer in).
///
/// It can also stand for a file system that keeps whole-second times (`keepTimesInSteps`), which
/// the kernel of a test machine may have none of.
///
/// Any thread may call it; the counts, the armed fault and the time step are guarded by a mutex. The observer
/// is set before the file manager is shared and runs on the calling thread, without the mutex held.
class FaultInjectingFileManager : public FileManager {
  public:
    /// `target` does the real work and must outlive this file manager.
    explicit FaultInjectingFileManager(const FileManager& target = FileManager::defaultManager());

    /// Arms the fault: the `callNumber`-th call (counting from 1) of `operation` from now on fails
    /// with `error`. Replaces a fault armed before.
    void failCall(FileOperation operation, std::uint64_t callNumber, int error);
    /// Disarms a fault that has not struck yet.
    void clearFault();
    /// Whether the armed fault has struck.
    bool faultInjected() const;

    /// From now on, tells the times of items as a file system that keeps them in steps of `step` does
    /// (FAT's two seconds, or whole seconds): the modification and status change times of every
    /// status (`itemStatus`, `fileStatus`) cut down to a whole number of steps since 1970, and `step`
    /// as the time grain of every file system (`fileTimeGrain`).
    void keepTimesInSteps(std::chrono::seconds step);

    /// The calls of `operation` since construction or the last `resetCounts()`.
    std::uint64_t callCount(FileOperation operation) const;
    /// Every operation called at least once since construction or the last `resetCounts()`, with
    /// its count.
    std::map<FileOperation, std::uint64_t> callCounts() const;
    void resetCounts();

    /// Called with each call's operation, its number (counting from 1 since construction or the
    /// last `resetCounts()`) and its path, before the call is failed or passed on.
    using Observer = std::function<void(FileOperation operation, std::uint64_t callNumber,
                                        const std::filesystem::path& path)>;
    void observeCalls(Observer observer) { observer_ = std::move(observer); }

    bool fileExists(const std::filesystem::path& path, bool* isDirectory = nullptr) const override;
    bool isReadableFile(const std::filesystem::path& path) const override;
    void createDirectory(const std::filesystem::path& path, bool withIntermediateDirectories) const override;
    std::optional<std::filesystem::path> containerURL(
        std::string_view securityApplicationGroupIdentifier) const override;
    std::filesystem::path applicationSupportDirectory(bool create) const override;
    std::filesystem::path homeDirectoryForCurrentUser() const override;
    std::vector<std::filesystem::path> contentsOfDirectory(const std::filesystem::path& url,
                                                           bool skipsHiddenFiles) const override;
    bool enumerateDirectory(
        const std::filesystem::path& root, bool skipsHiddenFiles,
        const std::function<DirectoryWalkStep(const std::filesystem::path&)>& visitor) const override;
    FileDescriptor openFile(const std::filesystem::path& path, int flags, mode_t mode = 0) const override;
    FileStatus fileStatus(const FileDescriptor& file, const std::filesystem::path& path) const override;
    FileStatus itemStatus(const std::filesystem::path& path) const override;
    std::optional<Date> creationDate(const std::filesystem::path& path) const override;
    std::size_t readFile(const FileDescriptor& file, std::span<std::uint8_t> buffer,
                         const std::filesystem::path& path) const override;
    std::size_t readFileAt(const FileDescriptor& file, std::uint64_t offset, std::span<std::uint8_t> buffer,
                           const std::filesystem::path& path) const override;
    std::size_t writeFile(const FileDescriptor& file, std::span<const std::uint8_t> bytes,
                          const std::filesystem::path& path) const override;
    std::size_t writeFileAt(const FileDescriptor& file, std::uint64_t offset,
                            std::span<const std::uint8_t> bytes,
                            const std::filesystem::path& path) const override;
    void synchronizeFile(const FileDescriptor& file, const std::filesystem::path& path) const override;
    void writeBackRange(const FileDescriptor& file, std::uint64_t offset, std::uint64_t length, bool wait,
                        const std::filesystem::path& path) const override;
    void closeFile(FileDescriptor& file, const std::filesystem::path& path) const override;
    void lockFile(const FileDescriptor& file, FileLockMode mode,
                  const std::filesystem::path& path) const override;
    bool tryLockFile(const FileDescriptor& file, FileLockMode mode,
                     const std::filesystem::path& path) const override;
    void renameItemWithoutReplacing(const std::filesystem::path& source,
                                    const std::filesystem::path& destination) const override;
    void replaceItem(const std::filesystem::path& source,
                     const std::filesystem::path& destination) const override;
    void linkItem(const std::filesystem::path& source,
                  const std::filesystem::path& destination) const override;
    void removeFile(const std::filesystem::path& path) const override;
    void removeItem(const std::filesystem::path& path) const override;
    void setModificationDateToNow(const std::filesystem::path& path) const override;
    void setExtendedAttribute(const std::filesystem::path& path, std::string_view name,
                              const Bytes& value) const override;
    bool hasExtendedAttribute(const std::filesystem::path& path, std::string_view name) const override;
    // Passed on, never failed or counted: what the system tells about processes and devices.
    std::optional<ProcessIOActivity> processIOActivity(std::int64_t pid) const override;
    std::optional<DeviceIOCounters> deviceIOCounters(std::uint64_t device) const override;
    std::vector<std::filesystem::path> filesOpenInFolder(std::int64_t pid,
                                                         const std::filesystem::path& folder) const override;
    bool processKillPending(std::int64_t pid) const override;
    // Passed on too: what the system tells about an item's access, its file system and its locks, a
    // link's target and a process's program.
    std::error_code accessError(const std::filesystem::path& path, int mode) const override;
    std::optional<FileSystemSpace> fileSystemSpace(const std::filesystem::path& path) const override;
    /// Passed on, unless times are kept in steps.
    std::optional<std::chrono::nanoseconds> fileTimeGrain(const std::filesystem::path& path) const override;
    std::optional<std::vector<AdvisoryFileLock>> advisoryLocks(std::uint64_t device,
                                                               std::uint64_t inode) const override;
    std::optional<std::vector<std::int64_t>> wholeFileLockHolders(std::uint64_t device,
                                                                  std::uint64_t inode) const override;
    std::optional<std::filesystem::path> symbolicLinkTarget(const std::filesystem::path& path) const override;
    std::optional<std::string> processProgram(std::int64_t pid) const override;

  private:
    struct Fault {
        FileOperation operation;
        std::uint64_t callNumber;
        int error;
    };

    /// Counts a call of `operation` and shows it to the observer; the error to fail it with when it
    /// is the armed one.
    std::optional<int> countCall(FileOperation operation, const std::filesystem::path& path) const;
    /// Counts the call and throws the armed error (with `path`) when it is the one to fail.
    void countOrThrow(FileOperation operation, const std::filesystem::path& path) const;
    /// The status with its times cut to the step kept, when one is.
    FileStatus inSteps(FileStatus status) const;

    const FileManager& target_;
    mutable std::mutex mutex_;
    mutable std::array<std::uint64_t, allFileOperations.size()> counts_{};
    /// Calls of the armed operation since the fault was armed.
    mutable std::uint64_t callsSinceArmed_ = 0;
    mutable std::optional<Fault> fault_;
    mutable bool injected_ = false;
    std::optional<std::chrono::seconds> timeStep_;  // guarded by mutex_
    Observer observer_;
};

}  // namespace inkvault
