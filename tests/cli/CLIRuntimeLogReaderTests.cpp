/*
 * Checks how the text of the runtime log turns into entries, and how the last entries are read
 * from the end of a file without reading all of it. parseRuntimeLogEntries works on text in memory
 * and serves as the measure: readRuntimeLogEntries has to give the same entries for the same
 * bytes, whatever the limit and the size of its first read. File managers put between the code and
 * the disk count bytes, change the file during a read, fail a read or run out of space.
 */
#include <cerrno>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultApp/cli/CLIRuntimeLogReader.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "platform/ProcessInfo.hpp"
#include "tests/support/FileFaults.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using Entry = CLIRuntimeLogEntry;

// The severity is in lower case here, as the parser gives it, while line() writes it in capitals
// as it stands in the log. The other fixed fields must stay equal in both helpers, or every
// comparison built on them fails.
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
    // An entry line starts at the first column with four bracketed fields and has a space after
    // the fourth. Other lines become details of the entry above, trimmed at both ends and joined
    // by line feeds; before the first entry they are dropped. A line of blanks stays as an empty
    // one, so blanks followed by "  k=v" give "\nk=v". Windows line ends, U+2028, U+0085 and the
    // vertical tab end a line too, and lower-casing goes beyond ASCII.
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
    // The empty line between k=2 and k=3 adds nothing to the details, unlike a line made of
    // blanks. U+2029 after k=3 ends that line, so c begins an entry of its own.
    const std::string text = "  before\n" + line("a") + "\n  k=1\n" + line("b") +
                             "\r\n  k=2\n\n  k=3\xE2\x80\xA9" + line("c") + "\n  k=\xFF\n";
    EXPECT_EQ(parseRuntimeLogEntries(text, 1), (std::vector<Entry>{entry("c", "k=\xEF\xBF\xBD")}));
    EXPECT_EQ(parseRuntimeLogEntries(text, 2),
              (std::vector<Entry>{entry("b", "k=2\nk=3"), entry("c", "k=\xEF\xBF\xBD")}));
    // A limit equal to the number of entries cuts nothing off, and the stray first line belongs to
    // no entry either way.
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
    // Entries are taken from the end but returned in file order. A limit above the number of
    // entries gives the five there are.
    EXPECT_EQ(readRuntimeLogEntries(log, 2), (std::vector<Entry>{entry("4"), entry("5")}));
    EXPECT_EQ(readRuntimeLogEntries(log, 10).size(), 5u);
    EXPECT_TRUE(readRuntimeLogEntries(log, 0).empty());

    // What the runtime log writer writes reads back as its entry.
    RuntimeDiagnosticsLogger logger(folder.path());
    // The line feed in the message is written as a backslash and an n, since a real one would
    // split the message and push its second half into the details. The pairs come back on one line
    // with code before path, though given the other way round.
    logger.append("ingest", HealthSeverity::error, "line one\nline two", {{"path", "/a b"}, {"code", "7"}});
    const auto last = readRuntimeLogEntries(logger.logFileURL(), 1).at(0);
    EXPECT_EQ(last.severity, "error");
    EXPECT_EQ(last.category, "ingest");
    EXPECT_EQ(last.message, "line one\\nline two");
    EXPECT_EQ(last.detailsRaw, "code=7 path=/a b");

    // A file that exists but cannot be read is an error.
    std::filesystem::create_directory(folder / "folder.log");
    // Only a missing file counts as an empty log. A folder exists, so the failure to read it has
    // to surface.
    EXPECT_THROW(readRuntimeLogEntries(folder / "folder.log", 5), std::system_error);
}

