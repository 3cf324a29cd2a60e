#include "platform/ProcessTable.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "platform/ProcessIO.hpp"

namespace inkvault {

namespace {

std::string procPath(pid_t pid, std::string_view entry) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(entry);
}

/// Whether the text of a `stat` file gives the state of a task that has ended ("Z" or "X").
bool hasEnded(const std::optional<std::string>& statText) {
    if (!statText) {
        return true;
    }
    const auto fields = statFieldsAfterName(*statText);
    return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

/// The folder of a thread of `pid` that still runs while its main thread has ended; nothing while
/// the main thread runs, or once no thread does.
std::optional<std::filesystem::path> livingThreadOfEndedLeader(pid_t pid) {
    if (!hasEnded(readProcessFile(pid, "stat"))) {
        return std::nullopt;
    }
    std::error_code error;
    const std::filesystem::path tasks = procPath(pid, "task");
    for (std::filesystem::directory_iterator entry(tasks, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename() != std::to_string(pid) &&
            !hasEnded(readKernelFile((entry->path() / "stat").string()))) {
            return entry->path();
        }
    }
    return std::nullopt;
}

/// The target of the link `entry` of the folder `directory`, nothing when it cannot be read; the
/// error of `readlink` goes to `error`.
std::optional<std::string> linkTarget(const std::filesystem::path& directory, std::string_view entry,
                                      int& error) {
    const std::string link = (directory / entry).string();
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
        error = length < 0 ? errno : ENAMETOOLONG;
        return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(length));
    return target;
}

/// The executable's path and the folder it was read from: `/proc/<pid>`, or, with
/// `throughLivingThread`, once the main thread has ended while another runs (the link of an ended
/// main thread is gone: ENOENT, as a kernel thread's is), that thread's.
std::optional<std::pair<std::string, std::filesystem::path>> executablePathOf(pid_t pid,
                                                                              bool throughLivingThread) {
    std::filesystem::path directory = procPath(pid, "");
    int error = 0;
    auto target = linkTarget(directory, "exe", error);
    if (!target && error == ENOENT && throughLivingThread) {
        if (auto thread = livingThreadOfEndedLeader(pid)) {
            directory = std::move(*thread);
            target = linkTarget(directory, "exe", error);
        }
    }
    if (!target) {
        return std::nullopt;
    }
    return std::pair(std::move(*target), std::move(directory));
}

/// The system's boot time in seconds since 1970 (`btime` of /proc/stat), read once.
std::optional<double> bootTime() {
    static const std::optional<double> seconds = []() -> std::optional<double> {
        std::ifstream stat("/proc/stat");
        std::string key;
        while (stat >> key) {
            if (key == "btime") {
                long long value = 0;
                if (stat >> value) {
                    return static_cast<double>(value);
                }
                return std::nullopt;
            }
            stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        }
        return std::nullopt;
    }();
    return seconds;
}

struct ProcessStatus {
    bool isZombie = false;
    bool mainThreadEnded = false;
    bool isStopped = false;
    bool killPending = false;
    std::optional<Date> launchDate;
};

/// Whether the text of a `status` file has SIGKILL (signal 9, bit 8 of the mask) in the set of the
/// line that begins with `key` ("ShdPnd:" or "SigPnd:", a mask in hexadecimal).
bool hasKillInMask(std::string_view statusText, std::string_view key) {
    std::size_t line = 0;
    while (line < statusText.size() && statusText.compare(line, key.size(), key) != 0) {
        const std::size_t next = statusText.find('\n', line);
        line = next == std::string_view::npos ? statusText.size() : next + 1;
    }
    if (line >= statusText.size()) {
        return false;
    }
    std::size_t first = line + key.size();
    while (first < statusText.size() && (statusText[first] == ' ' || statusText[first] == '\t')) {
        ++first;
    }
    std::size_t last = first;
    while (last < statusText.size() && std::isxdigit(static_cast<unsigned char>(statusText[last]))) {
        ++last;
    }
    // The mask's lowest digits come last: signal 9 is the lowest bit of the third digit from the end.
    if (last - first < 3) {
        return false;
    }
    const char digit = statusText[last - 3];
    const int value = std::isdigit(static_cast<unsigned char>(digit))
                          ? digit - '0'
                          : std::tolower(static_cast<unsigned char>(digit)) - 'a' + 10;
    return (value & 0x1) != 0;
}

/// The state (third field) and start time (22nd field, clock ticks after boot) of /proc/<pid>/stat.
/// A process whose main thread has ended has ended only when no other thread of it runs: a
/// thread held in the kernel (SIGKILL waits until its disk answers) keeps it, its open files and
/// its locks.
ProcessStatus statusOf(pid_t pid) {
    ProcessStatus status;
    const auto text = readProcessFile(pid, "stat");
    if (!text) {
        return status;
    }
    const std::vector<std::string_view> fields = statFieldsAfterName(*text);
    // fields[0] is the state (field 3), fields[19] the start time (field 22).
    if (hasEnded(text)) {
        status.mainThreadEnded = livingThreadOfEndedLeader(pid).has_value();
        status.isZombie = !status.mainThreadEnded;
    }
    status.isStopped = !fields.empty() && (fields[0] == "T" || fields[0] == "t");
    // Only a process held inside the kernel keeps SIGKILL pending for longer than a moment.
    if (status.mainThreadEnded || (!fields.empty() && fields[0] == "D")) {
        status.killPending = isKillPending(pid);
    }
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const auto boot = bootTime();
    if (fields.size() > 19 && ticksPerSecond > 0 && boot) {
        try {
            const unsigned long long ticks = std::stoull(std::string(fields[19]));
            status.launchDate =
                Date(*boot + static_cast<double>(ticks) / static_cast<double>(ticksPerSecond));
        } catch (const std::exception&) {
            // No start time: the launch date stays unknown.
        }
    }
    return status;
}

/// The arguments of the text of a `cmdline` file.
std::optional<std::vector<std::string>> argumentsOf(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < text->size()) {
        const std::size_t end = std::min(text->find('\0', start), text->size());
        arguments.emplace_back(*text, start, end - start);
        start = end + 1;
    }
    return arguments;
}

