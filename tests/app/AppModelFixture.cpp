/*
 * Implements the fakes and the fixture on which the AppModel tests run. The fixture builds a real
 * InkvaultContainer in its own folder, wraps it in FaultInjectingCore and passes that with the
 * fake environment to each model. Model calls can thus be counted, delayed or made to fail, while
 * the fixture's add and save helpers write straight to the container's repositories and bypass the
 * faults. Queued work moves when settle(), settleKeepingOldest() or advance() drives the
 * executors.
 */
#include "tests/app/AppModelFixture.hpp"

#include <stdexcept>

#include "InkvaultCore/service/ProtectedActionRequestProcessor.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/watch/WatchCoordinator.hpp"
#include "platform/Errors.hpp"

namespace inkvault::testing {

// MARK: TestBackgroundExecutor

void TestBackgroundExecutor::post(Task task) {
    // In inline mode the task has finished before post() returns and never enters the queue, so
    // there is nothing for settleKeepingOldest() to hold back.
    if (runsInline_) {
        task();
    } else {
        queue_.post(std::move(task));
    }
}

// MARK: FakeServiceManager

HelperRegistrationState FakeServiceManager::helperRegistrationState() {
    std::lock_guard lock(mutex_);
    return state_;
}

HelperRegistrationState FakeServiceManager::startHelper() {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so startCount() includes attempts that threw. A start
    // leaves state_ as it is; a test that wants a new registration state has to call setState().
    ++startCount_;
    if (startFailure_) {
        throw DomainError("Inkvault.Test", 1, *startFailure_);
    }
    return state_;
}

void FakeServiceManager::setState(HelperRegistrationState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
}

void FakeServiceManager::setStartFailure(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    startFailure_ = std::move(message);
}

int FakeServiceManager::startCount() const {
    std::lock_guard lock(mutex_);
    return startCount_;
}

// MARK: OperationFaults

void OperationFaults::fail(const std::string& operation, const std::string& message) {
    std::lock_guard lock(mutex_);
    // The failure stays in force for later calls of the same operation until heal() removes it; a
    // second fail() replaces the message.
    failures_[operation] = message;
}

void OperationFaults::heal(const std::string& operation) {
    std::lock_guard lock(mutex_);
    failures_.erase(operation);
}

int OperationFaults::calls(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    // Uses find() because operator[] would insert an entry and cannot be used in a const method;
    // an operation that was never called reports 0.
    const auto found = calls_.find(operation);
    return found == calls_.end() ? 0 : found->second;
}

void OperationFaults::setBeforeOperation(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    beforeOperation_ = std::move(hook);
}

void OperationFaults::setScanResult(std::optional<BrokerScanResult> result) {
    std::lock_guard lock(mutex_);
    scanResult_ = result;
}

std::optional<BrokerScanResult> OperationFaults::scanResult() const {
    std::lock_guard lock(mutex_);
    return scanResult_;
}

std::vector<std::string> OperationFaults::callOrder() const {
    std::lock_guard lock(mutex_);
    return callOrder_;
}

// Runs on entry to an operation: it counts the call, runs the hook, then throws if a failure is
// set. The call is counted first, so a hook that asks for calls() already sees the current one.
void OperationFaults::record(std::string_view operation) {
    std::function<void(const std::string&)> hook;
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        ++calls_[std::string(operation)];
        callOrder_.emplace_back(operation);
        // Hook and failure are copied under the lock and used after it is released, so a hook may
        // call fail(), heal() or calls() without deadlock. A heal() made inside the hook affects
        // the next call, since this call's failure has already been copied.
        hook = beforeOperation_;
        if (const auto found = failures_.find(operation); found != failures_.end()) {
            failure = found->second;
        }
    }
    if (hook) {
        hook(std::string(operation));
    }
    if (failure) {
        throw DomainError("Inkvault.Test", 1, *failure);
    }
}

// MARK: FaultInjectingCore

