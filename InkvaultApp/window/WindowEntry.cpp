#include "InkvaultApp/window/WindowEntry.hpp"

#include <QApplication>
#include <QSettings>
#include <QSysInfo>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>

#include "InkvaultApp/broker/HiddenBrokerSeams.hpp"
#include "InkvaultApp/seam/ContainerCore.hpp"
#include "InkvaultApp/window/QtMainExecutor.hpp"
#include "InkvaultApp/window/WindowApplication.hpp"
#include "InkvaultApp/window/WindowApplicationInstance.hpp"
#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/store/StorageRootProcessScope.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/Executor.hpp"
#include "platform/ProcessScope.hpp"
#include "platform/SystemLog.hpp"
#include "platform/TerminationSignals.hpp"
#include "platform/WorkspaceDesktop.hpp"

#ifndef INKVAULT_UPDATE_FEED_URL
#define INKVAULT_UPDATE_FEED_URL ""
#endif

namespace inkvault {

namespace {

/// Threads for the model's blocking work: the store, the disk and the desktop's answers.
constexpr std::size_t backgroundThreads = 2;

/// The status item's defaults in the application's settings file (`QSettings`).
class SettingsUserDefaults final : public UserDefaults {
  public:
    bool contains(std::string_view key) const override { return settings_.contains(qt(key)); }
    void setDouble(std::string_view key, double value) override { settings_.setValue(qt(key), value); }
    void setBool(std::string_view key, bool value) override { settings_.setValue(qt(key), value); }
    void synchronize() override { settings_.sync(); }

