// The hidden broker's own seams: the bundle reader and the user interaction that never asks.
#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultApp/broker/HiddenBrokerSeams.hpp"
#include "platform/SystemLog.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TemporaryDirectory;
using testing::writeFile;

// Walks bundleVersion through four kinds of path. A present but empty BundleVersion means a folder
// without usable version data, while nullopt means the path is no bundle folder at all, so callers
// can tell the two apart.
TEST(ProgramBundleAccessTest, VersionsComeFromABundlesInformationFileOnly) {
    TemporaryDirectory folder;
    const auto application = folder / "Office.app";
    // The short version is a JSON string and the bundle version a JSON number, so only the first
    // is expected back: {"16.9", nullopt}.
    writeFile(application / "Contents/Info.json",
              R"({"CFBundleShortVersionString": "16.9", "CFBundleVersion": 42, "CFBundleIdentifier": "x"})");
    const auto bare = folder / "Bare.app";
    std::filesystem::create_directories(bare);
    // A desktop entry is a regular file, not a folder, and must yield nullopt even though it
    // exists.
    const auto entry = folder / "com.microsoft.Word.desktop";
    writeFile(entry, "[Desktop Entry]\nType=Application\nExec=word\n");

    const ProgramBundleAccess bundles(ApplicationBundle(folder / "InkvaultApp.app", std::nullopt, {}));
    EXPECT_EQ(bundles.mainBundleURL(), folder / "InkvaultApp.app");
    EXPECT_EQ(bundles.mainExecutableURL(), std::nullopt);
    EXPECT_EQ(bundles.bundleVersion(application), (BundleVersion{"16.9", std::nullopt}))
        << "a number is no version text";
    EXPECT_EQ(bundles.bundleVersion(bare), BundleVersion{});
    EXPECT_EQ(bundles.bundleVersion(entry), std::nullopt);
    EXPECT_EQ(bundles.bundleVersion(folder / "Missing.app"), std::nullopt);
}

// Each refused request must still leave a trace in the system log.
TEST(NoUserInteractionTest, CancelsEveryPanelAndCopiesNothingLeavingALine) {
    CapturingSystemLogSink sink;
    // Declared after the sink so that it is destroyed first; the sink stays alive for as long as
    // it is installed.
    const ScopedSystemLogSink scoped(sink);
    NoUserInteraction interaction;

    EXPECT_EQ(
        interaction.chooseFolder({.prompt = "Choose", .message = "Select the folder", .directory = "/"}),
        std::nullopt);
    interaction.setString("text");
    // ElementsAre also fixes the count and order: one line per call, the panel's before the
    // copy's.
    EXPECT_THAT(sink.messages(), ElementsAre(HasSubstr("cancelled \"Select the folder\""),
                                             HasSubstr("the text was not copied")));
}

}  // namespace
}  // namespace inkvault
