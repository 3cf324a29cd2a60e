#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "InkvaultCore/model/Record.hpp"
#include "platform/Date.hpp"

namespace inkvault {

/// How the broker instance presents itself.
enum class BrokerMode { inactive, hidden, foreground };

constexpr auto enumCases(BrokerMode) {
    using enum BrokerMode;
    return std::to_array<EnumCase<BrokerMode>>(
        {{inactive, "inactive"}, {hidden, "hidden"}, {foreground, "foreground"}});
}

std::string_view displayName(BrokerMode mode);

/// Why the broker holds access to a source folder; the raw value is logged under the detail key
/// "reason" of folder-access entries.
enum class ProtectedFolderAccessReason {
    watchInstall,
    directoryEvent,
    scanSource,
    recoverThroughWord,
    cleanupArtifact
};

constexpr auto enumCases(ProtectedFolderAccessReason) {
    using enum ProtectedFolderAccessReason;
    return std::to_array<EnumCase<ProtectedFolderAccessReason>>({
        {watchInstall, "watch_install"},
        {directoryEvent, "directory_event"},
        {scanSource, "scan_source"},
        {recoverThroughWord, "recover_through_word"},
        {cleanupArtifact, "cleanup_artifact"},
    });
}

/// Why the helper does not launch a hidden broker now.
enum class HiddenBrokerLaunchSuppressionReason {
    monitoringDisabled,
    brokerHeartbeatFresh,
    brokerProcessAlive,
    foregroundAppRunning,
    withinStartupGrace,
    launchCooldownActive,
};

constexpr auto enumCases(HiddenBrokerLaunchSuppressionReason) {
    using enum HiddenBrokerLaunchSuppressionReason;
    return std::to_array<EnumCase<HiddenBrokerLaunchSuppressionReason>>({
        {monitoringDisabled, "monitoring_disabled"},
        {brokerHeartbeatFresh, "broker_heartbeat_fresh"},
        {brokerProcessAlive, "broker_process_alive"},
        {foregroundAppRunning, "foreground_app_running"},
        {withinStartupGrace, "within_startup_grace"},
        {launchCooldownActive, "launch_cooldown_active"},
    });
}

/// Launch the hidden broker now, or do not, for a reason.
class HiddenBrokerLaunchDecision {
  public:
    static constexpr HiddenBrokerLaunchDecision launch() { return HiddenBrokerLaunchDecision(std::nullopt); }
    static constexpr HiddenBrokerLaunchDecision suppress(HiddenBrokerLaunchSuppressionReason reason) {
        return HiddenBrokerLaunchDecision(reason);
    }

    constexpr bool isLaunch() const { return !suppressionReason_; }
    /// The reason of a `suppress` decision; nothing for `launch`.
    constexpr std::optional<HiddenBrokerLaunchSuppressionReason> suppressionReason() const {
        return suppressionReason_;
    }

    /// `launch` equals `launch`; two `suppress` decisions are equal when their reasons are.
    constexpr bool operator==(const HiddenBrokerLaunchDecision&) const = default;

  private:
    constexpr explicit HiddenBrokerLaunchDecision(std::optional<HiddenBrokerLaunchSuppressionReason> reason)
        : suppressionReason_(reason) {}

    std::optional<HiddenBrokerLaunchSuppressionReason> suppressionReason_;
};

/// The rule by which the helper application decides whether to start the application as a hidden
/// broker. It reads no clock, storage or process state of its own.
class HiddenBrokerLaunchPolicy {
  public:
    constexpr HiddenBrokerLaunchPolicy(Seconds startupGraceInterval, Seconds retryCooldownInterval)
        : startupGraceInterval_(startupGraceInterval), retryCooldownInterval_(retryCooldownInterval) {}

    /// How long the broker must have been missing before a hidden broker is launched while a
    /// process of the application runs.
    constexpr Seconds startupGraceInterval() const { return startupGraceInterval_; }
    /// The least time between two launch attempts.
    constexpr Seconds retryCooldownInterval() const { return retryCooldownInterval_; }

    /// The first matching rule decides: monitoring off, a fresh broker heartbeat, a running
    /// windowed application, a broker missing for less than the grace interval while a process of
    /// the application runs (an absent `missingBrokerSince` counts as missing since `now`), a last
    /// attempt less than the cooldown ago each suppress the launch. The grace is time for a window
    /// or a broker that is starting to record itself: while no process of the application runs
    /// (`applicationRuns` false: at a log-in, after a broker ended), none is starting, and it does
    /// not apply. `brokerPIDAlive` does not take part in the decision: a broker whose heartbeat is
    /// stale is replaced even while its process lives.
    HiddenBrokerLaunchDecision evaluate(bool monitoringEnabled, bool brokerHeartbeatFresh,
                                        bool brokerPIDAlive, bool foregroundAppRunning, bool applicationRuns,
                                        std::optional<Date> missingBrokerSince,
                                        std::optional<Date> lastLaunchAttemptAt, Date now) const;

  private:
    Seconds startupGraceInterval_;
    Seconds retryCooldownInterval_;
};

/// What the instance identifier of every command-line run that holds the broker lock begins with.
inline constexpr std::string_view commandLineBrokerInstancePrefix = "cli-";

/// Whether a lock holder is a command-line run: it holds the lock for one piece of work, records
/// no heartbeat, never drains the queue for others, and is never ended as hung.
constexpr bool isCommandLineBrokerInstance(std::string_view instanceID) {
    return instanceID.starts_with(commandLineBrokerInstancePrefix);
}

/// The lock row that decides which application instance is the broker (a row of `broker_lock`).
struct BrokerLock {
    /// The key of the one lock row every holder uses.
    static constexpr std::string_view mainLockID = "main";

    std::string lockID;
    std::int64_t brokerPID = 0;
    /// Compared as exact text.
    std::string brokerInstanceID;
    /// Kept while the same instance refreshes the lock.
    Date acquiredAt;
    /// The holder's latest take or refresh; the lock's age is measured from it.
    Date heartbeatAt;
    std::string appVersion;

    bool operator==(const BrokerLock&) const = default;
};

constexpr auto recordFields(std::type_identity<BrokerLock>) {
    using R = BrokerLock;
    return std::tuple{
        field("lockID", &R::lockID, "lock_id"),
        field("brokerPID", &R::brokerPID, "broker_pid"),
        field("brokerInstanceID", &R::brokerInstanceID, "broker_instance_id"),
        field("acquiredAt", &R::acquiredAt, "acquired_at"),
        field("heartbeatAt", &R::heartbeatAt, "heartbeat_at"),
        field("appVersion", &R::appVersion, "app_version"),
    };
}

}  // namespace inkvault
