/*
 * Lets a second start of the application hand over to the one already running. An exclusive lock
 * on a file tells whether another instance exists; the later start then sends one line over a
 * local socket and waits for one line back. The running instance answers from its Qt event loop,
 * after checking the peer's user and calling its handler. The asking side blocks its thread,
 * bounded by a single deadline.
 */
#include "InkvaultApp/window/WindowApplicationInstance.hpp"

#include <QLocalSocket>
#include <QPointer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/Errors.hpp"

namespace inkvault {

namespace {

// The newline belongs to both messages: the server waits for it before reading, and each side
// compares the whole text. Changing either string breaks contact with an instance that still uses
// the old one.
constexpr std::string_view activateRequest = "activate\n";
constexpr std::string_view activatedAnswer = "activated\n";
/// A request is one short line; a peer that sends more is cut off.
constexpr qsizetype longestRequest = 64;

/// The user of the process at the other end of a connected local socket.
std::optional<uid_t> peerUser(int descriptor) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return std::nullopt;
    }
    return credentials.uid;
}

/// A connected stream socket to `socket`, or -1 with `errno` set.
int connectTo(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = socket.native();
    // The path needs room for its closing zero byte, so a path exactly as long as the field is
    // refused as well. With the 108 bytes Linux provides, 107 is the longest that fits.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return -1;
    }
    int result;
    do {
        result = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // close() may overwrite `errno`, and the caller decides from it whether to try again.
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

}  // namespace

std::optional<WindowInstanceLock> WindowInstanceLock::tryAcquire(const std::filesystem::path& lockFile,
                                                                 const FileManager& fileManager) {
    // O_NOFOLLOW refuses a symbolic link in place of the lock file, and a newly created file is
    // open to its owner only. A failure here leaves the function as an exception, not as an empty
    // result.
    FileDescriptor descriptor =
        fileManager.openFile(lockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY, 0600);
    try {
        // Empty means only that someone else holds the lock; a failed locking attempt throws with
        // the path in its message. On success the descriptor moves into the returned object, so
        // the lock lasts with it.
        if (!fileManager.tryLockFile(descriptor, FileLockMode::exclusive, lockFile)) {
            return std::nullopt;
        }
    } catch (const std::system_error& error) {
        throw posixError(error.code().value(), "cannot lock the window's instance lock " + lockFile.string());
    }
    return WindowInstanceLock(std::move(descriptor));
}

bool askRunningInstanceToActivate(const std::filesystem::path& socket, std::chrono::milliseconds timeout) {
    using Steady = std::chrono::steady_clock;
    // One deadline covers connecting and answering. With a timeout of 2000 ms and a connection
    // after 600 ms, about 1400 ms remain for the answer.
    const auto deadline = Steady::now() + timeout;
    int descriptor = -1;
    // At least one attempt is made, even with a zero timeout. Errors other than the two retried
    // ones, such as a path that is too long, end the attempt at once.
    while ((descriptor = connectTo(socket)) < 0) {
        // Not listening yet (or a socket of an instance that just ended): try again shortly.
        if ((errno != ENOENT && errno != ECONNREFUSED) || Steady::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const FileDescriptor connection(descriptor);
    // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of a SIGPIPE
    // that would end the process. A partial send counts as failure.
    if (::send(connection.get(), activateRequest.data(), activateRequest.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(activateRequest.size())) {
        return false;
    }
    std::string answer;
    while (answer.size() < activatedAnswer.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
        pollfd readable{connection.get(), POLLIN, 0};
        // poll() treats a negative timeout as no limit, so a deadline already passed is raised to
        // 0, which only checks for data that is there.
        const int ready = ::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char buffer[32];
        const ssize_t count = ::recv(connection.get(), buffer, sizeof buffer, 0);
        // Zero means the peer closed before its answer was complete, as happens when the server
        // rejects the request.
        if (count <= 0) {
            return false;
        }
        answer.append(buffer, static_cast<std::size_t>(count));
    }
    // The answer may arrive in pieces, and surplus bytes are kept, so anything beyond the exact
    // text makes this false.
    return answer == activatedAnswer;
}

// Binding fails while a socket file exists, so one left by an ended instance is removed first.
// That would also cut off a live server at this path, so the caller should already hold the
// instance lock.
bool WindowActivationServer::listen(const std::filesystem::path& socket, const FileManager& fileManager) {
    try {
        fileManager.removeFile(socket);
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::no_such_file_or_directory) {
            return false;
        }
    }
    // The access option takes effect only if it is set before listen().
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(QString::fromStdString(socket.native()))) {
        return false;
    }
    connect(&server_, &QLocalServer::newConnection, this, [this] { accept(); });
    return true;
}

void WindowActivationServer::accept() {
    // Several connections may be waiting, so the queue is emptied. Each connection deletes itself
    // once disconnected.
    while (QLocalSocket* connection = server_.nextPendingConnection()) {
        connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
        // If the peer's user cannot be determined, the empty optional differs from every user ID,
        // so the connection is dropped too.
        if (peerUser(static_cast<int>(connection->socketDescriptor())) != ::getuid()) {
            connection->abort();  // another user's process: never answered
            continue;
        }
        connect(connection, &QLocalSocket::readyRead, this, [this, guarded = QPointer(connection)] {
            // Part of a line is left in the buffer until more arrives. Without a newline, 64
            // buffered bytes are still tolerated and the 65th ends the connection.
            if (!guarded || !guarded->canReadLine()) {
                if (guarded && guarded->bytesAvailable() > longestRequest) {
                    guarded->abort();
                }
                return;
            }
            const QByteArray request = guarded->readLine(longestRequest);
            if (request.toStdString() != activateRequest) {
                guarded->abort();
                return;
            }
            // The handler runs before the answer, so the asking side learns of success only after
            // it returns. It may run code that destroys the connection, hence the second check of
            // the guarded pointer.
            if (handler_) {
                handler_();
            }
            if (guarded) {
                guarded->write(activatedAnswer.data(), static_cast<qint64>(activatedAnswer.size()));
                // Unlike abort(), this lets the written answer go out before the connection
                // closes.
                guarded->disconnectFromServer();
            }
        });
    }
}

}  // namespace inkvault
