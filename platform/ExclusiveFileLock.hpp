#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/Date.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

/// An exclusive `flock` on a lock file, held for as long as the object lives: how one process of a
/// kind claims something for itself (one helper per storage root, one watching broker per storage
/// root). The kernel drops it however the process ends (a kill -9 too), so a new process can always
/// claim it after one died. Each lock is its own open file description, so a second lock in the
/// same process is refused just as one in another process is. The descriptor is close-on-exec:
/// programs the holder starts never hold the lock.
class ExclusiveFileLock {
  public:
    /// Takes the lock without waiting; nothing when another holds it. Creates the file (mode 0600)
    /// when it is missing and never follows a symbolic link at its path. Throws the POSIX error of
    /// opening or locking the file, with `description` ("the helper lock") and the path. Both steps
    /// go through `fileManager`.
    static std::optional<ExclusiveFileLock> tryAcquire(const std::filesystem::path& lockFile,
                                                       std::string_view description,
                                                       const FileManager& fileManager);

    /// Takes the lock as `tryAcquire` does, for a lock file whose holder may be replaced: one that
    /// can never run its own code again (SIGKILL is pending for every process that holds it,
    /// `FileManager::processKillPending`), while the kernel may hold it for long, is no holder. Its
    /// lock is taken over by a lock file of a new generation: under the exclusive `flock` of
    /// `guardFile` (taken without waiting: nothing when another contender takes over now), the path
    /// is looked at again, a new file is made beside it (`<lockFile>.next`), locked before it is
    /// visible, and renamed over the path. The old holder keeps its lock on the file that no path
    /// names any more, which goes with its last descriptor when the kernel lets it end. Every
    /// contender checks that the path still names the file it locked (else a takeover replaced it
    /// meanwhile, and it tries the new one), so two contenders never both hold the lock, and one
    /// whose holder runs (or whose holders cannot be read) is never taken over. `takenOverFrom`
    /// names the holders of a lock taken over. Throws as `tryAcquire`, and the POSIX error of making
    /// or renaming the new file.
    static std::optional<ExclusiveFileLock> tryAcquireOrTakeOver(const std::filesystem::path& lockFile,
                                                                 const std::filesystem::path& guardFile,
                                                                 std::string_view description,
                                                                 const FileManager& fileManager);

    /// The holders whose lock this one took over (`tryAcquireOrTakeOver`), ascending; none for a
    /// lock that was free.
    const std::vector<std::int64_t>& takenOverFrom() const { return takenOverFrom_; }

    /// The live process that holds the lock of `lockFile`, as the system lists the locks; nothing
    /// when none does or it cannot be told (no such file, the list cannot be read). Never takes the
    /// lock itself, so that a process claiming it meanwhile is never refused.
    static std::optional<std::int64_t> holder(const std::filesystem::path& lockFile,
                                              const FileManager& fileManager);

    /// A holder's last sign of life in a lock file (`beat`): the process that wrote it and when.
    struct Beat {
        std::int64_t pid = 0;
        /// The lock file's modification time, which the write set.
        Date at;

        bool operator==(const Beat&) const = default;
    };

    /// Tells whoever watches the lock that its holder is alive (`lastBeat`): writes this process's
    /// pid over the file's first bytes (one `pwrite` through `fileManager`, always of the same
    /// width, so that a holder's beat replaces its predecessor's whole), which sets the file's
    /// modification time to now. Needs nothing but the lock file: no database, no other process.
    /// Throws the POSIX error of the write, with `description` and the path.
    void beat(std::string_view description, const FileManager& fileManager) const;

    /// The last beat written into `lockFile`, by whichever process wrote it (the holder now, or one
    /// that held the lock before); nothing when no beat can be read from it (no such file, never
    /// beaten, or text that names no process). Never takes the lock.
    static std::optional<Beat> lastBeat(const std::filesystem::path& lockFile,
                                        const FileManager& fileManager);

    ExclusiveFileLock(ExclusiveFileLock&&) noexcept = default;
    ExclusiveFileLock& operator=(ExclusiveFileLock&&) noexcept = default;

  private:
    ExclusiveFileLock(FileDescriptor descriptor, std::filesystem::path lockFile,
                      std::vector<std::int64_t> takenOverFrom = {})
        : descriptor_(std::move(descriptor)),
          lockFile_(std::move(lockFile)),
          takenOverFrom_(std::move(takenOverFrom)) {}

    /// Closing the only descriptor of the open file description drops the lock.
    FileDescriptor descriptor_;
    std::filesystem::path lockFile_;
    std::vector<std::int64_t> takenOverFrom_;
};

}  // namespace inkvault
