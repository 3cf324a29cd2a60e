#pragma once

#include <concepts>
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
/// may still call them. The model's headers never include the container: it is reached only here.
struct AppModelCore {
    /// Every interface from one object that implements them all (`ContainerCore`, or a test's), so
    /// `AppModel::create` takes such an object as it is.
    template <class Core>
    requires std::derived_from<Core, SourceCatalog> && std::derived_from<Core, HistoryArchive> &&
        std::derived_from<Core, RecoveryWork> && std::derived_from<Core, ServiceControl> &&
        std::derived_from<Core, BrokerControl> && std::derived_from<Core, MaintenanceWork> &&
        std::derived_from<Core, SettingsStore> && std::derived_from<Core, EventLog>
        AppModelCore(const std::shared_ptr<Core>& core)  // NOLINT: implicit on purpose
        : sources(core),
          histories(core),
          recovery(core),
          service(core),
          broker(core),
          maintenance(core),
          settings(core),
          events(core) {}

    std::shared_ptr<SourceCatalog> sources;
    std::shared_ptr<HistoryArchive> histories;
    std::shared_ptr<RecoveryWork> recovery;
    std::shared_ptr<ServiceControl> service;
    std::shared_ptr<BrokerControl> broker;
    std::shared_ptr<MaintenanceWork> maintenance;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<EventLog> events;
};

}  // namespace inkvault
