/*
 * Starts the windowed application with its surroundings replaced by the fixture's own objects, and
 * supplies a dark palette for drawing tests. The launch wires two factories, one for the container
 * and one for the model, so a test can make the first one fail. Quitting, revealing a file and
 * opening a URL only leave a record in the fixture. Most callbacks hold a pointer to the fixture,
 * so it has to outlive the application it returns.
 */
#include "tests/window/WindowApplicationFixture.hpp"

#include <QPalette>

#include "platform/Errors.hpp"

namespace inkvault::testing {

QPalette darkDesktopPalette() {
    QPalette palette;
    const QColor window(45, 45, 45), base(30, 30, 30), text(238, 238, 238);
    // Colours are stored per group, so a group left out would keep those of the default palette.
    // Disabled text therefore gets the same colour as active text.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, window);
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Base, base);
        palette.setColor(group, QPalette::AlternateBase, window);
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::Button, QColor(53, 53, 53));
        palette.setColor(group, QPalette::ButtonText, text);
        palette.setColor(group, QPalette::PlaceholderText, QColor(150, 150, 150));
        palette.setColor(group, QPalette::Highlight, QColor(42, 130, 218));
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
        // The bevel shades must keep falling around the button's 53: Light 75, Midlight 60, then
        // Mid 40, Dark 25 and black.
        palette.setColor(group, QPalette::Light, QColor(75, 75, 75));
        palette.setColor(group, QPalette::Midlight, QColor(60, 60, 60));
        palette.setColor(group, QPalette::Mid, QColor(40, 40, 40));
        palette.setColor(group, QPalette::Dark, QColor(25, 25, 25));
        palette.setColor(group, QPalette::Shadow, Qt::black);
    }
    return palette;
}

std::unique_ptr<InkvaultWindowApplication> WindowApplicationFixture::launch(LaunchOptions options) {
    // The failure text is copied into the closure, because the options end with this call while
    // the factory may run later.
    auto makeContainer = [this, failure = options.containerFailure]() -> std::shared_ptr<InkvaultContainer> {
        if (failure) {
            throw DomainError("Inkvault.MetadataStore", 14, *failure);
        }
        return container;
    };
    // The container argument is ignored: the model works on the fixture's services, whatever the
    // factory returned.
    auto makeModel = [this](std::shared_ptr<InkvaultContainer>, AppLaunchMode mode,
                            const WindowModelSeams& seams) {
        AppModelEnvironment environment{
            .mainExecutor = mainExecutor,
            .backgroundExecutor = backgroundExecutor,
            .hangCheckExecutor = hangCheckExecutor,
            .clock = clock,
            .workspace = workspace,
            .powerEvents = powerEvents,
            .bundles = bundles,
            .processes = processes,
            .windows = seams.windows,
            .folderPicker = seams.folderPicker,
            .pasteboard = seams.pasteboard,
            .terminateApplication = [terminate =
                                         seams.terminateApplication](const std::string&) { terminate(); },
            .environmentVariable = [this](const std::string& name) -> std::optional<std::string> {
                // Looked up at each call, so a variable set after the launch is seen too. A name
                // that is absent gives nullopt, while one set to an empty text still counts as
                // present.
                const auto found = environmentVariables.find(name);
                return found == environmentVariables.end() ? std::nullopt : std::optional(found->second);
            },
        };
        // Without the refresh loop the model's state moves only when a test asks for it.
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
