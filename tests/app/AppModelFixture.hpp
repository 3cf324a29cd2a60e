#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/seam/ContainerCore.hpp"
#include "InkvaultCore/service/BackgroundServiceManager.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/ProcessScope.hpp"
#include "platform/WorkProgress.hpp"
#include "tests/app/AppModelTestPeer.hpp"
#include "tests/support/FakeWorkspace.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

/// Background work for model tests: run inline (at once, on the posting thread, so the main
/// executor's fake time alone decides when things happen) or queued until the test runs it, newest
/// or oldest first, to make reads complete out of order.
class TestBackgroundExecutor final : public Executor {
  public:
    void post(Task task) override;

    void setRunsInline(bool runsInline) { runsInline_ = runsInline; }
    std::size_t pendingCount() const { return queue_.pendingCount(); }
    bool runOldest() { return queue_.runOne(); }
    bool runNewest() { return queue_.runNewest(); }
    std::size_t runUntilIdle() { return queue_.runUntilIdle(); }

  private:
    bool runsInline_ = true;
    ManualExecutor queue_;
};

/// Wall-clock dates that follow the main executor's fake continuous time, so one `advance` moves
/// timers and dates together.
class MainExecutorClock final : public Clock {
  public:
    MainExecutorClock(const MainExecutor& executor, Date start)
        : executor_(executor), start_(start), origin_(executor.now()) {}
    Date now() const override { return start_ + (executor_.now() - origin_); }

  private:
    const MainExecutor& executor_;
    Date start_;
    ContinuousClock::time_point origin_;
};

/// The helper's login item as tests want it to answer.
class FakeServiceManager final : public BackgroundServiceManaging {
  public:
    HelperRegistrationState helperRegistrationState() override;
    HelperRegistrationState registerHelper() override { return helperRegistrationState(); }
    HelperRegistrationState startHelper() override;
    HelperRegistrationState unregisterHelper() override { return helperRegistrationState(); }
    void openSystemSettingsLoginItems() override {}

    void setState(HelperRegistrationState state);
    /// `startHelper()` throws this message when set.
    void setStartFailure(std::optional<std::string> message);
    int startCount() const;

  private:
    mutable std::mutex mutex_;
    HelperRegistrationState state_ = HelperRegistrationState::enabled;
    std::optional<std::string> startFailure_;
    int startCount_ = 0;
};

/// Faults by operation name for the core the models call: an operation named in `fail` throws a
/// `DomainError` with the given message instead of running, and `beforeOperation` (when set) sees
/// every operation's name first, on the thread that runs it.
class OperationFaults {
  public:
    void fail(const std::string& operation, const std::string& message);
    void heal(const std::string& operation);
    /// How many times the operation was called.
    int calls(const std::string& operation) const;
    void setBeforeOperation(std::function<void(const std::string&)> hook);
    /// `scanSourceNow` answers this without scanning when set.
    void setScanResult(std::optional<BrokerScanResult> result);
    std::optional<BrokerScanResult> scanResult() const;
    /// The calls in the order they were made (each operation's name).
    std::vector<std::string> callOrder() const;

    /// Counts the call, lets `beforeOperation` see it and throws the operation's failure.
    void record(std::string_view operation);

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> failures_;
    std::map<std::string, int, std::less<>> calls_;
    std::vector<std::string> callOrder_;
    std::optional<BrokerScanResult> scanResult_;
    std::function<void(const std::string&)> beforeOperation_;
};

/// The container's core with its faults as its hook; `scanSourceNow` answers the faults' scan
/// result when one is set. (The faults come first, so they exist before the hook can run.)
class FaultInjectingCore final : public OperationFaults, public ContainerCore {
  public:
    explicit FaultInjectingCore(std::shared_ptr<InkvaultContainer> container);

    BrokerScanResult scanSourceNow(const UUID& sourceID, std::stop_token stopToken = {}) override;
};

