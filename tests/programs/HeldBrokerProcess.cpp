// A broker that the kernel holds, as the tests of the processes that must count it as running see
// one: `inkvault_held_broker_process` takes the broker lock and records the broker heartbeat for the
// storage root of its environment (`INKVAULT_STORAGE_ROOT`), then its main thread ends while
// another thread sleeps on, as in a broker that SIGKILL reached while a thread waits for the disk.
// It records nothing more and runs until it is killed. Exit status 1 when the lock is another's.
#include <cstdio>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "InkvaultCore/model/Broker.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "platform/UUID.hpp"

int main() {
    using namespace inkvault;
    const auto container = InkvaultContainer::makeDefault();
    const std::string instanceID = UUID::random().uuidString();
    const auto pid = static_cast<std::int64_t>(::getpid());
    if (!container->brokerLockRepository().acquireOrRefresh(
            instanceID, pid, "held", SystemClock::shared().now(),
            RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow, BrokerLock::mainLockID)) {
        std::fputs("the broker lock is another's\n", stderr);
        return 1;
    }
    container->serviceStateRepository().recordBrokerHeartbeat(pid, BrokerMode::hidden, instanceID,
                                                              "Hidden broker is alive.");
    std::thread([] {
        for (;;) {
            ::pause();
        }
    }).detach();
    // The container stays open, as the files and locks of a process the kernel holds do.
    ::pthread_exit(nullptr);
}