TEST(CLIRuntimeLogReaderTest, TheEntriesAfterOneCutShortByAFullDiskReadWhole) {
    using testing::FillingFileManager;
    const ManualClock clock(Date(1714557600));  // 2024-05-01T10:00:00Z
    const auto written = [&](const std::string& message) {
        return Entry{"2024-05-01T10:00:00Z", processName(), "warning", "ingest", message, "path=/a b"};
    };
    // Formats the second entry as the logger will, with the same clock and process name, so that
    // the cuts can be placed by counting its bytes.
    const std::string cutEntry = RuntimeDiagnosticsLogger::formatEntry(
        clock.now(), processName(), "ingest", HealthSeverity::warning, "two", {{"path", "/a b"}});
    const std::size_t detailsStart = cutEntry.find('\n') + 1;
    // Where the write of the second entry ran out of space: its time, its message, its details.
    for (const std::size_t keep : {std::size_t(5), detailsStart - 2, cutEntry.size() - 3}) {
        // The three cuts keep "[2024", then the first line without its last letter, so "two" ends
        // as "tw", and then all but the last three bytes, which lies in the details.
        SCOPED_TRACE(keep);
        const testing::TemporaryDirectory folder;
        // The disk stays full for the cut line's own line break and the third entry.
        const FillingFileManager files({FillingFileManager::Whole{}, FillingFileManager::Cut{keep},
                                        FillingFileManager::Full{}, FillingFileManager::Full{}});
        RuntimeDiagnosticsLogger logger(folder.path(), files, clock);
        for (const char* message : {"one", "two", "three", "four", "five"}) {
            logger.append("ingest", HealthSeverity::warning, message, {{"path", "/a b"}});
        }
        const auto entries = readRuntimeLogEntries(logger.logFileURL(), 10);
        // The number depends on the cut: "[2024" is no entry line and falls into the details of
        // "one", which leaves just three entries. For the same reason only the message of the
        // first entry is compared.
        ASSERT_GE(entries.size(), 3u);
        EXPECT_EQ(entries[entries.size() - 2], written("four"));
        EXPECT_EQ(entries.back(), written("five"));
        EXPECT_EQ(entries.front().message, "one");
    }
}

/// Counts the bytes read at an offset, and calls `beforeRead` first when it is set (once: it is
/// cleared before the call).
class ReadCountingFileManager final : public FileManager {
  public:
    // Reads through the base class, so the caller gets the real bytes and only the count and the
    // hook are added. The method is const, which is why both members below are mutable.
    std::size_t readFileAt(const FileDescriptor& file, std::uint64_t offset, std::span<std::uint8_t> buffer,
                           const std::filesystem::path& path) const override {
        if (beforeRead) {
            std::exchange(beforeRead, nullptr)();
        }
        const std::size_t count = FileManager::readFileAt(file, offset, buffer, path);
        bytesRead += count;
        return count;
    }

    mutable std::size_t bytesRead = 0;
    mutable std::function<void()> beforeRead;
};

TEST(CLIRuntimeLogReaderTest, ReadingFromTheEndFindsWhatTheWholeTextHolds) {
    const testing::TemporaryDirectory folder;
    const auto log = folder / "runtime.log";
    std::string many;
    // Every third entry has two detail lines, so the limits below cut between entries of uneven
    // length.
    for (int i = 0; i < 40; ++i) {
        many += line(std::to_string(i)) + (i % 3 == 0 ? "\n  k=" + std::to_string(i) + "\n  more=1\n" : "\n");
    }
    const std::vector<std::string> texts{
        "",
        "\n\n",
        "  details before any entry\n",
        line("only") + "\n",
        line("no line feed at the end"),
        line("a") + "\n  k=v\n" + line("b") + "\n" + line("partial last li"),
        line("a") + "\n  k=v\n  w=x",
        "garbage\n" + line("a") + "\r\n  k=v\r\n" + line("b") + "\r\n",
        line("a") + "\xE2\x80\xA8" + line("b") + "\xC2\x85  k=v\v" + line("c") + "\xE2\x80\xA9  tail\x0C",
        line("caf\xC3") + "\n  k=\xFF\xFE\n" + line("b\xE2\x80") + "\n",
        line(std::string(300, 'x')) + "\n  " + std::string(200, 'y') + "\n" + line("after the long ones"),
        many,
    };
    for (const auto& text : texts) {
        testing::writeFile(log, text);
        for (const std::int64_t limit : {1, 2, 3, 7, 100}) {
            // The whole text parsed in memory is the reference for every first read size.
            const auto expected = parseRuntimeLogEntries(text, static_cast<std::size_t>(limit));
            // Sizes this small put the edge of the data inside line breaks, multi-byte characters,
            // fields and details. One byte of a text that ends in a Windows line end, for example,
            // is the line feed without its carriage return.
            for (const std::size_t firstRead : {1, 2, 3, 5, 8, 13, 64, 4096}) {
                EXPECT_EQ(readRuntimeLogEntries(log, limit, FileManager::defaultManager(), firstRead),
                          expected)
                    << "limit " << limit << ", first read " << firstRead << ", text " << text.substr(0, 60);
            }
        }
    }
}

