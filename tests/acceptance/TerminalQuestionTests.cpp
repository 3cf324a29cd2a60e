// `--interactive` asks for a folder on the terminal: the message and the prompt on standard error,
// one line read from standard input, an empty line or the end of input cancels. Standard output
// keeps the command's one JSON document.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/acceptance/InstalledSystem.hpp"

namespace inkvault {
namespace {

using TerminalQuestionTest = testing::InstalledSystem;

const std::map<std::string, std::string> withoutTerminal{{"INKVAULT_ALLOW_NON_TTY_INTERACTIVE", "1"}};
const std::string addQuestion = "Select the recovery folder you want Quillstash to monitor.\nChoose Recovery Folder: ";

TEST_F(TerminalQuestionTest, AddingAFolderTakesTheAnsweredLineAndAnEmptyAnswerCancels) {
    // An empty line and the end of input both cancel.
    EXPECT_EQ(succeed({"source", "list"})["items"], nlohmann::json::array());
    const auto files = fileTree();
    for (const std::string input : {"\n", ""}) {
        const auto run = cli({"source", "add", "--interactive"}, input, withoutTerminal);
        EXPECT_EQ(run.status, 2) << "input \"" << input << "\": " << run.document.dump();
        EXPECT_EQ(run.errorCode(), "interactive_cancelled") << input;
        EXPECT_EQ(run.standardError, addQuestion) << input;
        EXPECT_EQ(fileTree(), files) << input;
    }
    EXPECT_EQ(succeed({"source", "list"})["items"], nlohmann::json::array());

    // Only the first line is the answer; what follows is never read as a second one.
    const auto added =
        cli({"source", "add", "--interactive"}, recoveryFolder.string() + "\n/elsewhere\n", withoutTerminal);
    EXPECT_EQ(added.standardError, addQuestion);
    EXPECT_EQ(added.result()["source"]["displayPath"], recoveryFolder.string());
    const auto sources = succeed({"source", "list"})["items"];
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]["displayPath"], recoveryFolder.string());
}

TEST_F(TerminalQuestionTest, ARelativeAnswerIsTakenFromTheFolderTheQuestionStartsAt) {
    const std::string sourceID = succeed({"source", "add", "--path", recoveryFolder.string()})["source"]["id"];
    std::filesystem::create_directories(recoveryFolder / "Moved");
    const auto run = cli({"source", "replace", "--source-id", sourceID, "--interactive"}, "Moved\n", withoutTerminal);
    EXPECT_EQ(run.standardError, "Select the replacement recovery folder.\n(relative to " + recoveryFolder.string() +
                                     ")\nReplace Recovery Folder: ");
    EXPECT_EQ(run.result()["source"]["displayPath"], (recoveryFolder / "Moved").string());
}

TEST_F(TerminalQuestionTest, AskingNeedsATerminalUnlessTheVariableAllowsIt) {
    const auto run = cli({"source", "add", "--interactive"}, recoveryFolder.string() + "\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.document["error"]["message"],
              "--interactive requires a TTY unless INKVAULT_ALLOW_NON_TTY_INTERACTIVE=1 is set.");
    EXPECT_EQ(run.standardError, "") << "nothing was asked";
    EXPECT_EQ(succeed({"source", "list"})["items"], nlohmann::json::array());
}

}  // namespace
}  // namespace inkvault
