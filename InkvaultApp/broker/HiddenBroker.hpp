#pragma once

namespace inkvault {

/// The hidden broker (`InkvaultApp --inkvault-broker-hidden`): the application model as the broker
/// of the storage root of its environment, with no window and no display, on a main loop of its own.
///
/// It builds the container and the model (launch mode hidden, the refresh loop started), with the
/// desktop's workspace, no sleep and wake notifications, no windows and seams that refuse to ask
/// the user. The model ends it: when the first refresh finds monitoring off, or when another
/// broker holds the lock. SIGTERM and SIGINT end it the same way. Ending, it stops the broker (its
/// watches, its lock and its heartbeat, "App broker exited."), lets the work under way finish and
/// runs what that left on the main loop. Returns 0 then, and 1 when the container cannot be built
/// (the error goes to standard error, the system log and, when it can be written, the runtime log).
/// A store that cannot be opened for a cause that can pass (`passingStoreOpenFailure`: no room,
/// busy) is waited for as the helper waits (`openStoreWhenPossible`, the cause written to the system
/// and runtime logs once); SIGTERM or SIGINT ends that wait at once, with 0.
///
/// Runtime-log entries "Hidden broker started." and "Hidden broker stopped." (category
/// "hidden_broker") frame its life; a container that cannot be built writes "Hidden broker could
/// not start.". With a display, the hidden-broker argument runs the window's process launched hidden
/// instead (tray item, window on request; `main.cpp`); this is the headless road, taken without a
/// display. Its `DesktopWorkspace` and `ScopedProcessLivenessProbe` are over the
/// `StorageRootProcessScope` of its container's root (the window uses
/// `StorageRootProcessScope::forProcessEnvironment()`).
///
/// Threads: the main thread serves a `RunLoopMainExecutor`; the model's blocking work runs on a pool
/// of two threads; the core's executor, timer and inotify readers are the container's.
int runHiddenBroker();

}  // namespace inkvault
