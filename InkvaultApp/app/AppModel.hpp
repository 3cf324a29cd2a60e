#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "InkvaultApp/app/AppBrokerRuntime.hpp"
#include "InkvaultApp/app/AppBundleAccess.hpp"
#include "InkvaultApp/app/AppModelCore.hpp"
#include "InkvaultApp/app/AppModelPublished.hpp"
#include "InkvaultApp/app/AppModelTypes.hpp"
#include "InkvaultApp/app/ApplicationWindows.hpp"
#include "InkvaultApp/app/FixedOfficeRecoveryLocations.hpp"
#include "InkvaultApp/app/SelectedSnapshotLoader.hpp"
#include "InkvaultApp/app/SnapshotPreviewContent.hpp"
#include "InkvaultApp/app/SourceStatusPresentation.hpp"
#include "InkvaultApp/app/UserInteraction.hpp"
#include "InkvaultCore/model/AppSettings.hpp"
#include "InkvaultCore/model/CaptureAttempt.hpp"
#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "InkvaultCore/model/OfficeApplications.hpp"
#include "InkvaultCore/model/RecoveryArtifactCleanup.hpp"
#include "InkvaultCore/model/RecoveryOperation.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/watch/RecoveryFolderSuggestions.hpp"
#include "platform/Date.hpp"
#include "platform/Executor.hpp"
#include "platform/FileManager.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainTask.hpp"
#include "platform/PowerEvents.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/UUID.hpp"
#include "platform/UserHome.hpp"
#include "platform/WorkProgress.hpp"
#include "platform/Workspace.hpp"

namespace inkvault {

/// The platform seams of the model. Each must outlive the model and every piece of work it hands to
/// the background executor; the main executor must outlive the background executor's queued work.
struct AppModelEnvironment {
    MainExecutor& mainExecutor;
    /// Where every call of the core's interfaces and every other blocking step runs.
    Executor& backgroundExecutor;
    /// Where the broker runtime's hang check of the helper runs: a thread of its own, so that it
    /// never waits behind background work that waits for the store (`AppBrokerRuntime`).
    Executor& hangCheckExecutor;
    /// Wall-clock dates (heartbeat ages, throttles, staleness). Timers use the main executor's clock.
    const Clock& clock;
    const Workspace& workspace;
    PowerEventSource& powerEvents;
    const AppBundleAccess& bundles;
    /// Liveness of the recorded helper and broker processes. The programs give the probe of their
    /// storage root's processes (`ScopedProcessLivenessProbe`), as their workspace sees only those
    /// applications: another user's process, or one that serves another root, is not theirs.
    const ProcessLivenessProbe& processes = ProcessLivenessProbe::system();
    const FileManager& fileManager = FileManager::defaultManager();
    const UserHome& userHome = UserHome::system();
    /// The application's windows; a hidden broker without a window has none.
    ApplicationWindows& windows = ApplicationWindows::headless();
    FolderPicker& folderPicker = FolderPicker::none();
    Pasteboard& pasteboard = Pasteboard::none();
    /// Asks the application to terminate (a hidden broker whose monitoring is off), saying why in
    /// a few words ("monitoring is off"), for the runtime log.
    std::function<void(const std::string& reason)> terminateApplication = {};
    /// The value of an environment variable; the process environment when not given.
    std::function<std::optional<std::string>(const std::string& name)> environmentVariable = {};
    /// The work of this process, which the broker's heartbeat asks whether it moves on.
    WorkProgress& workProgress = WorkProgress::process();
};

/// The application's single model: the state the window, the menu-bar item and the hidden broker
/// show, kept in step with the shared store by a refresh every 4 s, and the operations they call.
///
/// Threading: the model lives on the main executor. Its constructor, every field access and every
/// operation run there, and nothing in it is locked. Whatever blocks (the store, the disk, the
/// login-item service, the runtime log) runs on the background executor through `onBackground`,
/// and the operation resumes on the main executor with the outcome. The tasks the model starts hold
/// it weakly: once the model is gone they end at their next resumption without touching it, and its
/// destructor cancels its long-running tasks (refresh loop, heartbeat, helper verification, sleep
/// and wake observers). The few synchronous steps on the main thread are cheap by design: the
/// keep-alive's existence tests of the helper inside the program's own bundle, the `kill(pid, 0)`
/// probe and the workspace's running-application test. Everything else that touches the disk or the
/// desktop (revealing a folder, the fixed folders' same-folder tests, the cleanup records' folder
/// matching, bookmark minting, the workspace's open requests) runs on the background executor; the
/// folder panels are modal on the main thread.
///
/// The model owns two parts that follow the same rules: the broker runtime (`AppBrokerRuntime`) and
/// the selected snapshot's loading (`SelectedSnapshotLoader`).
class AppModel : public std::enable_shared_from_this<AppModel> {
  public:
    using Observer = std::function<void(AppModelField)>;
    /// Keeps an observer registered for as long as it exists.
    using Observation = std::shared_ptr<Observer>;
    /// A stand-in for the helper presence test: the helper's recorded process id to alive or not.
    using HelperPresenceTest = std::function<bool(std::optional<std::int64_t> pid)>;

