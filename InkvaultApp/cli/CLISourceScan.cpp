#include "InkvaultApp/cli/CLISourceScan.hpp"

#include "InkvaultApp/cli/CLIBrokerRouting.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultCore/watch/BrokerStagingService.hpp"

namespace inkvault {

namespace {

constexpr std::string_view scanCommand = "source.scan";

std::string counted(std::int64_t count, std::string_view noun) {
    std::string text = std::to_string(count) + " " + std::string(noun);
    if (count != 1) {
        text += 's';
    }
    return text;
}

/// The scan could not read the folder: it recorded why on the source and staged nothing.
CLIError scanFailed(const UUID& sourceID, const UnreadableRecoveryFolder& folder) {
    CLIError::Details details{{"sourceId", sourceID.uuidString()},
                              {"status", std::string(rawValue(folder.status))}};
    if (folder.errorCode) {
        details.emplace("lastErrorCode", *folder.errorCode);
    }
    return CLIError("source_scan_failed",
                    folder.errorMessage.value_or("Quillstash could not read this recovery folder."),
                    CLIExitCode::failed, std::move(details));
}

}  // namespace

std::string sourceScanMessage(const BrokerScanResult& scan) {
    if (scan.stagedCount >= 1) {
        return "Broker staged " + counted(scan.stagedCount, "recovery file") + ".";
    }
    if (scan.managedArtifactsSkippedCount >= 1) {
        return "Scan skipped " +
               counted(scan.managedArtifactsSkippedCount, "Quillstash-managed recovery artifact") + ".";
    }
    return "Broker scan found no recovery candidates to stage.";
}

CLISourceScanActionResult runSourceScan(const UUID& sourceID, const CLIRunContext& context,
                                        const CLIActionEnvironment& environment) {
    if (!environment.bundledAppLaunch) {
        throw CLIError::bundledAppRequired(scanCommand);
    }
    SourceCatalog& sources = context.sources;
    const auto loaded = sources.source(sourceID);
    if (!loaded) {
        throw CLIError::sourceNotFound(sourceID);
    }
    const CLIBrokerRouter router(context.broker, context.recovery, environment.brokerRouting());
    CLIHeldBrokerLock lock = router.holdLockForOwnWork(cliScanInstancePrefix);
    const BrokerScanResult scan = [&] {
        try {
            return sources.scanSourceNow(sourceID, environment.stopToken);
        } catch (const BrokerStagingServiceError& error) {
            if (error.code() == BrokerStagingServiceError::watchedElsewhere) {
                // A broker that started while the database was held watches before it records itself.
                throw CLIError::busyBroker("watching_broker", error.watcherPID());
            }
            throw;
        }
    }();
    // Judged by what the scan found itself: the source's status may be another process's by now (a
    // watch's pass, a capture).
    if (scan.unreadableFolder) {
        throw scanFailed(sourceID, *scan.unreadableFolder);
    }
    // Released (and gone from the store) before a hidden broker starts, which takes the lock.
    lock.release();
    if (scan.stagedCount >= 1 && environment.launchBrokerAppIfNeeded) {
        environment.launchBrokerAppIfNeeded();
    }
    const RecoverySource reported = sources.source(sourceID).value_or(*loaded);
    return CLISourceScanActionResult{std::string(scanCommand), sourceScanMessage(scan),
                                     CLIRecoverySourceSummary::fromRecoverySource(reported),
                                     CLIBrokerScanResultRecord::fromScanResult(scan)};
}

}  // namespace inkvault
