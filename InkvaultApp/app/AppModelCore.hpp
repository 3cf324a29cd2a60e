#pragma once

#include <memory>

#include "InkvaultApp/seam/BrokerControl.hpp"
#include "InkvaultApp/seam/EventLog.hpp"
#include "InkvaultApp/seam/HistoryArchive.hpp"
#include "InkvaultApp/seam/MaintenanceWork.hpp"
#include "InkvaultApp/seam/RecoveryWork.hpp"
#include "InkvaultApp/seam/ServiceControl.hpp"
#include "InkvaultApp/seam/SettingsStore.hpp"
#include "InkvaultApp/seam/SourceCatalog.hpp"

namespace inkvault {

/// The interfaces of the core the application model calls. The model calls every operation on its
/// background executor, never on the main thread, and keeps these alive as long as any of its work
/// may still call them.
struct AppModelCore {
    std::shared_ptr<SourceCatalog> sources;
    std::shared_ptr<HistoryArchive> histories;
    std::shared_ptr<RecoveryWork> recovery;
    std::shared_ptr<ServiceControl> service;
    std::shared_ptr<BrokerControl> broker;
    std::shared_ptr<MaintenanceWork> maintenance;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<EventLog> events;

    /// Every interface from one object that implements them all (`ContainerCore`, or a test's).
    template <class Core>
    static AppModelCore of(const std::shared_ptr<Core>& core) {
        return {core, core, core, core, core, core, core, core};
    }
};

}  // namespace inkvault
