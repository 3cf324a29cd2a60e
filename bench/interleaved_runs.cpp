// Times whole processes side by side: every round starts each command of a list once, in the list's
// order, so a command and the peer it is compared with run moments apart under the same conditions of
// the machine; a machine whose speed drifts during the measurement moves both alike. Used by
// bench/cli_latency.sh.
//   bench_interleaved_runs [--ignore-exit-status] RUNS WARMUP LIST
// LIST holds one command a line, its fields separated by tabs: `peer` or `run`, a name, any number of
// environment settings (NAME=value) for this command alone, the program (an absolute path) and its
// arguments (no shell: the program is started directly). Each `run` is compared with the last `peer`
// above it. WARMUP rounds go first and are not counted. Standard input, output and error of
// the commands are /dev/null. Prints one CSV line a command, after a header:
//   name,role,median_ms,min_ms,max_ms,ratio
// where `ratio` (for a compared `run`) is the median over the rounds of its time divided by its
// peer's time in the same round. A command that exits with a status other than 0 fails the
// measurement, unless --ignore-exit-status is given.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

struct Command {
    bool isPeer = false;
    std::string name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // NAME=value, the process's own with this line's settings
    std::optional<std::size_t> peer;  // the index of the peer a run is compared with
    std::vector<double> milliseconds;
};

std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> parts;
    for (;;) {
        const auto tab = line.find('\t');
        parts.emplace_back(line.substr(0, tab));
        if (tab == std::string_view::npos) {
            return parts;
        }
        line.remove_prefix(tab + 1);
    }
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "bench_interleaved_runs: %s\n", message.c_str());
    std::exit(EXIT_FAILURE);
}

/// NAME=value, NAME of capitals, digits and underscores, not starting with a digit.
bool isSetting(std::string_view field) {
    const auto equals = field.find('=');
    if (equals == std::string_view::npos || equals == 0 || std::isdigit(static_cast<unsigned char>(field[0]))) {
        return false;
    }
    return std::all_of(field.begin(), field.begin() + equals,
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

/// This process's environment with `settings` in place of the variables they name.
std::vector<std::string> environmentWith(const std::vector<std::string>& settings) {
    const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> entries(settings);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view name = nameOf(*entry);
        if (std::none_of(settings.begin(), settings.end(), [&](const auto& s) { return nameOf(s) == name; })) {
            entries.emplace_back(*entry);
        }
    }
    return entries;
}

std::vector<Command> readList(const char* file) {
    std::ifstream stream(file);
    if (!stream) {
        fail(std::string("cannot read ") + file);
    }
    std::vector<Command> commands;
    std::optional<std::size_t> lastPeer;
    for (std::string line; std::getline(stream, line);) {
        if (line.empty()) {
            continue;
        }
        auto parts = fields(line);
        if (parts.size() < 3 || (parts[0] != "peer" && parts[0] != "run")) {
            fail("a line needs `peer` or `run`, a name and a program, separated by tabs: " + line);
        }
        if (parts[1].find(',') != std::string::npos) {
            fail("a name cannot hold a comma (it is written into CSV): " + parts[1]);
        }
        Command command;
        command.isPeer = parts[0] == "peer";
        command.name = parts[1];
        auto program = parts.begin() + 2;
        std::vector<std::string> settings;
        for (; program != parts.end() && isSetting(*program); ++program) {
            settings.push_back(*program);
        }
        if (program == parts.end()) {
            fail("a line names no program: " + line);
        }
        command.arguments.assign(program, parts.end());
        command.environment = environmentWith(settings);
        if (command.isPeer) {
            lastPeer = commands.size();
        } else {
            command.peer = lastPeer;
        }
        commands.push_back(std::move(command));
    }
    if (commands.empty()) {
        fail(std::string("no command in ") + file);
    }
    return commands;
}

/// Starts the command, waits for it and returns its wall time in milliseconds.
double runOnce(const Command& command, const posix_spawn_file_actions_t& silence, bool ignoreExitStatus) {
    std::vector<char*> argv;
    for (const auto& argument : command.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : command.environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    if (const int error = ::posix_spawn(&child, argv[0], &silence, nullptr, argv.data(), envp.data()); error != 0) {
        fail("cannot start " + command.arguments[0] + ": " + std::string(std::strerror(error)));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("cannot wait for " + command.name);
        }
    }
    const auto end = std::chrono::steady_clock::now();
    if (!ignoreExitStatus && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        fail(command.name + " ended with status " + std::to_string(status));
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool ignoreExitStatus = argc > 1 && std::string_view(argv[1]) == "--ignore-exit-status";
    if (ignoreExitStatus) {
        ++first;
    }
    if (argc - first != 3) {
        std::fputs("usage: bench_interleaved_runs [--ignore-exit-status] RUNS WARMUP LIST\n", stderr);
        return 2;
    }
    const int runs = std::atoi(argv[first]);
    const int warmup = std::atoi(argv[first + 1]);
    if (runs < 1 || warmup < 0) {
        fail("RUNS must be at least 1 and WARMUP at least 0");
    }
    auto commands = readList(argv[first + 2]);

    posix_spawn_file_actions_t silence;
    ::posix_spawn_file_actions_init(&silence);
    for (const int descriptor : {0, 1, 2}) {
        ::posix_spawn_file_actions_addopen(&silence, descriptor, "/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY,
                                           0);
    }
    for (int round = 0; round < warmup + runs; ++round) {
        for (auto& command : commands) {
            const double elapsed = runOnce(command, silence, ignoreExitStatus);
            if (round >= warmup) {
                command.milliseconds.push_back(elapsed);
            }
        }
    }
    ::posix_spawn_file_actions_destroy(&silence);

    std::printf("name,role,median_ms,min_ms,max_ms,ratio\n");
    for (const auto& command : commands) {
        const auto [lowest, highest] =
            std::minmax_element(command.milliseconds.begin(), command.milliseconds.end());
        std::string ratio;
        if (command.peer) {
            const auto& peer = commands[*command.peer].milliseconds;
            std::vector<double> ratios;
            for (std::size_t round = 0; round < command.milliseconds.size(); ++round) {
                ratios.push_back(command.milliseconds[round] / peer[round]);
            }
            ratio = std::to_string(median(ratios));
        }
        std::printf("%s,%s,%.3f,%.3f,%.3f,%s\n", command.name.c_str(), command.isPeer ? "peer" : "run",
                    median(command.milliseconds), *lowest, *highest, ratio.c_str());
    }
    return EXIT_SUCCESS;
}
