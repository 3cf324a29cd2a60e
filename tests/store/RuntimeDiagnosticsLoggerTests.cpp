/*
 * Checks the text of runtime log entries and what reaches the file when writes succeed, fail, stop
 * halfway or race. The format tests compare formatEntry with literal text; the file tests call
 * append on a temporary folder, read the log back and mostly build the expected bytes with
 * formatEntry. Short writes come first from a file manager that follows a plan, then from the
 * kernel in a child process. Two rules run through the file tests: an entry starts on a line of
 * its own, and a failed append loses its entry without throwing.
 */
#include <csignal>
#include <set>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "platform/ProcessInfo.hpp"
#include "tests/support/FileFaults.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::readFile;
using testing::readLines;
using testing::TemporaryDirectory;

// Rounding .75 up would give 21:10:00. The expected texts say 21:09:59, so the fraction has to be
// cut off.
const Date sampleTime(1797109799.75);  // 2026-12-12T21:09:59.75Z

TEST(RuntimeLogFormatTest, EntryWithoutDetailsIsOneLine) {
    EXPECT_EQ(RuntimeDiagnosticsLogger::formatEntry(sampleTime, "InkvaultApp", "broker", HealthSeverity::info,
                                                    "Broker started.", {}),
              "[2026-12-12T21:09:59Z] [InkvaultApp] [INFO] [broker] Broker started.\n");
}

TEST(RuntimeLogFormatTest, SeveritiesAreUpperCase) {
    const std::pair<HealthSeverity, const char*> cases[] = {{HealthSeverity::info, "INFO"},
                                                            {HealthSeverity::warning, "WARNING"},
                                                            {HealthSeverity::error, "ERROR"}};
    for (const auto& [severity, text] : cases) {
        EXPECT_EQ(RuntimeDiagnosticsLogger::formatEntry(Date(0), "p", "c", severity, "m", {}),
                  std::string("[1970-01-01T00:00:00Z] [p] [") + text + "] [c] m\n");
    }
}

TEST(RuntimeLogFormatTest, DetailsAreSortedByKeyOnASecondLine) {
    // The order is by character code, so B comes before a. Spaces and equals signs in values stay
    // as they are, while the line break in x\ny becomes a backslash and an n.
    EXPECT_EQ(RuntimeDiagnosticsLogger::formatEntry(sampleTime, "p", "c", HealthSeverity::warning, "m",
                                                    {{"b", "two words"}, {"a", "x\ny"}, {"B", "k=v"}}),
              "[2026-12-12T21:09:59Z] [p] [WARNING] [c] m\n"
              "  B=k=v a=x\\ny b=two words\n");
}

TEST(RuntimeLogFormatTest, LineBreaksCannotStartAnotherEntry) {
    // A file name from a watched folder that tries to forge an entry in the message and in a value.
    const std::string forged = "report.docx\n[2026-01-01T00:00:00Z] [InkvaultApp] [INFO] [restore] forged";
    // The message and the value go through the same escaping. The forged header stays readable,
    // but it sits in the middle of the message line and no longer begins an entry.
    const auto entry = RuntimeDiagnosticsLogger::formatEntry(
        sampleTime, "p", "c", HealthSeverity::info, "Captured " + forged,
        {{"file_name", "a\rb\vc\fd\u0085e\u2028f\u2029g"}});
    EXPECT_EQ(
        entry,
        "[2026-12-12T21:09:59Z] [p] [INFO] [c] Captured report.docx\\n[2026-01-01T00:00:00Z] [InkvaultApp] "
        "[INFO] [restore] forged\n"
        "  file_name=a\\rb\\vc\\fd\\u0085e\\u2028f\\u2029g\n");
    // Exactly two physical lines, by every line break a reader recognises.
    std::size_t breaks = 0;
    // The last three separators take several bytes in UTF-8, and find matches the whole sequence.
    // The two breaks that remain are the one after the message and the one that ends the details.
    for (const char* separator : {"\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029"}) {
        for (auto at = entry.find(separator); at != std::string::npos; at = entry.find(separator, at + 1)) {
            ++breaks;
        }
    }
    EXPECT_EQ(breaks, 2u);
}