FaultInjectingCore::FaultInjectingCore(std::shared_ptr<InkvaultContainer> container)
    : ContainerCore(std::move(container), [this](std::string_view operation) { record(operation); }) {}

BrokerScanResult FaultInjectingCore::scanSourceNow(const UUID& sourceID, std::stop_token stopToken) {
    if (const auto result = scanResult()) {
        // A canned scan still passes through enter() under the bare name scanSourceNow before its
        // result is returned, and it skips the container's own scan.
        enter(__func__);
        return *result;
    }
    return ContainerCore::scanSourceNow(sourceID, std::move(stopToken));
}

// MARK: FakePowerEvents

class FakePowerEvents::FakeSubscription final : public PowerEventSource::Subscription {
  public:
    FakeSubscription(FakePowerEvents& source, int id) : source_(source), id_(id) {}
    // Destroying the subscription is what unsubscribes. It takes the source's mutex, so it must
    // not happen while that mutex is held on the same thread, and the source has to outlive its
    // subscriptions because they keep a reference to it.
    ~FakeSubscription() override {
        std::lock_guard lock(source_.mutex_);
        source_.subscribers_.erase(id_);
    }

  private:
    FakePowerEvents& source_;
    int id_;
};

std::unique_ptr<PowerEventSource::Subscription> FakePowerEvents::subscribe(PowerEvent event,
                                                                           std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    // Ids are handed out in rising order and not reused, so a subscription erases its own entry
    // and no later one.
    const int id = nextID_++;
    subscribers_.emplace(id, Entry{event, std::move(handler)});
    return std::make_unique<FakeSubscription>(*this, id);
}

void FakePowerEvents::deliver(PowerEvent event) {
    // The handlers are copied out and called without the lock, so a handler may subscribe or drop
    // a subscription. The copy also means that a handler whose subscription ends during this
    // delivery can still be called once more.
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : subscribers_) {
            if (entry.event == event) {
                handlers.push_back(entry.handler);
            }
        }
    }
    for (const auto& handler : handlers) {
        handler();
    }
}

std::size_t FakePowerEvents::subscriberCount(PowerEvent event) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(subscribers_.begin(), subscribers_.end(),
                      [&](const auto& entry) { return entry.second.event == event; }));
}

// MARK: FakeBundles

std::optional<BundleVersion> FakeBundles::bundleVersion(const std::filesystem::path& url) const {
    // Paths are compared as written, without resolving links or dots, so a test must register the
    // same spelling that the model will ask for.
    const auto found = versions.find(url);
    return found == versions.end() ? std::nullopt : std::optional(found->second);
}

// MARK: AppModelFixture

AppModelFixture::AppModelFixture()
    : home(folder / "home"), homeVariable("HOME", home.native()), paths(folder / "Inkvault") {
    // The member initializers have already passed this path on as HOME; the directories are made
    // here, before the container is built on them.
    std::filesystem::create_directories(home);
    paths.prepareDirectories(FileManager::defaultManager());
    container = std::make_shared<InkvaultContainer>(paths, serviceManager, clock, uuids);
    // Shares the same container, so records saved by the fixture's helpers are visible to calls
    // made through the faulty core.
    services = std::make_shared<FaultInjectingCore>(container);
}

AppModelFixture::~AppModelFixture() = default;

