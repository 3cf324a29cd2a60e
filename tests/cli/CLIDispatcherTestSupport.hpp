#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "InkvaultApp/cli/CLIDispatcher.hpp"
#include "InkvaultApp/cli/CLIServices.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/StoreSeeding.hpp"

namespace inkvault::testing {

/// The container's services with single operations that a test replaces.
class StandInCLIServices : public ContainerCLIServices {
  public:
    using ContainerCLIServices::ContainerCLIServices;

    std::function<std::vector<HistorySummary>()> listHistoriesStandIn;
    std::function<std::vector<HealthEvent>(std::int64_t)> recentEventsStandIn;
    std::function<ServiceState()> currentServiceStateStandIn;
    std::function<void(const HealthEvent&)> appendEventStandIn;

    std::vector<HistorySummary> listHistories() override {
        return listHistoriesStandIn ? listHistoriesStandIn() : ContainerCLIServices::listHistories();
    }
    std::vector<HealthEvent> recentEvents(std::int64_t limit) override {
        return recentEventsStandIn ? recentEventsStandIn(limit) : ContainerCLIServices::recentEvents(limit);
    }
    ServiceState currentServiceState(std::optional<HelperRegistrationState> registrationState,
                                     double brokerHeartbeatMaxAge, double helperHeartbeatMaxAge) override {
        return currentServiceStateStandIn
                   ? currentServiceStateStandIn()
                   : ContainerCLIServices::currentServiceState(registrationState, brokerHeartbeatMaxAge,
                                                               helperHeartbeatMaxAge);
    }
    void appendEvent(const HealthEvent& event) override {
        appendEventStandIn ? appendEventStandIn(event) : ContainerCLIServices::appendEvent(event);
    }
};

/// A storage root with its container, a seeder over it, a process table of the test's own and the
/// dispatcher run over them in process.
struct DispatcherFixture {
    static constexpr std::int64_t ownPID = 4242;

    ContainerRoot root;
    StoreSeeder seed{*root.container, root.clock.now()};
    /// Processes that serve the root unless a test says otherwise.
    FakeProcessTable processes{root.paths.rootDirectory()};
    ApplicationBundle bundle = ApplicationBundle::forExecutable(appExecutable());
    bool bundledAppLaunch = true;
    /// Set before `execute` to stand in for operations.
    std::function<void(StandInCLIServices&)> prepare;

    /// The run of the words ("history", "list", ...) and its result; errors pass through.
    CLIInvocationResult execute(const std::vector<std::string>& words);
    /// The `result` member of the run's envelope.
    nlohmann::json result(const std::vector<std::string>& words);
};

/// The dispatcher's error for the words, as the `CLIError` it is (a failed test when it is none).
CLIError dispatchError(DispatcherFixture& fixture, const std::vector<std::string>& words);

}  // namespace inkvault::testing