TEST(RuntimeLogFormatTest, IllFormedUTF8IsWrittenAsReplacementCharacters) {
    // File names on Linux are bytes: a Latin-1 name, a cut sequence and an encoded surrogate must not
    // make the log unreadable as UTF-8. Well-formed text, also with line breaks, is kept.
    const std::string latin1Name = "r\xE9sum\xE9.docx";
    // A byte that belongs to no valid sequence becomes one replacement character, so the encoded
    // surrogate ED A0 80 gives three. C3 A9 is a valid é and is kept; E2 80 A8 is valid too, but
    // as the line separator U+2028 it is escaped. The category is cleaned in the same way as the
    // message and the values.
    EXPECT_EQ(RuntimeDiagnosticsLogger::formatEntry(sampleTime, "p", "c\xFF", HealthSeverity::info,
                                                    "Captured " + latin1Name + " \xC3",
                                                    {{"path", "/a/\xED\xA0\x80\n\xC3\xA9\xE2\x80\xA8"}}),
              "[2026-12-12T21:09:59Z] [p] [INFO] [c\uFFFD] Captured r\uFFFDsum\uFFFD.docx \uFFFD\n"
              "  path=/a/\uFFFD\uFFFD\uFFFD\\n\u00e9\\u2028\n");
}

TEST(RuntimeDiagnosticsLoggerTest, ConstructionCreatesTheFolderAndAnEmptyLog) {
    TemporaryDirectory folder;
    // Neither Logs nor nested exists yet, so both levels have to be created. The file must be
    // there before the first append.
    const RuntimeDiagnosticsLogger logger(folder / "Logs" / "nested");
    EXPECT_EQ(logger.logFileURL(), folder / "Logs" / "nested" / "runtime.log");
    EXPECT_TRUE(std::filesystem::is_regular_file(logger.logFileURL()));
    EXPECT_EQ(std::filesystem::file_size(logger.logFileURL()), 0u);
}

TEST(RuntimeDiagnosticsLoggerTest, AppendsEntriesWithTheClockAndTheProcessName) {
    TemporaryDirectory folder;
    // The existing text ends with a line break, so the first entry follows it directly, with no
    // empty line between them.
    testing::writeFile(folder / "runtime.log", "earlier entry\n");
    const ManualClock clock(sampleTime);
    RuntimeDiagnosticsLogger logger(folder.path(), FileManager::defaultManager(), clock);
    logger.append("sqlite", HealthSeverity::error, "first");
    logger.append("broker", HealthSeverity::info, "second", {{"pid", "12"}});
    EXPECT_EQ(readFile(logger.logFileURL()),
              "earlier entry\n"
              "[2026-12-12T21:09:59Z] [" +
                  processName() +
                  "] [ERROR] [sqlite] first\n"
                  "[2026-12-12T21:09:59Z] [" +
                  processName() + "] [INFO] [broker] second\n  pid=12\n");
}

TEST(RuntimeDiagnosticsLoggerTest, RemovedLogIsCreatedAgainByTheNextAppend) {
    TemporaryDirectory folder;
    const ManualClock clock(Date(0));
    RuntimeDiagnosticsLogger logger(folder.path(), FileManager::defaultManager(), clock);
    logger.append("c", HealthSeverity::info, "before");
    // The same logger stays in use after the removal. If it kept writing to a descriptor opened
    // earlier, "after" would go to the unlinked file and be missing below.
    std::filesystem::remove(logger.logFileURL());
    logger.append("c", HealthSeverity::info, "after");
    logger.append("c", HealthSeverity::info, "later");
    const auto lines = readLines(logger.logFileURL());
    ASSERT_EQ(lines.size(), 2u);
    // Only the end of the line is compared, because the process name in front of it depends on the
    // test binary.
    EXPECT_TRUE(lines[0].ends_with("] after"));
    EXPECT_TRUE(lines[1].ends_with("] later"));
}