    /// Builds the model on the main executor: published fields with their initial values, a new
    /// broker instance identifier and the presentation of the launch mode; then removes the preview
    /// cache (on the background executor), starts the sleep and wake observers and, when asked, the
    /// refresh loop. Returns before anything has been refreshed.
    static std::shared_ptr<AppModel> create(AppModelCore core, AppModelEnvironment environment,
                                            AppLaunchMode launchMode, bool startRefreshLoop,
                                            std::optional<bool> bundledAppLaunchOverride,
                                            std::function<bool()> shouldKeepActivationPolicyRegular,
                                            std::function<bool(ActivationPolicy)> setActivationPolicy,
                                            HelperPresenceTest helperRuntimePresenceOverride = {});
    /// Cancels the refresh loop, the helper verification, the broker heartbeat and the sleep and
    /// wake observers.
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    /// Registers an observer of published writes, called on the main thread after each write.
    [[nodiscard]] Observation observe(Observer observer);
    /// Starts an operation of the model as a task of its own on the main executor (as the views do
    /// with asynchronous actions); it holds the model weakly.
    TaskHandle startTask(MainTask<> task);

    // MARK: Published state, in declaration order.

    Published<AppSettings> settings;
    Published<ServiceState> serviceState;
    Published<std::vector<RecoverySource>> recoverySources;
    Published<std::vector<FixedOfficeRecoveryLocationStatus>> fixedOfficeRecoveryLocations;
    Published<std::vector<HistorySummary>> histories;
    Published<std::vector<HealthEvent>> recentEvents;
    Published<std::optional<CaptureAttempt>> latestCaptureAttempt;
    Published<std::optional<SnapshotRecord>> latestAcceptedSnapshot;
    Published<std::optional<MaintenanceStats>> maintenanceStats;
    Published<bool> maintenanceStatsIsLoading;
    Published<std::optional<std::string>> maintenanceStatsError;
    Published<RecoveryArtifactCleanupSummary> recoveryArtifactCleanupSummary;
    Published<bool> recoveryArtifactCleanupIsRunning;
    Published<AppSection> selectedSection;
    Published<std::optional<SuggestedRecoverySource>> suggestedRecoverySource;
    Published<std::optional<UUID>> selectedHistoryID;
    Published<std::optional<UUID>> selectedSnapshotID;
    Published<std::vector<SnapshotRecord>> snapshotsForSelection;
    Published<std::vector<SnapshotPreviewLine>> selectedSnapshotPreviewLines;
    Published<SnapshotPreviewDisplayMode> selectedSnapshotPreviewMode;
    Published<std::optional<std::string>> selectedSnapshotPreviewNotice;
    Published<bool> selectedSnapshotPreviewIsLoading;
    Published<std::optional<std::string>> selectedSnapshotPreviewError;
    Published<std::vector<RecoveryOperation>> selectedSnapshotRecoveryOperations;
    Published<bool> restoreIsRunning;
    Published<bool> recoverThroughWordIsRunning;
    Published<std::optional<std::string>> bannerMessage;
    Published<std::optional<std::string>> lastErrorMessage;
    Published<bool> initialRefreshCompleted;
    Published<MonitoringTransitionState> monitoringTransitionState;
    Published<bool> pendingInitialWordSetup;
    Published<bool> awaitingInitialMonitoringEnable;

    // MARK: Stored state (read-only from outside).

    AppLaunchMode initialLaunchMode() const { return initialLaunchMode_; }

    // MARK: Derived state. Recomputed at each read from the fields above; none fails.

