/*
 * Builds four of the window's screens around the shared model and hands each the desktop pieces it
 * needs. The monitoring screen takes the longest path: the logs folder is resolved first, and only
 * when that succeeds does the screen get a callback that opens a file through a task started on
 * the model. Each factory calls shared_from_this, so the context's model must already be owned by
 * a shared_ptr.
 */
#include "InkvaultApp/window/SetupAndHistoryScreens.hpp"

#include "InkvaultApp/window/HistoryBrowserWidget.hpp"
#include "InkvaultApp/window/MonitoringStatusWidget.hpp"
#include "InkvaultApp/window/OnboardingWidget.hpp"
#include "InkvaultApp/window/QtDesktopSeams.hpp"
#include "InkvaultApp/window/WatchedLocationsWidget.hpp"
#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/WorkspaceDesktop.hpp"

namespace inkvault {

namespace {

/// Opens a file with its default application off the main thread (the opener may wait for the
/// desktop); the result is not awaited. The task holds the model weakly.
MainTask<> openInBackground(std::filesystem::path file) {
    // The coroutine and this lambda each hold their own copy of the path, so it stays valid after
    // the caller's reference has gone.
    auto open = [file] {
        static const DesktopWorkspace workspace;
        workspace.openURL(file);
    };
    co_await onBackground(open);
}

/// The storage root's logs folder, as the container resolved it; none when it cannot be resolved.
std::optional<std::filesystem::path> logsDirectory() {
    // A std::exception while resolving becomes an empty result, so the monitoring screen is still
    // built, only with an empty folder and no opener.
    try {
        return StoragePaths::makeDefault(FileManager::defaultManager(),
                                         InkvaultBundleConfiguration::appGroupIdentifier,
                                         processEnvironment())
            .logsDirectory();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/// Where the bundle keeps its pictures.
std::filesystem::path bundleResources() {
    const auto bundle = ApplicationBundle::main();
    // Without a bundle the path is empty, and the onboarding screen is still created with it.
    return bundle ? bundle->bundleURL() / "Contents" / "Resources" : std::filesystem::path();
}

}  // namespace

QWidget* makeOnboardingScreen(const WindowContext& context, std::optional<QuillstashKind>, QWidget* parent) {
    return new OnboardingWidget(context.model.shared_from_this(), bundleResources(), parent);
}

QWidget* makeMonitoringStatusScreen(const WindowContext& context, std::optional<QuillstashKind>,
                                    QWidget* parent) {
    auto model = context.model.shared_from_this();
    const auto logs = logsDirectory();
    RuntimeLogAccess runtimeLog{logs.value_or(std::filesystem::path()), {}};
    if (logs) {
        // The weak pointer is locked on each call: once the model is gone, a request to open the
        // log is dropped.
        runtimeLog.openFile = [weak = std::weak_ptr(model)](const std::filesystem::path& file) {
            if (auto owner = weak.lock()) {
                owner->startTask(openInBackground(file));
            }
        };
    }
    return new MonitoringStatusWidget(model, std::move(runtimeLog), parent);
}

QWidget* makeWatchedLocationsScreen(const WindowContext& context, std::optional<QuillstashKind>,
                                    QWidget* parent) {
    return new WatchedLocationsWidget(context.model.shared_from_this(), parent);
}

QWidget* makeHistoryBrowserScreen(const WindowContext& context, std::optional<QuillstashKind> kind,
                                  QWidget* parent) {
    // One pasteboard and one alerts object are made on the first call, serve every history screen
    // built here and last until the program exits.
    static QtPasteboard pasteboard;
    static QtAlerts alerts;
    return new HistoryBrowserWidget(context.model.shared_from_this(), kind.value_or(QuillstashKind::word),
                                    context.mainExecutor, SystemClock::shared(), pasteboard, alerts, parent);
}

}  // namespace inkvault
