/*
 * Keeps trying to open the metadata store while the failure is one that can pass. Each caught
 * exception is sorted into a short cause or none: a cause leads to a report if it is new and then
 * to a growing pause, none ends the loop by rethrowing. The helper lock lookup stands apart from
 * this loop.
 */
#include "InkvaultCore/service/StoreOpenWait.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>

#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "platform/ExclusiveFileLock.hpp"

namespace inkvault {

namespace {

/// SQLite's SQLITE_PROTOCOL: the WAL index's locking protocol could not be followed.
constexpr int sqliteLockingProtocol = 15;

}  // namespace

// `error` must not be null, since rethrowing a null pointer is undefined. The causes are string
// literals, so the returned view outlives the exception.
std::optional<std::string_view> passingStoreOpenFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MetadataDatabaseUnavailableError& unavailable) {
        switch (unavailable.problem()) {
            case MetadataDatabaseProblem::diskFull:
                return "diskFull";
            case MetadataDatabaseProblem::locked:
                return "busy";
            default:
                return std::nullopt;
        }
    } catch (const MetadataStoreError& storeError) {
        if (storeError.isFileSystemFull()) {
            return "diskFull";
        }
        // Before busy, which takes it in too.
        if (storeError.primaryResultCode() == sqliteLockingProtocol) {
            return "lockingProtocol";
        }
        if (storeError.isBusy()) {
            return "busy";
        }
        return std::nullopt;
    } catch (const std::system_error& systemError) {
        const auto& code = systemError.code();
        // The category is compared as well, because an error number has its meaning only within
        // its category.
        if (code.category() == std::generic_category() &&
            (code.value() == ENOSPC || code.value() == EDQUOT)) {
            return "diskFull";
        }
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

std::chrono::seconds StoreOpenPauses::next() {
    const auto pause = next_;
    // Doubling from 2 gives 2, 4, 8, 16 and 32 seconds; 64 is then capped, so every later pause is
    // 60.
    next_ = std::min(next_ * 2, longest);
    return pause;
}

bool pauseUnlessStopped(std::chrono::seconds pause, std::stop_token stopToken) {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    // The predicate stays false, so spurious wake-ups go on waiting and `wait_for` itself returns
    // false on both timeout and stop. The token therefore decides the result, and a stop that
    // arrives just as the pause ends also counts as stopped.
    return !stopped.wait_for(lock, stopToken, pause, [] { return false; }) && !stopToken.stop_requested();
}

bool openStoreWhenPossible(
    const std::function<void()>& open,
    const std::function<void(std::string_view cause, const std::exception_ptr& error)>& waiting,
    const std::function<bool(std::chrono::seconds)>& pause) {
    StoreOpenPauses pauses;
    std::optional<std::string> shownCause;
    for (;;) {
        try {
            open();
            return true;
        } catch (...) {
            const auto error = std::current_exception();
            const auto cause = passingStoreOpenFailure(error);
            if (!cause) {
                throw;
            }
            // An empty `shownCause` differs from any cause, so the first failure is reported. The
            // sequence busy, busy, diskFull, busy is reported three times.
            if (shownCause != *cause) {
                shownCause = std::string(*cause);
                waiting(*cause, error);
            }
        }
        // Runs after the handler has ended, so the caught exception is not kept through the wait.
        // The pauses go on growing when the cause changes.
        if (!pause(pauses.next())) {
            return false;
        }
    }
}

std::optional<std::int64_t> helperLockHolder(const std::filesystem::path& lockFile,
                                             const FileManager& fileManager) {
    return ExclusiveFileLock::holder(lockFile, fileManager);
}

}  // namespace inkvault