/// Folder panels answered from a script: each panel takes the next answer (a cancel when none is
/// left) and is recorded. `whileOpen`, when set, runs while the panel is open, before it answers:
/// what the desktop's event loop would run meanwhile (a refresh, another process's change).
class FakeFolderPicker final : public FolderPicker {
  public:
    std::optional<std::filesystem::path> chooseFolder(const FolderPanel& panel) override {
        panels.push_back(panel);
        if (whileOpen) {
            whileOpen(panel);
        }
        if (answers.empty()) {
            return std::nullopt;
        }
        auto answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }

    std::vector<std::optional<std::filesystem::path>> answers;
    std::vector<FolderPanel> panels;
    std::function<void(const FolderPanel&)> whileOpen;
};

class FakePasteboard final : public Pasteboard {
  public:
    void setString(const std::string& text) override { strings.push_back(text); }
    std::vector<std::string> strings;
};

/// Windows that record what the model does with them.
class FakeWindows final : public ApplicationWindows {
  public:
    std::vector<ApplicationWindow> windows() const override { return all; }
    void orderOut(const ApplicationWindow& window) override { actions.push_back("orderOut " + name(window)); }
    void makeKeyAndOrderFront(const ApplicationWindow& window) override {
        actions.push_back("front " + name(window));
    }
    void hideApplication() override { actions.push_back("hide"); }
    void unhideApplication() override { actions.push_back("unhide"); }
    void activateApplication() override { actions.push_back("activate"); }

    std::vector<ApplicationWindow> all;
    std::vector<std::string> actions;

  private:
    static std::string name(const ApplicationWindow& window) { return std::to_string(window.id); }
};

class FakePowerEvents final : public PowerEventSource {
  public:
    std::unique_ptr<Subscription> subscribe(PowerEvent event, std::function<void()> handler) override;
    /// Delivers the event to every current subscriber of its kind.
    void deliver(PowerEvent event);
    std::size_t subscriberCount(PowerEvent event) const;

  private:
    struct Entry {
        PowerEvent event;
        std::function<void()> handler;
    };
    class FakeSubscription;
    mutable std::mutex mutex_;
    std::map<int, Entry> subscribers_;
    int nextID_ = 0;
};

class FakeBundles final : public AppBundleAccess {
  public:
    std::filesystem::path mainBundleURL() const override { return mainBundle; }
    std::optional<std::filesystem::path> mainExecutableURL() const override { return executable; }
    std::optional<BundleVersion> bundleVersion(const std::filesystem::path& url) const override;

    std::filesystem::path mainBundle = "/opt/Inkvault/InkvaultApp.app";
    std::optional<std::filesystem::path> executable =
        "/opt/Inkvault/InkvaultApp.app/Contents/MacOS/InkvaultApp";
    std::map<std::filesystem::path, BundleVersion> versions;
};

class FakeProcesses final : public ProcessLivenessProbe {
  public:
    bool isAlive(std::int64_t pid) const override {
        if (real.contains(pid)) {
            return ScopedProcessLivenessProbe(ProcessScope::currentUser()).isAlive(pid);
        }
        return alive.count(pid) > 0;
    }
    /// Alive, and not started after the record (when a start time is given).
    bool isRecordedProcessAlive(std::int64_t pid, std::optional<Date> recordedAt) const override {
        const auto started = startedAt.find(pid);
        return isAlive(pid) && (!recordedAt || started == startedAt.end() || started->second <= *recordedAt);
    }
    std::set<std::int64_t> alive;
    std::map<std::int64_t, Date> startedAt;
    /// Processes of the test (the idle program) that are alive while they really run; a zombie
    /// counts as ended.
    std::set<std::int64_t> real;
};

/// The histories' identifiers, in the summaries' order.
std::vector<UUID> historyIDs(const std::vector<HistorySummary>& summaries);

/// A recovery source record with a new identifier (not stored).
RecoverySource makeRecoverySource(RecoverySourceType type, const std::filesystem::path& folder,
                                  bool confirmed = true,
                                  RecoverySourceStatus status = RecoverySourceStatus::ready,
                                  bool enabled = true);

