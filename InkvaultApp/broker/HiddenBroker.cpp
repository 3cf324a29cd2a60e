#include "InkvaultApp/broker/HiddenBroker.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <signal.h>
#include <unistd.h>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/broker/HiddenBrokerSeams.hpp"
#include "InkvaultApp/seam/ContainerCore.hpp"
#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/service/StoreOpenWait.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/store/StorageRootProcessScope.hpp"
#include "platform/Errors.hpp"
#include "platform/Executor.hpp"
#include "platform/FileManager.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/ProcessScope.hpp"
#include "platform/SystemLog.hpp"
#include "platform/TerminationSignals.hpp"
#include "platform/WorkspaceDesktop.hpp"

namespace inkvault {
namespace {

constexpr std::string_view lifecycleCategory = "hidden_broker";
/// Threads for the model's blocking work: the store, the disk and the desktop's answers.
constexpr std::size_t backgroundThreads = 2;

void writeError(const std::string& text) {
    const std::string line = "InkvaultApp: " + text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

/// Appends to the runtime log of this process's storage root, where it can be written (the
/// system log and standard error have what matters where it cannot).
void appendToRuntimeLog(HealthSeverity severity, std::string_view message,
                        RuntimeDiagnosticsLogger::Details details) {
    try {
        const auto paths =
            StoragePaths::makeDefault(FileManager::defaultManager(),
                                      InkvaultBundleConfiguration::appGroupIdentifier, processEnvironment());
        details.emplace("pid", std::to_string(::getpid()));
        RuntimeDiagnosticsLogger(paths.logsDirectory()).append(lifecycleCategory, severity, message, details);
    } catch (...) {
        // The storage root itself is what failed, or its disk is full.
    }
}

/// Reports a container that could not be built wherever it can still be read.
void reportStartupFailure(const std::string& description) {
    writeError("the hidden broker cannot start: " + description);
    SystemLogger(std::string(diagnosticsLogSubsystem), std::string(lifecycleCategory))
        .error("[diag] hidden_broker: cannot start: " + description);
    appendToRuntimeLog(HealthSeverity::error, "Hidden broker could not start.", {{"error", description}});
}

/// Writes to the runtime log (and the system log, for a log on a full disk) that the broker waits
/// for the store, and why.
void reportStoreWait(std::string_view cause, const std::string& description) {
    SystemLogger(std::string(diagnosticsLogSubsystem), std::string(lifecycleCategory))
        .error("[diag] hidden_broker: waits for the metadata store: " + description);
    appendToRuntimeLog(HealthSeverity::warning,
                       "The hidden broker waits for the metadata store, which cannot be opened now. It tries "
                       "again after a pause of at most a minute and starts once it opens.",
                       {{"cause", std::string(cause)}, {"error", description}});
}

}  // namespace

int runHiddenBroker() {
    // Before any thread exists: from here on only the waiting thread takes the signals, and it only
    // asks the main loop to end.
    RunLoopMainExecutor mainExecutor;
    std::function<void(const std::string& reason)> terminate;
    // Also ends a wait for the store at once, before the main loop runs.
    std::stop_source stopSource;
    const TerminationSignals signals([&mainExecutor, &terminate, &stopSource](int signalNumber) {
        stopSource.request_stop();
        mainExecutor.post([&terminate, signalNumber] {
            terminate(signalNumber == SIGINT ? "asked to end (SIGINT)" : "asked to end (SIGTERM)");
        });
    });

    std::shared_ptr<InkvaultContainer> container;
    bool waited = false;
    try {
        // A store that cannot be opened for a while (no room, another process holds it) is waited
        // for, as the helper that starts this broker waits for it.
        const bool opened = openStoreWhenPossible(
            [&] { container = InkvaultContainer::makeDefault(); },
            [&](std::string_view cause, const std::exception_ptr& error) {
                waited = true;
                reportStoreWait(cause, localizedDescription(error));
            },
            [&](std::chrono::seconds pause) { return pauseUnlessStopped(pause, stopSource.get_token()); });
        if (!opened) {
            return EXIT_SUCCESS;
        }
    } catch (...) {
        reportStartupFailure(localizedDescription(std::current_exception()));
        return EXIT_FAILURE;
    }
    const auto logger = container->diagnosticsLogger();
    logger->append(lifecycleCategory, HealthSeverity::info, "Hidden broker started.",
                   {{"pid", std::to_string(::getpid())},
                    {"storage_root", container->storagePaths().rootDirectory().string()}});
    if (waited) {
        logger->append(lifecycleCategory, HealthSeverity::info,
                       "The metadata store opened; the hidden broker starts its work.",
                       {{"pid", std::to_string(::getpid())}});
    }

    // Only the processes that serve this storage root are the helper and the brokers of this broker.
    const StorageRootProcessScope processScope(container->storagePaths().rootDirectory());
    const ScopedProcessLivenessProbe processes(processScope);
    const DesktopWorkspace workspace(ProcessTable::system(), UserHome::system(), std::chrono::seconds(10),
                                     processScope);
    NoPowerEvents powerEvents;
    const ProgramBundleAccess bundles;
    NoUserInteraction userInteraction;
    auto background = std::make_unique<ThreadPoolExecutor>(backgroundThreads);
    auto hangCheck = std::make_unique<ThreadPoolExecutor>(1);
    std::shared_ptr<AppModel> model;
    // Why it ends, for its last line in the runtime log: the first reason given.
    std::optional<std::string> stopReason;
    terminate = [&](const std::string& reason) {
        if (stopReason) {
            return;
        }
        stopReason = reason;
        if (model) {
            model->shutdownBrokerForTermination();
        }
        mainExecutor.stop();
    };
    AppModelEnvironment environment{
        .mainExecutor = mainExecutor,
        .backgroundExecutor = *background,
        .hangCheckExecutor = *hangCheck,
        .clock = SystemClock::shared(),
        .workspace = workspace,
        .powerEvents = powerEvents,
        .bundles = bundles,
        .processes = processes,
        .windows = ApplicationWindows::headless(),
        .folderPicker = userInteraction,
        .pasteboard = userInteraction,
        .terminateApplication = [&terminate](const std::string& reason) { terminate(reason); },
    };
    model = AppModel::create(
        std::make_shared<ContainerCore>(container), std::move(environment), AppLaunchMode::hiddenBroker,
        /*startRefreshLoop=*/true,
        /*bundledAppLaunchOverride=*/std::nullopt,
        /*shouldKeepActivationPolicyRegular=*/[] { return false; },
        /*setActivationPolicy=*/[](ActivationPolicy) { return true; });
    mainExecutor.run();

    model.reset();
    background.reset();  // Waits for the work under way, the broker's stop among it.
    hangCheck.reset();
    mainExecutor.runPending();
    logger->append(
        lifecycleCategory, HealthSeverity::info, "Hidden broker stopped.",
        {{"pid", std::to_string(::getpid())}, {"reason", stopReason.value_or("its main loop ended")}});
    return EXIT_SUCCESS;
}

}  // namespace inkvault
