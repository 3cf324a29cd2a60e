#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultApp/app/AppBundleAccess.hpp"
#include "InkvaultApp/app/AppModelTypes.hpp"
#include "InkvaultApp/seam/BrokerControl.hpp"
#include "InkvaultApp/seam/EventLog.hpp"
#include "InkvaultApp/seam/MaintenanceWork.hpp"
#include "InkvaultApp/seam/RecoveryWork.hpp"
#include "InkvaultApp/seam/ServiceControl.hpp"
#include "InkvaultCore/model/OfficeApplications.hpp"
#include "InkvaultCore/model/RuntimeHang.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "platform/Date.hpp"
#include "platform/Executor.hpp"
#include "platform/FileManager.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainTask.hpp"
#include "platform/PowerEvents.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/WorkProgress.hpp"
#include "platform/Workspace.hpp"

namespace inkvault {

class WatchCoordinator;
class ProtectedActionRequestProcessor;

/// The installed Office application: the first one the workspace knows by one of the application's
/// bundle identifiers, in order; else "/Applications/Microsoft <name>.app" when it exists.
std::optional<std::filesystem::path> locateOfficeApplication(const Workspace& workspace,
                                                             const FileManager& fileManager,
                                                             OfficeRecoveryApplication application);

/// What handing a recovery artifact to its Office application came to.
struct OfficeHandoffOutcome {
    /// False when no installed application was found (nothing was started).
    bool applicationFound = false;
    /// The workspace's error when it could not open the artifact or start the application.
    std::optional<std::string> error;

