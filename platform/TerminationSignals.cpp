/*
 * Turns SIGTERM and SIGINT into handler calls on a dedicated thread. Both are blocked before that
 * thread starts, so they stay pending until its sigwait collects them. The destructor wakes the
 * same wait with a signal, then joins.
 */
#include "platform/TerminationSignals.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <pthread.h>
#include <signal.h>

namespace inkvault {
namespace {

sigset_t terminationSignals() {
    sigset_t signals;
    ::sigemptyset(&signals);
    ::sigaddset(&signals, SIGTERM);
    ::sigaddset(&signals, SIGINT);
    return signals;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    const sigset_t signals = terminationSignals();
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0) {
        throw std::system_error(error, std::generic_category(), "cannot block the termination signals");
    }
    thread_ = std::thread([this, signals] {
        for (;;) {
            int signalNumber = 0;
            if (::sigwait(&signals, &signalNumber) != 0) {
                continue;
            }
            // Tested before the handler is called, so the destructor's own SIGTERM is not reported
            // as a request.
            if (closing_.load()) {
                return;
            }
            onSignal_(signalNumber);
        }
    });
}

TerminationSignals::~TerminationSignals() {
    // Must precede the signal, or the thread could wait again and the join would hang.
    closing_.store(true);
    // The signal is blocked in every thread, so it stays pending for the waiting thread alone.
    ::pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

}  // namespace inkvault
