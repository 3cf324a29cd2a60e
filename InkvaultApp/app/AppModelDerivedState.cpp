/*
 * Works out what the application model can tell from its published state: whether onboarding is
 * due, which sources are active, what is selected, whether the helper and broker are alive, and
 * the texts shown for each. The members are const and compute their answer on every call from
 * sources, settings, service state and the environment, so an answer is only as current as those
 * inputs. The liveness checks build on each other: the status label asks first for a healthy
 * helper, then for one that is merely alive, and only then falls back to the aggregate status.
 * Some answers also depend on the clock and change without any state being set.
 */
#include <algorithm>
#include <memory>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"
#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {

namespace {

/// A finished operation leaves the snapshot detail this long after its last change.
constexpr std::chrono::seconds finishedOperationVisibility{45};

// Returns a copy of the first match in list order, or nothing when the kind is absent. With a list
// kept newest first, that match is the most recent operation of its kind.
std::optional<RecoveryOperation> firstOfKind(const std::vector<RecoveryOperation>& operations,
                                             RecoveryOperationKind kind) {
    const auto found =
        std::find_if(operations.begin(), operations.end(),
                     [kind](const RecoveryOperation& operation) { return operation.kind == kind; });
    return found == operations.end() ? std::nullopt : std::optional(*found);
}

bool contains(const std::vector<std::string>& values, std::string_view value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

/// The platform's abbreviated date and standard time in the user's locale and time zone.
std::string formattedEventTime(Date date) {
    return textEngine()
        .formattedDate(date.timeIntervalSince1970(), DateStyle::medium, DateStyle::medium)
        .value_or("");
}

}  // namespace

// A history without recorded source kinds counts as Word and as nothing else, so it still turns up
// under one kind. A history with several kinds can match more than one.
bool matches(QuillstashKind kind, const HistorySummary& summary) {
    const auto& kinds = summary.sourceKinds;
    switch (kind) {
        case QuillstashKind::word:
            return kinds.empty() || contains(kinds, "wordRecoveryFile");
        case QuillstashKind::excel:
            return contains(kinds, "excelRecoveryFile");
        case QuillstashKind::powerPoint:
            // Both spellings of the kind are accepted, since the comparison is case-sensitive and
            // either may be stored.
            return contains(kinds, "powerPointRecoveryFile") || contains(kinds, "powerpointRecoveryFile");
    }
    // Reached only if the value is none of the enumerators; the switch has no default, so a
    // compiler can warn when a new kind is not handled.
    return false;
}

// The override, when set, decides alone. Otherwise the main bundle's path must end in the
// extension app in any letter case, so a bare executable gives false. Enabling monitoring and
// starting the broker heartbeat both depend on this answer.
bool AppModel::isRunningFromAppBundle() const {
    if (bundledAppLaunchOverride_) {
        return *bundledAppLaunchOverride_;
    }
    return lowercasedInRootLocale(pathExtension(environment_.bundles.mainBundleURL().native())) == "app";
}

// A suggested Word AutoRecovery source counts only once the user has confirmed it; a source of
// another type counts by being there. The enabled flag and the status play no part.
bool AppModel::hasConfirmedRecoverySource() const {
    return std::any_of(recoverySources().begin(), recoverySources().end(), [](const RecoverySource& source) {
        return source.sourceType != RecoverySourceType::wordAutoRecoverySuggested ||
               source.isUserConfirmedDefault;
    });
}

// One open condition is enough. Enabling monitoring successfully clears the two flags, but
// onboarding stays due while no confirmed source exists.
bool AppModel::needsOnboarding() const {
    return !hasConfirmedRecoverySource() || pendingInitialWordSetup() || awaitingInitialMonitoringEnable();
}

// The choice rests on the display path, compared with locations under the user's home, and not on
// the source type.
std::vector<RecoverySource> AppModel::legacyWordManagedSources() const {
    const RecommendedRecoveryFolderGuide guide(environment_.userHome);
    std::vector<RecoverySource> sources;
    // Begin and end come from two separate calls, so the accessor has to hand out the same
    // container each time, as the other range calls here also require.
    std::copy_if(
        recoverySources().begin(), recoverySources().end(), std::back_inserter(sources),
        [&](const RecoverySource& source) { return guide.isLegacyWordManagedLocation(source.displayPath); });
    return sources;
}

std::vector<RecoverySource> AppModel::nonFixedRecoverySources() const {
    std::vector<RecoverySource> sources;
    std::copy_if(
        recoverySources().begin(), recoverySources().end(), std::back_inserter(sources),
        [](const RecoverySource& source) { return !isFixedOfficeRecoveryLocation(source.sourceType); });
    return sources;
}

// A source counts when it is enabled and either ready or processing. Monitoring itself may be off;
// this looks only at the sources.
std::int64_t AppModel::activeSourceCount() const {
    return std::count_if(recoverySources().begin(), recoverySources().end(),
                         [](const RecoverySource& source) {
                             return source.enabled && (source.status == RecoverySourceStatus::ready ||
                                                       source.status == RecoverySourceStatus::processing);
                         });
}

// Unlike the active count, this ignores the enabled flag. A paused source falls in neither count,
// so the two need not add up to the number of sources.
std::int64_t AppModel::attentionSourceCount() const {
    return std::count_if(recoverySources().begin(), recoverySources().end(),
                         [](const RecoverySource& source) {
                             return source.status == RecoverySourceStatus::needsPermission ||
                                    source.status == RecoverySourceStatus::invalid ||
                                    source.status == RecoverySourceStatus::needsAttention;
                         });
}

// The selection is held as an identifier, so one whose history has left the list yields nothing
// instead of an outdated summary.
std::optional<HistorySummary> AppModel::selectedHistorySummary() const {
    if (!selectedHistoryID()) {
        return std::nullopt;
    }
    const auto& all = histories();
    const auto found = std::find_if(all.begin(), all.end(), [&](const HistorySummary& summary) {
        return summary.history.id == *selectedHistoryID();
    });
    return found == all.end() ? std::nullopt : std::optional(*found);
}

std::optional<SnapshotRecord> AppModel::selectedSnapshot() const {
    return selectedSnapshotLoader_.selectedSnapshot();
}

// Empty in two cases: no snapshot is selected, or its source kind belongs to no Office
// application.
std::optional<OfficeRecoveryApplication> AppModel::selectedSnapshotRecoveryApplication() const {
    const auto snapshot = selectedSnapshot();
    return snapshot ? fromSnapshotSourceKind(snapshot->sourceKind) : std::nullopt;
}

// Takes the front element, so the answer is the latest only as long as the list is kept newest
// first.
std::optional<RecoveryOperation> AppModel::latestSelectedRecoveryOperation() const {
    const auto& operations = selectedSnapshotRecoveryOperations();
    return operations.empty() ? std::nullopt : std::optional(operations.front());
}

std::optional<RecoveryOperation> AppModel::latestRecoverThroughOfficeOperation() const {
    return firstOfKind(selectedSnapshotRecoveryOperations(), RecoveryOperationKind::recoverThroughWord);
}

std::optional<RecoveryOperation> AppModel::latestRestoreCopyOperation() const {
    return firstOfKind(selectedSnapshotRecoveryOperations(), RecoveryOperationKind::restoreCopy);
}

// Only the latest operation is considered, and an older one never takes its place. An opened or
// completed operation is still shown at exactly 45 seconds after its update and hidden at 46; one
// with another status stays whatever its age.
std::optional<RecoveryOperation> AppModel::visibleRecoveryOperation() const {
    auto operation = latestSelectedRecoveryOperation();
    if (operation &&
        (operation->status == RecoveryOperationStatus::openedInWord ||
         operation->status == RecoveryOperationStatus::completed) &&
        Seconds(now() - operation->updatedAt) > finishedOperationVisibility) {
        return std::nullopt;
    }
    return operation;
}

bool AppModel::isHelperAppRunning() const {
    return environment_.workspace.isApplicationRunning(InkvaultBundleConfiguration::helperBundleIdentifier);
}

// Either sign of life is enough: the given process exists, or the helper application is found by
// its bundle identifier. The second check covers a missing or outdated process identifier.
bool AppModel::isHelperProcessAlive(std::optional<std::int64_t> pid) const {
    if (helperRuntimePresenceOverride_) {
        return helperRuntimePresenceOverride_(pid);
    }
    return (pid && environment_.processes.isAlive(*pid)) || isHelperAppRunning();
}

// Stricter than isHelperProcessAlive: the process is checked together with its last heartbeat, so
// a reused identifier does not pass for the helper. The heartbeat alone decides only when no
// usable identifier is recorded, or when an override is set and reports no helper.
bool AppModel::isHelperRuntimeHealthy(std::optional<std::int64_t> pid,
                                      std::optional<Date> lastHeartbeatAt) const {
    if (helperRuntimePresenceOverride_) {
        if (helperRuntimePresenceOverride_(pid)) {
            return true;
        }
    } else {
        if ((pid && environment_.processes.isRecordedProcessAlive(*pid, lastHeartbeatAt)) ||
            isHelperAppRunning()) {
            return true;
        }
        // For example, with identifier 4321 recorded but ended, a fresh heartbeat still gives
        // false; with no identifier, or 0, the same heartbeat gives true.
        if (pid && *pid >= 1) {
            // The recorded helper has ended (or its identifier names another process now): its last
            // heartbeat speaks for a process that no longer runs.
            return false;
        }
    }
    return lastHeartbeatAt &&
           RuntimeLivenessPolicy::isHeartbeatFresh(*lastHeartbeatAt, now(),
                                                   RuntimeLivenessPolicy::helperHeartbeatFreshnessWindow);
}

// Intent comes before evidence: a transition to disabled answers false even while processes are
// still winding down, and an enabled switch answers true before anything runs. Only with the
// switch off and no transition to enabled do the helper, the broker's heartbeat and finally the
// broker's process decide.
bool AppModel::hasActiveMonitoringRuntime() const {
    if (monitoringTransitionState() == MonitoringTransitionState::disabling) {
        return false;
    }
    if (settings().monitoringEnabled || monitoringTransitionState() == MonitoringTransitionState::enabling) {
        return true;
    }
    const auto& state = serviceState();
    if (isHelperProcessAlive(state.helperPID)) {
        return true;
    }
    if (state.brokerLastHeartbeatAt &&
        RuntimeLivenessPolicy::isHeartbeatFresh(*state.brokerLastHeartbeatAt, now(),
                                                RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow)) {
        return true;
    }
    return state.brokerPID &&
           environment_.processes.isRecordedProcessAlive(*state.brokerPID, state.brokerLastHeartbeatAt);
}

// Checks run from the most decisive cause to the least: the switch, then the registration, then
// the running process. The aggregate status is used only when a registered helper shows no sign of
// life.
std::string AppModel::helperStatusLabel() const {
    if (!settings().monitoringEnabled) {
        return "Stopped until monitoring is enabled";
    }
    const auto& state = serviceState();
    switch (state.helperRegistrationState) {
        case HelperRegistrationState::notRegistered:
            return "Not registered";
        case HelperRegistrationState::requiresApproval:
            return "Autostart entry switched off";
        case HelperRegistrationState::notFound:
            return "Monitor app not found";
        case HelperRegistrationState::enabled:
            break;
    }
    if (isHelperRuntimeHealthy(state.helperPID, state.lastHeartbeatAt)) {
        return "Running";
    }
    // Here the process exists but did not pass the health check with its recorded heartbeat.
    if (isHelperProcessAlive(state.helperPID)) {
        return "Heartbeat stale";
    }
    switch (state.aggregateStatus) {
        case AggregateMonitoringStatus::uncertain:
        case AggregateMonitoringStatus::monitoring:
            return "Starting";
        case AggregateMonitoringStatus::paused:
            return "Stopped";
        case AggregateMonitoringStatus::needsAttention:
            return "Needs attention";
    }
    return {};
}

// The first matching reason wins: a disabled source, then a problem of the source itself, then the
// state of monitoring as a whole. The source's ordinary status is shown only when nothing above it
// prevents capturing.
SourceStatusPresentation AppModel::sourceStatusExplanation(const RecoverySource& source) const {
    using Tone = SourceStatusTone;
    if (!source.enabled) {
        return {"Disabled", Tone::gray, "This location is saved, but it is disabled."};
    }
    switch (source.status) {
        case RecoverySourceStatus::needsPermission:
        case RecoverySourceStatus::invalid:
        case RecoverySourceStatus::needsAttention:
            return basicStatusPresentation(source.status);
        case RecoverySourceStatus::paused:
            // A paused source shows its own status only while monitoring is on. With monitoring
            // off it falls through to the general explanation, which names the actual cause.
            if (settings().monitoringEnabled) {
                return basicStatusPresentation(source.status);
            }
            break;
        case RecoverySourceStatus::ready:
        case RecoverySourceStatus::processing:
            break;
    }
    if (!settings().monitoringEnabled) {
        return {"Not Monitoring", Tone::gray,
                "Monitoring is off, so Quillstash will not capture new changes from this location."};
    }
    if (monitoringTransitionState() == MonitoringTransitionState::disabling) {
        return {"Stopping", Tone::gray,
                "Monitoring is stopping, so this location is not actively capturing changes."};
    }
    const auto aggregate = serviceState().aggregateStatus;
    // Uncertain is answered here, before the switch below, where it is listed only to keep that
    // switch complete.
    if (monitoringTransitionState() == MonitoringTransitionState::enabling ||
        aggregate == AggregateMonitoringStatus::uncertain) {
        return {"Starting", Tone::orange,
                "Monitoring is enabled, but the background monitor is still starting or rechecking its "
                "heartbeat."};
    }
    switch (aggregate) {
        case AggregateMonitoringStatus::paused:
            return {"Not Monitoring", Tone::gray,
                    "Monitoring is paused, so Quillstash will not capture new changes from this location."};
        case AggregateMonitoringStatus::needsAttention:
            return {
                "Monitor Needs Attention", Tone::red,
                "Monitoring needs attention before Quillstash can capture new changes from this location."};
        case AggregateMonitoringStatus::uncertain:
        case AggregateMonitoringStatus::monitoring:
            break;
    }
    return basicStatusPresentation(source.status);
}

std::string AppModel::recentEventsText() const {
    const auto& events = recentEvents();
    if (events.empty()) {
        return "No recent events yet.";
    }
    std::string text;
    for (const auto& event : events) {
        if (!text.empty()) {
            text += "\n\n";
        }
        std::string severity(rawValue(event.severity));
        // The parameter is unsigned char because toupper is undefined for negative values other
        // than EOF, which a plain char can hold.
        std::transform(severity.begin(), severity.end(), severity.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        text += formattedEventTime(event.createdAt) + " [" + severity + "] " + event.message;
    }
    return text;
}

// Only a failed cleanup, or a required action blocked by a source that is not ready, produces a
// banner. The other states return nothing, so the banner built at the end always has a message.
std::optional<AppBanner> AppModel::cleanupAttentionMessage() const {
    const auto& summary = recoveryArtifactCleanupSummary();
    std::string message;
    switch (summary.advisoryState) {
        case RecoveryArtifactCleanupAdvisoryState::cleanupFailed:
            message =
                "Quillstash could not finish cleaning up some tracked recovery artifacts. Review cleanup in "
                "Settings.";
            break;
        case RecoveryArtifactCleanupAdvisoryState::actionRequired:
            if (!summary.hasNonReadySources) {
                return std::nullopt;
            }
            message =
                "Quillstash has recovery artifacts it created for previous Recover Through Office App "
                "actions, but a "
                "recovery folder needs attention before cleanup can continue.";
            break;
        case RecoveryArtifactCleanupAdvisoryState::clean:
        case RecoveryArtifactCleanupAdvisoryState::scheduled:
        case RecoveryArtifactCleanupAdvisoryState::cleanupInProgress:
            return std::nullopt;
    }
    return AppBanner{std::move(message), StatusColor::orange, "Review Cleanup",
                     AppBannerAction::openSettings};
}

// Judged by the counts and not by the advisory state, so this can be true while
// cleanupAttentionMessage returns nothing.
bool AppModel::cleanupNeedsReview() const {
    const auto& summary = recoveryArtifactCleanupSummary();
    return summary.failedCount > 0 || summary.hasNonReadySources;
}

}  // namespace inkvault