    /// The override when one was given; otherwise whether the main bundle's folder ends in ".app".
    bool isRunningFromAppBundle() const;
    /// Some source is of a type other than the suggested Word folder, or is that and confirmed.
    bool hasConfirmedRecoverySource() const;
    /// The setup guide is shown.
    bool needsOnboarding() const;
    std::vector<RecoverySource> legacyWordManagedSources() const;
    /// The sources that are not fixed Excel or PowerPoint folders.
    std::vector<RecoverySource> nonFixedRecoverySources() const;
    /// Enabled sources that are ready or processing.
    std::int64_t activeSourceCount() const;
    /// Sources that need permission, are invalid or need attention, enabled or not.
    std::int64_t attentionSourceCount() const;
    std::optional<HistorySummary> selectedHistorySummary() const;
    std::optional<SnapshotRecord> selectedSnapshot() const;
    std::optional<OfficeRecoveryApplication> selectedSnapshotRecoveryApplication() const;
    std::optional<RecoveryOperation> latestSelectedRecoveryOperation() const;
    std::optional<RecoveryOperation> latestRecoverThroughOfficeOperation() const;
    std::optional<RecoveryOperation> latestRestoreCopyOperation() const;
    /// The latest operation, except a finished one last changed more than 45 s ago.
    std::optional<RecoveryOperation> visibleRecoveryOperation() const;
    /// The helper's process or application runs (the presence override answers when given).
    bool isHelperProcessAlive(std::optional<std::int64_t> pid) const;
    /// The helper is up: present, or its heartbeat is fresh
    /// (`RuntimeLivenessPolicy::helperHeartbeatFreshnessWindow`). A recorded helper process
    /// that has ended (or whose identifier names another process now) is down whatever its last
    /// heartbeat says, unless another helper of ours runs.
    bool isHelperRuntimeHealthy(std::optional<std::int64_t> pid, std::optional<Date> lastHeartbeatAt) const;
    /// A monitoring runtime is up or coming up.
    bool hasActiveMonitoringRuntime() const;
    std::string helperStatusLabel() const;
    /// The state of a source as the watched-locations screen shows it.
    SourceStatusPresentation sourceStatusExplanation(const RecoverySource& source) const;
    /// The recent events, one entry per event, entries separated by an empty line.
    std::string recentEventsText() const;
    /// The banner about tracked recovery files that need the user.
    std::optional<AppBanner> cleanupAttentionMessage() const;
    bool cleanupNeedsReview() const;

    // MARK: Refresh.

    /// Starts the refresh loop: a refresh with the helper check at once, then 4 s after each
    /// refresh has finished, until cancelled.
    void startRefreshLoop();
    /// Reloads everything from the store and publishes it unless a newer refresh has started
    /// meanwhile; keeps the selection valid, reloads the selected snapshot's preview and recovery
    /// operations, synchronizes the broker and, with `checkHelper`, keeps the helper alive. Never
    /// fails: failures are published in `lastErrorMessage`.
    ///
    /// A refresh takes its number before its first suspension and is current while its root task
    /// is not cancelled and no newer refresh has started; it checks that at every point where it
    /// publishes. Its reads run as one piece of background work; the first failure ends it with the
    /// error published, only while it is current. Publishing the state, synchronizing the broker,
    /// keeping the helper alive, the activation policy and repairing the selection run in one turn
    /// of the main executor.
    ///
    /// Only while a window shows the model (the broker is presented in the foreground) does a
    /// refresh read and publish the window's lists: the fixed folders' statuses, the histories, the
    /// latest snapshot and capture attempt, the recent events, the cleanup summary, the selection
    /// with its snapshots, preview and recovery operations, and only then does it set
    /// `initialRefreshCompleted`. Without a window it reads what the broker's own work needs (the
    /// settings, the sources, the service state), so an idle broker costs the same over any store;
    /// the lists it holds stay as they were until a window shows them again.
    ///
    /// Start-up maintenance runs at the start of every refresh until it has succeeded once; its
    /// failure does not end the refresh: what the store holds is still loaded, the broker still
    /// synchronized, and the failure is shown as `lastErrorMessage` at the end, so a maintenance
    /// that fails every time leaves neither the window empty nor monitoring stopped.
    ///
    /// The reads begin with `verifyMetadataDatabaseFile()`. When the database was removed or
    /// replaced, the refresh ends with that error shown, stops the broker (watches, queue, lock and
    /// heartbeat let go) and, in the hidden broker, asks the application to terminate; a window
    /// keeps showing the error until it is started again.
    MainTask<> refresh(bool checkHelper);

    // MARK: The monitoring switch.

