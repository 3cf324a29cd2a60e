#include "InkvaultMonitor/MonitorProgram.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

#include "InkvaultCore/capture/SnapshotIngestor.hpp"
#include "InkvaultCore/service/BackgroundServiceManager.hpp"
#include "InkvaultCore/service/BrokerJudgment.hpp"
#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "InkvaultCore/service/HungRuntimeEnding.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/service/StoreOpenWait.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/store/StorageRootProcessScope.hpp"
#include "InkvaultCore/watch/BrokerStagingService.hpp"
#include "InkvaultMonitor/HelperHeartbeat.hpp"
#include "InkvaultMonitor/HelperInstanceLock.hpp"
#include "InkvaultMonitor/HiddenBrokerLaunchController.hpp"
#include "InkvaultMonitor/StagedQueueWorker.hpp"
#include "InkvaultMonitor/StagingFolderWatch.hpp"
#include "InkvaultMonitor/StandInTimer.hpp"
#include "InkvaultMonitor/SystemProcesses.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/Errors.hpp"
#include "platform/FileManager.hpp"
#include "platform/LoginItem.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/ProcessEndWatch.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/TerminationSignals.hpp"
#include "platform/WorkProgress.hpp"

namespace inkvault {
namespace {

constexpr int exitFailure = 1;
constexpr int exitUsage = 64;

constexpr std::string_view lifecycleCategory = "helper_lifecycle";

/// Writes a timer's failures to the runtime log once when they begin and once when they end, so a
/// database that stays unavailable does not fill the log every few seconds.
class FailureReport {
  public:
    FailureReport(std::shared_ptr<RuntimeDiagnosticsLogger> logger, std::string_view category,
                  std::string_view failedMessage, std::string_view recoveredMessage)
        : logger_(std::move(logger)),
          category_(category),
          failedMessage_(failedMessage),
          recoveredMessage_(recoveredMessage) {}

    void run(const std::function<void()>& work) {
        try {
            work();
        } catch (...) {
            if (!failing_) {
                failing_ = true;
                logger_->append(category_, HealthSeverity::error, failedMessage_,
                                {{"error", localizedDescription(std::current_exception())}});
            }
            return;
        }
        if (failing_) {
            failing_ = false;
            logger_->append(category_, HealthSeverity::info, recoveredMessage_);
        }
    }

  private:
    std::shared_ptr<RuntimeDiagnosticsLogger> logger_;
    std::string_view category_;
    std::string_view failedMessage_;
    std::string_view recoveredMessage_;
    bool failing_ = false;
};

/// Runs `task` on the executor now and then again `interval` after each run has ended.
void repeatEvery(MainExecutor& executor, std::chrono::nanoseconds interval, std::function<void()> task,
                 std::chrono::nanoseconds delay = {}) {
    executor.postAfter(delay, [&executor, interval, task = std::move(task)]() mutable {
        task();
        repeatEvery(executor, interval, std::move(task), interval);
    });
}

/// The helper's `HungBrokerEnding`: the framework's ender over the helper's store and scope.
class StoreHungBrokerEnding final : public HungBrokerEnding {
  public:
    StoreHungBrokerEnding(HungRuntimeEnder& ender, const ProcessLivenessProbe& liveness)
        : ender_(ender), liveness_(liveness) {}
    bool endHungBroker(std::int64_t pid) override {
        auto ending = ender_.endHungBroker(pid);
        if (!ending || !ending->replaced()) {
            return false;
        }
        // Its process-ending lock is held until the replacement has started.
        lastEnding_ = std::move(ending);
        return true;
    }
    void replacementStarted() override { lastEnding_.reset(); }
    void watchBroker(std::int64_t pid) override { ender_.watchIO(pid); }
    bool heldBrokerRuns() override {
        // One with SIGKILL pending never runs again: its locks are taken over.
        const auto held = ender_.heldByKernel(RuntimeRole::broker);
        return std::any_of(held.begin(), held.end(), [&](std::int64_t pid) {
            return keepsAnotherBrokerOut(brokerProcessState(liveness_, pid, std::nullopt));
        });
    }

  private:
    HungRuntimeEnder& ender_;
    const ProcessLivenessProbe& liveness_;
    std::optional<HungProcessEnding> lastEnding_;
};

/// Withholds the heartbeat while the helper's work makes no progress (`StalledWorkGate`), and
/// writes to the runtime log once when that begins and once when it ends.
class HelperStalledWorkGate {
  public:
    explicit HelperStalledWorkGate(std::shared_ptr<RuntimeDiagnosticsLogger> logger)
        : logger_(std::move(logger)) {}