    bool succeeded() const { return applicationFound && !error; }
};

/// Opens the artifact in the installed Office application and brings it to the front, or only
/// starts the application (`launchApplicationOnly`, for the application's own recovery pane).
OfficeHandoffOutcome openInOfficeApplication(const Workspace& workspace, const FileManager& fileManager,
                                             const std::filesystem::path& artifactURL,
                                             OfficeRecoveryApplication application,
                                             OfficeRecoveryHandoffMode handoffMode);

/// The interfaces of the core the broker runtime calls, each only on the background executor.
struct AppBrokerRuntimeSeams {
    std::shared_ptr<BrokerControl> broker;
    std::shared_ptr<RecoveryWork> recovery;
    std::shared_ptr<ServiceControl> service;
    std::shared_ptr<MaintenanceWork> maintenance;
    std::shared_ptr<EventLog> events;
};

/// The platform seams of the broker runtime; each outlives it and the work it hands to the
/// background executor (they are the model's, `AppModelEnvironment`).
struct AppBrokerRuntimeEnvironment {
    MainExecutor& mainExecutor;
    Executor& backgroundExecutor;
    /// Where the helper's hang check runs, apart from the background work, which may wait the
    /// store's busy timeout behind another process's write (a helper frozen while it holds the
    /// database) once for every write queued ahead of it.
    Executor& hangCheckExecutor;
    const Clock& clock;
    const Workspace& workspace;
    const FileManager& fileManager;
    const AppBundleAccess& bundles;
    PowerEventSource& powerEvents;
    /// Asks the application to terminate (a hidden broker that another broker replaced), saying why.
    std::function<void(const std::string& reason)> terminateApplication;
    std::function<std::optional<std::string>(const std::string& name)> environmentVariable;
    /// Liveness of the storage root's processes: whether the recorded helper still runs.
    const ProcessLivenessProbe& processes;
    /// The work of this process: while a piece of it makes no progress, no heartbeat is recorded.
    WorkProgress& workProgress;
};

/// What the broker runtime reads of the model that owns it and tells it; every call on the main
/// thread.
struct AppBrokerRuntimeLink {
    /// The monitoring switch and the launch as the model publishes them now.
    struct Conditions {
        bool monitoringEnabled = false;
        MonitoringTransitionState transition = MonitoringTransitionState::idle;
        bool runningFromAppBundle = false;
        bool hasConfirmedRecoverySource = false;
    };
    /// Starts a task owned by the model: it ends, without running further, once the model is gone.
    std::function<TaskHandle(MainTask<>)> startTask;
    /// `startTask` for a task whose background work (`onBackground`) runs on `executor`.
    std::function<TaskHandle(MainTask<>, Executor& executor)> startTaskOn;
    std::function<Conditions()> conditions;
    /// The service state the model publishes.
    std::function<ServiceState()> serviceState;
    /// Whether the helper a service state records is up (`AppModel::isHelperRuntimeHealthy`).
    std::function<bool(const ServiceState&)> helperIsHealthy;
    /// Shows an error of the keep-alive (`lastErrorMessage`).
    std::function<void(std::string)> showError;
    /// A refresh with the helper check, after the computer woke.
    std::function<MainTask<>()> refreshAfterWake;
};

/// The application's broker runtime, owned by the model: the broker lock `main` and the broker
/// heartbeat, the watches and the protected-action queue it runs (the Office hand-off among them),
/// the helper's launch and keep-alive, and the sleep and wake observers. It lives on the main
/// executor like its model; what blocks runs on the background executor.
///
/// Broker tick (`brokerHeartbeatTick`): beat the broker watch lock while this broker holds it
/// (`BrokerControl::beatBrokerWatch`, its sign of life that needs no database), take or refresh the
/// lock `main` (stale after `RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow`), record
/// the broker heartbeat, reconcile the watches, drain the protected-action queue, run the automatic
/// artifact cleanup. A refused tick drops the watch coordinator, and a hidden broker then asks to
/// terminate. A failing step is logged once ("broker_runtime") and ends the tick. While another
/// process holds the database (the lock's or the heartbeat's write is refused after a moment, and
/// then at once while the hold lasts, through the process's `HeldDatabaseWrites`), the tick only makes the
/// coordinator when there is none and reconciles its watches: a broker that starts during a hold watches and
/// copies at once, and its lock and heartbeat are written by the first tick that the database takes (the hold
/// told once, naming the holder). Two brokers never watch at once, database or not: the coordinator holds the
/// storage root's broker watch lock (`BrokerControl::makeBrokerWatchCoordinator`). While a tick
/// still works, each step only takes or refreshes the lock and records the heartbeat, so no work
/// of the broker lets its heartbeat grow older than `RuntimeHangPolicy::brokerHangWindow` (which
/// would make the helper start another broker). The heartbeat runs on the model's background executor; the
/// coordinator's passes, stabilizations and staging copies on the container's, so they never hold it up. But
/// the heartbeat means that the work goes on, not only that a thread lives: while a piece of this process's
/// work (a pass, a staging copy, the tick's own steps; `WorkProgress`) has made no progress for its stall
/// limit (`StalledWorkGate`), a tick neither beats the watch lock, refreshes the lock nor records the
/// heartbeat, and logs so once ("broker_runtime"), so that the helper replaces a broker held inside a
/// system call as it replaces a stopped one.
///
/// Broker periods: every stop (`stopBrokerHeartbeat`, its awaited form,
/// `shutdownBrokerForTermination`) ends a period: it cancels the heartbeat and the helper
/// verification and takes the coordinator and the processor. A tick remembers its period and, after
/// every wait, acts only while the period is the same, the switch is not disabling and monitoring is
/// on: a tick that was waiting on the store when monitoring went off neither runs the queue or the
/// cleanup nor makes a coordinator or processor again. A tick that finds monitoring gone after
/// writing its heartbeat clears it again. The stop hands `stopAll()`, the lock release and the
/// heartbeat clearing to the background executor directly, so they run even when the model goes
/// meanwhile; every clearing names this instance and leaves a heartbeat another broker recorded.
///
/// The coordinator and the processor are made on the main thread where the tick decides, so
/// overlapping ticks make at most one of each. The processor's Office callback (`officeFileOpener()`)
/// runs on a worker and blocks until the desktop answered: it holds only the runtime's constant
/// seams, and a callback after the runtime is gone answers false.
///
/// The keep-alive's few synchronous steps on the main thread are cheap by design: the existence
/// tests of the helper inside the program's own bundle and the workspace's running-application test.
///
/// Helper keep-alive: the refreshes launch a helper that is down. A helper found down is launched
/// again at once after one that worked; only early deaths in a row are held back, by a growing pause
/// (`RelaunchBackoff`). The hang check runs on a timer of its own, every
/// `helperHangCheckInterval` while the keep-alive is wanted (monitoring on, not disabling, a
/// confirmed source), and its work on the hang-check executor, never behind the background work that
/// may wait for the store (the ticks' lock refresh and heartbeat, each waiting out the busy timeout
/// behind a database another process holds, and the refreshes' reads queued behind them): a check
/// that finds the helper's heartbeat in the published service state younger than the hang window
/// stops there (the stored one is younger still); any other reads the stored service state (a read
/// that no writer holds up), and a helper whose process runs while
/// its heartbeat has been older than `RuntimeHangPolicy::helperHangWindow` for
/// `RuntimeHangPolicy::hangConfirmation` of these checks (`HungRuntimeWatch`, which has its I/O
/// watched meanwhile) hangs: it is ended (`ServiceControl::endHungHelper`, which reads the record
/// again right before the signal) and another is launched at once. So a helper frozen while it
/// holds the database is replaced within a minute, whatever the broker has queued meanwhile.
class AppBrokerRuntime {
  public:
    AppBrokerRuntime(AppBrokerRuntimeSeams seams, AppBrokerRuntimeEnvironment environment,
                     AppLaunchMode launchMode, AppBrokerRuntimeLink link);
    /// Cancels the heartbeat, the helper verification and the sleep and wake observers.
    ~AppBrokerRuntime();
    AppBrokerRuntime(const AppBrokerRuntime&) = delete;
    AppBrokerRuntime& operator=(const AppBrokerRuntime&) = delete;

