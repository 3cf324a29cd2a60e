#include "InkvaultApp/window/WindowEntry.hpp"

#include <QApplication>
#include <QSettings>
#include <QSysInfo>
#include <atomic>
#include <chrono>
#include <memory>

#include "InkvaultApp/broker/HiddenBrokerSeams.hpp"
#include "InkvaultApp/window/QtMainExecutor.hpp"
#include "InkvaultApp/window/WindowApplication.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/StorageRootProcessScope.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/Executor.hpp"
#include "platform/ProcessScope.hpp"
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

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillstash"));
    QApplication::setOrganizationDomain(QStringLiteral("inkvault.dev"));
    QApplication::setDesktopFileName(QStringLiteral("dev.inkvault.app"));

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
    const std::filesystem::path bundleURL = bundles.mainBundleURL();

    std::vector<std::string> arguments(argv, argv + argc);
    const auto terminate = [] { QCoreApplication::quit(); };
    auto makeModel = [&](std::shared_ptr<InkvaultContainer> container, AppLaunchMode mode,
                         const WindowModelSeams& seams) {
        AppModelEnvironment environment{
            .mainExecutor = mainExecutor,
            .backgroundExecutor = *background,
            .clock = SystemClock::shared(),
            .workspace = workspace,
            .powerEvents = powerEvents,
            .bundles = bundles,
            .processes = processes,
            .windows = seams.windows,
            .folderPicker = seams.folderPicker,
            .pasteboard = seams.pasteboard,
            .terminateApplication = seams.terminateApplication,
        };
        return AppModel::create(std::make_shared<ContainerAppModelServices>(std::move(container)),
                                std::move(environment), mode, /*startRefreshLoop=*/true,
                                /*bundledAppLaunchOverride=*/std::nullopt,
                                seams.shouldKeepActivationPolicyRegular, seams.setActivationPolicy);
    };
    auto windowApplication = std::make_unique<InkvaultWindowApplication>(WindowApplicationSetup{
        .arguments = std::move(arguments),
        .environment = processEnvironment(),
        .bundleInfo = ApplicationBundle::readInformationFile(bundleURL / "Contents" / "Info.json"),
        .resourcesDirectory = bundleURL / "Contents" / "Resources",
        .builtInFeedURL = INKVAULT_UPDATE_FEED_URL,
        .operatingSystemVersion = QSysInfo::prettyProductName().toStdString(),
        .trayAvailable = QSystemTrayIcon::isSystemTrayAvailable(),
        .mainExecutor = mainExecutor,
        .makeContainer = [] { return InkvaultContainer::makeDefault(); },
        .makeModel = makeModel,
        .revealFile = [&workspace](const std::filesystem::path& file) { return workspace.selectFile(file); },
        .openURL = [](const std::string& url) { return openURLWithDesktopOpener(url); },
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
    return status;
}

}  // namespace inkvault