// Builds a model on the fixture's shared fakes. The callbacks capture this, so the fixture must
// outlive the model; the caller receives the owning pointer, and the fixture stores just the
// result of observe().
std::shared_ptr<AppModel> AppModelFixture::makeModel(ModelOptions options) {
    AppModelEnvironment environment{
        .mainExecutor = mainExecutor,
        .backgroundExecutor = backgroundExecutor,
        .hangCheckExecutor = hangCheckExecutor,
        .clock = clock,
        .workspace = workspace,
        .powerEvents = powerEvents,
        .bundles = bundles,
        .processes = processes,
        .windows = windows,
        .folderPicker = folderPicker,
        .pasteboard = pasteboard,
        .terminateApplication = [this](const std::string&) { ++terminationRequests; },
        .environmentVariable = [this](const std::string& name) -> std::optional<std::string> {
            // Looks in the fixture's own map and not in the process environment, so a variable set
            // on the host cannot change a result.
            const auto found = environmentVariables.find(name);
            return found == environmentVariables.end() ? std::nullopt : std::optional(found->second);
        },
        .workProgress = workProgress,
    };
    auto model = AppModel::create(
        services, std::move(environment), options.launchMode, options.startRefreshLoop,
        options.bundledAppLaunchOverride, [keep = options.keepActivationPolicyRegular] { return keep; },
        [this](ActivationPolicy policy) {
            // Records the policy and reports success, as if the change had been accepted.
            activationPolicies.push_back(policy);
            return true;
        },
        options.helperRuntimePresenceOverride);
    // Models from one fixture append to the same list, so writes cannot tell which model a field
    // belongs to.
    observations_.push_back(model->observe([this](AppModelField field) { writes.push_back(field); }));
    return model;
}

void AppModelFixture::settle() {
    // Work on one executor can post to another, so rounds repeat until one runs nothing. The
    // counts are added and not joined with ||, which would skip the later executors once the first
    // had work. For example, a background task that posts its result to the main executor runs in
    // round one, the result in round two, and round three returns 0.
    while (mainExecutor.runUntilIdle() + backgroundExecutor.runUntilIdle() +
               hangCheckExecutor.runUntilIdle() >
           0) {
    }
}

// Holds back the oldest background tasks while newer ones finish, so a test can let results arrive
// out of order. With keep at 1 and three tasks pending, the newest is run twice and the oldest
// stays.
void AppModelFixture::settleKeepingOldest(std::size_t keep) {
    for (;;) {
        // Comes first in each round because main work may post new background tasks, and so that
        // the results of the last one run are applied before returning. The hang check executor is
        // left alone.
        mainExecutor.runUntilIdle();
        if (backgroundExecutor.pendingCount() <= keep) {
            return;
        }
        backgroundExecutor.runNewest();
    }
}

void AppModelFixture::advance(std::chrono::nanoseconds duration) {
    // Queued work has to run first so that its delays start before the jump; otherwise they would
    // be counted from the later time. The second settle() runs what has come due.
    settle();
    mainExecutor.advance(duration);
    settle();
}

void AppModelFixture::run(const std::shared_ptr<AppModel>& model, MainTask<> task) {
    // Starting the task does not finish it; the settle() that follows also completes other queued
    // work, so a test sees the final state and not one in between.
    model->startTask(std::move(task));
    settle();
}

void AppModelFixture::refresh(const std::shared_ptr<AppModel>& model, bool checkHelper) {
    run(model, model->refresh(checkHelper));
}

std::vector<RuntimeLogEntry> AppModelFixture::log(std::string_view category) const {
    return readRuntimeLog(paths.logsDirectory() / "runtime.log", category);
}

std::vector<UUID> historyIDs(const std::vector<HistorySummary>& summaries) {
    std::vector<UUID> result;
    for (const auto& summary : summaries) {
        // Order and duplicates are kept, so a test can compare the sequence of histories as well
        // as their identity.
        result.push_back(summary.history.id);
    }
    return result;
}

RecoverySource makeRecoverySource(RecoverySourceType type, const std::filesystem::path& folder,
                                  bool confirmed, RecoverySourceStatus status, bool enabled) {
    // Builds the value without saving it and leaves its dates unset; addSource() fills those in.
    RecoverySource source;
    source.id = UUID::random();
    source.displayPath = folder.native();
    source.sourceType = type;
    source.isUserConfirmedDefault = confirmed;
    source.enabled = enabled;
    source.status = status;
    return source;
}

