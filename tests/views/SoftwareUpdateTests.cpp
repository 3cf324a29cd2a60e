/*
 * Pins down when the in-app updater counts as configured, what a check for updates shows, and how
 * the presentation guard ends by itself. The configuration test feeds a table of bundle entries to
 * a static check, with no controller involved. The alert test joins the parts: the controller
 * takes the guard and a recording alert sink, and the sink samples the guard during each alert.
 * The guard tests move time by hand through `ManualMainExecutor`, so a 300 second delay passes
 * without waiting.
 */
#include <gtest/gtest.h>

#include "InkvaultApp/views/SoftwareUpdate.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view builtInFeed = "https://updates.inkvault.dev/appcast.xml";
// 44 base64 characters for 32 bytes; 31 and 33 bytes for the wrong sizes.
const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// All three keys are 44 characters long, so the length of the text cannot tell them apart; only
// the decoded byte count can.
const std::string key31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
const std::string key33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";

TEST(SoftwareUpdateTests, TheUpdaterIsConfiguredOnlyForAnHttpsBuiltInFeedAndA32BytePublicKey) {
    struct Case {
        std::optional<std::string> feed;
        std::optional<std::string> key;
        bool expected;
        std::string_view why;
    };
    const std::string feed(builtInFeed);
    // Every rejected row keeps either the feed or the key valid, so the other value alone must
    // cause the refusal. The rows that split the key do so after 20 characters, between two base64
    // groups of four: a decoder that skips whitespace would still find 32 bytes there.
    for (const auto& [feedValue, keyValue, expected, why] : std::vector<Case>{
             {feed, key32, true, "configured"},
             {"  " + feed + "\n", "\t" + key32 + " \n", true, "trimmed at both ends"},
             {std::nullopt, key32, false, "no feed"},
             {"   ", key32, false, "empty once trimmed"},
             {"$(INKVAULT_UPDATE_FEED_URL)", key32, false, "unexpanded build setting"},
             {"https://updates.inkvault.dev/$(CHANNEL).xml", key32, false, "placeholder inside"},
             {"http://updates.inkvault.dev/appcast.xml", key32, false, "http"},
             {"HTTPS://updates.inkvault.dev/appcast.xml", key32, false, "scheme in other case"},
             {"https://updates.example.com/appcast.xml", key32, false, "foreign host"},
             {"https://updates.inkvault.dev/appcast.xml ?", key32, false, "not a URL"},
             {feed, std::nullopt, false, "no key"},
             {feed, key31, false, "31 bytes"},
             {feed, key33, false, "33 bytes"},
             {feed, key32.substr(0, 20) + " " + key32.substr(20), false, "space inside the key"},
             {feed, key32.substr(0, 20) + "\n" + key32.substr(20), false, "line break inside the key"},
             {feed, key32.substr(0, key32.size() - 1), false, "padding missing"},
             {feed, "$(INKVAULT_UPDATE_KEY)", false, "unexpanded key"},
         }) {
        BundleInfo info;
        // An absent value leaves its entry out of the bundle, unlike the row of spaces, where the
        // entry exists but trims to nothing.
        if (feedValue) {
            info[std::string(SoftwareUpdateController::feedURLKey)] = *feedValue;
        }
        if (keyValue) {
            info[std::string(SoftwareUpdateController::publicKeyKey)] = *keyValue;
        }
        EXPECT_EQ(SoftwareUpdateController::isUpdaterConfigured(info, builtInFeed), expected) << why;
    }
    // This build's own feed address is empty: nothing configures it.
    const BundleInfo configured{{std::string(SoftwareUpdateController::feedURLKey), feed},
                                {std::string(SoftwareUpdateController::publicKeyKey), key32}};
    EXPECT_FALSE(SoftwareUpdateController::isUpdaterConfigured(configured, ""));
}