/// The process whose executable path was read as `executable` from `directory`, with its
/// arguments (from the same folder) and status.
RunningProcess runningProcess(pid_t pid, std::string executable, const std::filesystem::path& directory) {
    const ProcessStatus status = statusOf(pid);
    return RunningProcess{
        pid,
        std::move(executable),
        argumentsOf(readKernelFile((directory / "cmdline").string())).value_or(std::vector<std::string>{}),
        status.launchDate,
        status.isZombie,
        status.mainThreadEnded,
        status.isStopped,
        status.killPending};
}

/// The file `entry` of `/proc/<pid>`, or, when that cannot be read because the main thread has
/// ended while another thread runs, of that thread's folder.
std::optional<std::string> readSharedProcessFile(pid_t pid, std::string_view entry) {
    if (auto text = readProcessFile(pid, entry)) {
        return text;
    }
    const auto thread = livingThreadOfEndedLeader(pid);
    return thread ? readKernelFile((*thread / entry).string()) : std::nullopt;
}

}  // namespace

std::optional<std::string> readProcessFile(pid_t pid, std::string_view entry) {
    return readKernelFile(procPath(pid, entry));
}

bool isKillPending(pid_t pid) {
    if (pid < 1) {
        return false;
    }
    // The whole process's pending set is shown by each of its threads, the main one's too, also
    // once that has ended.
    if (const auto status = readProcessFile(pid, "status"); status && hasKillInMask(*status, "ShdPnd:")) {
        return true;
    }
    std::error_code error;
    for (std::filesystem::directory_iterator entry(procPath(pid, "task"), error), end; !error && entry != end;
         entry.increment(error)) {
        if (const auto status = readKernelFile((entry->path() / "status").string());
            status && hasKillInMask(*status, "SigPnd:")) {
            return true;
        }
    }
    return false;
}

bool isZombieProcess(pid_t pid) {
    const auto text = readProcessFile(pid, "stat");
    return text && hasEnded(text) && !livingThreadOfEndedLeader(pid).has_value();
}

