#pragma once

#include <cstdint>
#include <optional>

#include "InkvaultApp/app/AppModel.hpp"

namespace inkvault {

/// What the model's tests read inside the model: its refresh bookkeeping and the parts it owns.
struct AppModelTestPeer {
    static const std::optional<TaskHandle>& refreshTask(const AppModel& model) { return model.refreshTask_; }
    static std::int64_t refreshRequestID(const AppModel& model) { return model.refreshRequestID_; }
    static bool startupMaintenanceCompleted(const AppModel& model) {
        return model.startupMaintenanceCompleted_;
    }
    static bool maintenanceStatsHasLoaded(const AppModel& model) { return model.maintenanceStatsHasLoaded_; }
    static AppBrokerRuntime& brokerRuntime(AppModel& model) { return model.brokerRuntime_; }
    static SelectedSnapshotLoader& selectedSnapshotLoader(AppModel& model) {
        return model.selectedSnapshotLoader_;
    }
};

}  // namespace inkvault
