#include "platform/InotifyEventStream.hpp"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PathUtilities.hpp"

namespace inkvault {
namespace {

constexpr std::uint32_t eventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_EXCL_UNLINK | IN_ONLYDIR;

// The folders on the way to a root: what can take the root away from its path. Added to whatever
// the folder is already watched for (every other mask here holds these events too).
constexpr std::uint32_t guardMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

using Clock = std::chrono::steady_clock;

std::string joinPath(const std::string& parent, std::string_view name) {
    std::string path = parent;
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

/// The path of the folder that follows `ancestor` on the way down to `path`.
std::string nextStep(const std::string& path, const std::string& ancestor) {
    std::string_view rest = path;
    rest.remove_prefix(std::min(rest.size(), ancestor.size()));
    while (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
    }
    return joinPath(ancestor, rest.substr(0, rest.find('/')));
}

}  // namespace

struct InotifyEventStream::State : InotifyWatcherState {
    Callback callback;
    Clock::duration latency;
    bool delivering = false;

    // Everything below is touched only by the stream's thread (and by `start` before it runs).
    struct Node {
        std::set<std::string> paths;         // where this folder stands below a root
        std::set<std::size_t> waitingRoots;  // roots waiting in this folder for their return
        std::set<std::size_t> guardedRoots;  // watched roots whose path passes through this folder
    };
    struct Root {
        std::string path;
        bool armed = false;
        int ancestorWd = -1;
        std::string ancestorPath;
        // While armed: the folder watched at the path, and the watched folders on the way to it.
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::vector<std::pair<int, std::string>> guards;
    };
    std::vector<Root> roots;
    // One inotify watch per folder (inode), however many paths lead to it.
    std::unordered_map<int, Node> nodes;
    std::map<std::string, int> wdByPath;
    std::vector<std::string> batch;
    std::unordered_set<std::string> batched;
    std::optional<Clock::time_point> deadline;
    bool watchLimitReported = false;

    void reportWatchLimit(const std::string& path) {
        if (!watchLimitReported) {
            watchLimitReported = true;
            report({InotifyProblem::Kind::watchLimitReached, path, ENOSPC});
        }
    }

    void addToBatch(const std::string& path) {
        if (batched.insert(path).second) {
            batch.push_back(path);
            if (!deadline) {
                deadline = Clock::now() + latency;
            }
        }
    }

    void releaseIfUnused(int wd) {
        const auto node = nodes.find(wd);
        if (node != nodes.end() && node->second.paths.empty() && node->second.waitingRoots.empty() &&
            node->second.guardedRoots.empty()) {
            instance->removeWatch(wd);
            nodes.erase(node);
        }
    }

    /// Forgets the folder at `path` and everything below it.
    void dropTree(const std::string& path) {
        const std::string prefix = path.back() == '/' ? path : path + "/";
        std::vector<std::pair<std::string, int>> removed;
        if (const auto exact = wdByPath.find(path); exact != wdByPath.end()) {
            removed.emplace_back(*exact);
            wdByPath.erase(exact);
        }
        for (auto it = wdByPath.lower_bound(prefix); it != wdByPath.end() && it->first.starts_with(prefix);) {
            removed.emplace_back(*it);
            it = wdByPath.erase(it);
        }
        for (const auto& [removedPath, wd] : removed) {
            if (const auto node = nodes.find(wd); node != nodes.end()) {
                node->second.paths.erase(removedPath);
                releaseIfUnused(wd);
            }
        }
    }

    void attach(const std::string& path, int wd) {
        if (const auto existing = wdByPath.find(path); existing != wdByPath.end() && existing->second != wd) {
            dropTree(path);  // another folder stands at this path now
        }
        wdByPath[path] = wd;
        nodes[wd].paths.insert(path);
    }