std::filesystem::path processDirectory(pid_t pid) {
    return livingThreadOfEndedLeader(pid).value_or(std::filesystem::path(procPath(pid, "")));
}

std::optional<std::vector<std::string>> processArguments(pid_t pid) {
    // An ended main thread's arguments read as empty, not as a failure.
    const auto text = readProcessFile(pid, "cmdline");
    if (text && !text->empty()) {
        return argumentsOf(text);
    }
    const auto thread = livingThreadOfEndedLeader(pid);
    return thread ? argumentsOf(readKernelFile((*thread / "cmdline").string())) : argumentsOf(text);
}

std::vector<RunningProcess> ProcessTable::processes(const ExecutableFilter& keep) const {
    std::vector<RunningProcess> processes;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        long long value = 0;
        try {
            value = std::stoll(name);
        } catch (const std::exception&) {
            continue;
        }
        if (value < 1 || value > INT_MAX) {
            continue;
        }
        const auto pid = static_cast<pid_t>(value);
        // A process whose main thread has ended shows no link of its own (as a kernel thread
        // does): it is read through a thread that still runs.
        auto executable = executablePathOf(pid, /*throughLivingThread=*/true);
        if (executable && (!keep || keep(executable->first))) {
            processes.push_back(runningProcess(pid, std::move(executable->first), executable->second));
        }
    }
    std::sort(processes.begin(), processes.end(),
              [](const RunningProcess& a, const RunningProcess& b) { return a.pid < b.pid; });
    return processes;
}

std::optional<RunningProcess> ProcessTable::process(pid_t pid) const {
    if (pid < 1) {
        return std::nullopt;
    }
    auto executable = executablePathOf(pid, /*throughLivingThread=*/true);
    if (!executable) {
        return std::nullopt;
    }
    return runningProcess(pid, std::move(executable->first), executable->second);
}

std::optional<uid_t> ProcessTable::userID(pid_t pid) const {
    if (pid < 1) {
        return std::nullopt;
    }
    const auto status = readProcessFile(pid, "status");
    if (!status) {
        return std::nullopt;
    }
    // The line "Uid:\t<real>\t<effective>\t<saved>\t<file system>".
    std::size_t line = 0;
    while (line < status->size() && status->compare(line, 4, "Uid:") != 0) {
        const std::size_t next = status->find('\n', line);
        line = next == std::string::npos ? status->size() : next + 1;
    }
    if (line >= status->size()) {
        return std::nullopt;
    }
    const char* begin = status->c_str() + line + 4;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(begin, &end, 10);
    if (end == begin || errno != 0 || value > std::numeric_limits<uid_t>::max()) {
        return std::nullopt;
    }
    return static_cast<uid_t>(value);
}

std::optional<Environment> ProcessTable::environment(pid_t pid) const {
    if (pid < 1) {
        return std::nullopt;
    }
    const auto text = readSharedProcessFile(pid, "environ");
    if (!text) {
        return std::nullopt;
    }
    Environment environment;
    std::size_t start = 0;
    while (start < text->size()) {
        const std::size_t end = std::min(text->find('\0', start), text->size());
        const std::string_view entry(text->data() + start, end - start);
        // As `getenv` reads it: the first of two entries with the same name counts.
        if (const std::size_t separator = entry.find('='); separator != std::string_view::npos) {
            environment.emplace(std::string(entry.substr(0, separator)),
                                std::string(entry.substr(separator + 1)));
        }
        start = end + 1;
    }
    return environment;
}

std::optional<std::filesystem::path> ProcessTable::currentDirectory(pid_t pid) const {
    if (pid < 1) {
        return std::nullopt;
    }
    std::error_code error;
    auto folder = std::filesystem::read_symlink(procPath(pid, "cwd"), error);
    if (error == std::errc::no_such_file_or_directory) {
        if (const auto thread = livingThreadOfEndedLeader(pid)) {
            folder = std::filesystem::read_symlink(*thread / "cwd", error);
        }
    }
    if (error || folder.empty()) {
        return std::nullopt;
    }
    return folder;
}

const ProcessTable& ProcessTable::system() {
    static const ProcessTable table;
    return table;
}

}  // namespace inkvault
