// One window per user and storage root: the lock whose holder is the running instance, the second
// start's request over the local socket and the running instance's answer.
#include <QCoreApplication>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "InkvaultApp/window/WindowApplicationInstance.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/window/WindowTestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;

/// Asks the running instance from a thread of its own (a second start is another process and never
/// waits on this event loop), serving the event loop until the answer is in.
bool askServingEvents(const std::filesystem::path& socket, std::chrono::milliseconds timeout = 10s) {
    auto answer = std::async(std::launch::async,
                             [socket, timeout] { return askRunningInstanceToActivate(socket, timeout); });
    testing::processEventsUntil([&] { return answer.wait_for(0s) == std::future_status::ready; },
                                timeout + 5s);
    return answer.get();
}

/// A socket file left behind by an instance that ended: bound, then closed without removing it.
void leaveStaleSocket(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(descriptor);
    ASSERT_TRUE(std::filesystem::is_socket(path));
}

TEST(WindowApplicationInstanceTest, OneHolderOfTheLockAtATimeAndAnEndedOneBlocksNothing) {
    testing::TemporaryDirectory folder;
    const auto lock = folder / "window.lock";
    auto running = WindowInstanceLock::tryAcquire(lock);
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(std::filesystem::status(lock).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A second start (its own open file description) finds the lock taken.
    EXPECT_FALSE(WindowInstanceLock::tryAcquire(lock).has_value());

    // The lock file stays behind when the instance ends, as after a crash; it blocks no new start.
    running.reset();
    EXPECT_TRUE(std::filesystem::exists(lock));
    EXPECT_TRUE(WindowInstanceLock::tryAcquire(lock).has_value());

    // A link at the lock's path is never followed.
    std::filesystem::create_symlink(folder / "elsewhere", folder / "linked.lock");
    EXPECT_THROW(WindowInstanceLock::tryAcquire(folder / "linked.lock"), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(folder / "elsewhere"));
}

TEST(WindowApplicationInstanceTest, ASecondStartIsAnsweredAfterTheRunningInstanceBroughtItsWindowForward) {
    testing::TemporaryDirectory folder;
    const auto socket = folder / "window.socket";
    leaveStaleSocket(socket);  // a crashed instance's socket does not keep the next one from listening

    WindowActivationServer server;
    int activations = 0;
    server.setActivationHandler([&] { ++activations; });
    ASSERT_TRUE(server.listen(socket)) << server.errorText().toStdString();
    struct stat status {};
    ASSERT_EQ(::stat(socket.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 077, 0u) << "only its own user may connect";

    EXPECT_TRUE(askServingEvents(socket));
    EXPECT_EQ(activations, 1);
    EXPECT_TRUE(askServingEvents(socket));
    EXPECT_EQ(activations, 2);
}

TEST(WindowApplicationInstanceTest, ARequestOfAnotherFormIsCutOffUnanswered) {
    testing::TemporaryDirectory folder;
    const auto socket = folder / "window.socket";
    WindowActivationServer server;
    int activations = 0;
    server.setActivationHandler([&] { ++activations; });
    ASSERT_TRUE(server.listen(socket));

    for (const std::string& request : {std::string("quit\n"), std::string(200, 'a')}) {
        auto answered = std::async(std::launch::async, [&] {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
            const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(descriptor);
                return std::string("no connection");
            }
            (void)::send(descriptor, request.data(), request.size(), MSG_NOSIGNAL);
            std::string answer;
            char buffer[64];
            ssize_t count = 0;
            while ((count = ::recv(descriptor, buffer, sizeof buffer, 0)) > 0) {
                answer.append(buffer, static_cast<std::size_t>(count));
            }
            ::close(descriptor);
            return answer;
        });
        testing::processEventsUntil([&] { return answered.wait_for(0s) == std::future_status::ready; });
        ASSERT_EQ(answered.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(answered.get(), "") << request;
    }
    EXPECT_EQ(activations, 0);
}

TEST(WindowApplicationInstanceTest, WithoutARunningInstanceTheRequestGoesUnanswered) {
    testing::TemporaryDirectory folder;
    EXPECT_FALSE(askRunningInstanceToActivate(folder / "window.socket", 300ms));
    leaveStaleSocket(folder / "stale.socket");
    EXPECT_FALSE(askRunningInstanceToActivate(folder / "stale.socket", 300ms));
}

TEST(WindowApplicationInstanceTest, AnotherUsersProcessCannotBringTheWindowForward) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    testing::TemporaryDirectory folder;
    // A folder anyone may pass through, so that only the socket's own rights stand in the way.
    std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
    const auto socket = folder / "window.socket";
    WindowActivationServer server;
    int activations = 0;
    server.setActivationHandler([&] { ++activations; });
    ASSERT_TRUE(server.listen(socket));

    auto outcome = std::async(std::launch::async, [&] {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(3);
            }
            ::_exit(askRunningInstanceToActivate(socket, 2s) ? 1 : 0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    });
    testing::processEventsUntil([&] { return outcome.wait_for(0s) == std::future_status::ready; }, 10s);
    EXPECT_EQ(outcome.get(), 0) << "another user's request must go unanswered";
    EXPECT_EQ(activations, 0);
}

}  // namespace
}  // namespace inkvault
