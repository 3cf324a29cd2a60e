#include "tests/window/WindowApplicationFixture.hpp"

#include "platform/Errors.hpp"

namespace inkvault::testing {

std::unique_ptr<InkvaultWindowApplication> WindowApplicationFixture::launch(LaunchOptions options) {
    auto makeContainer = [this, failure = options.containerFailure]() -> std::shared_ptr<InkvaultContainer> {
        if (failure) {
            throw DomainError("Inkvault.MetadataStore", 14, *failure);
        }
        return container;
    };
    auto makeModel = [this](std::shared_ptr<InkvaultContainer>, AppLaunchMode mode,
                            const WindowModelSeams& seams) {
        AppModelEnvironment environment{
            .mainExecutor = mainExecutor,
            .backgroundExecutor = backgroundExecutor,
            .clock = clock,
            .workspace = workspace,
            .powerEvents = powerEvents,
            .bundles = bundles,
            .processes = processes,
            .windows = seams.windows,
            .folderPicker = seams.folderPicker,
            .pasteboard = seams.pasteboard,
            .terminateApplication = seams.terminateApplication,
            .environmentVariable = [this](const std::string& name) -> std::optional<std::string> {
                const auto found = environmentVariables.find(name);
                return found == environmentVariables.end() ? std::nullopt : std::optional(found->second);
            },
        };
        return AppModel::create(services, std::move(environment), mode, /*startRefreshLoop=*/false,
                                /*bundledAppLaunchOverride=*/false, seams.shouldKeepActivationPolicyRegular,
                                seams.setActivationPolicy);
    };
    auto openURL = options.openURL ? options.openURL : [this](const std::string& url) {
        openedURLs.push_back(url);
        return true;
    };
    return std::make_unique<InkvaultWindowApplication>(WindowApplicationSetup{
        .arguments = options.arguments,
        .environment = options.environment,
        .bundleInfo = options.bundleInfo,
        .resourcesDirectory = std::nullopt,
        .builtInFeedURL = "",
        .operatingSystemVersion = "Debian GNU/Linux 12 (bookworm)",
        .trayAvailable = options.trayAvailable,
        .mainExecutor = mainExecutor,
        .makeContainer = makeContainer,
        .makeModel = makeModel,
        .revealFile =
            [this](const std::filesystem::path& file) {
                revealedFiles.push_back(file);
                return true;
            },
        .openURL = openURL,
        .terminate = [this] { ++terminations; },
        .alerts = alerts,
        .userDefaults = userDefaults,
    });
}

}  // namespace inkvault::testing
