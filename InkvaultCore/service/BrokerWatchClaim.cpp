/*
 * Lets the users of the broker watch lock within one process share a single lock object. `claim`
 * returns the live lock or takes it, and only a weak pointer stays here, so the lock's lifetime
 * belongs to the callers. `beat` renews the beat while some caller still holds the lock and
 * otherwise does nothing. The mutex guards the weak pointer, while the failure flag is atomic
 * because beats also run outside the mutex.
 */
#include "InkvaultCore/service/BrokerWatchClaim.hpp"

#include <string>
#include <system_error>
#include <utility>

namespace inkvault {

namespace {

constexpr const char* lockDescription = "the broker watch lock";

}  // namespace

BrokerWatchClaim::BrokerWatchClaim(std::filesystem::path lockURL, std::filesystem::path takeoverLockURL,
                                   std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger)
    : lockURL_(std::move(lockURL)),
      takeoverLockURL_(std::move(takeoverLockURL)),
      diagnosticsLogger_(std::move(diagnosticsLogger)) {}

std::shared_ptr<const ExclusiveFileLock> BrokerWatchClaim::claim() {
    // Held across both the look-up and the take, so two threads cannot both find the pointer
    // expired and compete for the lock file.
    const std::lock_guard lock(mutex_);
    if (auto held = held_.lock()) {
        return held;
    }
    auto taken = ExclusiveFileLock::tryAcquireOrTakeOver(lockURL_, takeoverLockURL_, lockDescription,
                                                         FileManager::defaultManager());
    if (!taken) {
        return nullptr;
    }
    auto claim = std::make_shared<const ExclusiveFileLock>(std::move(*taken));
    held_ = claim;
    // The private overload does not lock `mutex_`; the public `beat()` would, and would deadlock
    // here.
    beat(*claim);
    if (!claim->takenOverFrom().empty()) {
        std::string holders;
        for (const auto pid : claim->takenOverFrom()) {
            // Pids 41 and 57 are logged as "41, 57".
            holders += (holders.empty() ? "" : ", ") + std::to_string(pid);
        }
        diagnosticsLogger_->append(
            "broker_watch", HealthSeverity::warning,
            "The broker took the broker watch lock over from a broker that can never run again (SIGKILL is "
            "pending for it while the kernel holds it); this broker watches the recovery folders in its "
            "place.",
            {{"lock_file", lockURL_.string()}, {"previous_holder_pids", holders}});
    }
    return claim;
}

void BrokerWatchClaim::beat() {
    std::shared_ptr<const ExclusiveFileLock> claim;
    {
        // Only the pointer is fetched under the mutex, so slow file access does not block `claim`.
        // The strong reference keeps the lock held until the beat is done, even if the last caller
        // lets go meanwhile.
        const std::lock_guard lock(mutex_);
        claim = held_.lock();
    }
    if (claim) {
        beat(*claim);
    }
}

void BrokerWatchClaim::beat(const ExclusiveFileLock& claim) {
    try {
        claim.beat(lockDescription, FileManager::defaultManager());
    } catch (const std::system_error& error) {
        // `exchange` returns the previous value, so only a change is logged: three failed beats
        // followed by a good one give one error and one info entry.
        if (!beatFailing_.exchange(true)) {
            diagnosticsLogger_->append(
                "broker_watch", HealthSeverity::error,
                "The broker cannot beat the broker watch lock: while this lasts, the helper may take it for "
                "hung and start another broker in its place.",
                {{"lock_file", lockURL_.string()}, {"error", error.what()}});
        }
        return;
    }
    if (beatFailing_.exchange(false)) {
        diagnosticsLogger_->append("broker_watch", HealthSeverity::info,
                                   "The broker beats the broker watch lock again.",
                                   {{"lock_file", lockURL_.string()}});
    }
}

std::optional<std::int64_t> BrokerWatchClaim::holder() const {
    return ExclusiveFileLock::holder(lockURL_, FileManager::defaultManager());
}

}  // namespace inkvault
