#include "tests/cli/CLIAdminTestSupport.hpp"

#include "InkvaultApp/cli/CLIError.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

HelperRegistrationState RecordingServiceManager::helperRegistrationState() {
    calls.emplace_back("state");
    return state;
}

HelperRegistrationState RecordingServiceManager::registerHelper() {
    calls.emplace_back("register");
    // The call is recorded before this throw, so a failed attempt shows up in `calls` too.
    if (registerFailure) {
        throw *registerFailure;
    }
    return state;
}

HelperRegistrationState RecordingServiceManager::startHelper() {
    calls.emplace_back("start");
    // The hook runs before the result is looked at, so it can still change `startResult`; an empty
    // result stands for a failed start.
    if (onStart) {
        onStart();
    }
    if (!startResult) {
        throw DomainError("Inkvault.LoginItem", 7, "The login item could not be registered.");
    }
    return *startResult;
}

HelperRegistrationState RecordingServiceManager::unregisterHelper() {
    calls.emplace_back("unregister");
    return state;
}

void RecordingServiceManager::openSystemSettingsLoginItems() {
    calls.emplace_back("open-settings");
}

std::optional<std::filesystem::path> ScriptedFolderChooser::chooseFolder(const CLIFolderRequest& request) {
    requests.push_back(request);
    // Answers are used up in order; once they run out, the chooser returns no folder.
    if (answers.empty()) {
        return std::nullopt;
    }
    auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
}

// The order matters: the folders are prepared before the container is built over them, and the
// context comes last because it is made from the core and the run environment.
AdminFixture::AdminFixture() {
    std::filesystem::create_directories(home);
    paths.prepareDirectories(FileManager::defaultManager());
    container = std::make_shared<InkvaultContainer>(paths, manager, clock, uuids);
    core = std::make_unique<ContainerCore>(container);
    runEnvironment = std::make_unique<CLIRunEnvironment>(paths, processes, clock, 4242);
    context = std::make_unique<CLIRunContext>(CLIRunContext::over(*core, *runEnvironment));
}

CLIHandlerEnvironment AdminFixture::environment() {
    // The callbacks capture the fixture itself, so settings changed after this call still take
    // effect, and the fixture has to outlive the returned environment.
    return CLIHandlerEnvironment{
        .workspace = workspace,
        .fileManager = FileManager::defaultManager(),
        .clock = clock,
        .sleeper = sleeper,
        .processes = liveness,
        .folderChooser = chooser,
        .launchProgram =
            [this](const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
                // Joined with single spaces: `/bin/app` with `a` and `b` is noted as `/bin/app a
                // b`.
                std::string launch = executable.native();
                for (const auto& argument : arguments) {
                    launch += " " + argument;
                }
                launches.push_back(std::move(launch));
                return launchFailure;
            },
        .ensureNoForegroundApp =
            [this](std::string_view command) {
                // Noted before the busy check, so a refused command is listed as well.
                guardedCommands.emplace_back(command);
                if (foregroundBusy) {
                    throw CLIError::busyForegroundApp(command, 4242);
                }
            },
        .environmentVariable = [this](std::string_view name) -> std::optional<std::string> {
            const auto found = variables.find(std::string(name));
            return found == variables.end() ? std::nullopt : std::optional(found->second);
        },
    };
}

std::string AdminFixture::runtimeLog() const {
    const auto log = paths.logsDirectory() / "runtime.log";
    return std::filesystem::exists(log) ? readFile(log) : std::string();
}

}  // namespace inkvault::testing