    /// Whether the heartbeat may be recorded now.
    bool allowsHeartbeat() {
        if (const auto change = gate_.look(WorkProgress::process())) {
            if (change->stall) {
                logger_->append(
                    "helper_heartbeat", HealthSeverity::error,
                    "The helper's work has made no progress for too long; its heartbeat is withheld so "
                    "that it is replaced.",
                    StalledWorkGate::details(*change->stall));
            } else {
                logger_->append("helper_heartbeat", HealthSeverity::info,
                                "The helper's work moves on again; its heartbeat is recorded again.");
            }
        }
        return gate_.allowsHeartbeat();
    }

  private:
    std::shared_ptr<RuntimeDiagnosticsLogger> logger_;
    StalledWorkGate gate_;
};

std::string_view signalName(int signalNumber) {
    return signalNumber == SIGINT ? "SIGINT" : "SIGTERM";
}

/// The helper's life once it holds the helper lock; returns the exit status.
int serve(const StoragePaths& paths, const std::shared_ptr<RuntimeDiagnosticsLogger>& logger,
          std::stop_source& stopSource) {
    const std::int64_t pid = ::getpid();
    std::shared_ptr<InkvaultContainer> container;
    // A store that cannot be opened for a while (no room, another process holds it) is waited for:
    // monitoring goes on once it opens, and nothing else would start the helper again before the
    // next log-in.
    bool waited = false;
    bool opened = false;
    try {
        opened = openStoreWhenPossible(
            [&] {
                // The helper never registers or starts itself as a login item: that is the
                // application's part.
                auto backgroundServiceManager = std::make_shared<BackgroundServiceManager>(
                    std::make_shared<AutostartLoginItemProvider>(
                        AutostartLoginItemProvider::ExecutableTable{}),
                    std::string(InkvaultBundleConfiguration::helperBundleIdentifier),
                    /*useManagedLoginItem=*/false);
                container = std::make_shared<InkvaultContainer>(paths, std::move(backgroundServiceManager));
            },
            [&](std::string_view cause, const std::exception_ptr& error) {
                waited = true;
                logger->append(
                    lifecycleCategory, HealthSeverity::warning,
                    "The helper waits for the metadata store, which cannot be opened now. It tries "
                    "again after a pause of at most a minute and begins its work once it opens.",
                    {{"cause", std::string(cause)},
                     {"error", localizedDescription(error)},
                     {"pid", std::to_string(pid)},
                     {"storage_root", paths.rootDirectory().string()}});
            },
            [&](std::chrono::seconds pause) { return pauseUnlessStopped(pause, stopSource.get_token()); });
    } catch (...) {
        logger->append(lifecycleCategory, HealthSeverity::error,
                       "The helper could not open the metadata store.",
                       {{"error", localizedDescription(std::current_exception())},
                        {"storage_root", paths.rootDirectory().string()}});
        return exitFailure;
    }
    if (!opened) {
        logger->append(lifecycleCategory, HealthSeverity::info,
                       "Helper stopped while it waited for the metadata store.",
                       {{"pid", std::to_string(pid)}});
        return 0;
    }
    if (waited) {
        logger->append(lifecycleCategory, HealthSeverity::info,
                       "The metadata store opened; the helper begins its work.",
                       {{"pid", std::to_string(pid)}});
    }

    // From a stop on, nothing waits for a database another process holds: the ingest under way and
    // the heartbeat's clearing are tried without waiting, and what the helper holds (a claimed row)
    // stays for the next helper.
    const std::stop_callback stopWaitingForTheStore(
        stopSource.get_token(), [store = container->metadataStore()] { store->stopWaiting(); });
    const auto ingestor = container->snapshotIngestor();
    InotifyStagingWatch stagingWatch(
        paths.stagingDirectory(), &SnapshotIngestor::isStagingQueueFileName,
        [&logger, &paths](const std::string& message, int error) {
            RuntimeDiagnosticsLogger::Details details{{"directory_path", paths.stagingDirectory().string()}};
            if (error != 0) {
                details.emplace("error", std::generic_category().message(error));
            }
            logger->append("helper_staging_watch", HealthSeverity::warning, message, details);
        });
    StagedQueueWorker worker(
        container->stagedCandidateRepository(),
        [&ingestor](const StagedCandidate& candidate) { return ingestor->ingestStagedCandidate(candidate); },
        // Asked at every idle round: after one search that finds nothing, it looks only at snapshots
        // added since, so an idle helper's work does not grow with the store.
        [&ingestor] {
            return ingestor->backfillMissingPreviewsIfNeeded(HelperSchedule::previewBackfillBatchSize);
        },
        [&ingestor](const StagedCandidate& candidate) { ingestor->discardStagedFile(candidate); },
        stagingWatch, logger, SystemClock::shared(), "InkvaultMonitor:" + std::to_string(pid));
    HelperHeartbeat heartbeat(container->appSettingsRepository(), container->recoverySourceRepository(),
                              container->serviceStateRepository(), container->healthMonitor(),
                              SystemClock::shared(), pid);

    std::optional<std::filesystem::path> applicationExecutable;
    if (const auto helperExecutable = currentExecutableURL()) {
        applicationExecutable = enclosingApplicationExecutableURL(*helperExecutable);
    }
    // The brokers and windows of this helper are the processes that serve its storage root.
    const StorageRootProcessScope processScope(container->storagePaths().rootDirectory());
    // The end of the recorded broker, or of the one started last, starts a check at once (set once
    // the check exists), so that a broker killed or crashed is replaced within moments, not once its
    // heartbeat has grown old or at the next check.
    std::function<void()> checkAtOnce;
    ProcessEndWatch brokerEnd([&checkAtOnce](std::int64_t) {
        if (checkAtOnce) {
            checkAtOnce();
        }
    });
    SystemProcessChecks processes(applicationExecutable, processScope, ProcessTable::system(),
                                  container->storagePaths().brokerWatchLockURL(),
                                  FileManager::defaultManager(), &brokerEnd);
    DetachedBrokerLauncher launcher(applicationExecutable, &brokerEnd);
    const ScopedProcessLivenessProbe liveness(processScope);
    HungRuntimeEnder hungRuntimeEnder(
        *container->metadataStore(), logger, liveness, SystemClock::shared(),
        RuntimeHangPolicy::terminationGrace, std::make_shared<HungRuntimeEnderMemory>(),
        FileManager::defaultManager(), container->storagePaths().stagingDirectory(),
        [staging = container->brokerStagingService()](const std::filesystem::path& copy) {
            return staging->recoveryFileOfStagedCopy(copy).value_or(copy);
        },
        container->storagePaths().processEndingLockURL(), stopSource.get_token(),
        container->storagePaths().brokerWatchLockURL());
    StoreHungBrokerEnding hungBrokers(hungRuntimeEnder, liveness);
    HiddenBrokerLaunchController brokerLaunch(
        container->appSettingsRepository(), container->serviceStateRepository(),
        container->brokerLockRepository(), processes, launcher, hungBrokers, logger, SystemClock::shared());

    try {
        (void)ingestor->discardSettledStagedFiles();
    } catch (...) {
        logger->append("helper_queue", HealthSeverity::warning,
                       "The staged files of settled candidates could not be looked for.",
                       {{"error", localizedDescription(std::current_exception())}});
    }
    FailureReport heartbeatReport(logger, "helper_heartbeat", "The helper's heartbeat could not be recorded.",
                                  "The helper's heartbeat is recorded again.");
    logger->append(
        lifecycleCategory, HealthSeverity::info, "Helper started.",
        {{"pid", std::to_string(pid)},
         {"storage_root", paths.rootDirectory().string()},
         {"application", applicationExecutable ? applicationExecutable->string() : std::string("none")}});

    // One timer on the main thread checks the broker and then records the heartbeat, in one
    // wake-up. A heartbeat that waits out the store's busy timeout (a broker frozen while it holds
    // the database) is covered by a stand-in that checks the broker on time meanwhile, so the check
    // that replaces that broker is never held up.
    RunLoopMainExecutor executor;
    // Set once the database file turned out removed or replaced: from then on the store refuses
    // every statement, and the helper stops instead of retrying into it.
    std::atomic<bool> databaseGone = false;
    const auto databaseStillThere = [&] {
        if (databaseGone) {
            return false;
        }
        const auto problem = container->metadataStore()->checkDatabaseFile();
        if (!problem) {
            return true;
        }
        if (databaseGone.exchange(true)) {
            return false;  // the stand-in found it first
        }
        logger->append(
            lifecycleCategory, HealthSeverity::error,
            "The metadata database was " + std::string(metadataDatabaseProblemName(*problem)) +
                " while the helper ran. The helper stops ingesting and exits; staged files stay in "
                "the staging folder for a helper that has a database.",
            {{"pid", std::to_string(pid)}, {"database_path", paths.metadataDatabaseURL().string()}});
        stopSource.request_stop();
        return false;
    };
    FailureReport brokerReport(logger, "helper_broker_launch", "Whether a broker lives could not be read.",
                               "Whether a broker lives can be read again.");
    StandInTimer brokerCheck(HelperSchedule::brokerCheckInterval, [&] {
        // A helper that stops starts and ends no broker.
        if (!stopSource.stop_requested() && databaseStillThere()) {
            brokerReport.run([&] {
                // An ending's event that a full store refused is recorded as soon as it takes it.
                hungRuntimeEnder.recordPendingEvents();
                (void)brokerLaunch.check(stopSource.get_token());
            });
        }
    });
    checkAtOnce = [&brokerCheck] { brokerCheck.runTask(); };
    // Ended before the check goes: the watch's thread runs it.
    const struct StopBrokerEndWatch {
        ProcessEndWatch& watch;
        ~StopBrokerEndWatch() { watch.stop(); }
    } stopBrokerEndWatch{brokerEnd};
    HelperStalledWorkGate stalledWork(logger);
    // Said by the first heartbeat that the store takes.
    std::optional<std::string> startupResult = "Helper started.";
    const auto beat = [&] {
        brokerCheck.cover([&] {
            if (databaseStillThere() && stalledWork.allowsHeartbeat()) {
                heartbeatReport.run([&] {
                    heartbeat.record(startupResult);
                    startupResult.reset();
                });
            }
        });
    };
    // The queue's rounds begin once the first beat has been recorded (or has given up), so that a
    // capture of this helper never comes before its record.
    std::optional<std::thread> queueThread;
    // The first check and then the first beat at once: the check comes before any write of the
    // helper's, so a broker is started (monitoring on, none running) also while another program
    // holds the database, when the beat waits out the store's busy timeout.
    repeatEvery(executor, HelperSchedule::heartbeatInterval, [&] {
        brokerCheck.runTask();
        beat();
        if (!queueThread) {
            queueThread.emplace([&] {
                worker.run(stopSource.get_token());
                executor.stop();
            });
        }
    });
    executor.run();
    queueThread->join();

    // Without its database there is no heartbeat to clear.
    if (!databaseGone) {
        try {
            heartbeat.clear("Helper stopped.");
        } catch (...) {
            logger->append("helper_heartbeat", HealthSeverity::error,
                           "The helper's heartbeat could not be cleared.",
                           {{"error", localizedDescription(std::current_exception())}});
        }
    }
    logger->append(lifecycleCategory, HealthSeverity::info, "Helper stopped.",
                   {{"pid", std::to_string(pid)}});
    return databaseGone ? exitFailure : 0;
}

}  // namespace

void stopOnTerminationSignal(std::stop_source& stop, RuntimeDiagnosticsLogger& logger, int signalNumber) {
    if (stop.stop_requested()) {
        return;
    }
    logger.append(lifecycleCategory, HealthSeverity::info, "Stopping after the ingest under way, if any.",
                  {{"signal", std::string(signalName(signalNumber))}});
    stop.request_stop();
}

int runMonitor(int argc, char** /*argv*/) {
    if (argc > 1) {
        std::cerr << "InkvaultMonitor takes no arguments; it serves the storage root of its environment "
                     "(INKVAULT_STORAGE_ROOT).\n";
        return exitUsage;
    }
    std::optional<StoragePaths> paths;
    try {
        paths =
            StoragePaths::makeDefault(FileManager::defaultManager(),
                                      InkvaultBundleConfiguration::appGroupIdentifier, processEnvironment());
    } catch (...) {
        std::cerr << "InkvaultMonitor: the storage root cannot be prepared: "
                  << localizedDescription(std::current_exception()) << "\n";
        return exitFailure;
    }
    const auto logger = std::make_shared<RuntimeDiagnosticsLogger>(paths->logsDirectory());

    // Before any thread exists: from here on only the waiting thread takes the signals. (One that
    // comes earlier ends the process at once, which is harmless: nothing has been touched.)
    std::stop_source stopSource;
    const TerminationSignals signals([&stopSource, logger](int signalNumber) {
        stopOnTerminationSignal(stopSource, *logger, signalNumber);
    });

    std::optional<HelperInstanceLock> instanceLock;
    try {
        instanceLock = HelperInstanceLock::tryAcquire(paths->helperLockURL());
    } catch (...) {
        logger->append(lifecycleCategory, HealthSeverity::error, "The helper lock could not be taken.",
                       {{"error", localizedDescription(std::current_exception())},
                        {"lock_path", paths->helperLockURL().string()}});
        return exitFailure;
    }
    if (!instanceLock) {
        logger->append(
            lifecycleCategory, HealthSeverity::info,
            "Another helper already serves this storage root; this one exits.",
            {{"pid", std::to_string(::getpid())}, {"storage_root", paths->rootDirectory().string()}});
        return 0;
    }
    return serve(*paths, logger, stopSource);
}

}  // namespace inkvault