    // MARK: Broker.

    /// Runs the broker heartbeat while monitoring is on and the application runs from its bundle;
    /// stops it otherwise.
    void syncBrokerRuntime();
    /// Starts the heartbeat task unless one runs: a tick at once (after 5 s when `isEnabling`), then
    /// one every 5 s. A tick runs as a task of its own; while one is still at work (reconciling the
    /// watches, the protected-action queue), the 5 s steps only refresh the lock and the heartbeat.
    void startBrokerHeartbeat(bool isEnabling);
    /// Ends the heartbeat and the helper verification at once; a task then stops the broker's
    /// watches, releases the broker lock if this instance holds it and clears the broker heartbeat
    /// with `reason`.
    void stopBrokerHeartbeat(const std::string& reason);
    /// `stopBrokerHeartbeat` whose watch stop, lock release and heartbeat clearing are awaited.
    MainTask<> stopBrokerHeartbeatAndWait(std::string reason);
    /// Ends the broker as the process terminates; the lock release and the heartbeat clearing run
    /// on the background executor and are not waited for.
    void shutdownBrokerForTermination();
    /// One tick of the broker heartbeat; with `heartbeatOnly`, only the lock and the heartbeat.
    MainTask<> brokerHeartbeatTick(bool heartbeatOnly = false);
    /// One broker pass at once after a request was queued: a heartbeat tick with monitoring on,
    /// otherwise the runtime's own processor without the broker lock. Throws outside the bundle
    /// (code 102) and what the processor throws.
    MainTask<> processProtectedActionsNow();

    /// This process's broker instance: a new identifier per model.
    const std::string& brokerInstanceID() const { return brokerInstanceID_; }
    /// How the heartbeat presents this broker: hidden or foreground.
    BrokerMode brokerPresentationMode() const { return brokerPresentationMode_; }
    void setBrokerPresentationMode(BrokerMode mode) { brokerPresentationMode_ = mode; }
    const std::optional<TaskHandle>& brokerHeartbeatTask() const { return brokerHeartbeatTask_; }
    const std::shared_ptr<WatchCoordinator>& brokerWatchCoordinator() const {
        return brokerWatchCoordinator_;
    }
    const std::shared_ptr<ProtectedActionRequestProcessor>& brokerProtectedActionProcessor() const {
        return brokerProtectedActionProcessor_;
    }
    /// The version written into the broker lock: "<short version> (<build>)", either alone, or
    /// "development". Read from the bundle once: the version of this running process, also after
    /// an update replaced the bundle on disk.
    const std::string& appVersionDescription() const;

    // MARK: Helper keep-alive.

