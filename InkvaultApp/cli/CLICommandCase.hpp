#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace inkvault {

/// The commands of the command line, in declaration order: the ones that carry values first. A new
/// case is also named in `cliCommandCaseName` below (the build fails until it is).
enum class CLICommandCase {
    logsRecent,
    logsTail,
    eventsList,
    eventsWatch,
    sourceGet,
    sourceAdd,
    sourceReplace,
    sourceReauthorize,
    sourceEnable,
    sourceDisable,
    sourceRemove,
    sourceScan,
    sourceReveal,
    historyGet,
    historyDelete,
    snapshotList,
    snapshotPreview,
    snapshotOperations,
    snapshotRestoreCopy,
    snapshotRecoverThroughWord,
    snapshotRetryLatestOperation,
    snapshotRevealLatestArtifact,
    snapshotOpenRecoveryFolder,
    adminStagedCandidates,
    adminProtectedActions,
    adminBrokerScanSource,
    help,
    statusGet,
    doctorRun,
    pathsGet,
    logsPath,
    appForegroundStatus,
    helperStatus,
    helperRegister,
    helperUnregister,
    helperOpenLoginItems,
    monitoringEnable,
    monitoringDisable,
    monitoringStopAndQuit,
    settingsLaunchAtLoginEnable,
    settingsLaunchAtLoginDisable,
    sourceRecommended,
    sourceList,
    sourceCreateDefault,
    sourceRevealRecommended,
    wordOpen,
    historyList,
    cleanupStatus,
    cleanupRun,
    adminServiceState,
    adminBrokerLock,
    adminProcessProtectedActions,
    adminProcessCleanups,
    maintenanceStats,
    maintenanceRun,
    maintenanceScanBlobStore,
    maintenanceStartup,
};

/// The case's name as written above ("snapshotRestoreCopy"), for messages. The switch names every
/// case and has no default: a case that the enumeration declares and the switch does not name fails
/// the build ("enumeration value … not handled in switch"), and the case count below is counted from
/// it, so the two cannot disagree.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
constexpr std::string_view cliCommandCaseName(CLICommandCase commandCase) {
    // clang-format off
    switch (commandCase) {
        using enum CLICommandCase;
        case logsRecent: return "logsRecent";
        case logsTail: return "logsTail";
        case eventsList: return "eventsList";
        case eventsWatch: return "eventsWatch";
        case sourceGet: return "sourceGet";
        case sourceAdd: return "sourceAdd";
        case sourceReplace: return "sourceReplace";
        case sourceReauthorize: return "sourceReauthorize";
        case sourceEnable: return "sourceEnable";
        case sourceDisable: return "sourceDisable";
        case sourceRemove: return "sourceRemove";
        case sourceScan: return "sourceScan";
        case sourceReveal: return "sourceReveal";
        case historyGet: return "historyGet";
        case historyDelete: return "historyDelete";
        case snapshotList: return "snapshotList";
        case snapshotPreview: return "snapshotPreview";
        case snapshotOperations: return "snapshotOperations";
        case snapshotRestoreCopy: return "snapshotRestoreCopy";
        case snapshotRecoverThroughWord: return "snapshotRecoverThroughWord";
        case snapshotRetryLatestOperation: return "snapshotRetryLatestOperation";
        case snapshotRevealLatestArtifact: return "snapshotRevealLatestArtifact";
        case snapshotOpenRecoveryFolder: return "snapshotOpenRecoveryFolder";
        case adminStagedCandidates: return "adminStagedCandidates";
        case adminProtectedActions: return "adminProtectedActions";
        case adminBrokerScanSource: return "adminBrokerScanSource";
        case help: return "help";
        case statusGet: return "statusGet";
        case doctorRun: return "doctorRun";
        case pathsGet: return "pathsGet";
        case logsPath: return "logsPath";
        case appForegroundStatus: return "appForegroundStatus";
        case helperStatus: return "helperStatus";
        case helperRegister: return "helperRegister";
        case helperUnregister: return "helperUnregister";
        case helperOpenLoginItems: return "helperOpenLoginItems";
        case monitoringEnable: return "monitoringEnable";
        case monitoringDisable: return "monitoringDisable";
        case monitoringStopAndQuit: return "monitoringStopAndQuit";
        case settingsLaunchAtLoginEnable: return "settingsLaunchAtLoginEnable";
        case settingsLaunchAtLoginDisable: return "settingsLaunchAtLoginDisable";
        case sourceRecommended: return "sourceRecommended";
        case sourceList: return "sourceList";
        case sourceCreateDefault: return "sourceCreateDefault";
        case sourceRevealRecommended: return "sourceRevealRecommended";
        case wordOpen: return "wordOpen";
        case historyList: return "historyList";
        case cleanupStatus: return "cleanupStatus";
        case cleanupRun: return "cleanupRun";
        case adminServiceState: return "adminServiceState";
        case adminBrokerLock: return "adminBrokerLock";
        case adminProcessProtectedActions: return "adminProcessProtectedActions";
        case adminProcessCleanups: return "adminProcessCleanups";
        case maintenanceStats: return "maintenanceStats";
        case maintenanceRun: return "maintenanceRun";
        case maintenanceScanBlobStore: return "maintenanceScanBlobStore";
        case maintenanceStartup: return "maintenanceStartup";
    }
    // clang-format on
    return {};
}
#pragma GCC diagnostic pop

/// The number of cases: the cases are numbered from 0 without gaps, so the count is the first number
/// that names no case.
inline constexpr std::size_t cliCommandCaseCount = [] {
    std::size_t count = 0;
    while (!cliCommandCaseName(static_cast<CLICommandCase>(count)).empty()) {
        ++count;
    }
    return count;
}();

/// Every case, in declaration order.
constexpr std::array<CLICommandCase, cliCommandCaseCount> allCLICommandCases() {
    std::array<CLICommandCase, cliCommandCaseCount> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cases[i] = static_cast<CLICommandCase>(i);
    }
    return cases;
}

}  // namespace inkvault
