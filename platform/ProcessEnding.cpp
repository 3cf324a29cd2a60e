#include "platform/ProcessEnding.hpp"

#include <csignal>
#include <thread>

namespace inkvault {
namespace {

constexpr auto pollInterval = std::chrono::milliseconds(50);

/// Whether `isRunning` turned false within `limit`.
bool endedWithin(const std::function<bool()>& isRunning, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!isRunning()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pollInterval);
    }
}

}  // namespace

ProcessEndingOutcome endProcess(pid_t pid, const std::function<bool()>& stillTheOne,
                                const std::function<bool()>& isRunning, std::chrono::milliseconds grace) {
    if (pid < 1 || !stillTheOne()) {
        return ProcessEndingOutcome::notSignalled;
    }
    // ESRCH: it ended meanwhile, which the wait below sees.
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    if (endedWithin(isRunning, grace)) {
        return ProcessEndingOutcome::terminated;
    }
    // Still the same process: it was seen running the whole time, so its pid was never free.
    ::kill(pid, SIGKILL);
    return endedWithin(isRunning, grace) ? ProcessEndingOutcome::killed : ProcessEndingOutcome::stillRunning;
}

}  // namespace inkvault
