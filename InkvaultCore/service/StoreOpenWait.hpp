#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "platform/FileManager.hpp"

namespace inkvault {

/// Why the metadata store could not be opened, when that can pass by itself: "diskFull" (no room
/// on its file system: SQLite's SQLITE_FULL, ENOSPC or EDQUOT underneath, the store's own
/// `diskFull`, or a folder of the storage root that could not be made for lack of room), "busy"
/// (another connection held it past the busy timeout: SQLITE_BUSY, SQLITE_LOCKED, the store's
/// `locked`) or "lockingProtocol" (SQLITE_PROTOCOL: a writer holds the write lock before the
/// shared-memory index is built). Nothing for a failure that stays until someone mends it (a
/// database of a newer schema, a damaged file or one that is no database, one removed, replaced or
/// out of reach, a failure that is not the store's).
std::optional<std::string_view> passingStoreOpenFailure(const std::exception_ptr& error);

/// The pauses between two attempts to open the store: `first`, then each twice the one before,
/// never longer than `longest`.
class StoreOpenPauses {
  public:
    static constexpr std::chrono::seconds first{2};
    static constexpr std::chrono::seconds longest{60};

    /// The pause to take now; the next one is longer.
    std::chrono::seconds next();

  private:
    std::chrono::seconds next_ = first;
};

/// Waits `pause` unless `stopToken` is or becomes stopped, which ends the wait at once; whether
/// the whole pause passed without a stop.
bool pauseUnlessStopped(std::chrono::seconds pause, std::stop_token stopToken);

/// Runs `open` until it returns. A failure that can pass (`passingStoreOpenFailure`) is shown to
/// `waiting` with its cause, the first time and whenever the cause differs from the one shown last
/// (so a store that stays full is reported once), and is followed by the next pause of
/// `StoreOpenPauses` (`pause`: `pauseUnlessStopped` with the stop token, false once stopped). Any
/// other failure is thrown. True once `open` returned; false when stopped first.
bool openStoreWhenPossible(
    const std::function<void()>& open,
    const std::function<void(std::string_view cause, const std::exception_ptr& error)>& waiting,
    const std::function<bool(std::chrono::seconds)>& pause);

/// The live process that holds the `flock` of the helper lock file `lockFile` (the one helper of a
/// storage root holds it for its life), as the system lists the locks; nothing when none does or it
/// cannot be told (no such file, the list cannot be read). Never takes the lock itself, so that a
/// helper starting meanwhile is never refused.
std::optional<std::int64_t> helperLockHolder(const std::filesystem::path& lockFile,
                                             const FileManager& fileManager = FileManager::defaultManager());

}  // namespace inkvault
