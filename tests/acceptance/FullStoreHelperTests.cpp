// The helper started at log-in on a store whose file system is full: it keeps running and waits,
// the command line says so and why, and once room is back it begins its work and a version written
// meanwhile is captured.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "InkvaultCore/service/HelperLoginItem.hpp"
#include "platform/SHA256.hpp"
#include "tests/acceptance/InstalledSystem.hpp"
#include "tests/capture/PreviewTestDocuments.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/SmallFileSystem.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// The arguments of a desktop entry's `Exec` value as written for the helper's login item: each one
/// between double quotes, `\` before a quote, backquote, dollar or backslash, `%%` for `%`.
std::vector<std::string> execArguments(const std::string& entry) {
    // The newline in the search text ties the key to the start of a line, so `TryExec=` does not
    // match.
    const auto start = entry.find("\nExec=");
    if (start == std::string::npos) {
        return {};
    }
    const auto end = entry.find('\n', start + 1);
    // `\nExec=` is six characters long. If no newline follows, the count becomes very large and
    // `substr` stops at the end of the text.
    const std::string value = entry.substr(start + 6, end - start - 6);
    std::vector<std::string> arguments;
    std::string argument;
    bool quoted = false;
    // Only text between quotes is collected; blanks between arguments fall through all branches.
    // The closing quote stores the argument, so `"/a b" "50%%"` gives `/a b` and `50%`, and `""`
    // gives an empty argument.
    for (std::size_t index = 0; index < value.size(); ++index) {
        const char c = value[index];
        if (c == '"') {
            if (quoted) {
                arguments.push_back(argument);
                argument.clear();
            }
            quoted = !quoted;
        } else if (quoted && c == '\\' && index + 1 < value.size()) {
            argument += value[++index];
        } else if (quoted && c == '%' && index + 1 < value.size() && value[index + 1] == '%') {
            argument += '%';
            ++index;
        } else if (quoted) {
            argument += c;
        }
    }
    return arguments;
}

// Ties a written file to its snapshot by content: `writeVersion` returns the hash of what it
// wrote, and `captured` looks for that hash among the snapshots the command line lists. Each
// version therefore needs a text of its own, or an earlier snapshot would satisfy the check.
class FullStoreHelperTest : public testing::InstalledSystem {
  protected:
    /// Writes a version of the recovery file; its SHA-256.
    std::string writeVersion(const std::string& line) {
        const Bytes document = testing::wordPackage({line});
        testing::writeFile(recoveryFile, document);
        // Hashes the bytes in memory, the same ones handed to `writeFile`.
        return testing::sha256Hex(
            std::string_view(reinterpret_cast<const char*>(document.data()), document.size()));
    }
    /// The content hashes of every snapshot.
    std::vector<std::string> snapshotHashes() {
        // Snapshots are listed per history, so this takes one command for the histories and one
        // more for each of them.
        std::vector<std::string> hashes;
        const auto histories = succeed({"history", "list"});
        for (const auto& history : histories["items"]) {
            const auto snapshots = succeed({"snapshot", "list", "--history-id", history["id"]});
            for (const auto& snapshot : snapshots["items"]) {
                hashes.push_back(snapshot["blobSHA256"]);
            }
        }
        return hashes;
    }
    // Asks the command line afresh at every call, which makes it fit for polling with `waitUntil`.
    bool captured(const std::string& hash) {
        const auto hashes = snapshotHashes();
        return std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
    }

    fs::path recoveryFile = recoveryFolder / "AutoRecovery save of Notes.asd";
};