    /// Switches monitoring on or off: the published state changes at once, the broker stops before
    /// the switch is stored (off) or starts after it (on), then the helper is started. Never fails:
    /// the outcome is in `bannerMessage` or `lastErrorMessage` and in the runtime log. The new state
    /// is published before the service controller answers; the broker's stop (lock released) is
    /// awaited before "off" is stored; a request in the direction already under way is ignored.
    MainTask<> setMonitoringEnabled(bool enabled);

    // MARK: Presentation, quit and shutdown.

    /// The window came on screen or the application became active (`visible`), or it was hidden.
    /// A window that comes back after the broker ran hidden has its lists loaded by a refresh at once.
    void applyForegroundPresentation(bool visible);
    /// Brings the main window back: the first normal-level document window, else any window; a
    /// refresh then loads the window's lists when the broker ran hidden.
    void showMainWindow();
    /// Quits, or with monitoring on keeps running as a hidden broker without windows.
    void handleQuitCommand();
    /// Ends the broker as the process terminates; the lock release and the heartbeat clearing run
    /// on the background executor and are not waited for.
    void shutdownBrokerForTermination();

    // MARK: Settings actions.

    /// Registers or unregisters the helper's login item (off also switches monitoring off).
    MainTask<> setLaunchAtLoginEnabled(bool enabled);
    /// Stores the policy and lets the next refresh run start-up maintenance (the pruning) again;
    /// then reloads the statistics. The policy already in effect changes nothing.
    MainTask<> setSnapshotRetentionPolicy(SnapshotRetentionPolicy policy);
    /// Loads the storage statistics once, or again with `force`; a failure stays beside them.
    MainTask<> loadMaintenanceStats(bool force);
    /// Shows the helper's login item of this storage root where the user switches it on and off:
    /// its autostart entry selected in the file manager; when the desktop cannot show it, a banner
    /// names the entry's path.
    MainTask<> openLoginItemsSettings();
    /// What the banner says when the desktop cannot show the helper's autostart entry `entry`.
    static std::string loginItemEntryMessage(const std::filesystem::path& entry);

    // MARK: Errors.

    /// Takes the error banner away (the user closed it).
    void dismissError();

    // MARK: Selection and history deletion.

    /// Selects the history and its newest snapshot, then loads that snapshot's preview and recovery
    /// operations; none clears the selection. Snapshots read for a history that is no longer the
    /// selected one when they arrive (another selection was made meanwhile) are dropped.
    MainTask<> selectHistory(std::optional<UUID> historyID);
    /// Selects the snapshot and starts loading its preview and recovery operations.
    void selectSnapshot(std::optional<UUID> snapshotID);
    /// Deletes the history with its snapshots, records it and takes it out of the published state.
    /// A history no longer in the store (deleted or merged since the summary was read) is not
    /// reported as deleted: `deletedHistoryGoneMessage` is shown and nothing is recorded.
    MainTask<> deleteHistory(HistorySummary summary);
    /// What a deletion reports when its history is no longer there.
    static std::string deletedHistoryGoneMessage(const HistorySummary& summary);
    /// Takes a deleted history out of the lists; a selected one gives way to the first remaining
    /// history of any application.
    MainTask<> removeDeletedHistoryFromState(HistorySummary summary);

    // MARK: Source actions.

    /// Stores the source's enabled flag (its status becomes paused) and refreshes.
    MainTask<> setRecoverySource(RecoverySource source, bool enabled);
    /// Switches monitoring off when it is on, then removes the source and refreshes.
    MainTask<> removeRecoverySource(RecoverySource source);
    /// Stages the source's current recovery files in this process ("Scan Now") and refreshes.
    MainTask<> scanRecoverySourceNow(RecoverySource source);

    // MARK: Recovery through the Office application.

    /// Checks the selected snapshot and its folder, then queues its hand-off for the broker and runs
    /// a broker pass at once, in a task of its own.
    void recoverSelectedSnapshotThroughOfficeApp();

    // MARK: Restore as copy and recovery files.

    /// Asks for a destination folder and writes a standalone copy of the selected snapshot there in
    /// a task of its own: operation, health event, log entry, banner, the copy shown, a refresh.
    void restoreSelectedSnapshotCopy();
    /// Where the destination panel starts: the user's download folder as the XDG user-dirs
    /// configuration names it (`userDownloadDirectory`); none when that folder does not exist.
    static std::optional<std::filesystem::path> defaultRestoreDestination(
        const UserHome& userHome = UserHome::system(),
        const FileManager& fileManager = FileManager::defaultManager());
    /// Shows the file of the selected snapshot's latest recovery operation.
    void revealRecoveryArtifact();
    /// Opens the folder the selected snapshot was captured from.
    void openRecoveryFolder();
    /// Puts the recent events on the clipboard.
    void copyRecentEvents();
    /// Opens a folder (under its source's access when `source` is that folder's) or shows a file;
    /// false when nothing is there or the desktop refused.
    MainTask<bool> revealFolderInFinder(std::filesystem::path url, std::optional<RecoverySource> source);