RecoverySource AppModelFixture::addSource(RecoverySourceType type, const std::filesystem::path& sourceFolder,
                                          bool confirmed, RecoverySourceStatus status, bool enabled) {
    auto source = makeRecoverySource(type, sourceFolder, confirmed, status, enabled);
    source.createdAt = now();
    source.updatedAt = now();
    // Goes to the repository and not to a model, so a model's recoverySources does not change by
    // this call itself.
    container->recoverySourceRepository().save(source);
    return source;
}

DocumentHistory AppModelFixture::addHistory(const std::string& title) {
    return container->historyRepository().resolveHistory(title, BindingState::lowConfidence, std::nullopt);
}

SnapshotRecord AppModelFixture::addSnapshot(const DocumentHistory& history, Date acceptedAt,
                                            const std::string& sourceKind) {
    SnapshotRecord snapshot;
    snapshot.id = UUID::random();
    snapshot.historyID = history.id;
    // Hashing the fresh id gives each snapshot its own digest. It is a digest of the id and not of
    // any content, and nothing here writes content to go with it.
    snapshot.blobSHA256 = sha256Hex(snapshot.id.uuidString());
    // A new random id, not that of a source saved with addSource(), so do not expect to find the
    // source through the snapshot.
    snapshot.sourceID = UUID::random();
    snapshot.sourceKind = sourceKind;
    // The extension is .docx whatever sourceKind says; a test about Excel or PowerPoint has to go
    // by the kind.
    snapshot.fileName = history.title + ".docx";
    snapshot.acceptedAt = acceptedAt;
    snapshot.byteSize = 10;
    snapshot.ingestVersion = "test";
    container->historyRepository().insertSnapshot(snapshot, BindingState::lowConfidence);
    return snapshot;
}

void AppModelFixture::savePreview(const UUID& snapshotID, SnapshotPreviewKind kind,
                                  std::optional<std::string> text, std::optional<std::string> notice) {
    SnapshotPreview preview;
    preview.snapshotID = snapshotID;
    preview.generatorVersion = "test";
    preview.kind = kind;
    preview.plainText = std::move(text);
    preview.notice = std::move(notice);
    preview.generatedAt = now();
    container->historyRepository().savePreview(preview);
}

RecoveryOperation AppModelFixture::addOperation(const SnapshotRecord& snapshot, RecoveryOperationKind kind,
                                                RecoveryOperationStatus status, Date updatedAt) {
    RecoveryOperation operation;
    operation.id = UUID::random();
    operation.snapshotID = snapshot.id;
    // Taken from the snapshot so that operation and snapshot agree on their source.
    operation.sourceID = snapshot.sourceID;
    operation.kind = kind;
    operation.status = status;
    // The same text is used for each status, so it says nothing about the outcome; read status for
    // that.
    operation.message = "In progress.";
    // Both dates take the one argument, so an operation's age can be set freely, but it never
    // looks as if it had changed after creation.
    operation.createdAt = updatedAt;
    operation.updatedAt = updatedAt;
    container->recoveryOperationRepository().save(operation);
    return operation;
}

void AppModelFixture::setMonitoringEnabled(bool enabled) {
    // Changes the stored setting; the published settings of a model are not touched here.
    container->appSettingsRepository().setMonitoringEnabled(enabled);
}

// Lays out an app bundle with the helper nested in its login items and points the fake bundles at
// it. Just directories are made: the executable path names no file, so a test that needs one must
// create it. Returns the helper's path.
std::filesystem::path AppModelFixture::installHelperBundle() {
    const auto bundle = folder / "Build" / "InkvaultApp.app";
    const auto helper = bundle / "Contents" / "Library" / "LoginItems" / "InkvaultMonitor.app";
    std::filesystem::create_directories(helper / "Contents" / "MacOS");
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    // Set after the folders exist and seen by the fixture's models through the shared bundles
    // object.
    bundles.mainBundle = bundle;
    bundles.executable = bundle / "Contents" / "MacOS" / "InkvaultApp";
    return helper;
}

}  // namespace inkvault::testing
