#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MainExecutor.hpp"

namespace inkvault {

/// The bundle's information: key to text value (`ApplicationBundle::InfoDictionary`).
using BundleInfo = std::map<std::string, std::string>;

/// A modal alert of the application; `Alerts::show` returns when the user dismissed it.
struct AlertContent {
    enum class Style { informational, warning, critical };
    Style style = Style::informational;
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;
    /// The index of the button Return presses; the first button's when none is given.
    std::optional<std::size_t> defaultButton = std::nullopt;
    /// The index of the button that Escape and the window's close button press; without one, an
    /// alert of several buttons stays until one of them is pressed.
    std::optional<std::size_t> cancelButton = std::nullopt;

    bool operator==(const AlertContent&) const = default;
};

/// The desktop's modal alerts. Called on the main thread.
class Alerts {
  public:
    virtual ~Alerts() = default;
    /// Shows the alert application-wide and waits until it is dismissed; the index of the button
    /// that dismissed it.
    virtual std::size_t show(const AlertContent& alert) = 0;
};

/// Keeps the application regular and in front while update interface may be on screen: the model
/// asks it (`isActive`) before it turns the application into a tray-only one. Each activation
/// restarts a 300 s fail-safe that releases it, for an update interface that never reports its end.
/// Main thread only.
class SoftwareUpdatePresentationGuard : public std::enable_shared_from_this<SoftwareUpdatePresentationGuard> {
  public:
    static constexpr std::chrono::seconds failsafeDelay{300};

    /// `bringToFront` makes the application regular and activates it, ignoring other applications.
    static std::shared_ptr<SoftwareUpdatePresentationGuard> create(MainExecutor& mainExecutor,
                                                                   std::function<void()> bringToFront);

    bool isActive() const { return isActive_; }
    /// Whether a fail-safe release is pending.
    bool hasFailsafeRelease() const { return failsafeRelease_.has_value(); }

    void activate();
    /// Cancels the fail-safe and clears the flag; the activation policy is left as it is (the model
    /// chooses it again the next time the window is hidden or shown).
    void release();

  private:
    SoftwareUpdatePresentationGuard(MainExecutor& mainExecutor, std::function<void()> bringToFront)
        : mainExecutor_(mainExecutor), bringToFront_(std::move(bringToFront)) {}

    MainExecutor& mainExecutor_;
    std::function<void()> bringToFront_;
    bool isActive_ = false;
    std::optional<ScheduledTask> failsafeRelease_;
};

/// The application's software updates. An update is offered only by a build configured for it (see
/// `isUpdaterConfigured`), and this build carries no update framework, so no update check ever runs:
/// every check request shows the alert that updates are unavailable in this build. Nothing here
/// touches the network.
class SoftwareUpdateController {
  public:
    /// The information keys of the feed address and of the EdDSA public key (base64).
    static constexpr std::string_view feedURLKey = "InkvaultUpdateFeedURL";
    static constexpr std::string_view publicKeyKey = "InkvaultUpdatePublicEDKey";
    /// The name the alert gives the update framework.
    static constexpr std::string_view frameworkName = "Inkvault Updater";

    SoftwareUpdateController(const BundleInfo& info, std::string builtInFeedURL,
                             std::shared_ptr<SoftwareUpdatePresentationGuard> presentationGuard,
                             Alerts& alerts);

    /// Whether a check may be started; false while no updater exists.
    bool canCheckForUpdates() const { return false; }
    /// Whether an updater exists: never in this build.
    bool hasUpdaterController() const { return false; }
    const std::shared_ptr<SoftwareUpdatePresentationGuard>& presentationGuard() const {
        return presentationGuard_;
    }

    /// What each "Check for Updates" action runs: without an updater, the unavailable alert.
    void checkForUpdates();
    /// Activates the guard, shows the modal alert and releases the guard once it is dismissed.
    void showUpdatesUnavailableAlert();

    static AlertContent updatesUnavailableAlert();

    /// The value of an information key: trimmed; none when missing, empty after trimming or still
    /// holding an unexpanded build-setting reference ("$(").
    static std::optional<std::string> infoPlistString(std::string_view key, const BundleInfo& info);
    /// Whether the build is configured for updates: an "https" feed address equal to the built-in
    /// one, and a public key that decodes as standard base64 to exactly 32 bytes.
    static bool isUpdaterConfigured(const BundleInfo& info, std::string_view builtInFeedURL);

  private:
    std::shared_ptr<SoftwareUpdatePresentationGuard> presentationGuard_;
    Alerts& alerts_;
};

}  // namespace inkvault
