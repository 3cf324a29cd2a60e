#include <algorithm>

#include "InkvaultApp/app/AppModel.hpp"

namespace inkvault {

namespace {

// It reports no windows and ignores each request, so showMainWindow takes its empty-list branch
// with it.
class HeadlessWindows final : public ApplicationWindows {
  public:
    std::vector<ApplicationWindow> windows() const override { return {}; }
    void orderOut(const ApplicationWindow&) override {}
    void makeKeyAndOrderFront(const ApplicationWindow&) override {}
    void hideApplication() override {}
    void unhideApplication() override {}
    void activateApplication() override {}
};

}  // namespace

ApplicationWindows& ApplicationWindows::headless() {
    // A function-local static is built on the first call and lives until the process exits, so the
    // returned reference stays valid.
    static HeadlessWindows windows;
    return windows;
}

void AppModel::setBrokerPresentationMode(BrokerMode mode) {
    // Read before the runtime's mode changes, because showsWindow asks the runtime for the current
    // mode; read later, the change from hidden to foreground would go unnoticed.
    const bool windowWasShown = showsWindow();
    brokerRuntime_.setBrokerPresentationMode(mode);
    auto state = serviceState();
    state.brokerMode = mode;
    serviceState.set(std::move(state));
    if (!windowWasShown && showsWindow()) {
        // Without a window the refreshes left the window's lists alone: load them now.
        startTask(refresh(false));
    }
}

void AppModel::applyForegroundPresentation(bool visible) {
    // A hidden broker stays hidden even when one of its windows comes on screen.
    if (initialLaunchMode_ == AppLaunchMode::hiddenBroker && visible &&
        brokerRuntime_.brokerPresentationMode() == BrokerMode::hidden) {
        setActivationPolicy_(ActivationPolicy::accessory);
        return;
    }
    setBrokerPresentationMode(visible ? BrokerMode::foreground : BrokerMode::hidden);
    // With visible false, a process launched as a hidden broker gets the accessory policy, while
    // one launched otherwise stays regular if the callback asks for it.
    const bool keepRegular = visible || (initialLaunchMode_ != AppLaunchMode::hiddenBroker &&
                                         shouldKeepActivationPolicyRegular_());
    setActivationPolicy_(keepRegular ? ActivationPolicy::regular : ActivationPolicy::accessory);
}

void AppModel::showMainWindow() {
    setBrokerPresentationMode(BrokerMode::foreground);
    setActivationPolicy_(ActivationPolicy::regular);
    auto& windows = environment_.windows;
    windows.unhideApplication();
    const auto all = windows.windows();
    if (all.empty()) {
        windows.activateApplication();
        return;
    }
    // Prefers the first ordinary document window: not a panel, able to be main, at level 0. If
    // there is none, the first window in the list is used.
    const auto document = std::find_if(all.begin(), all.end(), [](const ApplicationWindow& window) {
        return !window.isPanel && window.canBecomeMainWindow && window.level == 0;
    });
    windows.makeKeyAndOrderFront(document != all.end() ? *document : all.front());
    windows.activateApplication();
}

void AppModel::handleQuitCommand() {
    if (!settings().monitoringEnabled) {
        environment_.terminateApplication("quit was chosen while monitoring is off");
        return;
    }
    // Monitoring goes on: the process stays as a hidden broker without windows.
    brokerRuntime_.ensureHelperRunning(true);
    applyForegroundPresentation(false);
    auto& windows = environment_.windows;
    for (const auto& window : windows.windows()) {
        windows.orderOut(window);
    }
    windows.hideApplication();
}

void AppModel::shutdownBrokerForTermination() {
    brokerRuntime_.shutdownBrokerForTermination();
}

}  // namespace inkvault
