// The application model as a broker in a process of its own, for the tests of the broker lock
// between processes: `inkvault_broker_process [--hidden] [--clock-offset-file <path>]` serves the
// storage root of `INKVAULT_STORAGE_ROOT` (with `INKVAULT_USE_MANAGED_HELPER=0`) with the refresh
// loop and the broker heartbeat, without a window, until the model asks to terminate. Its wall clock
// runs ahead by the seconds written in the offset file, read at every reading, so a test can let
// time pass for it without waiting.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/broker/HiddenBrokerSeams.hpp"
#include "InkvaultApp/seam/ContainerCore.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "platform/Executor.hpp"
#include "platform/MainExecutor.hpp"

namespace inkvault {
namespace {

class OffsetClock final : public Clock {
  public:
    explicit OffsetClock(std::optional<std::string> offsetFile) : offsetFile_(std::move(offsetFile)) {}
    Date now() const override {
        double offset = 0;
        if (offsetFile_) {
            std::ifstream file(*offsetFile_);
            file >> offset;
        }
        return SystemClock::shared().now() + offset;
    }

  private:
    std::optional<std::string> offsetFile_;
};

class NoWorkspace final : public Workspace {
  public:
    std::optional<std::filesystem::path> urlForApplication(std::string_view) const override { return {}; }
    bool isApplicationRunning(std::string_view) const override { return false; }
    std::optional<std::string> openApplication(const std::filesystem::path&,
                                               const WorkspaceOpenConfiguration&) const override {
        return "No desktop.";
    }
    std::optional<std::string> openFiles(const std::vector<std::filesystem::path>&,
                                         const std::filesystem::path&,
                                         const WorkspaceOpenConfiguration&) const override {
        return "No desktop.";
    }
    bool openURL(const std::filesystem::path&) const override { return false; }
    bool selectFile(const std::filesystem::path&) const override { return false; }
};

class NoBundles final : public AppBundleAccess {
  public:
    std::filesystem::path mainBundleURL() const override { return "/nonexistent/InkvaultApp.app"; }
    std::optional<std::filesystem::path> mainExecutableURL() const override { return {}; }
    std::optional<BundleVersion> bundleVersion(const std::filesystem::path&) const override { return {}; }
};

int run(const std::vector<std::string>& arguments) {
    bool hidden = false;
    std::optional<std::string> offsetFile;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--hidden") {
            hidden = true;
        } else if (arguments[i] == "--clock-offset-file" && i + 1 < arguments.size()) {
            offsetFile = arguments[++i];
        } else {
            std::cerr << "unknown argument: " << arguments[i] << '\n';
            return 2;
        }
    }
    const OffsetClock clock(offsetFile);
    NoWorkspace workspace;
    NoPowerEvents powerEvents;
    NoBundles bundles;
    RunLoopMainExecutor mainExecutor;
    auto pool = std::make_unique<ThreadPoolExecutor>(2);
    auto hangCheck = std::make_unique<ThreadPoolExecutor>(1);
    const auto core = std::make_shared<ContainerCore>(InkvaultContainer::makeDefault());
    AppModelEnvironment environment{
        .mainExecutor = mainExecutor,
        .backgroundExecutor = *pool,
        .hangCheckExecutor = *hangCheck,
        .clock = clock,
        .workspace = workspace,
        .powerEvents = powerEvents,
        .bundles = bundles,
        .terminateApplication = [&mainExecutor](const std::string&) { mainExecutor.stop(); },
    };
    auto model = AppModel::create(
        core, std::move(environment), hidden ? AppLaunchMode::hiddenBroker : AppLaunchMode::foregroundUI,
        true, true, [] { return false; }, [](ActivationPolicy) { return true; });
    mainExecutor.run();
    model.reset();
    pool.reset();  // waits for the work under way; what it posts back is run below
    hangCheck.reset();
    mainExecutor.runPending();
    return 0;
}

}  // namespace
}  // namespace inkvault

int main(int argc, char** argv) {
    return inkvault::run(std::vector<std::string>(argv + 1, argv + argc));
}
