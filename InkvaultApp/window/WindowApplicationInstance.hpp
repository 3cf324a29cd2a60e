#pragma once

#include <QLocalServer>
#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/FileManager.hpp"

namespace inkvault {

// One windowed application per user and storage root (`windowInstanceAddress`): the running
// instance holds an exclusive `flock` on the address's lock file for as long as it runs, and
// listens on the address's local socket; a second start finds the lock taken and asks the running
// instance, over the socket, to bring its window forward. The kernel drops the lock however the
// process ends, so an instance that crashed never blocks a new start: the next one takes the lock
// and replaces the socket left behind. The request is one line, "activate", answered "activated".

/// The lock whose holder is the running instance. The descriptor is close-on-exec, so programs the
/// window starts (the helper) never hold it.
class WindowInstanceLock {
  public:
    /// Takes the lock without waiting; nothing when another process holds it. Creates the file
    /// (mode 0600) when it is missing and never follows a symbolic link at its path. Throws the
    /// POSIX error of opening or locking the file.
    static std::optional<WindowInstanceLock> tryAcquire(
        const std::filesystem::path& lockFile,
        const FileManager& fileManager = FileManager::defaultManager());

  private:
    explicit WindowInstanceLock(FileDescriptor descriptor) : descriptor_(std::move(descriptor)) {}

    /// Closing the only descriptor of the open file description drops the lock.
    FileDescriptor descriptor_;
};

/// A second start: asks the running instance at `socket` to bring its window forward and waits for
/// its answer. Retries the connection while the socket is not there yet (the running instance may
/// hold the lock a moment before it listens). Whether it answered within `timeout`. Plain POSIX, so
/// a second start needs no display connection.
bool askRunningInstanceToActivate(const std::filesystem::path& socket, std::chrono::milliseconds timeout);

/// The running instance's side: listens on the socket (open to its own user only, and every peer's
/// user checked again when it connects) and runs the handler for each "activate" request on the main
/// thread, then answers. Main thread only.
class WindowActivationServer final : public QObject {
  public:
    WindowActivationServer() = default;

    /// Removes a socket an ended instance left at the path (only its holder of the lock may call
    /// this) and listens there; false, with the reason in `errorText()`, when it cannot.
    bool listen(const std::filesystem::path& socket,
                const FileManager& fileManager = FileManager::defaultManager());
    void setActivationHandler(std::function<void()> handler) { handler_ = std::move(handler); }
    QString errorText() const { return server_.errorString(); }

  private:
    void accept();

    QLocalServer server_;
    std::function<void()> handler_;
};

}  // namespace inkvault
