/*
 * Switches, removes or scans a single recovery source on the user's request. Each action runs its
 * core call through onBackground with just the source's id, reports a failure in lastErrorMessage
 * and stops there, and ends a successful run with a forced refresh. Removal first goes through the
 * monitoring switch and goes on only once the settings show monitoring off.
 */
#include "InkvaultApp/app/AppModel.hpp"

namespace inkvault {

MainTask<> AppModel::setRecoverySource(RecoverySource source, bool enabled) {
    userActionStarted();
    auto change = [core = core_, id = source.id, enabled] { core->sources->setSourceEnabled(id, enabled); };
    auto changed = co_await onBackground(change);
    if (!changed) {
        lastErrorMessage.set(changed.errorDescription());
        co_return;
    }
    co_await refresh(true);
}

MainTask<> AppModel::removeRecoverySource(RecoverySource source) {
    userActionStarted();
    // Read before the switch-off, since afterwards the settings no longer tell whether monitoring
    // had been on. Monitoring is not switched on again here, so the banner has to mention the
    // pause.
    const bool wasMonitoring = settings().monitoringEnabled;
    if (wasMonitoring) {
        co_await setMonitoringEnabled(false);
        // Still on: another switch-off is under way and has not got that far; the folder stays.
        if (settings().monitoringEnabled) {
            co_return;
        }
    }
    auto remove = [core = core_, id = source.id] { core->sources->removeSource(id); };
    auto removed = co_await onBackground(remove);
    if (!removed) {
        lastErrorMessage.set(removed.errorDescription());
        co_return;
    }
    bannerMessage.set(wasMonitoring ? "Monitoring paused and recovery folder removed."
                                    : "Removed recovery folder.");
    co_await refresh(true);
}

MainTask<> AppModel::scanRecoverySourceNow(RecoverySource source) {
    userActionStarted();
    auto scan = [core = core_, id = source.id] { return core->sources->scanSourceNow(id); };
    auto scanned = co_await onBackground(scan);
    if (!scanned) {
        lastErrorMessage.set(scanned.errorDescription());
        co_return;
    }
    const auto& result = scanned.value();
    // The first case that holds gives the only message: with 2 files staged and 3 skipped, the
    // banner says "Broker staged 2 recovery files." and leaves out the skipped ones.
    if (result.unreadableFolder) {
        lastErrorMessage.set(result.unreadableFolder->errorMessage.value_or(
            "Quillstash could not read this recovery folder."));
    } else if (result.stagedCount > 0) {
        bannerMessage.set("Broker staged " + counted(result.stagedCount, "recovery file") + ".");
    } else if (result.managedArtifactsSkippedCount > 0) {
        bannerMessage.set(
            "Scan Now skipped " +
            counted(result.managedArtifactsSkippedCount, "Quillstash-managed recovery artifact") +
            ". It only stages native Office recovery files.");
    } else {
        bannerMessage.set("Broker scan found no recovery candidates to stage.");
    }
    // Also reached after an unreadable folder, because the scan call itself succeeded.
    co_await refresh(true);
}

}  // namespace inkvault
