#include "tests/cli/CLITestSupport.hpp"

#include <algorithm>
#include <iterator>

#include <unistd.h>

#include "platform/FileManager.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

std::filesystem::path appExecutable() {
    return INKVAULT_APP_EXECUTABLE;
}

FakeProcessTable::FakeProcessTable(const std::filesystem::path& storageRoot)
    : commonEnvironment{{"INKVAULT_STORAGE_ROOT", storageRoot.string()}} {}

std::vector<RunningProcess> FakeProcessTable::processes(const ExecutableFilter& keep) const {
    std::vector<RunningProcess> kept;
    std::copy_if(listed.begin(), listed.end(), std::back_inserter(kept),
                 [&](const RunningProcess& process) { return !keep || keep(process.executablePath); });
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return kept;
}

std::optional<RunningProcess> FakeProcessTable::process(pid_t pid) const {
    for (const auto& process : listed) {
        if (process.pid == pid) {
            return process;
        }
    }
    return std::nullopt;
}

std::optional<uid_t> FakeProcessTable::userID(pid_t pid) const {
    if (!process(pid)) {
        return std::nullopt;
    }
    const auto user = users.find(pid);
    return user != users.end() ? user->second : ::getuid();
}

std::optional<Environment> FakeProcessTable::environment(pid_t pid) const {
    if (!process(pid)) {
        return std::nullopt;
    }
    const auto own = environments.find(pid);
    return own != environments.end() ? own->second : commonEnvironment;
}

std::optional<std::filesystem::path> FakeProcessTable::currentDirectory(pid_t pid) const {
    if (!process(pid)) {
        return std::nullopt;
    }
    return std::filesystem::path("/");
}

bool ClockAdvancingSleeper::sleep(std::chrono::nanoseconds duration, std::stop_token stopToken) {
    ++sleepCount;
    if (onSleep) {
        onSleep(sleepCount);
    }
    clock_.advance(duration);
    return !stopToken.stop_requested();
}

ContainerRoot::ContainerRoot() : paths(folder / "Inkvault") {
    paths.prepareDirectories(FileManager::defaultManager());
    container = std::make_shared<InkvaultContainer>(paths, manager, clock, uuids);
}

CLIInvocation invocationOf(const std::vector<std::string>& words) {
    std::vector<std::string> arguments{"InkvaultApp", "--inkvault-cli"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    return CLIInvocation::fromArguments(arguments);
}

}  // namespace inkvault::testing
