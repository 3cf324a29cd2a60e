#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "InkvaultApp/app/AppBundleAccess.hpp"
#include "InkvaultApp/app/UserInteraction.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/PowerEvents.hpp"

namespace inkvault {

/// The running program's bundle and the versions of bundles on disk, over `ApplicationBundle`.
/// A bundle's versions come from `<bundle>/Contents/Info.json`; anything else (a desktop entry, a
/// missing folder) has none.
class ProgramBundleAccess final : public AppBundleAccess {
  public:
    /// The bundle of `/proc/self/exe`.
    ProgramBundleAccess();
    explicit ProgramBundleAccess(ApplicationBundle mainBundle);

    std::filesystem::path mainBundleURL() const override;
    std::optional<std::filesystem::path> mainExecutableURL() const override;
    std::optional<BundleVersion> bundleVersion(const std::filesystem::path& url) const override;

  private:
    ApplicationBundle mainBundle_;
};

/// Sleep and wake without a desktop session bus: no notification ever arrives (logind's sleep
/// signal needs a D-Bus client that only the window's toolkit brings).
class NoPowerEvents final : public PowerEventSource {
  public:
    std::unique_ptr<Subscription> subscribe(PowerEvent event, std::function<void()> handler) override;
};

/// The user-facing seams of a process that never asks the user: every panel is cancelled and the
/// clipboard is left alone, each with a line to the system log that names what was asked, so a
/// request that reaches a hidden broker is seen rather than lost without a trace.
class NoUserInteraction final : public FolderPicker, public Pasteboard {
  public:
    std::optional<std::filesystem::path> chooseFolder(const FolderPanel& panel) override;
    void setString(const std::string& text) override;
};

}  // namespace inkvault
