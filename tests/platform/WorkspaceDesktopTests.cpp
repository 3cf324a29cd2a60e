// The desktop workspace over fake XDG folders in a temporary home, with stand-in programs on a
// temporary PATH that note their arguments: nothing reaches the real desktop.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/Errors.hpp"
#include "platform/LoginItem.hpp"
#include "platform/ProcessLaunch.hpp"
#include "platform/WorkspaceDesktop.hpp"
#include "platform/WorkspaceDesktopEntry.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;
using testing::readFile;
using testing::ScopedEnvironmentVariable;
using testing::TemporaryDirectory;
using testing::writeFile;

// MARK: Desktop entries and their command lines.

DesktopEntry entryWith(const std::string& keys) {
    // The given keys land in the main group. The fixed name, icon and file path are what %c, %i
    // and %k expand to in the cases below. If parsing fails, the check records it and an empty
    // entry is returned, so the caller never reads an empty optional.
    auto entry =
        DesktopEntry::parse("[Desktop Entry]\nType=Application\nName=Word Processor\nIcon=word\n" + keys,
                            "/usr/share/applications/com.example.Word.desktop");
    EXPECT_TRUE(entry.has_value());
    return entry.value_or(DesktopEntry{});
}

TEST(DesktopEntryTest, ReadsOnlyTheUnlocalizedKeysOfTheMainGroup) {
    // Spaces around the equals sign are dropped and escapes are decoded: in the file's text, \s
    // becomes a space, \n a line break and a doubled backslash a single one.
    const auto entry = DesktopEntry::parse(
        "# comment\n\n[Desktop Entry]\nName = Word\nName[de]=Wort\nComment=Line\\sone\\nLine two\\\\\n"
        "[Desktop Action New]\nExec=other\n",
        "/x.desktop");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->value("Name"), "Word");
    EXPECT_EQ(entry->value("Comment"), "Line one\nLine two\\");
    EXPECT_FALSE(entry->value("Name[de]"));
    EXPECT_FALSE(entry->value("Exec")) << "keys of other groups do not count";

    // Unlike the case above, where a foreign group follows the main one, a foreign group in front
    // makes the whole text invalid, even though a main group with an Exec key comes later.
    EXPECT_FALSE(DesktopEntry::parse("[Desktop Action New]\n[Desktop Entry]\nExec=x\n", "/x.desktop"))
        << "the first group must be the entry's own";
    EXPECT_FALSE(DesktopEntry::parse("Exec=x\n", "/x.desktop"));
    EXPECT_FALSE(DesktopEntry::parse("", "/x.desktop"));
}

