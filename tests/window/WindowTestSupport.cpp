/*
 * Pumps the calling thread's event loop in short slices until a condition holds or time runs out.
 */
#include "tests/window/WindowTestSupport.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

namespace inkvault::testing {

bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    while (!done()) {
        // Checked only after `done` fails, so a condition already met succeeds even with a zero
        // timeout.
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

void processEventsFor(std::chrono::milliseconds duration) {
    QDeadlineTimer deadline(duration);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // With nothing pending, processEvents returns at once; the pause keeps the loop from
        // spinning.
        QThread::msleep(1);
    }
}

}  // namespace inkvault::testing
