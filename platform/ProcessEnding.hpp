#pragma once

#include <chrono>
#include <functional>

#include <sys/types.h>

namespace inkvault {

/// What ending a process came to.
enum class ProcessEndingOutcome {
    /// The last check before the first signal said no: nothing was sent.
    notSignalled,
    /// It ended within the grace period after SIGTERM.
    terminated,
    /// It was still there after the grace period and got SIGKILL; it has ended since.
    killed,
    /// Even SIGKILL did not end it within the wait (a process stuck in the kernel).
    stillRunning,
};

/// Ends the process `pid`, which is not a child of the caller. Right before the first signal
/// `stillTheOne()` is asked once more (a fresh reading of whatever made the caller decide: the pid
/// still recorded, its heartbeat still stale): false sends nothing. Otherwise it sends SIGTERM and
/// SIGCONT (a stopped process then handles the SIGTERM), waits up to `grace` for `isRunning()` to
/// turn false, then sends SIGKILL and waits up to `grace` again. `isRunning` must count a zombie
/// as ended. Blocks the calling thread for at most twice `grace`.
ProcessEndingOutcome endProcess(pid_t pid, const std::function<bool()>& stillTheOne,
                                const std::function<bool()>& isRunning, std::chrono::milliseconds grace);

}  // namespace inkvault