class RecordingAlerts final : public Alerts {
  public:
    std::vector<AlertContent> shown;
    std::vector<bool> guardActiveWhileShown;
    // Not owned. `show` reads it without a null check, so it must be set before the first alert.
    const SoftwareUpdatePresentationGuard* guard = nullptr;

    std::size_t show(const AlertContent& alert) override {
        shown.push_back(alert);
        // Sampled during the call, because the guard is inactive again once the check returns and
        // its end state would not show that it was held.
        guardActiveWhileShown.push_back(guard->isActive());
        return 0;
    }
};

TEST(SoftwareUpdateTests, EveryCheckShowsTheUnavailableAlertWithTheGuardHeldOnlyWhileItIsUp) {
    ManualMainExecutor executor;
    int broughtToFront = 0;
    const auto guard = SoftwareUpdatePresentationGuard::create(executor, [&] { ++broughtToFront; });
    RecordingAlerts alerts;
    alerts.guard = guard.get();
    const BundleInfo configured{{std::string(SoftwareUpdateController::feedURLKey), std::string(builtInFeed)},
                                {std::string(SoftwareUpdateController::publicKeyKey), key32}};
    SoftwareUpdateController controller(configured, std::string(builtInFeed), guard, alerts);
    // The bundle holds a feed and key that pass the configuration check, and the controller still
    // offers no updater.
    EXPECT_FALSE(controller.canCheckForUpdates());
    EXPECT_FALSE(controller.hasUpdaterController());

    controller.checkForUpdates();
    controller.checkForUpdates();
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(
        alerts.shown[0],
        (AlertContent{AlertContent::Style::informational,
                      "Quillstash updates are unavailable in this build.",
                      "This copy was built without a valid Inkvault Updater update signing key. Install a "
                      "signed Quillstash release to check for updates in the app.",
                      {"OK"}}));
    EXPECT_EQ(alerts.guardActiveWhileShown, (std::vector{true, true}));
    EXPECT_EQ(broughtToFront, 2);
    EXPECT_FALSE(guard->isActive());
    EXPECT_FALSE(guard->hasFailsafeRelease());
}

TEST(SoftwareUpdateTests, TheGuardReleasesItself300SecondsAfterTheLastActivation) {
    ManualMainExecutor executor;
    const auto guard = SoftwareUpdatePresentationGuard::create(executor, [] {});
    guard->activate();
    executor.advance(200s);
    guard->activate();  // restarts the fail-safe
    // The second activation came at 200 s, so this reaches 499 s. The first activation's deadline,
    // 300 s, has passed without effect; the next second completes 300 s since the second one.
    executor.advance(299s);
    EXPECT_TRUE(guard->isActive());
    executor.advance(1s);
    EXPECT_FALSE(guard->isActive());
    EXPECT_FALSE(guard->hasFailsafeRelease());

    // An explicit release ends the fail-safe: a later activation is not cut short by the old one.
    guard->activate();
    executor.advance(100s);
    guard->release();
    guard->activate();
    // The fail-safe of the activation before the release would have fired 200 s after the new
    // activation. At 250 s the guard is still held, so that one was cancelled.
    executor.advance(250s);
    EXPECT_TRUE(guard->isActive());

    // A release with no fail-safe pending only clears the flag.
    guard->release();
    guard->release();
    EXPECT_FALSE(guard->isActive());
    executor.advance(1000s);
    EXPECT_FALSE(guard->isActive());
}

TEST(SoftwareUpdateTests, TheFailsafeOfAGuardThatIsGoneDoesNothing) {
    ManualMainExecutor executor;
    auto guard = SoftwareUpdatePresentationGuard::create(executor, [] {});
    guard->activate();
    // Drops the test's reference while the fail-safe is pending. The executor lives on, and
    // advancing it by 301 s goes past the 300 s deadline.
    guard.reset();
    EXPECT_NO_FATAL_FAILURE(executor.advance(301s));
}

}  // namespace
}  // namespace inkvault
