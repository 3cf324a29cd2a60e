/*
 * Checks the texts shown in an about panel and put into a support mail: version lines, mail body,
 * credits and the mailto URL. The tests build `SupportSettings`, mostly through `settings`, pass
 * them to free functions and compare the results with literal text, so a change of wording has to
 * be made here as well. They share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "InkvaultApp/views/AboutAndSupport.hpp"

namespace inkvault {
namespace {

// Only the two versions vary. The fixed address and names recur literally in the expected texts
// below, so they have to change together.
SupportSettings settings(std::optional<std::string> marketing, std::optional<std::string> build) {
    return SupportSettings{std::move(marketing), std::move(build), "support@inkvault.dev", "Inkvault Labs",
                           "Sam"};
}

TEST(AboutAndSupportTests, VersionTextsFollowTheMarketingVersionThenTheBuild) {
    struct Case {
        std::optional<std::string> marketing;
        std::optional<std::string> build;
        std::string about;
        std::string mail;
    };
    // The build number counts only when the marketing version is missing, and then only in the
    // mail: build 88 alone gives "Development Version" in the panel but "Development build 88" in
    // the mail.
    for (const auto& [marketing, build, about, mail] : std::vector<Case>{
             {"1.4", "88", "Version 1.4", "Version 1.4"},
             {"1.4", std::nullopt, "Version 1.4", "Version 1.4"},
             {std::nullopt, "88", "Development Version", "Development build 88"},
             {std::nullopt, std::nullopt, "Development Version", "Development build"},
         }) {
        EXPECT_EQ(aboutPanelVersionText(settings(marketing, build)), about);
        EXPECT_EQ(supportVersionLine(settings(marketing, build)), mail);
    }
    // An empty text in the bundle counts as missing.
    const auto fromBundle = SupportSettings::fromBundleInfo({{"CFBundleShortVersionString", ""},
                                                             {"CFBundleVersion", "88"},
                                                             {"InkvaultSupportEmail", "help@x.dev"}});
    EXPECT_EQ(fromBundle.marketingVersion, std::nullopt);
    // Shows the effect of the dropped empty text: the line falls back to the build instead of
    // ending after "Version".
    EXPECT_EQ(supportVersionLine(fromBundle), "Development build 88");
    EXPECT_EQ(fromBundle.supportEmail, "help@x.dev");
}

TEST(AboutAndSupportTests, TheMailBodyAndCreditsHoldTheirTextsInOrder) {
    EXPECT_EQ(
        supportMailBody(settings("1.4", "88"), "Debian GNU/Linux 12 (bookworm)"),
        "Hi Sam,\n\nPlease describe the issue you are having with Quillstash.\n\nVersion: Version 1.4\n"
        "Linux: Debian GNU/Linux 12 (bookworm)\n\nWhat were you doing right before the issue happened?\n\n"
        "What did you expect Quillstash to do?\n\nWhat actually happened?\n\nPlease include screenshots if "
        "they help. Do not include private document contents unless you are comfortable sharing them.\n\n"
        "Thanks.");
    EXPECT_EQ(aboutPanelCredits(settings("1.4", "88")),
              "Local Word AutoRecovery history for Linux.\n\nMade by: Inkvault Labs\nSupport: "
              "support@inkvault.dev");
}

TEST(AboutAndSupportTests, TheMailURLEncodesEverythingButUnreservedCharacters) {
    const auto url = supportMailURL(settings("1.4", std::nullopt), "Linux & more?");
    // Stops the test here if there is no URL, as the lines below dereference it.
    ASSERT_TRUE(url);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the URL begins with this text.
    EXPECT_EQ(url->rfind("mailto:support@inkvault.dev?subject=Quillstash%20Support%20-%20Version%201.4&body="
                         "Hi%20Sam%2C%0A%0A",
                         0),
              0u)
        << *url;
    // A bare ampersand would end the body field and start another one in the URL.
    EXPECT_NE(url->find("Linux%20%26%20more%3F"), std::string::npos);
    EXPECT_EQ(url->find(' '), std::string::npos);
    EXPECT_EQ(url->find('\n'), std::string::npos);
    // Without an address no mail can be addressed.
    SupportSettings noAddress = settings("1.4", std::nullopt);
    noAddress.supportEmail.clear();
    EXPECT_EQ(supportMailURL(noAddress, "Linux"), std::nullopt);
}

}  // namespace
}  // namespace inkvault
