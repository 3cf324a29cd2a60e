/*
 * Builds the application model, wires it to its two parts and tells observers about published
 * writes. Creation has two stages: the constructor fills the fields and connects the snapshot
 * loader and the broker runtime, then `create` starts the work that needs a model already owned by
 * a `shared_ptr`. Each published write comes back through `announcePublishedWrite` to `announce`,
 * which updates the error flag and calls the observers on the main thread. Tasks hold the model
 * weakly, while the background closures here hold only the shared core, so neither keeps the model
 * alive.
 */
#include "InkvaultApp/app/AppModel.hpp"

#include <algorithm>
#include <cassert>

namespace inkvault {

namespace {

// An unset variable gives `nullopt`, while one set to an empty text gives an engaged optional
// holding that empty text, so callers can tell the two apart.
std::function<std::optional<std::string>(const std::string&)> processEnvironmentVariable() {
    return [](const std::string& name) -> std::optional<std::string> {
        if (const char* value = std::getenv(name.c_str())) {
            // Copied at once, because the pointer from `getenv` belongs to the process environment
            // and a later change there may invalidate it.
            return std::string(value);
        }
        return std::nullopt;
    };
}

// Fills in the optional functions before the environment is stored, since `environment_` is const
// and cannot be completed afterwards. Functions the caller gave are kept.
AppModelEnvironment completed(AppModelEnvironment environment) {
    if (!environment.environmentVariable) {
        environment.environmentVariable = processEnvironmentVariable();
    }
    if (!environment.terminateApplication) {
        // Calling an empty `std::function` throws `bad_function_call`; a function that does
        // nothing lets the broker runtime call this one without testing it first.
        environment.terminateApplication = [](const std::string&) {};
    }
    return environment;
}

}  // namespace

// The start-up steps stand here and not in the constructor because tasks of the model take
// `weak_from_this()`, which stays empty until `make_shared` has taken ownership.
std::shared_ptr<AppModel> AppModel::create(AppModelCore core, AppModelEnvironment environment,
                                           AppLaunchMode launchMode, bool startRefreshLoop,
                                           std::optional<bool> bundledAppLaunchOverride,
                                           std::function<bool()> shouldKeepActivationPolicyRegular,
                                           std::function<bool(ActivationPolicy)> setActivationPolicy,
                                           HelperPresenceTest helperRuntimePresenceOverride) {
    // `make_shared` needs a public constructor; the private `Token` argument marks it as meant for
    // this function. The core is moved into a shared const object so that background work can hold
    // it independently of the model.
    auto model = std::make_shared<AppModel>(
        Token{}, std::make_shared<const AppModelCore>(std::move(core)), std::move(environment), launchMode,
        bundledAppLaunchOverride, std::move(shouldKeepActivationPolicyRegular),
        std::move(setActivationPolicy), std::move(helperRuntimePresenceOverride));
    model->resetPreviewCache();
    model->brokerRuntime_.startPowerObservers();
    if (startRefreshLoop) {
        // Without the loop the model keeps its initial field values until something calls
        // `refresh`; the preview cache removal and the power observers start in either case.
        model->startRefreshLoop();
    }
    return model;
}

// Members are initialized in their declaration order, whatever the order written here, and this
// list depends on it. The published fields come first, so the loader can be given references to
// them; `core_` and `environment_` come before both parts, which read from them. Moving either
// part above these in the class would hand it members not yet constructed. The broker runtime is
// given the completed environment, so its two functions are callable.
AppModel::AppModel(Token, std::shared_ptr<const AppModelCore> core, AppModelEnvironment environment,
                   AppLaunchMode launchMode, std::optional<bool> bundledAppLaunchOverride,
                   std::function<bool()> shouldKeepActivationPolicyRegular,
                   std::function<bool(ActivationPolicy)> setActivationPolicy,
                   HelperPresenceTest helperRuntimePresenceOverride)
    : settings(*this, AppModelField::settings, AppSettings{}),
      serviceState(*this, AppModelField::serviceState, ServiceState{}),
      recoverySources(*this, AppModelField::recoverySources, {}),
      fixedOfficeRecoveryLocations(*this, AppModelField::fixedOfficeRecoveryLocations, {}),
      histories(*this, AppModelField::histories, {}),
      recentEvents(*this, AppModelField::recentEvents, {}),
      latestCaptureAttempt(*this, AppModelField::latestCaptureAttempt, std::nullopt),
      latestAcceptedSnapshot(*this, AppModelField::latestAcceptedSnapshot, std::nullopt),
      maintenanceStats(*this, AppModelField::maintenanceStats, std::nullopt),
      maintenanceStatsIsLoading(*this, AppModelField::maintenanceStatsIsLoading, false),
      maintenanceStatsError(*this, AppModelField::maintenanceStatsError, std::nullopt),
      recoveryArtifactCleanupSummary(*this, AppModelField::recoveryArtifactCleanupSummary,
                                     RecoveryArtifactCleanupSummary{}),
      recoveryArtifactCleanupIsRunning(*this, AppModelField::recoveryArtifactCleanupIsRunning, false),
      selectedSection(*this, AppModelField::selectedSection, AppSection::status),
      suggestedRecoverySource(*this, AppModelField::suggestedRecoverySource, std::nullopt),
      selectedHistoryID(*this, AppModelField::selectedHistoryID, std::nullopt),
      selectedSnapshotID(*this, AppModelField::selectedSnapshotID, std::nullopt),
      snapshotsForSelection(*this, AppModelField::snapshotsForSelection, {}),
      selectedSnapshotPreviewLines(*this, AppModelField::selectedSnapshotPreviewLines, {}),
      selectedSnapshotPreviewMode(*this, AppModelField::selectedSnapshotPreviewMode,
                                  SnapshotPreviewDisplayMode::fullDocument),
      selectedSnapshotPreviewNotice(*this, AppModelField::selectedSnapshotPreviewNotice, std::nullopt),
      selectedSnapshotPreviewIsLoading(*this, AppModelField::selectedSnapshotPreviewIsLoading, false),
      selectedSnapshotPreviewError(*this, AppModelField::selectedSnapshotPreviewError, std::nullopt),
      selectedSnapshotRecoveryOperations(*this, AppModelField::selectedSnapshotRecoveryOperations, {}),
      restoreIsRunning(*this, AppModelField::restoreIsRunning, false),
      recoverThroughWordIsRunning(*this, AppModelField::recoverThroughWordIsRunning, false),
      bannerMessage(*this, AppModelField::bannerMessage, std::nullopt),
      lastErrorMessage(*this, AppModelField::lastErrorMessage, std::nullopt),
      initialRefreshCompleted(*this, AppModelField::initialRefreshCompleted, false),
      monitoringTransitionState(*this, AppModelField::monitoringTransitionState,
                                MonitoringTransitionState::idle),
      pendingInitialWordSetup(*this, AppModelField::pendingInitialWordSetup, false),
      awaitingInitialMonitoringEnable(*this, AppModelField::awaitingInitialMonitoringEnable, false),
      core_(std::move(core)),
      environment_(completed(std::move(environment))),
      initialLaunchMode_(launchMode),
      bundledAppLaunchOverride_(bundledAppLaunchOverride),
      shouldKeepActivationPolicyRegular_(std::move(shouldKeepActivationPolicyRegular)),
      setActivationPolicy_(std::move(setActivationPolicy)),
      helperRuntimePresenceOverride_(std::move(helperRuntimePresenceOverride)),
      selectedSnapshotLoader_(
          SelectedSnapshotLoader::Fields{
              .selectedSnapshotID = selectedSnapshotID,
              .snapshotsForSelection = snapshotsForSelection,
              .previewLines = selectedSnapshotPreviewLines,
              .previewMode = selectedSnapshotPreviewMode,
              .previewNotice = selectedSnapshotPreviewNotice,
              .previewIsLoading = selectedSnapshotPreviewIsLoading,
              .previewError = selectedSnapshotPreviewError,
              .recoveryOperations = selectedSnapshotRecoveryOperations,
          },
          SelectedSnapshotLoader::Seams{
              .histories = core_->histories, .recovery = core_->recovery, .events = core_->events},
          environment_.clock),
      brokerRuntime_(
          AppBrokerRuntimeSeams{
              .broker = core_->broker,
              .recovery = core_->recovery,
              .service = core_->service,
              .maintenance = core_->maintenance,
              .events = core_->events,
          },
          AppBrokerRuntimeEnvironment{
              .mainExecutor = environment_.mainExecutor,
              .backgroundExecutor = environment_.backgroundExecutor,
              .hangCheckExecutor = environment_.hangCheckExecutor,
              .clock = environment_.clock,
              .workspace = environment_.workspace,
              .fileManager = environment_.fileManager,
              .bundles = environment_.bundles,
              .powerEvents = environment_.powerEvents,
              .terminateApplication = environment_.terminateApplication,
              .environmentVariable = environment_.environmentVariable,
              .processes = environment_.processes,
              .workProgress = environment_.workProgress,
          },
          launchMode, brokerRuntimeLink()) {}

AppModel::~AppModel() {
    // The broker runtime cancels its own tasks as it goes.
    if (refreshTask_) {
        // The handle is empty when the loop was never started. Members are destroyed after this
        // body in reverse order, so the broker runtime, declared last, goes first, while the
        // fields its link reads still exist.
        refreshTask_->cancel();
    }
}

// The link captures a plain `this`, which is valid because the model owns the runtime and outlives
// it. None of its functions may start a task before the constructor has returned, as the weak
// pointer would be empty.
AppBrokerRuntimeLink AppModel::brokerRuntimeLink() {
    // Called while the model is built: the functions only keep `this` for later calls.
    return {
        .startTask = [this](MainTask<> task) { return startTask(std::move(task)); },
        .startTaskOn =
            [this](MainTask<> task, Executor& executor) {
                // Differs from `startTask` only in the executor for the task's background steps,
                // which the caller picks here; the task still resumes on the main executor.
                return spawnMainTask(environment_.mainExecutor, executor, weak_from_this(), std::move(task));
            },
        .conditions =
            [this] {
                // Built anew at each call, so the runtime sees the current settings and transition
                // and not those of construction time.
                return AppBrokerRuntimeLink::Conditions{
                    .monitoringEnabled = settings().monitoringEnabled,
                    .transition = monitoringTransitionState(),
                    .runningFromAppBundle = isRunningFromAppBundle(),
                    .hasConfirmedRecoverySource = hasConfirmedRecoverySource(),
                };
            },
        .serviceState = [this] { return serviceState(); },
        .helperIsHealthy =
            [this](const ServiceState& state) {
                // Judges the state passed in, which need not be the one published in
                // `serviceState`.
                return isHelperRuntimeHealthy(state.helperPID, state.lastHeartbeatAt);
            },
        // The keep-alive runs as part of the refreshes: its errors are theirs.
        .showError = [this](std::string message) { showRefreshError(message); },
        .refreshAfterWake = [this] { return refresh(true); },
    };
}

void announcePublishedWrite(AppModel& owner, AppModelField field) {
    owner.announce(field);
}

// The list keeps only a weak pointer, so the returned handle is what keeps the observer alive.
// Once its last copy is gone the observer is no longer called, and the next `announce` removes the
// entry.
AppModel::Observation AppModel::observe(Observer observer) {
    auto observation = std::make_shared<Observer>(std::move(observer));
    observers_.push_back(observation);
    return observation;
}

void AppModel::announce(AppModelField field) {
    // `observers_` and the error flags have no lock, so a write from another thread would race
    // with them.
    assert(environment_.mainExecutor.isMainThread());
    if (field == AppModelField::lastErrorMessage) {
        // Settled before the observers run, so they find the flag in step with the text. An error
        // written while `writingRefreshError_` is set gives true; an action's error gives false,
        // and so does clearing the text, even during a refresh.
        shownErrorIsRefreshError_ = writingRefreshError_ && lastErrorMessage().has_value();
    }
    std::erase_if(observers_, [](const auto& observer) { return observer.expired(); });
    // A copy: an observer may register or drop observers while it is told.
    const auto observers = observers_;
    // An observer registered during this round is first told of the next write, and one released
    // by an earlier observer is skipped because `lock` fails. The locked pointer also keeps an
    // observer alive through its own call, even if it drops its handle there.
    for (const auto& weakObserver : observers) {
        if (const auto observer = weakObserver.lock()) {
            (*observer)(field);
        }
    }
}

TaskHandle AppModel::startTask(MainTask<> task) {
    return spawnMainTask(environment_.mainExecutor, environment_.backgroundExecutor, weak_from_this(),
                         std::move(task));
}

void AppModel::resetPreviewCache() {
    // Captures the core and not `this`, as the posted work may run after the model is gone.
    // Nothing waits for it.
    environment_.backgroundExecutor.post([core = core_] { core->maintenance->removePreviewCache(); });
}

MainTask<> AppModel::appendLog(std::string category, HealthSeverity severity, std::string message,
                               EventLog::LogDetails details) {
    // The closure owns its texts and a share of the core, so the append needs nothing from the
    // model while it runs in the background.
    auto append = [core = core_, category = std::move(category), severity, message = std::move(message),
                   details = std::move(details)] {
        core->events->appendLog(category, severity, message, details);
    };
    // `append` is a local of the coroutine, so it lives in the coroutine's frame across this
    // suspension.
    co_await onBackground(append);
}

}  // namespace inkvault