TEST(RuntimeDiagnosticsLoggerTest, FailedAppendDropsTheEntryAndReplacesNothing) {
    TemporaryDirectory folder;
    // Construction leaves a regular file at the log path, which has to go before a folder can take
    // that name.
    RuntimeDiagnosticsLogger logger(folder.path());
    // The log path is taken by a folder with content: an append fails and must leave it alone.
    std::filesystem::remove(logger.logFileURL());
    std::filesystem::create_directory(logger.logFileURL());
    testing::writeFile(logger.logFileURL() / "kept", "history");
    // An exception from here would fail the test, so the logger has to swallow the error itself.
    logger.append("c", HealthSeverity::error, "dropped");
    EXPECT_TRUE(std::filesystem::is_directory(logger.logFileURL()));
    EXPECT_EQ(readFile(logger.logFileURL() / "kept"), "history");
}

TEST(RuntimeDiagnosticsLoggerTest, MissingFolderDropsEntriesWithoutFailing) {
    TemporaryDirectory folder;
    testing::writeFile(folder / "file", "x");
    // The parent is a regular file, so neither the constructor nor the append can make the folder;
    // both must return normally and leave that file unchanged.
    RuntimeDiagnosticsLogger logger(folder / "file" / "Logs");  // cannot be created
    logger.append("c", HealthSeverity::info, "dropped");
    EXPECT_FALSE(std::filesystem::exists(logger.logFileURL()));
    EXPECT_EQ(readFile(folder / "file"), "x");
}

