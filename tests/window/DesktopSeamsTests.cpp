#include <QUrl>
#include <QUrlQuery>
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "InkvaultApp/views/AboutAndSupport.hpp"
#include "InkvaultApp/window/QtDesktopSeams.hpp"
#include "platform/WorkspaceDesktop.hpp"
#include "tests/support/FakeWorkspace.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/window/WindowTestSupport.hpp"

extern char** environ;

namespace inkvault {
namespace {

using namespace std::chrono_literals;

/// A stand-in `xdg-open` on `PATH` that writes its arguments, one a line, to a file.
std::filesystem::path installRecordingOpener(const std::filesystem::path& folder) {
    const auto record = folder / "opened.txt";
    const auto opener = folder / "bin" / "xdg-open";
    std::filesystem::create_directories(opener.parent_path());
    // The script writes to a ".part" file and renames it at the end, so the record appears under
    // its final name when it is complete, and a test that waits for that name does not read half a
    // list. It calls /bin/mv by its full path because the test using it leaves no system directory
    // on PATH.
    testing::writeFile(opener,
                       "#!/bin/sh\nfor argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > \"" +
                           record.string() + ".part\" && /bin/mv \"" + record.string() + ".part\" \"" +
                           record.string() + "\"\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    return record;
}

TEST(DesktopSeamsTests, TheSupportMailReachesTheOpenerAndDecodesToItsSubjectAndBody) {
    testing::TemporaryDirectory folder;
    const auto record = installRecordingOpener(folder.path());
    testing::ScopedEnvironmentVariable path("PATH", (folder / "bin").string());
    const SupportSettings settings{"1.4", "88", "support@inkvault.dev", "Inkvault Labs", "Sam"};
    // Holds spaces, "&", "?", ":" and "/". An unescaped "&" would split the body and give the
    // query a third item below.
    const std::string system = "Debian GNU/Linux 12 (bookworm): x86_64 & more?";
    const auto url = supportMailURL(settings, system);
    ASSERT_TRUE(url);

    ASSERT_TRUE(DesktopWorkspace().openExternalURL(*url));
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(record); }));
    const std::string arguments = testing::readFile(record);
    ASSERT_EQ(arguments, *url + "\n");  // one argument, as it stands

    const QUrl received(QString::fromStdString(*url), QUrl::StrictMode);
    ASSERT_TRUE(received.isValid());
    EXPECT_EQ(received.scheme(), "mailto");
    EXPECT_EQ(received.path(), "support@inkvault.dev");
    const QUrlQuery query(received);
    EXPECT_EQ(query.queryItems().size(), 2);
    EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded).toStdString(),
              "Quillstash Support - Version 1.4");
    EXPECT_EQ(query.queryItemValue("body", QUrl::FullyDecoded).toStdString(),
              supportMailBody(settings, system));
}

TEST(DesktopSeamsTests, WithoutAnOpenerNothingStarts) {
    testing::TemporaryDirectory folder;
    testing::ScopedEnvironmentVariable path("PATH", folder.path().string());
    EXPECT_FALSE(DesktopWorkspace().openExternalURL("mailto:support@inkvault.dev"));
}

TEST(DesktopSeamsTests, RevealingWithoutAFileManagerOnTheSessionBusFallsBackToTheDesktop) {
    testing::ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/inkvault-bus");
    const testing::FakeWorkspace desktop;
    const FileManagerRevealWorkspace workspace(desktop);
    EXPECT_TRUE(workspace.selectFile("/srv/vault/Logs"));
    EXPECT_EQ(desktop.requests(), std::vector<std::string>{"select /srv/vault/Logs"});
}

TEST(DesktopSeamsTests, SleepAndWakeReachOnlyLiveSubscriptionsOfTheirKind) {
    testing::ScopedEnvironmentVariable bus("DBUS_SYSTEM_BUS_ADDRESS",
                                           "unix:path=/nonexistent/inkvault-system-bus");
    LogindPowerEvents events;
    EXPECT_FALSE(events.isConnected());  // no system bus: nothing arrives, nothing fails
    int sleeps = 0;
    int wakes = 0;
    const auto sleep = events.subscribe(PowerEvent::willSleep, [&] { ++sleeps; });
    auto wake = events.subscribe(PowerEvent::didWake, [&] { ++wakes; });
    // The argument is true before sleep and false after waking, so each of these calls must reach
    // one of the two callbacks.
    events.prepareForSleep(true);
    events.prepareForSleep(false);
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(wakes, 1);
    // Dropping the handle ends the subscription, so the second wake-up leaves the count at 1.
    wake.reset();
    events.prepareForSleep(false);
    EXPECT_EQ(wakes, 1);
}

TEST(WindowExecutableTest, TheBundledProgramShowsItsWindowOffscreenAndOutlivesNothingButATerminationRequest) {
    testing::TemporaryDirectory folder;
    const std::string program = INKVAULT_APP_EXECUTABLE;
    std::vector<std::string> environment{
        "HOME=" + (folder / "home").string(),
        "XDG_DATA_HOME=" + (folder / "data").string(),
        "XDG_CONFIG_HOME=" + (folder / "config").string(),
        "XDG_RUNTIME_DIR=" + folder.path().string(),
        "INKVAULT_STORAGE_ROOT=" + (folder / "root").string(),
        "INKVAULT_USE_MANAGED_HELPER=0",
        "QT_QPA_PLATFORM=offscreen",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/inkvault-bus",
        "PATH=/usr/bin:/bin",
    };
    // The child gets nothing but the list above, so the sanitizer settings of the test run have to
    // be passed on by hand.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
    std::vector<char*> envp;
    // The pointers refer into the strings of `environment`, which must stay unchanged until the
    // spawn. The null pointer added at the end tells posix_spawn where the list stops.
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string programArgument = program;
    char* const argv[] = {programArgument.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    // It builds its store and keeps running with its window up (quitting is the user's choice).
    const auto database = folder / "root" / "Metadata" / "inkvault.sqlite";
    // An EXPECT lets the test go on after a timeout, so the child is still terminated and reaped
    // below.
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(database); }, 60s));
    testing::processEventsFor(1500ms);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the window's process ended by itself";

    ::kill(pid, SIGTERM);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Unhandled, SIGTERM would end the process by signal and WIFEXITED would be false, so the
    // program must catch it and leave with status 0.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace inkvault
