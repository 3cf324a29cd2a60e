#include "InkvaultApp/cli/CLIMetadataDatabaseState.hpp"

#include <algorithm>

#include "platform/ProcessOpenFiles.hpp"

namespace inkvault {

std::vector<std::int64_t> processesHoldingReplacedDatabase(const CLIForegroundStatus& inventory,
                                                           const std::filesystem::path& databaseURL) {
    std::vector<std::int64_t> pids;
    for (const auto* records :
         {&inventory.foregroundApplications, &inventory.helperApplications, &inventory.rawBuildExecutables}) {
        for (const auto& record : *records) {
            pids.push_back(record.pid);
        }
    }
    if (inventory.hiddenBrokerPID) {
        pids.push_back(*inventory.hiddenBrokerPID);
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    std::erase_if(pids, [&](std::int64_t pid) {
        return pid < 1 || !holdsReplacedFile(static_cast<pid_t>(pid), databaseURL);
    });
    return pids;
}

}  // namespace inkvault