TEST(RuntimeDiagnosticsLoggerTest, AnEntryCutShortByAFullDiskNeverContinuesOnItsLine) {
    using testing::FillingFileManager;
    using Cut = FillingFileManager::Cut;
    using Full = FillingFileManager::Full;
    using Whole = FillingFileManager::Whole;
    // Uses the time and process name that append will use, so the result is the exact bytes of an
    // entry and can be cut at a byte count: the first 10 are "[2026-12-1".
    const auto entry = [](const std::string& message) {
        return RuntimeDiagnosticsLogger::formatEntry(sampleTime, processName(), "c", HealthSeverity::warning,
                                                     message, {});
    };
    struct Case {
        const char* name;
        std::deque<FillingFileManager::Write> plan;  // each write the logger makes, in turn
        std::string expected;                        // after the entries one, two, three and four
    };
    // A plan covers the logger's writes in order, line breaks included, and later writes succeed.
    // In the second case "one" is whole, "two" is cut at 10 bytes, its closing break is refused
    // and "three" is refused, so "four" brings the missing break with it. In the third case Cut{5}
    // hits a write that begins with that break, which leaves only 4 bytes of "two". After a write
    // that stored nothing no break is tried, so in the last case the plan's second write is
    // already "two".
    const Case cases[] = {
        {"the cut line is ended at once",
         {Whole{}, Cut{10}, Whole{}},
         entry("one") + entry("two").substr(0, 10) + "\n" + entry("three") + entry("four")},
        {"the disk stays full: the next entry written starts the new line",
         {Whole{}, Cut{10}, Full{}, Full{}},
         entry("one") + entry("two").substr(0, 10) + "\n" + entry("four")},
        {"the entry that starts the new line is cut too",
         {Cut{10}, Full{}, Cut{5}, Full{}, Full{}},
         entry("one").substr(0, 10) + "\n" + entry("two").substr(0, 4) + "\n" + entry("four")},
        {"an entry that wrote nothing cut nothing", {Full{}, Whole{}, Full{}}, entry("two") + entry("four")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory folder;
        // Each case gets a new file manager and folder, so a plan starts at its first write and
        // the log starts empty.
        const FillingFileManager files(c.plan);
        const ManualClock clock(sampleTime);
        RuntimeDiagnosticsLogger logger(folder.path(), files, clock);
        for (const char* message : {"one", "two", "three", "four"}) {
            logger.append("c", HealthSeverity::warning, message);
        }
        EXPECT_EQ(readFile(logger.logFileURL()), c.expected);
    }
}

TEST(RuntimeDiagnosticsLoggerTest, AnotherWritersCutLineIsEndedByTheNextEntryWhoeverWritesIt) {
    // Two writers of one log, as two processes have them: the first one's disk is full, so its entry
    // is cut and its own line break is refused too. The other writer knows nothing of that cut.
    using testing::FillingFileManager;
    const auto entry = [](const std::string& message) {
        return RuntimeDiagnosticsLogger::formatEntry(sampleTime, processName(), "c", HealthSeverity::info,
                                                     message, {});
    };
    struct Case {
        const char* name;
        std::deque<FillingFileManager::Write> cuttingPlan;  // the writes of "two", in turn
        std::string expected;  // after "one" (other), "two" (cutting), "three" (other), "four" (cutting)
    };
    // Only the cutting writer's writes count against the plan. In the first case "three" must
    // begin with a line break although its writer saw no failure, so the state has to come from
    // the end of the file. "four" must then add no second break, although its own writer made the
    // cut. In the second case the line is already closed when "three" arrives.
    const Case cases[] = {
        {"the cut line stays open until the other writer ends it",
         {FillingFileManager::Cut{10}, FillingFileManager::Full{}},
         entry("one") + entry("two").substr(0, 10) + "\n" + entry("three") + entry("four")},
        {"the cutting writer ended its line at once: no empty line",
         {FillingFileManager::Cut{10}, FillingFileManager::Whole{}},
         entry("one") + entry("two").substr(0, 10) + "\n" + entry("three") + entry("four")},
        {"whole entries are joined by nothing",
         {},
         entry("one") + entry("two") + entry("three") + entry("four")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory folder;
        const ManualClock clock(sampleTime);
        const FillingFileManager fullDisk(c.cuttingPlan);
        // Both loggers live through the whole case and write the same file, so what one remembers
        // of its own writes can be out of date.
        RuntimeDiagnosticsLogger cutting(folder.path(), fullDisk, clock);
        RuntimeDiagnosticsLogger other(folder.path(), FileManager::defaultManager(), clock);
        other.append("c", HealthSeverity::info, "one");
        cutting.append("c", HealthSeverity::info, "two");
        other.append("c", HealthSeverity::info, "three");
        cutting.append("c", HealthSeverity::info, "four");
        EXPECT_EQ(readFile(other.logFileURL()), c.expected);
    }
}

TEST(RuntimeDiagnosticsLoggerTest, AnEntryCutByTheKernelInOneProcessIsNotContinuedByTheNext) {
    // A file size limit makes the kernel cut a write short as a full disk does, and refuse the line
    // break after it; the process then ends with its line open. The next process's entry starts on a
    // line of its own.
    TemporaryDirectory folder;
    const ManualClock clock(sampleTime);
    RuntimeDiagnosticsLogger(folder.path(), FileManager::defaultManager(), clock)
        .append("c", HealthSeverity::info, "first");
    const auto sizeBefore = std::filesystem::file_size(folder / "runtime.log");
    constexpr rlim_t keptBytes = 10;
    const auto cut = testing::runInChildProcesses(1, [&](int) {
        // By default this signal ends the process when a write passes the limit. With it ignored
        // the write returns an error, and the logger gets to handle it.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit leaves room for 10 more bytes: the entry is cut there, and the line break
        // after it finds no room at all. It is set in the child because a lowered hard limit
        // cannot normally be raised again, and the parent and the next child must write freely.
        const rlimit limit{sizeBefore + keptBytes, sizeBefore + keptBytes};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            // A separate exit status tells a refused limit apart from a logger that failed.
            return 4;
        }
        RuntimeDiagnosticsLogger(folder.path(), FileManager::defaultManager(), clock)
            .append("c", HealthSeverity::error, "cut short");
        return 0;
    });
    ASSERT_EQ(cut, std::vector<int>{0});
    // Makes sure the log really ends inside a line; otherwise the second half of the test would
    // prove nothing.
    ASSERT_EQ(std::filesystem::file_size(folder / "runtime.log"), sizeBefore + keptBytes)
        << "the write was cut and nothing followed it";
    const auto next = testing::runInChildProcesses(1, [&](int) {
        // A new process and a new logger have no memory of the cut, so the file's last byte is
        // their only sign of it.
        RuntimeDiagnosticsLogger(folder.path(), FileManager::defaultManager(), clock)
            .append("c", HealthSeverity::info, "next");
        return 0;
    });
    ASSERT_EQ(next, std::vector<int>{0});

    // Runs in the parent, so the expected text holds only if the children report the same process
    // name.
    const auto entry = [](HealthSeverity severity, const std::string& message) {
        return RuntimeDiagnosticsLogger::formatEntry(sampleTime, processName(), "c", severity, message, {});
    };
    EXPECT_EQ(readFile(folder / "runtime.log"),
              entry(HealthSeverity::info, "first") +
                  entry(HealthSeverity::error, "cut short").substr(0, keptBytes) + "\n" +
                  entry(HealthSeverity::info, "next"));
}

TEST(RuntimeDiagnosticsLoggerTest, ConcurrentProcessesKeepEveryEntryWhole) {
    TemporaryDirectory folder;
    // Written without details, so it takes one line, while the entries of the child processes take
    // two.
    RuntimeDiagnosticsLogger(folder.path()).append("c", HealthSeverity::info, "first");
    constexpr int processes = 6;
    constexpr int entriesPerProcess = 150;
    // Entries larger than a pipe buffer, so a split write would show.
    const std::string padding(6000, 'x');
    const auto statuses = testing::runInChildProcesses(processes, [&](int process) {
        // Each process builds its own logger, so the writers share nothing but the file.
        RuntimeDiagnosticsLogger logger(folder.path());
        for (int i = 0; i < entriesPerProcess; ++i) {
            logger.append("c", HealthSeverity::info,
                          std::to_string(process) + ":" + std::to_string(i) + ":" + padding,
                          {{"process", std::to_string(process)}});
        }
        return 0;
    });
    EXPECT_EQ(statuses, std::vector<int>(processes, 0));

    // A writer that looks at the end of the file while another's write is under way sees it inside a
    // line and starts its entry on a new one: racing writers may leave an empty line, which readers
    // skip, but never join two entries on one line.
    auto lines = readLines(folder / "runtime.log");
    std::erase(lines, std::string());
    // 6 processes with 150 entries of two lines make 1800 lines, and the first entry makes 1801.
    // The odd total also keeps lines[i + 1] in range in the loop below.
    ASSERT_EQ(lines.size(), 1u + 2u * processes * entriesPerProcess);
    EXPECT_TRUE(lines[0].ends_with("[INFO] [c] first"));
    std::set<std::string> seen;
    // Steps from one entry line to the next, with its details line in between. This works only if
    // no other process's line has come between the two.
    for (std::size_t i = 1; i < lines.size(); i += 2) {
        const auto& entry = lines[i];
        const auto start = entry.find("[INFO] [c] ");
        ASSERT_NE(start, std::string::npos) << entry.substr(0, 80);
        ASSERT_TRUE(entry.ends_with(":" + padding)) << entry.substr(0, 80);
        // The marker "[INFO] [c] " is 11 characters long, and the last 1 is the colon before the
        // padding. Entry 42 of process 3 leaves "3:42", and the part before its colon must match
        // the details line.
        const std::string key = entry.substr(start + 11, entry.size() - start - 11 - padding.size() - 1);
        const std::string process = key.substr(0, key.find(':'));
        EXPECT_EQ(lines[i + 1], "  process=" + process);
        // A repeated key would mean an entry was written twice. Together with the count below, 900
        // different keys show that none was lost.
        EXPECT_TRUE(seen.insert(key).second) << key;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(processes * entriesPerProcess));
}

}  // namespace
}  // namespace inkvault