    /// Watches the folder at `top` and every folder below it; with `reportContents`, every item
    /// found below it joins the batch (it may have appeared before its folder was watched).
    void addTree(const std::string& top, bool followTop, bool reportContents) {
        std::vector<std::pair<std::string, bool>> pending{{top, followTop}};
        std::unordered_set<int> visited;
        while (!pending.empty()) {
            auto [path, follow] = std::move(pending.back());
            pending.pop_back();
            const int wd = instance->addWatch(path, eventMask | (follow ? 0 : IN_DONT_FOLLOW));
            if (wd < 0) {
                if (errno == ENOSPC) {
                    reportWatchLimit(path);
                }
                continue;  // a folder that cannot be watched is left out
            }
            if (!visited.insert(wd).second) {
                continue;  // the same folder again within one walk: a bind-mount loop
            }
            attach(path, wd);
            const int folderFd =
                ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
            if (folderFd < 0) {
                continue;
            }
            DIR* folder = ::fdopendir(folderFd);
            if (folder == nullptr) {
                ::close(folderFd);
                continue;
            }
            while (const dirent* entry = ::readdir(folder)) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..") {
                    continue;
                }
                std::string child = joinPath(path, name);
                if (reportContents) {
                    addToBatch(child);
                }
                bool childIsDirectory = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat info {};
                    childIsDirectory = ::lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
                }
                if (childIsDirectory) {
                    pending.emplace_back(std::move(child), false);
                }
            }
            ::closedir(folder);
        }
    }

    void setAncestor(std::size_t index, int wd, std::string path) {
        Root& root = roots[index];
        const int previous = root.ancestorWd;
        root.ancestorWd = wd;
        root.ancestorPath = std::move(path);
        if (wd >= 0) {
            nodes[wd].waitingRoots.insert(index);
        }
        if (previous >= 0 && previous != wd) {
            if (const auto node = nodes.find(previous); node != nodes.end()) {
                node->second.waitingRoots.erase(index);
                releaseIfUnused(previous);
            }
        }
    }

    /// Watches every folder above an armed root: moving or removing any of them takes the root
    /// away from its path without an event on the root's own watch.
    void guard(std::size_t index) {
        std::string ancestor = roots[index].path;
        while (ancestor.size() > 1) {
            ancestor = deletingLastPathComponent(ancestor);
            const int wd = instance->addWatch(ancestor, guardMask | IN_MASK_ADD);
            if (wd < 0) {
                if (errno == ENOSPC) {
                    reportWatchLimit(ancestor);
                }
                continue;
            }
            nodes[wd].guardedRoots.insert(index);
            roots[index].guards.emplace_back(wd, ancestor);
        }
    }

    void unguard(std::size_t index) {
        for (const auto& [wd, path] : std::exchange(roots[index].guards, {})) {
            if (const auto node = nodes.find(wd); node != nodes.end()) {
                node->second.guardedRoots.erase(index);
                releaseIfUnused(wd);
            }
        }
    }

    /// Whether the folder watched for the root still stands at the root's path.
    bool standsAtItsPath(const Root& root) const {
        struct stat info {};
        return ::stat(root.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
               static_cast<std::uint64_t>(info.st_dev) == root.device &&
               static_cast<std::uint64_t>(info.st_ino) == root.inode;
    }

    /// The root's folder left its path: the root is reported, what was watched there is dropped,
    /// and the root waits for a folder at its path.
    void loseRoot(std::size_t index) {
        roots[index].armed = false;
        unguard(index);
        dropTree(roots[index].path);
        addToBatch(roots[index].path);
        armRoot(index, true);
    }

    /// Watches the nearest existing folder above the root, to see the root come back.
    bool waitOnAncestor(std::size_t index) {
        std::string ancestor = deletingLastPathComponent(roots[index].path);
        for (;;) {
            while (ancestor != "/" && !isDirectory(ancestor)) {
                ancestor = deletingLastPathComponent(ancestor);
            }
            const int wd = instance->addWatch(ancestor, eventMask);
            if (wd >= 0) {
                setAncestor(index, wd, ancestor);
                return true;
            }
            // The folder went between the look and the watch (a tree being removed): the one above
            // it is watched instead, or nothing would ever see the root come back.
            if ((errno == ENOENT || errno == ENOTDIR) && ancestor != "/") {
                ancestor = deletingLastPathComponent(ancestor);
                continue;
            }
            if (errno == ENOSPC) {
                reportWatchLimit(ancestor);
            }
            setAncestor(index, -1, {});
            return false;
        }
    }

    void armRoot(std::size_t index, bool returning) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            const std::string path = roots[index].path;
            if (isDirectory(path)) {
                addTree(path, true, returning);
                if (wdByPath.contains(path)) {
                    setAncestor(index, -1, {});
                    Root& root = roots[index];
                    root.armed = true;
                    struct stat info {};
                    if (::stat(path.c_str(), &info) == 0) {
                        root.device = static_cast<std::uint64_t>(info.st_dev);
                        root.inode = static_cast<std::uint64_t>(info.st_ino);
                    }
                    guard(index);
                    if (returning) {
                        addToBatch(path);
                    }
                } else {
                    waitOnAncestor(index);  // unwatchable now; a later change next to it tries again
                }
                return;
            }
            // The next folder on the way may have appeared before the ancestor's watch was in place.
            if (!waitOnAncestor(index) ||
                !isDirectory(nextStep(roots[index].path, roots[index].ancestorPath))) {
                return;
            }
        }
    }

    /// A root whose folder is no longer watched is reported and waits for its return.
    void checkRoots() {
        for (std::size_t index = 0; index < roots.size(); ++index) {
            if (roots[index].armed && !wdByPath.contains(roots[index].path)) {
                loseRoot(index);
            }
        }
    }

    /// The kernel dropped the watch (its folder is gone or unmounted).
    void forget(int wd) {
        const auto node = nodes.find(wd);
        const Node removed = std::move(node->second);
        nodes.erase(node);
        for (const auto& path : removed.paths) {
            dropTree(path);
        }
        for (const std::size_t index : removed.waitingRoots) {
            if (roots[index].ancestorWd == wd) {
                roots[index].ancestorWd = -1;
                roots[index].ancestorPath.clear();
                armRoot(index, true);
            }
        }
        for (const std::size_t index : removed.guardedRoots) {
            std::erase_if(roots[index].guards, [wd](const auto& guard) { return guard.first == wd; });
            if (roots[index].armed && !standsAtItsPath(roots[index])) {
                loseRoot(index);
            }
        }
    }

    void handleOverflow() {
        report({InotifyProblem::Kind::eventQueueOverflow, {}, 0});
        // Events were lost: every root gets a full pass and the watches are built afresh.
        for (const auto& root : roots) {
            addToBatch(root.path);
        }
        for (const auto& [wd, node] : nodes) {
            instance->removeWatch(wd);
        }
        nodes.clear();
        wdByPath.clear();
        for (auto& root : roots) {
            root.armed = false;
            root.ancestorWd = -1;
            root.ancestorPath.clear();
            root.guards.clear();
        }
        armAll();
    }

    void armAll() {
        for (std::size_t index = 0; index < roots.size(); ++index) {
            if (!roots[index].path.empty() && roots[index].path.front() == '/') {
                armRoot(index, false);
            }
        }
    }

    void handle(const InotifyInstance::Event& event) {
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            handleOverflow();
            return;
        }
        const auto node = nodes.find(event.wd);
        if (node == nodes.end()) {
            return;  // a watch already given up
        }
        if ((event.mask & IN_IGNORED) != 0) {
            forget(event.wd);
            checkRoots();
            return;
        }
        const std::vector<std::string> paths(node->second.paths.begin(), node->second.paths.end());
        const std::vector<std::size_t> waiting(node->second.waitingRoots.begin(),
                                               node->second.waitingRoots.end());
        const std::vector<std::size_t> guarded(node->second.guardedRoots.begin(),
                                               node->second.guardedRoots.end());
        const bool selfGone = (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0;
        if (!event.name.empty()) {
            for (const auto& path : paths) {
                const std::string child = joinPath(path, event.name);
                addToBatch(child);
                if ((event.mask & IN_ISDIR) != 0) {
                    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                        addTree(child, false, true);
                    } else if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
                        dropTree(child);
                    }
                }
            }
        } else {
            for (const auto& path : paths) {
                addToBatch(path);
                if (selfGone) {
                    dropTree(path);
                }
            }
        }
        for (const std::size_t index : waiting) {
            const Root& root = roots[index];
            if (root.armed || root.ancestorWd != event.wd) {
                continue;
            }
            const bool arrived = !event.name.empty() && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 &&
                                 lastPathComponent(nextStep(root.path, root.ancestorPath)) == event.name;
            if (arrived || selfGone) {
                armRoot(index, true);
            }
        }
        for (const std::size_t index : guarded) {
            const Root& root = roots[index];
            if (!root.armed) {
                continue;
            }
            // A folder on the way was moved, removed or replaced: the root may have gone with it.
            bool onTheWay = selfGone;
            if (!event.name.empty() &&
                (event.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
                for (const auto& [wd, path] : root.guards) {
                    onTheWay = onTheWay ||
                               (wd == event.wd && lastPathComponent(nextStep(root.path, path)) == event.name);
                }
            }
            if (onTheWay && !standsAtItsPath(root)) {
                loseRoot(index);
            }
        }
        checkRoots();
    }

    /// Hands the batch to the callback unless the stream was stopped.
    void deliver() {
        std::vector<std::string> paths;
        paths.swap(batch);
        batched.clear();
        deadline.reset();
        {
            std::lock_guard lock(mutex);
            if (stopped) {
                return;
            }
            delivering = true;
        }
        callback(std::move(paths));
        std::lock_guard lock(mutex);
        delivering = false;
        deliveryEnded.notify_all();  // under the lock: the waiter may release the stream at once
    }

    static void run(const std::shared_ptr<State>& state) {
        for (;;) {
            std::optional<Clock::duration> timeout;
            if (state->deadline) {
                timeout = std::max(Clock::duration::zero(), *state->deadline - Clock::now());
            }
            state->instance->wait(timeout);
            bool overflow = false;
            {
                std::lock_guard lock(state->mutex);
                if (state->stopped) {
                    return;
                }
                overflow = std::exchange(state->overflowRequested, false);
            }
            if (overflow) {
                state->handleOverflow();
            }
            state->instance->readEvents([&](const InotifyInstance::Event& event) { state->handle(event); });
            if (state->deadline && Clock::now() >= *state->deadline) {
                state->deliver();
            }
        }
    }
};

std::unique_ptr<InotifyEventStream> InotifyEventStream::start(std::vector<std::string> roots,
                                                              Callback callback, Options options) {
    auto state = std::make_shared<State>();
    if (!state->open(std::move(options.addWatch), std::move(options.problemHandler))) {
        return nullptr;
    }
    state->callback = std::move(callback);
    state->latency = options.latency;
    for (auto& root : roots) {
        State::Root entry;
        entry.path = std::move(root);
        state->roots.push_back(std::move(entry));
    }
    state->armAll();
    std::unique_ptr<InotifyEventStream> stream(new InotifyEventStream(state));
    state->startThread(stream->thread_, [state] { State::run(state); });
    return stream;
}

InotifyEventStream::InotifyEventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

InotifyEventStream::~InotifyEventStream() {
    stop();
}

void InotifyEventStream::stop() {
    state_->stopThread(thread_, nullptr, [this] { return !state_->delivering; });
}

void InotifyEventStream::injectEventQueueOverflow() {
    state_->requestOverflow();
}

}  // namespace inkvault
