#pragma once

#include "InkvaultCore/model/AppSettings.hpp"

namespace inkvault {

/// The shared settings row.
class SettingsStore {
  public:
    virtual ~SettingsStore() = default;

    virtual AppSettings loadSettings() = 0;
    virtual void saveSettings(const AppSettings& settings) = 0;
};

}  // namespace inkvault