TEST(CLIRuntimeLogReaderTest, TheBytesReadFollowTheEntriesAskedForNotTheSizeOfTheFile) {
    const testing::TemporaryDirectory folder;
    std::string tail;
    // These 20 entries, 2,030 bytes in all, are the ones asked for below. Both files end with
    // them, so only the amount of older text differs.
    for (int i = 0; i < 20; ++i) {
        tail += line("recent " + std::to_string(i)) + "\n  path=/home/user/Documents/Letter.asd\n";
    }
    std::map<std::size_t, std::size_t> bytesReadBySize;
    for (const std::size_t older : {1'000, 40'000}) {
        std::string text;
        for (std::size_t i = 0; i < older; ++i) {
            text += line("older " + std::to_string(i)) + "\n";
        }
        text += tail;
        const auto log = folder / ("runtime-" + std::to_string(older) + ".log");
        testing::writeFile(log, text);
        ReadCountingFileManager files;
        EXPECT_EQ(readRuntimeLogEntries(log, 20, files, 1024), parseRuntimeLogEntries(text, 20));
        bytesReadBySize[text.size()] = files.bytesRead;
    }
    ASSERT_EQ(bytesReadBySize.size(), 2u);
    // The same tail and the same first read must cost exactly the same number of bytes. The bound
    // is 8,120 bytes, while the larger file has about 2.6 million.
    EXPECT_EQ(bytesReadBySize.begin()->second, bytesReadBySize.rbegin()->second);
    EXPECT_LT(bytesReadBySize.rbegin()->second, 4 * tail.size());
    EXPECT_GT(bytesReadBySize.rbegin()->first, 40 * tail.size());
}

TEST(CLIRuntimeLogReaderTest, AFileCutWhileItIsReadIsReadAgainAndAFailedReadIsAnError) {
    const testing::TemporaryDirectory folder;
    const auto log = folder / "runtime.log";
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += line("entry " + std::to_string(i)) + "\n";
    }
    testing::writeFile(log, text);
    ReadCountingFileManager files;
    const std::string shorter = line("x") + "\n" + line("y") + "\n";
    // The file shrinks from 12,490 bytes to 110 just before the first read, so a position near its
    // old end lies past the new one. The reader has to start over, which gives the two entries of
    // the short text although five were asked for.
    files.beforeRead = [&] {
        testing::writeFile(log, shorter);  // cut in place, as a person emptying the log would
    };
    EXPECT_EQ(readRuntimeLogEntries(log, 5, files, 256), parseRuntimeLogEntries(shorter, 5));

    FaultInjectingFileManager failing;
    // A failed read is no sign of a file cut short: it has to reach the caller with its own code,
    // not as an empty or partial list.
    failing.failCall(FileOperation::readFileAt, 1, EIO);
    try {
        readRuntimeLogEntries(log, 5, failing);
        ADD_FAILURE() << "the failed read was not reported";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::io_error);
    }
}

TEST(CLIRuntimeLogReaderTest, AVeryLongLineIsReadInLinearTime) {
    const std::string message(200'000, 'x');
    // Each of the 50,000 copies offers a place where a field could end. A parser that went back
    // over them for every field would need time growing much faster than the text. No duration is
    // checked, so slowness would show only as a long run.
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
    // The first field ends at the first boundary after "[a", and the long rest still belongs to
    // one single entry.
    EXPECT_EQ(entries[1].timestamp, "a");
}

}  // namespace
}  // namespace inkvault