    /// Launches the bundled helper through its login item when monitoring is on, a confirmed
    /// source exists and the helper is not healthy; unless `force`, only when the back-off of early
    /// deaths allows it; never while a launch or the ending of a hung helper is under way. Starts the
    /// hang check's timer unless it runs.
    void ensureHelperRunning(bool force);
    /// How often the hang check reads the helper's heartbeat.
    static constexpr std::chrono::seconds helperHangCheckInterval{4};
    const std::optional<TaskHandle>& helperHangCheckTask() const { return helperHangCheckTask_; }
    /// Forgets the pending helper check, the launch under way and the last attempt, so the helper
    /// may be launched at once (monitoring was just switched on).
    void allowImmediateHelperLaunch();
    /// The folders that may hold the helper application, in search order, without repeats.
    std::vector<std::filesystem::path> bundledHelperCandidateURLs() const;
    std::optional<Date> lastHelperLaunchAttemptAt() const { return lastHelperLaunchAttemptAt_; }
    const RelaunchBackoff& helperRelaunchBackoff() const { return helperRelaunchBackoff_; }
    bool helperLaunchInFlight() const { return helperLaunchInFlight_; }
    const std::optional<TaskHandle>& helperStartupVerificationTask() const {
        return helperStartupVerificationTask_;
    }

    // MARK: Sleep and wake.

    /// Starts the sleep and wake observers once.
    void startPowerObservers();
    const std::vector<TaskHandle>& workspacePowerNotificationTasks() const {
        return workspacePowerNotificationTasks_;
    }

    // MARK: The Office hand-off.

    /// The installed Office application (`locateOfficeApplication`).
    std::optional<std::filesystem::path> officeApplicationURL(OfficeRecoveryApplication application) const;
    /// The callback the protected-action processor hands placed files to: it opens the file with
    /// its Office application (or only launches it), logs the outcome and answers whether the
    /// desktop reported no error. It blocks until the desktop has answered, so it runs on a worker;
    /// it answers false once the runtime is gone.
    OpenOfficeFile officeFileOpener() const;

    /// What a development executable shows where only the bundled application can act.
    static constexpr std::string_view developmentBuildMessage =
        "Background monitoring requires the bundled app. Start Quillstash from its application bundle "
        "(InkvaultApp.app/Contents/MacOS/InkvaultApp in the build folder), not from the bare executable.";
    /// The model's own errors.
    static constexpr const char* errorDomain = "Inkvault.AppModel";

  private:
    /// What the Office callback uses, shared with it so that it outlives no runtime.
    struct HandoffSeams;
    /// What a stop must still end off the main thread.
    struct DetachedBroker;