// The list codes %F and %U put all files into one command line, while %f and %u yield one command
// line per file. Without files there is still one command line, and the argument holding the code
// is dropped whole: "--file=%u" disappears instead of becoming "--file=".
TEST(DesktopEntryTest, CommandLinesExpandTheFieldCodes) {
    const std::vector<std::filesystem::path> two = {"/home/u/a.docx", "/home/u/b c.docx"};
    struct Case {
        std::string exec;
        std::vector<std::filesystem::path> files;
        std::vector<DesktopCommandLine> expected;
    };
    // Two layers of escapes apply in order: first those of the entry's string value, then those of
    // quoted arguments. So \\" in the file becomes \" and then a plain quote. In the last case \t
    // and \s turn into a tab and a space before the split, which makes "arg" and "%" separate
    // arguments. A code inside quotes, such as the %f after $5, stays literal.
    const std::vector<Case> cases = {
        {"word %F", two, {{"word", {"/home/u/a.docx", "/home/u/b c.docx"}}}},
        {"word --open %f",
         two,
         {{"word", {"--open", "/home/u/a.docx"}}, {"word", {"--open", "/home/u/b c.docx"}}}},
        {"word %U", two, {{"word", {"file:///home/u/a.docx", "file:///home/u/b%20c.docx"}}}},
        {"word --url=%u", {"/t/ü%.txt"}, {{"word", {"--url=file:///t/%C3%BC%25.txt"}}}},
        {"word %f", {}, {{"word", {}}}},
        {"word --file=%u -n", {}, {{"word", {"-n"}}}},
        {"word %F", {}, {{"word", {}}}},
        {"\"/opt/My Office/word\" %i --title %c %k 100%%",
         {},
         {{"/opt/My Office/word",
           {"--icon", "word", "--title", "Word Processor", "/usr/share/applications/com.example.Word.desktop",
            "100%"}}}},
        {"word %d %D %n %N %v %m -x", {}, {{"word", {"-x"}}}},
        {"prog \"say \\\\\"hi\\\\\" for \\\\$5 %f\"", {}, {{"prog", {"say \"hi\" for $5 %f"}}}},
        {"prog\\targ\\s%%", {}, {{"prog", {"arg", "%"}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktopEntryCommandLines(entryWith("Exec=" + c.exec + "\n"), c.files), c.expected)
            << c.exec;
    }
}

TEST(DesktopEntryTest, MalformedCommandLinesAreRefusedWithTheirReason) {
    struct Case {
        std::string keys;
        std::vector<std::filesystem::path> files;
        std::string reason;
    };
    // An Exec of blanks counts as missing. The doubled backslash in the file decodes to a single
    // one, which is reserved outside quotes. %F cannot be part of a longer argument because it may
    // expand to several. The last entry is well formed and fails only because files are passed to
    // a command line with no code to hold them.
    const std::vector<Case> cases = {
        {"", {}, "has no Exec key"},
        {"Exec=   \n", {}, "has no Exec key"},
        {"Exec=word \"open\n", {}, "unterminated quoted argument"},
        {"Exec=word \"a\"b\n", {}, "text right after a quoted argument"},
        {"Exec=word a\\\\b\n", {}, "unquoted reserved character"},
        {"Exec=word --files=%F\n", {}, "uses %F inside an argument"},
        {"Exec=word %f %U\n", {}, "names files more than once"},
        {"Exec=word %z\n", {}, "unknown field code %z"},
        {"Exec=word 50%\n", {}, "lone %"},
        {"Exec=%f\n", {}, "names no program"},
        {"Exec=word\n", {"/a.docx"}, "Word Processor does not take files to open."},
    };
    for (const auto& c : cases) {
        try {
            (void)desktopEntryCommandLines(entryWith(c.keys), c.files);
            // Reached only when nothing was thrown. The failure is recorded without leaving the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << c.keys << " was accepted";
        } catch (const DomainError& error) {
            EXPECT_EQ(error.domain(), "Inkvault.Workspace");
            EXPECT_THAT(error.what(), HasSubstr(c.reason)) << c.keys;
        }
    }
}

TEST(DesktopEntryTest, ApplicationFoldersFollowTheBaseDirectoryRules) {
    EXPECT_THAT(applicationDirectories(std::filesystem::path("/h/.local/share"), std::nullopt),
                ElementsAre("/h/.local/share/applications", "/usr/local/share/applications",
                            "/usr/share/applications"));
    // The empty piece between the two colons and the relative one are skipped, and without a data
    // home no user folder comes first. Since the list is given, the /usr defaults are not added.
    EXPECT_THAT(applicationDirectories(std::nullopt, std::string("/a::relative:/b/")),
                ElementsAre("/a/applications", "/b//applications"));
    // An empty list counts as unset and brings the defaults back.
    EXPECT_THAT(applicationDirectories(std::nullopt, std::string("")),
                ElementsAre("/usr/local/share/applications", "/usr/share/applications"));
}

// MARK: The workspace over a temporary home.

class DesktopWorkspaceTest : public ::testing::Test {
  protected:
    DesktopWorkspaceTest()
        : home_("HOME", (folder / "home").string()),
          dataHome_("XDG_DATA_HOME", std::nullopt),
          dataDirectories_("XDG_DATA_DIRS", (folder / "system").string()),
          path_("PATH", (folder / "bin").string()),
          record_("INKVAULT_TEST_RECORD", (folder / "records").string()) {
        // Must exist before any script runs, because the shell's redirection creates the file but
        // not its folder.
        std::filesystem::create_directories(folder / "records");
        // Notes its name and arguments, one per line, in a file of its own.
        installScript("recorder",
                      "printf '%s\\n' \"$0\" \"$@\" > \"$INKVAULT_TEST_RECORD/run.$$.tmp\"\n"
                      "/bin/mv \"$INKVAULT_TEST_RECORD/run.$$.tmp\" \"$INKVAULT_TEST_RECORD/run.$$\"\n");
    }

    std::filesystem::path userApplications() const { return folder / "home/.local/share/applications"; }
    std::filesystem::path systemApplications() const { return folder / "system/applications"; }

    // Puts an executable shell script into the only folder on PATH, so an entry can name it
    // without a path. Installing a name again replaces its body.
    void installScript(const std::string& name, const std::string& body) {
        const auto file = folder / "bin" / name;
        writeFile(file, "#!/bin/sh\n" + body);
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }

    // Adds no Exec key of its own, so passing empty keys gives an entry that cannot be started.
    // The name "Test" is the one that shows up in error messages.
    static void writeEntry(const std::filesystem::path& file, const std::string& keys) {
        writeFile(file, "[Desktop Entry]\nType=Application\nName=Test\n" + keys);
    }

    /// The argument lists the recorder noted, once `count` runs have noted theirs.
    std::vector<std::vector<std::string>> recordedRuns(std::size_t count) const {
        std::vector<std::vector<std::string>> runs;
        // Started programs run on their own, so their records may appear after the open call has
        // returned. Each try rebuilds the list from nothing. The test is "at least", so surplus
        // runs already recorded are returned too and fail the caller's comparison; if the wait
        // runs out, whatever was found is returned.
        eventually([&] {
            runs.clear();
            for (const auto& file : std::filesystem::directory_iterator(folder / "records")) {
                if (file.path().extension() == ".tmp") {
                    continue;
                }
                std::vector<std::string> lines;
                std::string text = readFile(file.path());
                // The scan relies on printf ending each argument with a newline, the last one
                // included. An argument that itself contained a line break would be read as two.
                for (std::size_t start = 0; start < text.size();) {
                    const auto end = text.find('\n', start);
                    lines.push_back(text.substr(start, end - start));
                    start = end + 1;
                }
                if (!lines.empty()) {
                    // The first line is $0, the script's full path inside the temporary folder;
                    // only the file name is the same from one test run to the next.
                    lines.front() = std::filesystem::path(lines.front()).filename().string();
                }
                runs.push_back(std::move(lines));
            }
            return runs.size() >= count;
        });
        // Directory iteration has no defined order, and neither have programs running side by
        // side, so callers compare against a sorted list.
        std::sort(runs.begin(), runs.end());
        return runs;
    }

    // Declared before the variables because members are built in declaration order: their values
    // are derived from this path, and the folder is destroyed only after they are.
    TemporaryDirectory folder;

  private:
    ScopedEnvironmentVariable home_;
    ScopedEnvironmentVariable dataHome_;
    ScopedEnvironmentVariable dataDirectories_;
    ScopedEnvironmentVariable path_;
    ScopedEnvironmentVariable record_;
};

TEST_F(DesktopWorkspaceTest, ApplicationsAreFoundByDesktopFileIDTheFirstFolderDeciding) {
    // Created before any entry is written and asked again after XDG_DATA_HOME changes, so the
    // expectations hold only if folders and environment are read at each lookup.
    const DesktopWorkspace workspace;
    writeEntry(systemApplications() / "com.example.Word.desktop", "Exec=recorder\n");
    writeEntry(userApplications() / "com.example.Word.desktop", "Exec=recorder --user\n");
    writeEntry(systemApplications() / "com.example.Excel.desktop", "Exec=recorder\n");
    writeEntry(userApplications() / "com.example.Excel.desktop", "Exec=recorder\nHidden=true\n");
    writeEntry(systemApplications() / "com.example.Missing.desktop",
               "Exec=recorder\nTryExec=not-installed\n");
    writeEntry(systemApplications() / "com.example.Present.desktop", "Exec=recorder\nTryExec=recorder\n");
    writeFile(systemApplications() / "com.example.Link.desktop",
              "[Desktop Entry]\nType=Link\nURL=https://x\n");
    writeEntry(systemApplications() / "com.example.NoExec.desktop", "");
    // An entry in a subfolder gets an ID in which the slash becomes a hyphen:
    // org/example-Nested.desktop is found as "org-example-Nested".
    writeEntry(systemApplications() / "org/example-Nested.desktop", "Exec=recorder\n");

    EXPECT_EQ(workspace.urlForApplication("com.example.Word"),
              userApplications() / "com.example.Word.desktop");
    EXPECT_EQ(workspace.urlForApplication("com.example.Excel"), std::nullopt)
        << "a hidden entry masks the others";
    EXPECT_EQ(workspace.urlForApplication("com.example.Missing"), std::nullopt);
    EXPECT_EQ(workspace.urlForApplication("com.example.Present"),
              systemApplications() / "com.example.Present.desktop");
    EXPECT_EQ(workspace.urlForApplication("com.example.Link"), std::nullopt);
    EXPECT_EQ(workspace.urlForApplication("com.example.NoExec"), std::nullopt);
    EXPECT_EQ(workspace.urlForApplication("org-example-Nested"),
              systemApplications() / "org/example-Nested.desktop");
    // The third identifier would reach an existing entry if it were simply joined to the
    // applications folder, so it shows that an ID cannot serve as a path.
    for (const auto* identifier :
         {"", "com.example.Unknown", "../applications/com.example.Word", ".hidden"}) {
        EXPECT_EQ(workspace.urlForApplication(identifier), std::nullopt) << identifier;
    }

    // XDG_DATA_HOME moves the user's folder; a relative value is ignored.
    {
        ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (folder / "data").string());
        writeEntry(folder / "data/applications/com.example.Word.desktop", "Exec=recorder --moved\n");
        EXPECT_EQ(workspace.urlForApplication("com.example.Word"),
                  folder / "data/applications/com.example.Word.desktop");
    }
    ScopedEnvironmentVariable relative("XDG_DATA_HOME", std::string("data"));
    EXPECT_EQ(workspace.urlForApplication("com.example.Word"),
              userApplications() / "com.example.Word.desktop");
}

TEST_F(DesktopWorkspaceTest, OpeningRunsTheEntrysCommandLineWithoutAShell) {
    const DesktopWorkspace workspace;
    const auto entry = userApplications() / "com.example.Word.desktop";
    writeEntry(entry, "Exec=recorder --new-window %F \"$(touch pwned)\" ;\n");

    EXPECT_EQ(workspace.openFiles({"/docs/a b.docx", "/docs/c.docx"}, entry, {}), std::nullopt);
    // The quoted $(...) and the lone semicolon arrive as plain arguments. A shell would have run
    // the substitution and ended the command at the semicolon.
    EXPECT_THAT(recordedRuns(1), ElementsAre(ElementsAre("recorder", "--new-window", "/docs/a b.docx",
                                                         "/docs/c.docx", "$(touch pwned)", ";")));
    EXPECT_FALSE(std::filesystem::exists(folder / "pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(DesktopWorkspaceTest, OpeningASingleFileApplicationStartsItOncePerFile) {
    const DesktopWorkspace workspace;
    const auto entry = userApplications() / "com.example.Word.desktop";
    writeEntry(entry, "Exec=recorder %u\n");

    EXPECT_EQ(workspace.openApplication(entry, {}), std::nullopt);
    EXPECT_EQ(recordedRuns(1).size(), 1u);
    // Clears the record of the start without files; otherwise it would count toward the two runs
    // awaited next and appear in the compared list.
    std::filesystem::remove_all(folder / "records");
    std::filesystem::create_directories(folder / "records");
    EXPECT_EQ(workspace.openFiles({"/a.docx", "/b.docx"}, entry, {}), std::nullopt);
    EXPECT_THAT(recordedRuns(2), ElementsAre(ElementsAre("recorder", "file:///a.docx"),
                                             ElementsAre("recorder", "file:///b.docx")));
}

TEST_F(DesktopWorkspaceTest, FailuresToStartAreDescribed) {
    const DesktopWorkspace workspace;
    const auto missingProgram = userApplications() / "com.example.Gone.desktop";
    writeEntry(missingProgram, "Exec=not-installed %f\n");
    const auto noFiles = userApplications() / "com.example.Viewer.desktop";
    writeEntry(noFiles, "Exec=recorder\n");
    const auto relativeProgram = userApplications() / "com.example.Relative.desktop";
    // There is a recorder in the temporary bin folder, yet a relative path with a slash is not
    // resolved against that folder or PATH, so the program counts as not found.
    writeEntry(relativeProgram, "Exec=bin/recorder\n");

    EXPECT_THAT(workspace.openApplication(missingProgram, {}).value_or(""),
                HasSubstr("The program not-installed of " + missingProgram.string() + " was not found."));
    EXPECT_THAT(workspace.openApplication(relativeProgram, {}).value_or(""), HasSubstr("was not found"));
    EXPECT_EQ(workspace.openFiles({"/a.docx"}, noFiles, {}), "Test does not take files to open.");
    EXPECT_THAT(workspace.openApplication(userApplications() / "com.example.Absent.desktop", {}).value_or(""),
                HasSubstr("cannot be read"));
    EXPECT_THAT(workspace.openApplication(folder / "not-an-application", {}).value_or(""),
                HasSubstr("No application is at"));
    // Covers the whole test: each of the five calls must fail before a process is launched, and
    // the recorder would have left a file here.
    EXPECT_TRUE(std::filesystem::is_empty(folder / "records")) << "nothing was started";
}

TEST_F(DesktopWorkspaceTest, AnApplicationBundleStartsItsExecutableOnceUnlessANewInstanceIsAsked) {
    const DesktopWorkspace workspace;
    const auto bundle = folder / "Helper.app";
    const auto executable = bundle / "Contents/MacOS/HelperProgram";
    testing::installIdleProcess(executable);
    // Ties the identifier that isApplicationRunning is asked about to the executable whose
    // processes are counted.
    writeFile(bundle / "Contents/Info.json",
              R"({"CFBundleIdentifier": "dev.example.helper", "CFBundleExecutable": "HelperProgram"})");
    const WorkspaceOpenConfiguration configuration{.activates = false, .addsToRecentItems = false};

    EXPECT_FALSE(workspace.isApplicationRunning("dev.example.helper"));
    EXPECT_EQ(workspace.openApplication(bundle, configuration), std::nullopt);
    ASSERT_TRUE(eventually([&] { return workspace.isApplicationRunning("dev.example.helper"); }));
    EXPECT_EQ(workspace.openApplication(bundle, configuration), std::nullopt);
    // That no second process appears cannot be polled for, so a fixed pause gives a wrongly
    // started one time to show up before the count.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(runningProcessIDs(executable).size(), 1u) << "the running instance answers";

    // An instance outside the workspace's scope (a helper of another storage root) is not its own:
    // it does not run for that workspace, which starts one.
    class NoProcess final : public ProcessScope {
      public:
        bool includes(pid_t) const override { return false; }
    } none;
    // The same running process is judged differently through this scope: it includes no process,
    // so the helper counts as not running and opening the bundle raises the total from one to two.
    const DesktopWorkspace scoped(ProcessTable::system(), UserHome::system(), 10s, none);
    EXPECT_FALSE(scoped.isApplicationRunning("dev.example.helper"));
    EXPECT_EQ(scoped.openApplication(bundle, configuration), std::nullopt);
    EXPECT_TRUE(eventually([&] { return runningProcessIDs(executable).size() == 2; }));

    auto another = configuration;
    // Skips the check for a running instance, so a third process joins the two, although the
    // unscoped workspace already sees one.
    another.createsNewApplicationInstance = true;
    EXPECT_EQ(workspace.openApplication(bundle, another), std::nullopt);
    EXPECT_TRUE(eventually([&] { return runningProcessIDs(executable).size() == 3; }));
    // The helpers are separate processes that stay idle and would outlive the test if they were
    // not ended here.
    EXPECT_TRUE(testing::killProcessesRunning(executable));

    // Rewritten under the same workspace object: the next open must read the new file and find
    // that the executable it names does not exist.
    writeFile(bundle / "Contents/Info.json", R"({"CFBundleExecutable": "Absent"})");
    EXPECT_THAT(workspace.openApplication(bundle, configuration).value_or(""),
                HasSubstr("has no executable"));
}

TEST_F(DesktopWorkspaceTest, FoldersAndFilesAreShownThroughTheOpener) {
    // The stand-in opener notes its arguments and exits with the status in a file.
    installScript("xdg-open",
                  "printf '%s\\n' \"$@\" >> \"$INKVAULT_TEST_RECORD/opened\"\n"
                  "[ -f \"$INKVAULT_TEST_RECORD/hang\" ] && exec /bin/sleep 5\n"
                  "status=0; [ -f \"$INKVAULT_TEST_RECORD/status\" ] && read status < "
                  "\"$INKVAULT_TEST_RECORD/status\"\n"
                  "exit $status\n");
    // The short limit is what the hanging opener below runs into: it sleeps for 5 seconds, while
    // the workspace waits only 300 milliseconds for an exit status.
    const DesktopWorkspace workspace(ProcessTable::system(), UserHome::system(), 300ms);
    const auto opened = [&] { return readFile(folder / "records/opened"); };

    EXPECT_TRUE(workspace.openURL(folder / "docs"));
    // Selecting a file opens the folder that contains it, which is why the docs folder is expected
    // twice in the record.
    EXPECT_TRUE(workspace.selectFile(folder / "docs/report.docx"));
    // Makes the relative name resolve to a known place: "-n" must reach the opener as the
    // temporary folder's path followed by /-n. The working directory belongs to the whole process,
    // not just to this test.
    std::filesystem::current_path(folder.path());
    EXPECT_TRUE(workspace.openURL("-n"));
    EXPECT_EQ(opened(), (folder / "docs").string() + "\n" + (folder / "docs").string() + "\n" +
                            (folder / "-n").string() + "\n")
        << "absolute paths only, so none reads as an option";

    // Written without a line break, so the script's read reports end of file but still sets the
    // variable, and the script exits with 4.
    writeFile(folder / "records/status", "4");
    EXPECT_FALSE(workspace.openURL(folder / "docs")) << "the opener's failure";
    // The script looks for this file before it reads the status, so the 4 left from the previous
    // step no longer matters.
    writeFile(folder / "records/hang", "");
    EXPECT_TRUE(workspace.openURL(folder / "docs"))
        << "an opener still running after its time counts as accepted";

    std::filesystem::remove(folder / "bin/xdg-open");
    EXPECT_FALSE(workspace.openURL(folder / "docs")) << "no opener on PATH";
}

TEST(ProcessLaunchTest, RunDetachedProcessReportsTheExitStatusOrThatItStillRuns) {
    EXPECT_EQ(runDetachedProcess("/bin/sh", {"-c", "exit 3"}, 10s), 3);
    // A program ended by a signal is reported the way shells do it, as 128 plus the signal number:
    // 143 for SIGTERM, which is 15.
    EXPECT_EQ(runDetachedProcess("/bin/sh", {"-c", "kill -TERM $$"}, 10s), 128 + SIGTERM);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runDetachedProcess("/bin/sleep", {"5"}, 100ms), std::nullopt);
    // The bound lies below the 5 seconds of sleep, so it fails if the call waits for the program
    // to end, yet leaves a slow machine ample room beyond the 100 milliseconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    // A program that cannot be started raises an exception, which keeps this case apart from a
    // nonzero exit status and from nullopt for one still running.
    EXPECT_THROW((void)runDetachedProcess("/nonexistent/program", {}, 1s), std::system_error);
}

}  // namespace
}  // namespace inkvault
