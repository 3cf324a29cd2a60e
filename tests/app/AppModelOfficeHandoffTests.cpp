/*
 * Checks how the broker hands a recovery artifact to an Office application and what it logs about
 * it. The table test gives every case a new fixture: it installs a desktop entry, sets the outcome
 * the workspace will report, calls the opener, then compares the recorded requests and the log
 * entry. The second test covers two ways the opener returns false without opening anything: the
 * application is not installed, or the model is gone while its opener is still held.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/app/AppModelFixture.hpp"

namespace inkvault {
namespace {

using testing::AppModelFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

TEST(AppModelOfficeHandoffTests, HandOffOpensTheArtifactOrLaunchesTheApplicationAndLogsTheOutcome) {
    struct Case {
        OfficeRecoveryApplication application;
        std::string bundleIdentifier;
        std::optional<std::string> failure;
        std::string message;
    };
    using enum OfficeRecoveryApplication;
    // The two PowerPoint rows spell the bundle identifier with different capitals. Each is
    // installed alone in its own fixture, so both spellings have to be found for the same
    // application.
    const Case cases[] = {
        {word, "com.microsoft.Word", std::nullopt, "Broker opened the recovery artifact in Word."},
        {excel, "com.microsoft.Excel", "Excel quit unexpectedly.",
         "Broker could not open the recovery artifact directly in Excel."},
        {powerPoint, "com.Microsoft.Powerpoint", std::nullopt,
         "Broker opened PowerPoint to check its recovery folder."},
        {powerPoint, "com.microsoft.Powerpoint", "Not permitted.",
         "Broker could not open PowerPoint to check its recovery folder."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        AppModelFixture fixture;
        const std::filesystem::path application =
            "/usr/share/applications/" + c.bundleIdentifier + ".desktop";
        fixture.workspace.install(c.bundleIdentifier, application);
        fixture.workspace.setOpenFailure(c.failure);
        auto model = fixture.makeModel();
        const std::filesystem::path artifact = fixture.folder / "Recovery" / "Recovered.asd";
        const auto mode = recoveryHandoffMode(c.application);

        EXPECT_EQ(AppModelTestPeer::brokerRuntime(*model).officeApplicationURL(c.application), application);
        EXPECT_EQ(AppModelTestPeer::brokerRuntime(*model).officeFileOpener()(artifact, c.application, mode),
                  !c.failure.has_value());

        // A failed attempt still counts as one request: the Excel row sets a failure and must
        // leave exactly one entry here, so the opener neither gives up early nor tries again.
        ASSERT_THAT(fixture.workspace.opened(), SizeIs(1));
        EXPECT_EQ(fixture.workspace.opened()[0].first, application);
        EXPECT_TRUE(fixture.workspace.opened()[0].second.activates);
        if (mode == OfficeRecoveryHandoffMode::openArtifactDirectly) {
            EXPECT_THAT(fixture.workspace.openedFiles(),
                        ElementsAre(std::pair(std::vector{artifact}, application)));
        } else {
            EXPECT_THAT(fixture.workspace.openedFiles(), IsEmpty()) << "PowerPoint is only launched";
        }
        const auto entries = fixture.log("snapshot_recovered_through_office_app");
        ASSERT_THAT(entries, SizeIs(1));
        EXPECT_EQ(entries[0].severity, c.failure ? "ERROR" : "INFO");
        EXPECT_EQ(entries[0].message, c.message);
        // The details carry the failure text under "error", or "none" after a success. The Excel
        // row therefore logs "Excel quit unexpectedly." with severity ERROR.
        EXPECT_EQ(entries[0].details,
                  (std::map<std::string, std::string>{{"application", std::string(rawValue(c.application))},
                                                      {"artifact_path", artifact.native()},
                                                      {"handoff_mode", std::string(rawValue(mode))},
                                                      {"error", c.failure.value_or("none")}}));
    }
}

TEST(AppModelOfficeHandoffTests, MissingApplicationOrModelOpensNothing) {
    AppModelFixture fixture;
    auto model = fixture.makeModel();
    // The opener is taken while the model lives and is called again after the model is reset, so
    // it must not rely on the model still existing.
    const auto opener = AppModelTestPeer::brokerRuntime(*model).officeFileOpener();
    EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*model)
                     .officeApplicationURL(OfficeRecoveryApplication::excel)
                     .has_value());
    EXPECT_FALSE(opener(fixture.folder / "a.xlsb", OfficeRecoveryApplication::excel,
                        OfficeRecoveryHandoffMode::openArtifactDirectly));
    EXPECT_THAT(fixture.log("snapshot_recovered_through_office_app"), IsEmpty());

    // Word is installed before the model goes, so the false result below can't be put down to a
    // missing application.
    fixture.workspace.install("com.microsoft.Word", "/opt/word.desktop");
    model.reset();
    EXPECT_FALSE(opener(fixture.folder / "a.asd", OfficeRecoveryApplication::word,
                        OfficeRecoveryHandoffMode::openArtifactDirectly));
    EXPECT_THAT(fixture.workspace.opened(), IsEmpty());
}

}  // namespace
}  // namespace inkvault