TEST_F(FullStoreHelperTest, AHelperStartedOnAFullStoreWaitsSaysWhyAndCapturesWhatWasWrittenOnceRoomIsBack) {
    // Has to come before the first command that uses the store, since a mount hides what its
    // folder held before.
    const testing::MountedFileSystem mounted(storageRoot, "16m");
    if (!mounted.error().empty()) {
        GTEST_SKIP() << "A small file system cannot be mounted here (" << mounted.error()
                     << "), so a full store is not tried.";
    }
    succeed({"source", "add", "--path", recoveryFolder.string()});
    succeed({"monitoring", "enable"});
    nlohmann::json serviceState;
    ASSERT_TRUE(waitForBothToRun(serviceState)) << serviceState.dump();
    bool capturedBefore = false;
    // Writes up to four versions, each with a new text and up to 20 seconds to appear, and stops
    // at the first one captured.
    for (int version = 1; version <= 4 && !capturedBefore; ++version) {
        const auto hash = writeVersion("Notes, version " + std::to_string(version));
        capturedBefore = waitUntil([&] { return captured(hash); }, 20s);
    }
    ASSERT_TRUE(capturedBefore) << "the road from the folder to a snapshot works first";

    // The session ends: both stop. At the next log-in the store's file system is full.
    // (Both at once: neither starts the other again.)
    ::kill(serviceState["brokerPID"].get<pid_t>(), SIGTERM);
    ::kill(serviceState["helperPID"].get<pid_t>(), SIGTERM);
    // Filling up starts only after both have ended, so neither can still write to the store, and
    // the helper seen later can only be the one started below.
    ASSERT_TRUE(noProcessLeft(30s));
    testing::fillUp(storageRoot / "filler");

    // Taking the command from the login item itself puts the registered entry to the test along
    // with the helper.
    const auto autostartEntry =
        folder / "config/autostart" / (helperLoginItemConfiguration(storageRoot).identifier + ".desktop");
    const auto arguments = execArguments(testing::readFile(autostartEntry));
    // Stops the test here if the entry could not be read into a program and at least one argument;
    // `front()` below needs an element.
    ASSERT_GE(arguments.size(), 2u) << testing::readFile(autostartEntry);
    const pid_t helper = testing::spawnProcess(
        arguments.front(), std::vector<std::string>(arguments.begin() + 1, arguments.end()),
        systemEnvironment());

    // It waits rather than ends, and the command line says so, with why.
    const auto waitsForTheDatabase = [&] {
        // The wait can show up in two shapes. A successful status carries an object with a numeric
        // `pid`; a failed one carries error details whose values are text, hence the `to_string`.
        // In both, the process must be the one started here.
        auto status = cli({"status", "get"}).document;
        if (status.value("ok", false)) {
            // A missing key gives a null value here, so `is_object()` turns it into "not yet" and
            // the polling goes on.
            auto& waiting = status["result"]["helperWaitingForDatabase"];
            return waiting.is_object() && waiting["pid"] == helper;
        }
        auto& details = status["error"]["details"];
        return details.is_object() && details.value("helperPID", "") == std::to_string(helper) &&
               details.value("helperState", "") == "waitingForDatabase";
    };
    EXPECT_TRUE(waitUntil(waitsForTheDatabase, 30s)) << cli({"status", "get"}).document.dump();
    const auto doctor = succeed({"doctor", "run"});
    // Without this flag the loop would pass silently if the finding were absent.
    bool doctorSaysItWaits = false;
    for (const auto& finding : doctor["findings"]) {
        if (finding["code"] == "helper_waiting_for_database") {
            doctorSaysItWaits = true;
            const std::string message = finding["message"];
            EXPECT_NE(message.find("(pid " + std::to_string(helper) + ") runs and waits"), std::string::npos)
                << message;
            EXPECT_NE(message.find("full"), std::string::npos) << "why: " << message;
        }
    }
    EXPECT_TRUE(doctorSaysItWaits) << doctor["findings"].dump();
    const auto written = writeVersion("Notes, written while the store was full");
    // A fixed pause, because the check is that nothing happens: there is no condition to poll for.
    std::this_thread::sleep_for(5s);
    EXPECT_FALSE(hasEnded(helper)) << "the helper waits for room rather than ending";

    // Gives the room back without touching the helper, which has to notice by itself.
    fs::remove(storageRoot / "filler");
    EXPECT_TRUE(waitUntil([&] { return captured(written); }, 120s))
        << "the version written while the store was full is captured once room is back\n"
        << testing::readFile(storageRoot / "Logs" / "runtime.log");
    // The same process is still there, so the capture did not need the test to start the helper
    // again.
    EXPECT_FALSE(hasEnded(helper));
    EXPECT_FALSE(waitsForTheDatabase()) << "it has begun its work";

    succeed({"monitoring", "disable"});
    ::kill(helper, SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return hasEnded(helper); }, 30s));
    // A status of 0 shows that the helper ended in an orderly way on SIGTERM instead of being
    // killed by it.
    EXPECT_EQ(endedProcesses().at(helper), 0);
}

}  // namespace
}  // namespace inkvault
