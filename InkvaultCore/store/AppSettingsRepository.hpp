#pragma once

#include "InkvaultCore/model/AppSettings.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/Date.hpp"

namespace inkvault {

/// The single settings row (`app_settings`, identifier 1). A missing row reads as the defaults and
/// is never created here; values that cannot be read fall back to their defaults.
///
/// Every setter loads, changes and saves the row inside one immediate transaction, so a change
/// that another process makes to another field at the same time is kept.
class AppSettingsRepository {
  public:
    explicit AppSettingsRepository(MetadataStore& store, const Clock& clock = SystemClock::shared());

    AppSettings load() const;
    /// Writes every field and `updated_at` into row 1; does nothing when the row is missing.
    void save(const AppSettings& settings) const;

    void setMonitoringEnabled(bool monitoringEnabled) const;
    void setLaunchAtLoginEnabled(bool launchAtLoginEnabled) const;
    void setBrokerModeEnabled(bool brokerModeEnabled) const;
    void setHideDockIconAfterSetup(bool hideDockIconAfterSetup) const;
    /// Records the answer to the dock icon question.
    void completeDockIconPrompt(bool hideDockIconAfterSetup) const;
    /// Also clears `lastMaintenanceAt`, so that retention maintenance runs again under the new policy.
    void setSnapshotRetentionPolicy(SnapshotRetentionPolicy policy) const;

  private:
    template <class Change>
    void update(Change change) const;

    MetadataStore& store_;
    const Clock& clock_;
};

}  // namespace inkvault