    // MARK: Cleanup requests.

    /// Requests the removal of the tracked recovery files that are due or failed: matches each to a
    /// folder, has the saved folders that are not ready chosen again, marks them requested, queues
    /// one request each and runs a broker pass at once.
    MainTask<> requestRecoveryArtifactCleanup();
    /// Has the user choose the source's folder again and saves it with a new bookmark; whether it was.
    MainTask<bool> reauthorizeCleanupFolder(RecoverySource source);

    // MARK: Recovery folders.

    /// Saves a chosen folder as a new source, or points an existing one at it, with a new bookmark;
    /// reports it and refreshes. False, with the error shown, when nothing was saved.
    MainTask<bool> persistRecoverySource(std::filesystem::path url, RecoverySourceType sourceType,
                                         bool isUserConfirmedDefault, std::optional<UUID> replacing);

    // MARK: Word folder setup, fixed folders and shortcuts.

    /// "WordAutorecovery" in the Documents folder of the real home folder.
    std::filesystem::path recommendedRecoveryFolder() const;
    /// Lets the user choose (or move) the Word folder and saves it.
    void chooseWordRecoveryFolder(std::optional<RecoverySource> replacing);
    /// Makes the recommended folder when needed and asks the user to confirm it.
    void createRecommendedRecoveryFolder();
    /// Asks the user to confirm (or reauthorize) the recommended folder and saves it as confirmed.
    void confirmRecoveryFolder(std::optional<RecoverySource> replacing);
    /// Lets the user choose another folder for a source (a fixed one is authorized instead).
    void repointRecoverySource(std::optional<RecoverySource> source);
    /// Renews access to a source's folder through the panel that fits it.
    void reauthorizeRecoverySource(RecoverySource source);
    /// Records that Word points at the confirmed folder.
    void confirmWordSetupCompleted();
    /// Has the user select a fixed Excel or PowerPoint folder and saves or repairs its source.
    void authorizeFixedOfficeRecoveryFolder(FixedOfficeRecoveryLocationStatus location);
    void copyRecommendedRecoveryFolderPath();
    /// Shows the recommended folder, or its nearest existing parent.
    void revealRecommendedRecoveryFolder();
    void openMicrosoftWord();
    void openOfficeApplication(FixedOfficeRecoveryLocationStatus location);

    /// What a development executable shows where only the bundled application can act.
    static constexpr std::string_view developmentBuildMessage = AppBrokerRuntime::developmentBuildMessage;
    /// The model's own errors.
    static constexpr const char* errorDomain = AppBrokerRuntime::errorDomain;

    /// The text shown while the background has not written a snapshot's preview yet.
    static constexpr std::string_view previewPendingText = SelectedSnapshotLoader::previewPendingText;

  private:
    friend void announcePublishedWrite(AppModel& owner, AppModelField field);
    /// Reaches the model's inside and its parts in the model's tests.
    friend struct AppModelTestPeer;
    struct Token {};

  public:
    AppModel(Token, std::shared_ptr<const AppModelCore> core, AppModelEnvironment environment,
             AppLaunchMode launchMode, std::optional<bool> bundledAppLaunchOverride,
             std::function<bool()> shouldKeepActivationPolicyRegular,
             std::function<bool(ActivationPolicy)> setActivationPolicy,
             HelperPresenceTest helperRuntimePresenceOverride);

