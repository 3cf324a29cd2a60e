/*
 * Gathers one run's parts into the environment its command handlers take, with the broker launch
 * and bookmark steps bound to that run.
 */
#include "InkvaultApp/cli/CLIRoutedRun.hpp"

#include "InkvaultApp/cli/CLIFolderSteps.hpp"
#include "InkvaultApp/cli/CLIServiceControl.hpp"

namespace inkvault {

CLIRoutedRun::CLIRoutedRun(const CLIRun& run) : run_(run), handler_(run.context.handlerEnvironment()) {}

CLIActionEnvironment CLIRoutedRun::environment() {
    // `run_` is a reference and both callbacks read it when called, so the `CLIRun` must still
    // exist then too.
    return CLIActionEnvironment{
        .handler = handler_,
        .bundle = run_.bundle,
        .bundledAppLaunch = run_.bundledAppLaunch,
        .processID = run_.context.environment.currentPID(),
        .stopToken = run_.stopToken,
        .launchBrokerAppIfNeeded =
            [this] { maybeLaunchBrokerAppIfNeeded(run_.context, handler_, run_.bundle, true); },
        .makeBookmark =
            [this](const std::filesystem::path& folder) { return makeBookmark(folder, run_.context); },
    };
}

}  // namespace inkvault
