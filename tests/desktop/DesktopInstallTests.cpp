// Installing the bundle as a person does (`cmake --install`, a prefix of their choice): the bundle,
// a desktop entry that desktops accept and whose command starts the installed program, and the icon
// the entry names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/WorkspaceDesktopEntry.hpp"
#include "tests/desktop/DesktopSession.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

TEST(DesktopInstallExecutableTest, TheInstalledEntryIsValidAndStartsTheInstalledProgram) {
    testing::TemporaryDirectory folder;
    const auto prefix = folder / "a prefix";  // a blank must survive the entry's quoting
    const auto installed = testing::runProcess(
        INKVAULT_CMAKE_COMMAND, {"--install", INKVAULT_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(installed.status, 0) << installed.standardOutput << installed.standardError;

    const auto bundle = prefix / "lib/quillstash/InkvaultApp.app";
    const auto program = bundle / "Contents/MacOS/InkvaultApp";
    EXPECT_TRUE(std::filesystem::is_regular_file(bundle / "Contents/Info.json"));
    EXPECT_TRUE(std::filesystem::is_regular_file(
        bundle / "Contents/Library/LoginItems/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor"));
    const auto entryFile = prefix / "share/applications/dev.inkvault.app.desktop";
    ASSERT_TRUE(std::filesystem::is_regular_file(entryFile));

    const auto validated =
        testing::runProcess(testing::resolveOnPath("desktop-file-validate"), {entryFile.string()});
    EXPECT_EQ(validated.status, 0) << validated.standardOutput << validated.standardError;

    const auto entry = DesktopEntry::read(entryFile);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->value("Name"), "Quillstash");
    ASSERT_TRUE(entry->value("Icon").has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix / "share/icons/hicolor/scalable/apps" /
                                                 (*entry->value("Icon") + ".svg")));

    // The entry's command is the installed bundle's program; run as the menu runs it, it works.
    const auto commandLines = desktopEntryCommandLines(*entry, {});
    ASSERT_EQ(commandLines.size(), 1u);
    EXPECT_EQ(commandLines[0].program, program.string());
    EXPECT_TRUE(commandLines[0].arguments.empty());
    std::vector<std::string> arguments = commandLines[0].arguments;
    arguments.insert(arguments.end(), {"--inkvault-cli", "help"});
    const auto help = testing::runProcess(commandLines[0].program, arguments,
                                          {{"HOME", (folder / "home").string()},
                                           {"XDG_DATA_HOME", (folder / "data").string()},
                                           {"XDG_CONFIG_HOME", (folder / "config").string()},
                                           {"INKVAULT_STORAGE_ROOT", (folder / "root").string()},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""}});
    ASSERT_EQ(help.status, 0) << help.standardError;
    const auto document = nlohmann::json::parse(help.standardOutput, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << help.standardOutput;
    EXPECT_EQ(document.value("ok", false), true);
}

}  // namespace
}  // namespace inkvault
