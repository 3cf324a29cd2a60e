#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultApp/cli/CLIRuntimeLogReader.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using Entry = CLIRuntimeLogEntry;

Entry entry(std::string message, std::optional<std::string> details = std::nullopt,
            std::string severity = "info") {
    return Entry{"2024-05-01T10:00:00Z", "InkvaultApp",     std::move(severity), "broker",
                 std::move(message),     std::move(details)};
}

std::string line(const std::string& message, const std::string& severity = "INFO") {
    return "[2024-05-01T10:00:00Z] [InkvaultApp] [" + severity + "] [broker] " + message;
}

TEST(CLIRuntimeLogReaderTest, LinesBecomeEntriesWithTheirContinuationLines) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Entry> entries;
    };
    const std::vector<Case> cases{
        {"an entry line", line("Lost lock", "WARNING") + "\n", {entry("Lost lock", std::nullopt, "warning")}},
        {"details lines",
         line("a") + "\n  pid=12 reason=x\n  other=1\n" + line("b"),
         {entry("a", "pid=12 reason=x\nother=1"), entry("b")}},
        {"an empty message", line("") + "\n", {entry("")}},
        {"no space after the fourth field",
         line("a") + "\n[2024-05-01T10:00:00Z] [InkvaultApp] [INFO] [broker]\n",
         {entry("a", "[2024-05-01T10:00:00Z] [InkvaultApp] [INFO] [broker]")}},
        {"brackets in the message", line("[x] [y] z") + "\n", {entry("[x] [y] z")}},
        {"lines before the first entry", "garbage\n  more\n" + line("a"), {entry("a")}},
        {"an empty file", "", {}},
        {"Windows line ends",
         line("a") + "\r\n  k=v\r\n" + line("b") + "\r\n",
         {entry("a", "k=v"), entry("b")}},
        {"Unicode line breaks",
         line("a") + "\xE2\x80\xA8" + line("b") + "\xC2\x85  k=v\v" + line("c"),
         {entry("a"), entry("b", "k=v"), entry("c")}},
        {"an indented entry line", line("a") + "\n " + line("b"), {entry("a", line("b"))}},
        {"blank continuation lines",
         line("a") + "\n \t\xC2\xA0\n  k=v \xE3\x80\x80\n",
         {entry("a", "\nk=v")}},
        // A torn write leaves bytes that are no UTF-8; everything else still reads.
        {"ill-formed UTF-8",
         line("caf\xC3") + "\n  k=\xFF\xFE\n" + line("b"),
         {entry("caf\xEF\xBF\xBD", "k=\xEF\xBF\xBD\xEF\xBF\xBD"), entry("b")}},
        // A group holds at least one character, so the second one runs on to the next boundary.
        {"the group boundaries", "[a] [] [c] [d] [e] f\n", {Entry{"a", "] [c", "d", "e", "f", std::nullopt}}},
        {"a line the pattern does not match",
         line("a") + "\n[a] [] [c] [d] e\n",
         {entry("a", "[a] [] [c] [d] e")}},
        {"a lower-cased severity",
         "[t] [p] [\xC3\x89RROR] [c] m",
         {Entry{"t", "p", "\xC3\xA9rror", "c", "m", {}}}},
    };
    for (const auto& [name, text, entries] : cases) {
        EXPECT_EQ(parseRuntimeLogEntries(text), entries) << name;
    }
}

TEST(CLIRuntimeLogReaderTest, TheLastEntriesKeepAllTheirContinuationLinesAndNoOthers) {
    const std::string text = "  before\n" + line("a") + "\n  k=1\n" + line("b") +
                             "\r\n  k=2\n\n  k=3\xE2\x80\xA9" + line("c") + "\n  k=\xFF\n";
    EXPECT_EQ(parseRuntimeLogEntries(text, 1), (std::vector<Entry>{entry("c", "k=\xEF\xBF\xBD")}));
    EXPECT_EQ(parseRuntimeLogEntries(text, 2),
              (std::vector<Entry>{entry("b", "k=2\nk=3"), entry("c", "k=\xEF\xBF\xBD")}));
    EXPECT_EQ(parseRuntimeLogEntries(text, 3), parseRuntimeLogEntries(text));
    EXPECT_EQ(parseRuntimeLogEntries(text).front(), entry("a", "k=1"));
    EXPECT_TRUE(parseRuntimeLogEntries(text, 0).empty());
}

TEST(CLIRuntimeLogReaderTest, ReadsTheLastEntriesOfTheFile) {
    const testing::TemporaryDirectory folder;
    const auto log = folder / "runtime.log";
    EXPECT_TRUE(readRuntimeLogEntries(log, 20).empty());  // A missing file is no error.

    std::string text;
    for (int i = 1; i <= 5; ++i) {
        text += line(std::to_string(i)) + "\n";
    }
    testing::writeFile(log, text);
    EXPECT_EQ(readRuntimeLogEntries(log, 2), (std::vector<Entry>{entry("4"), entry("5")}));
    EXPECT_EQ(readRuntimeLogEntries(log, 10).size(), 5u);
    EXPECT_TRUE(readRuntimeLogEntries(log, 0).empty());

    // What the runtime log writer writes reads back as its entry.
    RuntimeDiagnosticsLogger logger(folder.path());
    logger.append("ingest", HealthSeverity::error, "line one\nline two", {{"path", "/a b"}, {"code", "7"}});
    const auto last = readRuntimeLogEntries(logger.logFileURL(), 1).at(0);
    EXPECT_EQ(last.severity, "error");
    EXPECT_EQ(last.category, "ingest");
    EXPECT_EQ(last.message, "line one\\nline two");
    EXPECT_EQ(last.detailsRaw, "code=7 path=/a b");

    // A file that exists but cannot be read is an error.
    std::filesystem::create_directory(folder / "folder.log");
    EXPECT_THROW(readRuntimeLogEntries(folder / "folder.log", 5), std::system_error);
}

TEST(CLIRuntimeLogReaderTest, AVeryLongLineIsReadInLinearTime) {
    const std::string message(200'000, 'x');
    const std::string brackets = [] {
        std::string text;
        for (int i = 0; i < 50'000; ++i) {
            text += "] [";
        }
        return text;
    }();
    const auto entries = parseRuntimeLogEntries(line(message) + "\n[a" + brackets + "\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message.size(), 200'000u);
    EXPECT_EQ(entries[1].timestamp, "a");
}

}  // namespace
}  // namespace inkvault
