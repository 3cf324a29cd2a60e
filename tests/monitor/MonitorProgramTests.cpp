// The helper program's parts that run in process: what a termination signal does.
#include <csignal>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultMonitor/MonitorProgram.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

TEST(MonitorProgramTest, ASignalSaysThatTheHelperStopsBeforeTheStopEndsAnyWaitAndOnlyOnce) {
    const testing::TemporaryDirectory folder;
    RuntimeDiagnosticsLogger logger(folder.path());
    const auto lines = [&] {
        std::vector<std::string> messages;
        for (const auto& entry : testing::readRuntimeLog(logger.logFileURL(), "helper_lifecycle")) {
            messages.push_back(entry.message + " (" + entry.details.at("signal") + ")");
        }
        return messages;
    };
    std::stop_source stop;
    // What the stop sets going may end the helper, and write its last line, before `request_stop`
    // returns: here it reads the log as the stop is asked.
    std::vector<std::string> writtenAtTheStop;
    const std::stop_callback atTheStop(stop.get_token(), [&] { writtenAtTheStop = lines(); });

    stopOnTerminationSignal(stop, logger, SIGINT);
    EXPECT_TRUE(stop.stop_requested());
    const std::vector<std::string> said{"Stopping after the ingest under way, if any. (SIGINT)"};
    EXPECT_EQ(writtenAtTheStop, said);

    stopOnTerminationSignal(stop, logger, SIGTERM);
    EXPECT_EQ(lines(), said) << "a second signal says nothing more";
}

}  // namespace
}  // namespace inkvault
