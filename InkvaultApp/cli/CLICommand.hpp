#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "InkvaultApp/app/CLISnapshotPreviewMode.hpp"
#include "InkvaultCore/model/EnumTable.hpp"
#include "InkvaultCore/model/ProtectedActionRequest.hpp"
#include "InkvaultCore/model/StagedCandidate.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

struct CLICommandMetadata;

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

/// Text that the user typed (a path), compared by canonical equivalence: a precomposed and a
/// decomposed accent are the same text; the bytes are kept exactly as given.
struct CLIText {
    std::string value;

    bool operator==(const CLIText& other) const;
};

/// The values the payload cases carry. A count is at least 1; an optional field is absent exactly
/// when its option was not given.
namespace CLIPayload {

struct Limit {
    std::int64_t limit = 20;
    bool operator==(const Limit&) const = default;
};
struct Stream {
    std::optional<std::int64_t> limit;
    std::optional<Date> since;
    bool operator==(const Stream&) const = default;
};
struct Source {
    UUID sourceID;
    bool operator==(const Source&) const = default;
};
struct OptionalPath {
    std::optional<CLIText> path;
    bool operator==(const OptionalPath&) const = default;
};
struct SourcePath {
    UUID sourceID;
    std::optional<CLIText> path;
    bool operator==(const SourcePath&) const = default;
};
struct History {
    UUID historyID;
    bool operator==(const History&) const = default;
};
struct Snapshot {
    UUID snapshotID;
    bool operator==(const Snapshot&) const = default;
};
struct SnapshotPreview {
    UUID historyID;
    UUID snapshotID;
    CLISnapshotPreviewMode mode = CLISnapshotPreviewMode::full;
    bool operator==(const SnapshotPreview&) const = default;
};
struct SnapshotRestoreCopy {
    UUID snapshotID;
    std::optional<CLIText> destinationPath;
    bool operator==(const SnapshotRestoreCopy&) const = default;
};
struct StagedCandidates {
    std::optional<StagedCandidateStatus> status;
    std::optional<std::int64_t> limit;
    bool operator==(const StagedCandidates&) const = default;
};
struct ProtectedActions {
    std::optional<ProtectedActionStatus> status;
    std::optional<std::int64_t> limit;
    bool operator==(const ProtectedActions&) const = default;
};

}  // namespace CLIPayload

/// One command of the command line with the values it needs. Only the argument parser makes them;
/// the dispatcher runs the handler of the case's row, which reads the payload of that case.
class CLICommand {
  public:
    using Payload =
        std::variant<std::monostate, CLIPayload::Limit, CLIPayload::Stream, CLIPayload::Source,
                     CLIPayload::OptionalPath, CLIPayload::SourcePath, CLIPayload::History,
                     CLIPayload::Snapshot, CLIPayload::SnapshotPreview, CLIPayload::SnapshotRestoreCopy,
                     CLIPayload::StagedCandidates, CLIPayload::ProtectedActions>;

    /// A case without a payload. Throws `std::invalid_argument` for a case that needs one.
    explicit CLICommand(CLICommandCase commandCase);
    /// A case with its payload. Throws `std::invalid_argument` when the payload is not that case's.
    CLICommand(CLICommandCase commandCase, Payload payload);

    CLICommandCase commandCase() const { return commandCase_; }
    const Payload& payload() const { return payload_; }
    /// The payload of this case; `std::bad_variant_access` for another payload type.
    template <class P>
    const P& as() const {
        return std::get<P>(payload_);
    }

    /// The dotted identifier ("snapshot.restoreCopy"); depends on the case only.
    std::string_view commandID() const;
    /// A copy of the command's catalogue row; depends on the case only.
    CLICommandMetadata metadata() const;

    bool operator==(const CLICommand&) const = default;

  private:
    CLICommandCase commandCase_;
    Payload payload_;
};

/// The payload type index (in `CLICommand::Payload`) that a case carries, as its row reads it.
std::size_t payloadIndex(CLICommandCase commandCase);

/// The index of payload type `P` in `CLICommand::Payload`.
template <class P>
constexpr std::size_t payloadIndexOf() {
    constexpr std::array<bool, std::variant_size_v<CLICommand::Payload>> matches =
        []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<bool, sizeof...(I)>{
            std::is_same_v<P, std::variant_alternative_t<I, CLICommand::Payload>>...};
    }
    (std::make_index_sequence<std::variant_size_v<CLICommand::Payload>>{});
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (matches[i]) {
            return i;
        }
    }
    throw "not a payload type";
}

/// The flags that may accompany any command.
struct CLIGlobalOptions {
    /// Greater than 0; absent unless `--timeout` was given.
    std::optional<Seconds> timeoutSeconds;
    bool interactive = false;
    bool pretty = false;
    bool noOpen = false;
    bool force = false;

    bool operator==(const CLIGlobalOptions&) const = default;
};

/// One command-line run: the command and its global options.
struct CLIInvocation {
    CLICommand command;
    CLIGlobalOptions options;

    /// Parses the argument vector (program path first). Throws `CLIError` (exit class `usage`).
    static CLIInvocation fromArguments(const std::vector<std::string>& arguments);

    bool operator==(const CLIInvocation&) const = default;
};

}  // namespace inkvault
