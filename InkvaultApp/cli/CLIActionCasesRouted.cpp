// The dispatcher's cases of the commands whose work needs the broker or the recovery folders:
// scans, restore as a copy, recovery through an Office application and its retry, cleanup and the
// administrative processing of the queues.

#include "InkvaultApp/cli/CLIAdminProcessing.hpp"
#include "InkvaultApp/cli/CLICases.hpp"
#include "InkvaultApp/cli/CLICleanupCommands.hpp"
#include "InkvaultApp/cli/CLIPhaseTwoExecutor.hpp"
#include "InkvaultApp/cli/CLIRecoverThroughOffice.hpp"
#include "InkvaultApp/cli/CLIRestoreCopy.hpp"
#include "InkvaultApp/cli/CLIServiceControl.hpp"
#include "InkvaultApp/cli/CLISourceCommands.hpp"
#include "InkvaultApp/cli/CLISourceScan.hpp"

namespace inkvault::CLICases {

namespace {

/// What one run of these cases works with: the handlers' environment of this process (desktop,
/// terminal, clock, pauses), the framework through the run's services, and the launch step and
/// bookmarks of the source commands.
class RoutedRun {
  public:
    // The handler environment is stored by value in this object, because environment() hands out a
    // reference to it and its callbacks use it later.
    explicit RoutedRun(const CLIRun& run) : run_(run), handler_(run.services.handlerEnvironment()) {}

    InkvaultContainer& container() const { return run_.services.container(); }

    // Builds the view that the handlers work with. It refers to handler_ and to the run, and its
    // callbacks capture this, so the RoutedRun must stay in place and outlive the result; the
    // cases keep it in a named local and pass the result straight to one handler.
    CLIActionEnvironment environment() {
        // Designated initializers have to follow the order in which the struct declares its
        // members. Those left out keep their defaults: the shared random UUID source, the system's
        // user home and an empty makeProcessor, which leaves the choice of processor to the
        // routing.
        return CLIActionEnvironment{
            .handler = handler_,
            .bundle = run_.bundle,
            .bundledAppLaunch = run_.bundledAppLaunch,
            .processID = run_.services.currentPID(),
            .stopToken = run_.stopToken,
            .launchBrokerAppIfNeeded =
                [this] {
                    // Runs when a handler calls the callback, not when the environment is built,
                    // so a command that fails earlier launches nothing through it.
                    CLIPhaseTwoExecutor::maybeLaunchBrokerAppIfNeeded(run_.services, handler_, run_.bundle,
                                                                      true);
                },
            .makeBookmark =
                [this](const std::filesystem::path& folder) {
                    return CLIPhaseTwoExecutor::makeBookmark(folder, run_.services);
                },
        };
    }
    void ensureNoForegroundApp(std::string_view command) const { handler_.ensureNoForegroundApp(command); }

  private:
    const CLIRun& run_;
    CLIHandlerEnvironment handler_;
};

}  // namespace

// The ordinary scan makes no foreground check in this case; adminBrokerScanSource ends in the same
// handler but makes that check first.
CLIInvocationResult sourceScan(const CLIRun& run) {
    RoutedRun routed(run);
    return run.emit(runSourceScan(run.command().as<CLIPayload::Source>().sourceID, routed.container(),
                                  routed.environment()));
}

CLIInvocationResult adminBrokerScanSource(const CLIRun& run) {
    RoutedRun routed(run);
    // The guard comes before the scan, so a refusal leaves the source unscanned. The text is the
    // ID of this command, not that of the ordinary scan whose handler is shared.
    routed.ensureNoForegroundApp("admin.brokerScanSource");
    return run.emit(runSourceScan(run.command().as<CLIPayload::Source>().sourceID, routed.container(),
                                  routed.environment()));
}

CLIInvocationResult snapshotRestoreCopy(const CLIRun& run) {
    RoutedRun routed(run);
    const auto& payload = run.command().as<CLIPayload::SnapshotRestoreCopy>();
    // Stays empty when no destination was given; the handler receives that as it is, together with
    // the options.
    std::optional<std::string> destination;
    if (payload.destinationPath) {
        destination = payload.destinationPath->value;
    }
    return run.emit(runSnapshotRestoreCopy(payload.snapshotID, destination, run.options(), routed.container(),
                                           routed.environment()));
}

CLIInvocationResult snapshotRecoverThroughWord(const CLIRun& run) {
    RoutedRun routed(run);
    return run.emit(runSnapshotRecoverThroughWord(run.command().as<CLIPayload::Snapshot>().snapshotID,
                                                  routed.container(), routed.environment()));
}

// Repeats the newest recovery of a snapshot by its kind: one made through Word goes through Word
// again, and any other kind is redone as a restored copy into the folder of the earlier artifact.
CLIInvocationResult snapshotRetryLatestOperation(const CLIRun& run) {
    RoutedRun routed(run);
    const UUID snapshotID = run.command().as<CLIPayload::Snapshot>().snapshotID;
    // One record is asked for, so an empty list means that there is no operation to retry; front()
    // below relies on the check that follows.
    const auto latest = run.services.recentOperations(snapshotID, 1);
    if (latest.empty()) {
        throw CLIError::recoveryOperationNotFound(snapshotID);
    }
    // Refers into the local list, so latest has to live until the artifact path has been read.
    const RecoveryOperation& operation = latest.front();
    if (operation.kind == RecoveryOperationKind::recoverThroughWord) {
        return run.emit(runSnapshotRecoverThroughWord(snapshotID, routed.container(), routed.environment()));
    }
    // Without an artifact path there is no earlier folder to reuse. The error names the restore
    // command and its destination option, since that is where a folder can be given by hand.
    if (!operation.artifactPath) {
        throw CLIError::pathRequired("--destination", "snapshot.restoreCopy");
    }
    // The folder that holds the earlier copy.
    const std::string destination = std::filesystem::path(*operation.artifactPath).parent_path().string();
    // For an earlier artifact at /srv/out/report.docx the destination is /srv/out: the folder is
    // reused, and the old file name is not passed on.
    return run.emit(runSnapshotRestoreCopy(snapshotID, destination, run.options(), routed.container(),
                                           routed.environment()));
}

// The run's options reach this handler, unlike the administrative cleanup below, which takes none.
CLIInvocationResult cleanupRun(const CLIRun& run) {
    RoutedRun routed(run);
    return run.emit(runCleanupRun(run.options(), routed.container(), routed.environment()));
}

CLIInvocationResult adminProcessProtectedActions(const CLIRun& run) {
    RoutedRun routed(run);
    return run.emit(runAdminProcessProtectedActions(routed.container(), routed.environment()));
}

CLIInvocationResult adminProcessCleanups(const CLIRun& run) {
    RoutedRun routed(run);
    return run.emit(runAdminProcessCleanups(routed.container(), routed.environment()));
}

}  // namespace inkvault::CLICases