    Date now() const { return environment_.clock.now(); }
    TaskHandle startTask(MainTask<> task) { return link_.startTask(std::move(task)); }
    MainTask<> brokerHeartbeatLoop(bool isEnabling);
    /// Whether a broker tick begun in broker period `period` may still act: not disabling,
    /// monitoring on, and the broker not stopped since.
    bool brokerMayAct(std::uint64_t period) const;
    /// Ends the broker's period: the heartbeat, the helper verification, the coordinator and the
    /// processor; returns what the stop must still end off the main thread.
    DetachedBroker detachBroker(bool clearHeartbeatTask);
    MainTask<> logBrokerFailure(std::string description);
    /// Makes the watch coordinator unless there is one; whether there is one now, nothing when
    /// making it failed (logged). Another process that holds the storage root's broker watch lock
    /// keeps this broker from watching (told once per holder).
    MainTask<std::optional<bool>> ensureWatchCoordinator(std::uint64_t period);
    /// Brings the coordinator's watches in line with the sources.
    MainTask<> reconcileWatches(std::uint64_t period);
    /// Tells once per hold that the broker waits for a database another process holds, naming it.
    MainTask<> tellDatabaseHeld();
    /// Tells that the database takes the broker's writes again, after `tellDatabaseHeld`.
    MainTask<> tellDatabaseFree();
    /// Whether the tick may record the heartbeat: no work of this process has stalled. Logs when
    /// a stall begins and when it ends.
    MainTask<bool> workMovesOn();
    /// Whether the keep-alive is wanted: monitoring on, not disabling, a confirmed source.
    bool keepAliveWanted() const;
    /// The hang check's timer: a check now and then every `helperHangCheckInterval` while the
    /// keep-alive is wanted. Runs on the hang-check executor.
    MainTask<> helperHangCheckLoop();
    /// Reads the helper's heartbeat (the published one while it is younger than the hang window,
    /// else the stored one) and acts on it: watches the I/O of one seen stale, ends one that hangs.
    MainTask<> checkHelperHang();
    /// Ends the hung helper `pid` and, when it has ended, starts another in the same background
    /// call (through the workspace where that is allowed, else through its login item).
    MainTask<> replaceHungHelper(std::int64_t pid);
    /// Samples the I/O of a helper whose stale heartbeat is not yet confirmed, off the main thread.
    MainTask<> watchHungHelperIO(std::int64_t pid);
    /// Marks the launch of the helper at `at`.
    void noteHelperLaunch(Date at);
    std::optional<std::filesystem::path> locateHelperApplication() const;
    /// Whether the helper may be launched through the workspace when its login item does not
    /// start it (`INKVAULT_ALLOW_WORKSPACE_HELPER_LAUNCH=1` or `INKVAULT_USE_MANAGED_HELPER=0`).
    bool workspaceHelperLaunchFallbackAllowed() const;
    /// Starts the helper through its login item and schedules the check 10 s later.
    MainTask<> launchHelperViaLoginItems(std::filesystem::path helperURL, std::string category);
    /// Starts the helper bundle through the workspace and schedules the check 10 s later.
    MainTask<> launchHelperViaWorkspace(std::filesystem::path helperURL, std::string category);
    /// What follows a start through the login item that answered `state` (or failed with `error`):
    /// the check 10 s later, or the error shown and logged, or the workspace where that is allowed.
    MainTask<> afterLoginItemLaunch(std::filesystem::path helperURL, std::string category,
                                    std::optional<HelperRegistrationState> state,
                                    std::optional<std::string> error);
    /// What follows a start through the workspace that failed with `error`, if it did.
    MainTask<> afterWorkspaceLaunch(std::filesystem::path helperURL, std::string category,
                                    std::optional<std::string> error);
    /// Replaces the pending helper check with one 10 s from now.
    void scheduleHelperStartupVerification(const std::filesystem::path& helperURL);
    MainTask<> helperStartupVerification(std::filesystem::path helperURL);
    /// Whether the launched helper came up, with the workspace as the fallback.
    MainTask<> verifyHelperStartup(std::filesystem::path helperURL);
    MainTask<> logBundledHelperNotFound(std::string searchedPaths);
    MainTask<> logHelperLaunchSkippedOutsideBundle();
    MainTask<> observePowerEvents(std::shared_ptr<NotificationQueue<PowerEvent>> notifications,
                                  std::shared_ptr<PowerEventSource::Subscription> subscription);
    MainTask<> refreshAfterWake();
    MainTask<> appendLog(std::string category, HealthSeverity severity, std::string message,
                         EventLog::LogDetails details = {});

    const AppBrokerRuntimeSeams seams_;
    const AppBrokerRuntimeEnvironment environment_;
    const AppLaunchMode launchMode_;
    const AppBrokerRuntimeLink link_;
    const std::shared_ptr<const HandoffSeams> handoffSeams_;
    const std::string brokerInstanceID_;
    /// Main executor only.
    mutable std::optional<std::string> appVersionDescription_;
    BrokerMode brokerPresentationMode_;
    std::optional<TaskHandle> brokerHeartbeatTask_;
    std::shared_ptr<WatchCoordinator> brokerWatchCoordinator_;
    std::shared_ptr<ProtectedActionRequestProcessor> brokerProtectedActionProcessor_;
    /// Counts the broker's stops; a tick that sees it change while it waited stops acting.
    std::uint64_t brokerPeriod_ = 0;
    /// Whether the hold of the database was told (`tellDatabaseHeld`).
    bool databaseHeldTold_ = false;
    /// The holder of the broker watch lock last told (`ensureWatchCoordinator`), while it keeps this
    /// broker from watching.
    std::optional<std::optional<std::int64_t>> watchLockHolderTold_;
    std::optional<Date> lastHelperLaunchAttemptAt_;
    RelaunchBackoff helperRelaunchBackoff_{RelaunchBackoff::helperShortLife};
    HungRuntimeWatch helperHang_{RuntimeHangPolicy::helperHangWindow};
    /// The hang check's timer while it runs.
    std::optional<TaskHandle> helperHangCheckTask_;
    bool helperEndingInFlight_ = false;
    /// Set once the process ends (`shutdownBrokerForTermination`): no helper is ended or started
    /// from then on.
    bool terminating_ = false;
    /// Whether the last tick withheld the heartbeat because work had stalled.
    StalledWorkGate stalledWork_;
    bool helperLaunchInFlight_ = false;
    std::optional<TaskHandle> helperStartupVerificationTask_;
    std::vector<TaskHandle> workspacePowerNotificationTasks_;
};

}  // namespace inkvault