  private:
    void announce(AppModelField field);
    Date now() const { return environment_.clock.now(); }
    /// A refresh's reads of the store, made in one piece of background work.
    struct RefreshReads;
    MainTask<> refreshLoop();
    /// Whether a window shows the model (the broker is presented in the foreground): only then does
    /// a refresh read the window's lists.
    bool showsWindow() const;
    /// The last steps of a current refresh: the suggestion, the error line, the end of a hidden
    /// broker whose monitoring is off and, when it loaded the window's lists, `initialRefreshCompleted`.
    void finishRefresh(const std::optional<std::string>& maintenanceError, bool windowLoaded);
    /// Removes the preview cache folder of the storage root (on the background executor).
    void resetPreviewCache();
    /// What the broker runtime reads of the model and tells it.
    AppBrokerRuntimeLink brokerRuntimeLink();
    /// After monitoring was switched on: starts the heartbeat, runs one tick at once and shows this
    /// process as the broker until the next refresh.
    MainTask<> startBrokerHeartbeatNow();
    /// One "monitoring_transition_*" entry of the phase "started", "finished" or "failed".
    MainTask<> logMonitoringTransition(std::string phase, bool enabled, std::optional<std::string> error);
    /// Whether an application with the helper's bundle identifier runs.
    bool isHelperAppRunning() const;
    /// What a saved folder choice reports.
    enum class FolderFollowUp {
        wordFolderSaved,
        recommendedFolderConfirmed,
        recommendedFolderReauthorized,
        sourceRepointed
    };
    MainTask<> saveFolder(std::filesystem::path url, RecoverySourceType sourceType,
                          bool isUserConfirmedDefault, std::optional<UUID> replacing,
                          FolderFollowUp followUp);
    MainTask<> createAndConfirmRecommendedFolder();
    MainTask<> saveFixedFolder(FixedOfficeRecoveryLocationStatus location, std::filesystem::path chosen,
                               std::filesystem::path expected);
    MainTask<> revealNearestExistingFolder(std::filesystem::path url);
    MainTask<> openApplicationReportingFailure(std::filesystem::path application);
    std::optional<RecoverySource> sourceAtRecommendedFolder() const;
    /// Authorizes the fixed location of a fixed source; false for other sources or without one.
    bool authorizeFixedLocationOf(const RecoverySource& source);
    MainTask<> restoreSnapshotCopy(SnapshotRecord snapshot, std::filesystem::path folder);
    MainTask<> revealRecoveryArtifact(std::filesystem::path artifact, std::optional<RecoverySource> source);
    MainTask<> revealIgnoringResult(std::filesystem::path url, std::optional<RecoverySource> source);
    MainTask<> requestRecoveryThroughOfficeApp(SnapshotRecord snapshot, RecoverySource source,
                                               OfficeRecoveryApplication application);
    /// Sets the presentation and the published broker mode together.
    void setBrokerPresentationMode(BrokerMode mode);
    MainTask<> appendLog(std::string category, HealthSeverity severity, std::string message,
                         EventLog::LogDetails details = {});
    void applyActivationPolicy();
    void repairHistorySelection();
    /// The user started an action: the error an earlier action left is taken away. An error of the
    /// refreshes stays, as the next refresh that succeeds takes it away.
    void userActionStarted();
    /// Shows an error of a refresh (its reads, its start-up maintenance, the helper keep-alive),
    /// unless an error that a refresh did not cause is shown: that one stays until the user's next
    /// action or dismissal.
    void showRefreshError(const std::optional<std::string>& error);

    std::vector<std::weak_ptr<Observer>> observers_;

    // Stored state, in declaration order; the first six never change.
    const std::shared_ptr<const AppModelCore> core_;
    const AppModelEnvironment environment_;
    const AppLaunchMode initialLaunchMode_;
    const std::optional<bool> bundledAppLaunchOverride_;
    const std::function<bool()> shouldKeepActivationPolicyRegular_;
    const std::function<bool(ActivationPolicy)> setActivationPolicy_;
    const HelperPresenceTest helperRuntimePresenceOverride_;
    std::optional<TaskHandle> refreshTask_;
    std::int64_t refreshRequestID_ = 0;
    bool startupMaintenanceCompleted_ = false;
    /// Whether a refresh has tried the start-up maintenance yet (the first try waits for nothing).
    bool startupMaintenanceTried_ = false;
    /// Whether the last refresh read the window's lists (whose pages the store then keeps cached).
    bool readWindowLists_ = false;
    bool maintenanceStatsHasLoaded_ = false;
    /// Whether the error shown in `lastErrorMessage` is a refresh's (its reads, its start-up
    /// maintenance, the helper keep-alive it runs), which the next refresh that succeeds takes away.
    /// Every other write (an action's error) stays until the user's next action or dismissal;
    /// `announce` keeps the flag in step.
    bool shownErrorIsRefreshError_ = false;
    bool writingRefreshError_ = false;
    /// The parts the model owns; their tasks are the model's (they end with it).
    SelectedSnapshotLoader selectedSnapshotLoader_;
    AppBrokerRuntime brokerRuntime_;
};

}  // namespace inkvault
