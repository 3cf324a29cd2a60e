#include "InkvaultApp/cli/CLIDispatcher.hpp"

#include <unistd.h>

#include "InkvaultApp/cli/CLICommandMetadata.hpp"
#include "InkvaultApp/cli/CLIContinuousSleeper.hpp"
#include "InkvaultApp/cli/CLIDoctor.hpp"
#include "InkvaultApp/cli/CLIProcessInventory.hpp"
#include "InkvaultApp/cli/CLIRecords.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRuntimeIdentity.hpp"
#include "InkvaultApp/cli/CLIRuntimeLogReader.hpp"
#include "InkvaultApp/cli/CLIStreams.hpp"
#include "InkvaultCore/service/BackgroundServiceManager.hpp"
#include "InkvaultCore/service/HealthMonitor.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/watch/RecoveryFolderSuggestions.hpp"

namespace inkvault {

namespace {

constexpr double brokerHeartbeatWindow = 20;
constexpr double helperHeartbeatWindow = 75;

}  // namespace

std::shared_ptr<InkvaultContainer> makeDefaultContainer() {
    return InkvaultContainer::makeDefault();
}

CLICommandUnavailableError::CLICommandUnavailableError(std::string_view command)
    : DomainError("Inkvault.CLI", 1,
                  "The command " + std::string(command) + " is not available in this build yet.") {}

CLIInvocationResult executeCLICommand(const CLIInvocation& invocation, const ApplicationBundle& bundle,
                                      bool /*bundledAppLaunch*/, const CLIContainerFactory& makeContainer,
                                      std::stop_token stopToken) {
    const auto start = ContinuousClock::now();
    const std::shared_ptr<InkvaultContainer> container =
        makeContainer ? makeContainer() : makeDefaultContainer();
    const CLICommand& command = invocation.command;
    const CLIStreamTiming timing{SystemClock::shared(), ContinuousClockSleeper::shared(), stopToken};
    const auto emit = [&](const auto& result) {
        return emitSuccessEnvelope(command, invocation.options.pretty, start, result);
    };

    switch (command.commandCase()) {
        case CLICommandCase::help:
            return emit(CLIHelpResult{CLICommandMetadata::all()});
        case CLICommandCase::doctorRun:
            return emit(buildDoctorResult(*container, bundle));
        case CLICommandCase::pathsGet:
            return emit(CLIPathsSnapshot::current(container->storagePaths(), bundle));
        case CLICommandCase::logsPath:
            return emit(CLIPathResult{runtimeLogFileURL(container->storagePaths()).string()});
        case CLICommandCase::logsRecent: {
            const auto limit = command.as<CLIPayload::Limit>().limit;
            return emit(CLIListResult<CLIRuntimeLogEntry>{
                readRuntimeLogEntries(runtimeLogFileURL(container->storagePaths()), limit)});
        }
        case CLICommandCase::logsTail: {
            const auto& stream = command.as<CLIPayload::Stream>();
            return tailRuntimeLog(invocation, stream.limit, stream.since, invocation.options.timeoutSeconds,
                                  runtimeLogFileURL(container->storagePaths()), timing);
        }
        case CLICommandCase::eventsList: {
            CLIListResult<CLIHealthEventRecord> list;
            for (const auto& event :
                 container->healthEventRepository().recentEvents(command.as<CLIPayload::Limit>().limit)) {
                list.items.push_back(CLIHealthEventRecord::fromHealthEvent(event));
            }
            return emit(list);
        }
        case CLICommandCase::eventsWatch: {
            const auto& stream = command.as<CLIPayload::Stream>();
            return watchHealthEvents(invocation, stream.limit, stream.since,
                                     invocation.options.timeoutSeconds, container->healthEventRepository(),
                                     timing);
        }
        case CLICommandCase::appForegroundStatus:
            return emit(CLIForegroundStatus::current(container->serviceStateRepository().load(), ::getpid()));
        case CLICommandCase::adminBrokerLock: {
            const ServiceState state = container->serviceStateRepository().load();
            const auto lock = container->brokerLockRepository().load(BrokerLock::mainLockID);
            return emit(CLIBrokerLockSnapshot::fromLock(lock, state));
        }
        case CLICommandCase::adminServiceState: {
            const HelperRegistrationState registration =
                container->backgroundServiceManager()->helperRegistrationState();
            const ServiceState persisted = container->serviceStateRepository().load();
            const ServiceState evaluated = container->healthMonitor()->currentServiceState(
                registration, brokerHeartbeatWindow, helperHeartbeatWindow);
            return emit(CLIAdminServiceStateResult{CLIServiceStateRecord::fromServiceState(persisted),
                                                   CLIServiceStateRecord::fromServiceState(evaluated)});
        }
        case CLICommandCase::sourceRecommended: {
            const auto& guide = container->recommendedRecoveryFolderGuide();
            const auto folder = guide.recommendedLocation(FileManager::defaultManager());
            return emit(CLISourceRecommendedResult{folder.string(), guide.explanation(folder)});
        }
        default:
            throw CLICommandUnavailableError(command.commandID());
    }
}

}  // namespace inkvault