  private:
    static QString qt(std::string_view text) {
        return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    }
    mutable QSettings settings_{QStringLiteral("dev.inkvault"), QStringLiteral("Quillstash")};
};

/// How long a second start waits for the running instance to answer (it may still be starting).
constexpr std::chrono::seconds activationAnswerTimeout{15};

void logInstance(std::string_view message) {
    SystemLogger(std::string(diagnosticsLogSubsystem), "window_instance").standard(message);
}

/// Where the running instance of this user and storage root answers; nothing when the storage root
/// cannot be prepared (the bootstrap then shows why).
std::optional<WindowInstanceAddress> instanceAddress(const Environment& environment) {
    try {
        const auto paths = StoragePaths::makeDefault(
            FileManager::defaultManager(), InkvaultBundleConfiguration::appGroupIdentifier, environment);
        return windowInstanceAddress(std::filesystem::canonical(paths.rootDirectory()), environment);
    } catch (const std::exception& error) {
        logInstance(std::string("[diag] window_instance: no storage root to meet another start at: ") +
                    error.what());
        return std::nullopt;
    }
}

}  // namespace

int runWindowedApplication(int argc, char** argv) {
    // Before any thread exists, so that SIGTERM and SIGINT reach only the waiting thread, which asks
    // the event loop to end (the model then shuts the broker down, as for Quit).
    std::atomic<QtMainExecutor*> executorForSignals{nullptr};
    std::atomic<bool> terminationSignalled{false};
    const TerminationSignals terminationSignals([&](int) {
        terminationSignalled = true;
        if (QtMainExecutor* executor = executorForSignals.load()) {
            executor->post([] { QCoreApplication::quit(); });
        }
    });

    // One window per user and storage root: a second start hands over to the running instance and
    // ends before it connects to the display.
    const Environment environment = processEnvironment();
    std::vector<std::string> arguments(argv, argv + argc);
    const auto address = instanceAddress(environment);
    std::optional<WindowInstanceLock> instanceLock;
    if (address) {
        bool anotherInstanceRuns = false;
        try {
            instanceLock = WindowInstanceLock::tryAcquire(address->lock);
            anotherInstanceRuns = !instanceLock;
        } catch (const std::system_error& error) {
            logInstance(std::string("[diag] window_instance: the instance lock is unusable: ") +
                        error.what());
        }
        if (anotherInstanceRuns) {
            if (secondStartAction(launchModeFromArguments(arguments)) == SecondStartAction::endQuietly) {
                logInstance(
                    "[diag] window_instance: a hidden launch ends: the running instance is the broker.");
                return 0;
            }
            if (askRunningInstanceToActivate(address->socket, activationAnswerTimeout)) {
                return 0;
            }
            std::cerr
                << "Quillstash is already running, but it did not answer; its window could not be brought "
                   "forward.\n";
            return 1;
        }
    }

    QApplication application(argc, argv);
    // The name is also the class of the windows on X11 (the second part of WM_CLASS), which the
    // desktop entry names as its StartupWMClass: docks tie the running window to the entry by it.
    QApplication::setApplicationName(QStringLiteral("Quillstash"));
    QApplication::setOrganizationDomain(QStringLiteral("inkvault.dev"));
    QApplication::setDesktopFileName(QStringLiteral("dev.inkvault.app"));

    // Listening at once: a request that comes while the application is still being built is
    // answered once the event loop runs.
    std::unique_ptr<InkvaultWindowApplication> windowApplication;
    WindowActivationServer activationServer;
    if (instanceLock) {
        activationServer.setActivationHandler([&windowApplication] {
            if (windowApplication) {
                windowApplication->bringWindowForward();
            }
        });
        if (!activationServer.listen(address->socket)) {
            logInstance("[diag] window_instance: a second start cannot reach this one: " +
                        activationServer.errorText().toStdString());
        }
    }

    // The seams outlive both executors, and the main executor outlives the background one, whose
    // results it receives; what either still holds when it goes may hold the model.
    const ProgramBundleAccess bundles;
    // The helper and the brokers of this window are the processes that serve its storage root.
    const StorageRootProcessScope processScope = StorageRootProcessScope::forProcessEnvironment();
    const ScopedProcessLivenessProbe processes(processScope);
    const DesktopWorkspace desktop(ProcessTable::system(), UserHome::system(), std::chrono::seconds(10),
                                   processScope);
    const FileManagerRevealWorkspace workspace(desktop);
    LogindPowerEvents powerEvents;
    QtAlerts alerts;
    SettingsUserDefaults userDefaults;
    QtMainExecutor mainExecutor;
    executorForSignals = &mainExecutor;
    auto background = std::make_unique<ThreadPoolExecutor>(backgroundThreads);
    auto hangCheck = std::make_unique<ThreadPoolExecutor>(1);
    const std::filesystem::path bundleURL = bundles.mainBundleURL();

    const auto terminate = [] { QCoreApplication::quit(); };
    auto makeModel = [&](std::shared_ptr<InkvaultContainer> container, AppLaunchMode mode,
                         const WindowModelSeams& seams) {
        AppModelEnvironment modelEnvironment{
            .mainExecutor = mainExecutor,
            .backgroundExecutor = *background,
            .hangCheckExecutor = *hangCheck,
            .clock = SystemClock::shared(),
            .workspace = workspace,
            .powerEvents = powerEvents,
            .bundles = bundles,
            .processes = processes,
            .windows = seams.windows,
            .folderPicker = seams.folderPicker,
            .pasteboard = seams.pasteboard,
            .terminateApplication = [terminate =
                                         seams.terminateApplication](const std::string&) { terminate(); },
        };
        return AppModel::create(std::make_shared<ContainerCore>(std::move(container)),
                                std::move(modelEnvironment), mode, /*startRefreshLoop=*/true,
                                /*bundledAppLaunchOverride=*/std::nullopt,
                                seams.shouldKeepActivationPolicyRegular, seams.setActivationPolicy);
    };
    windowApplication = std::make_unique<InkvaultWindowApplication>(WindowApplicationSetup{
        .arguments = std::move(arguments),
        .environment = environment,
        .bundleInfo = ApplicationBundle::readInformationFile(bundleURL / "Contents" / "Info.json"),
        .resourcesDirectory = bundleURL / "Contents" / "Resources",
        .builtInFeedURL = INKVAULT_UPDATE_FEED_URL,
        .operatingSystemVersion = QSysInfo::prettyProductName().toStdString(),
        .trayAvailable = QSystemTrayIcon::isSystemTrayAvailable(),
        .mainExecutor = mainExecutor,
        .makeContainer = [] { return InkvaultContainer::makeDefault(); },
        .makeModel = makeModel,
        .revealFile = [&workspace](const std::filesystem::path& file) { return workspace.selectFile(file); },
        .openURL = [&desktop](const std::string& url) { return desktop.openExternalURL(url); },
        .terminate = terminate,
        .alerts = alerts,
        .userDefaults = userDefaults,
    });
    QObject::connect(&application, &QCoreApplication::aboutToQuit, windowApplication.get(),
                     [&] { windowApplication->applicationWillTerminate(); });
    windowApplication->applicationDidFinishLaunching();
    if (terminationSignalled) {
        mainExecutor.post(terminate);
    }

    const int status = QApplication::exec();
    executorForSignals = nullptr;
    windowApplication.reset();  // the model goes first; its work on the background executor may go on
    background.reset();         // waits for that work, the broker's shutdown among it
    hangCheck.reset();
    return status;
}

}  // namespace inkvault