/// A temporary home and storage root with the real container over them, the fakes of every seam,
/// a manual main executor whose time also drives the wall clock, and the background executor of
/// the tests. Builds models on demand and records what they publish.
class AppModelFixture {
  public:
    static constexpr Date startTime{1'900'000'000};

    AppModelFixture();
    ~AppModelFixture();

    struct ModelOptions {
        AppLaunchMode launchMode = AppLaunchMode::foregroundUI;
        bool startRefreshLoop = false;
        std::optional<bool> bundledAppLaunchOverride = true;
        bool keepActivationPolicyRegular = false;
        AppModel::HelperPresenceTest helperRuntimePresenceOverride = {};
    };
    std::shared_ptr<AppModel> makeModel(ModelOptions options);
    std::shared_ptr<AppModel> makeModel() { return makeModel(ModelOptions{}); }

    /// Runs the main executor's due tasks and the queued background work until neither has any.
    void settle();
    /// Like `settle`, but runs the newest background work first and leaves the `keep` oldest queued.
    void settleKeepingOldest(std::size_t keep);
    /// Moves time forward, running timers (and the work they cause) at their due times.
    void advance(std::chrono::nanoseconds duration);
    /// Starts `task` on the model and settles.
    void run(const std::shared_ptr<AppModel>& model, MainTask<> task);
    /// A refresh, settled.
    void refresh(const std::shared_ptr<AppModel>& model, bool checkHelper = true);

    Date now() const { return clock.now(); }
    std::vector<RuntimeLogEntry> log(std::string_view category) const;

    // Planting rows in the store.
    RecoverySource addSource(RecoverySourceType type, const std::filesystem::path& folder,
                             bool confirmed = true, RecoverySourceStatus status = RecoverySourceStatus::ready,
                             bool enabled = true);
    DocumentHistory addHistory(const std::string& title);
    /// A snapshot accepted `acceptedAt`, with a blob reference for it.
    SnapshotRecord addSnapshot(const DocumentHistory& history, Date acceptedAt,
                               const std::string& sourceKind = "wordRecoveryFile");
    void savePreview(const UUID& snapshotID, SnapshotPreviewKind kind, std::optional<std::string> text,
                     std::optional<std::string> notice = std::nullopt);
    RecoveryOperation addOperation(const SnapshotRecord& snapshot, RecoveryOperationKind kind,
                                   RecoveryOperationStatus status, Date updatedAt);
    void setMonitoringEnabled(bool enabled);
    /// Lays out an application bundle with the helper inside it, makes it the main bundle and returns
    /// the helper application's path.
    std::filesystem::path installHelperBundle();

    // Declared so that the seams outlive both executors, and the background executor's queued
    // work goes first and the main executor's last.
    TemporaryDirectory folder;
    std::filesystem::path home;
    ScopedEnvironmentVariable homeVariable;
    FakeWorkspace workspace;
    FakePowerEvents powerEvents;
    FakeBundles bundles;
    FakeProcesses processes;
    FakeWindows windows;
    FakeFolderPicker folderPicker;
    FakePasteboard pasteboard;
    std::map<std::string, std::string> environmentVariables;
    int terminationRequests = 0;
    std::vector<ActivationPolicy> activationPolicies;
    /// Every published write of the models made here, in order.
    std::vector<AppModelField> writes;
    ManualMainExecutor mainExecutor;
    MainExecutorClock clock{mainExecutor, startTime};
    /// The models' work, on the main executor's time.
    WorkProgress workProgress{[this] {
        return WorkProgress::TimePoint(std::chrono::duration_cast<WorkProgress::TimePoint::duration>(
            mainExecutor.now().time_since_epoch()));
    }};
    SequentialUUIDSource uuids;
    StoragePaths paths;
    std::shared_ptr<FakeServiceManager> serviceManager = std::make_shared<FakeServiceManager>();
    std::shared_ptr<InkvaultContainer> container;
    std::shared_ptr<FaultInjectingCore> services;
    TestBackgroundExecutor backgroundExecutor;
    /// The broker runtime's hang check, apart from the background work.
    TestBackgroundExecutor hangCheckExecutor;

  private:
    std::vector<AppModel::Observation> observations_;
};

}  // namespace inkvault::testing
