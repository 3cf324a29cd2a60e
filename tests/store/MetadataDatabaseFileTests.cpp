// The database file itself: a missing or empty one is made anew only when the opener allows it, and
// a file removed or replaced while the store has it open is noticed, refused and logged.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::RawDatabase;
using testing::readFile;
using testing::TemporaryDirectory;

/// What an opener's check throws to refuse.
struct Refused : std::runtime_error {
    // A type of its own, so that EXPECT_THROW passes only for the check's exception and not for an
    // error raised by the store.
    Refused() : std::runtime_error("refused") {}
};

// For each kind of unusable file, opens a store with a check that throws, then compares the disk
// with its state before. The exception has to come out of the constructor unchanged, so no store
// exists afterwards.
TEST(MetadataStoreNewDatabaseTest, ARefusingCheckLeavesAMissingOrEmptyDatabaseAsItWas) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> arrange;
        MetadataDatabaseProblem problem;
    };
    const std::vector<Case> cases{
        {"no file", [](const std::filesystem::path&) {}, MetadataDatabaseProblem::missing},
        {"zero bytes", [](const std::filesystem::path& path) { testing::writeFile(path, ""); },
         MetadataDatabaseProblem::empty},
        // A database file with a header but without any table, as one emptied by a tool is.
        {"no table",
         [](const std::filesystem::path& path) {
             // Setting user_version makes SQLite write its header page. Opening alone would leave
             // a file of zero bytes, the same as the case above.
             RawDatabase raw(path);
             raw.exec("PRAGMA user_version = 7;");
         },
         MetadataDatabaseProblem::empty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory folder;
        const auto databaseURL = folder / "Metadata" / "inkvault.sqlite";
        // Made beforehand so that the first case lacks just the file and not its folder as well.
        std::filesystem::create_directories(databaseURL.parent_path());
        c.arrange(databaseURL);
        const bool existed = std::filesystem::exists(databaseURL);
        const std::string before = existed ? readFile(databaseURL) : "";

        std::vector<MetadataDatabaseProblem> asked;
        EXPECT_THROW(MetadataStore(databaseURL, nullptr, MetadataStore::defaultReadConnectionLimit,
                                   MetadataStore::defaultPageCacheKibibytes,
                                   [&](MetadataDatabaseProblem problem) {
                                       // Recorded before the throw, or the list would stay empty.
                                       asked.push_back(problem);
                                       throw Refused();
                                   }),
                     Refused);

        // One entry means the check was asked once, and with the right problem.
        EXPECT_EQ(asked, std::vector<MetadataDatabaseProblem>{c.problem});
        // ASSERT, since reading a file that has vanished would only blur the failure.
        ASSERT_EQ(std::filesystem::exists(databaseURL), existed) << "nothing is created";
        if (existed) {
            EXPECT_EQ(readFile(databaseURL), before) << "nothing is written";
        }
    }
}

TEST(MetadataStoreNewDatabaseTest, ACheckThatLetsGoGetsANewDatabaseAndOneWithTablesIsNeverAsked) {
    TemporaryDirectory folder;
    const auto databaseURL = folder / "Metadata" / "inkvault.sqlite";
    std::vector<MetadataDatabaseProblem> asked;
    const auto check = [&](MetadataDatabaseProblem problem) { asked.push_back(problem); };

    { MetadataStore store(databaseURL, nullptr, 0, MetadataStore::defaultPageCacheKibibytes, check); }
    EXPECT_EQ(asked, std::vector<MetadataDatabaseProblem>{MetadataDatabaseProblem::missing});
    // The braces above have closed the store, so this separate connection sees what was left on
    // disk: the settings table with its one row.
    EXPECT_EQ(RawDatabase(databaseURL).scalar("SELECT COUNT(*) FROM app_settings;"), "1");

    // Cleared so that the check below speaks of the second opening alone.
    asked.clear();
    { MetadataStore store(databaseURL, nullptr, 0, MetadataStore::defaultPageCacheKibibytes, check); }
    EXPECT_TRUE(asked.empty());
}

// Four cases pair each kind of change with each kind of statement. Each opens a store, changes the
// file behind its back, waits for the first refusal, and then checks the error, the later
// refusals, the log and the disk.
TEST(MetadataStoreDatabaseFileTest, AFileRemovedOrReplacedWhileOpenIsRefusedFromThenOnAndLoggedOnce) {
    struct Case {
        std::string name;
        MetadataDatabaseProblem problem;
        /// Removes or replaces the database file.
        std::function<void(const std::filesystem::path&)> breakFile;
        /// The statement that first meets the change.
        std::function<void(MetadataStore&)> statement;
        /// A plain read compares again only once the interval has passed.
        bool comparesLater;
    };
    // Not a database at all, so any write by the store to the new file would show in the
    // comparison at the end.
    const std::string restoredContent = "a database put back from a backup";
    // Renaming a sibling over the path puts a different file under the same name. Writing into the
    // existing file would keep its identity and would not count as a replacement.
    const auto replace = [&](const std::filesystem::path& path) {
        const auto other = path.parent_path() / "restored.sqlite";
        testing::writeFile(other, restoredContent);
        std::filesystem::rename(other, path);
    };
    // On POSIX systems an open file stays usable after its name is removed, so SQLite by itself
    // could go on writing to a file nobody can find again.
    const auto remove = [](const std::filesystem::path& path) { std::filesystem::remove(path); };
    const auto transaction = [](MetadataStore& store) {
        store.withImmediateTransaction(
            [&] { store.execute("UPDATE app_settings SET schema_version = 10;"); });
    };
    const auto read = [](MetadataStore& store) { (void)store.query("SELECT id FROM app_settings;"); };
    const std::vector<Case> cases{
        {"removed, then a transaction", MetadataDatabaseProblem::removed, remove, transaction, false},
        {"replaced, then a transaction", MetadataDatabaseProblem::replaced, replace, transaction, false},
        {"removed, then reads", MetadataDatabaseProblem::removed, remove, read, true},
        {"replaced, then reads", MetadataDatabaseProblem::replaced, replace, read, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory folder;
        const auto databaseURL = folder / "Metadata" / "inkvault.sqlite";
        const auto logger = std::make_shared<RuntimeDiagnosticsLogger>(folder / "Logs");
        MetadataStore store(databaseURL, logger);
        // Has to succeed, which shows that the refusals below come from the change to the file.
        store.execute("UPDATE app_settings SET schema_version = 9;");
        c.breakFile(databaseURL);

        // Runs the statement once and gives back the refusal, or nothing if it went through. Only
        // this error type is caught; any other escapes and fails the test.
        const auto refusal = [&]() -> std::optional<MetadataDatabaseUnavailableError> {
            try {
                c.statement(store);
            } catch (const MetadataDatabaseUnavailableError& error) {
                return error;
            }
            return std::nullopt;
        };
        std::optional<MetadataDatabaseUnavailableError> error = refusal();
        // The first read may still succeed because no comparison is due yet, so reads are repeated
        // until one is refused. Each try overwrites error, which leaves the refusal in it for the
        // checks below.
        if (c.comparesLater) {
            ASSERT_TRUE(testing::eventually([&] { return (error = refusal()).has_value(); }));
        }
        ASSERT_TRUE(error.has_value()) << "an immediate transaction compares first";
        EXPECT_EQ(error->problem(), c.problem);
        EXPECT_EQ(error->domain(), "Inkvault.MetadataStore");
        EXPECT_EQ(error->code(), MetadataDatabaseUnavailableError::errorCode);
        EXPECT_EQ(error->databaseURL(), databaseURL);
        EXPECT_NE(error->message().find(databaseURL.string()), std::string::npos) << error->message();
        // The refused statement has left its finding in the store, where it can be asked for
        // without running another one.
        EXPECT_EQ(store.databaseFileProblem(), c.problem);

        // From then on every statement is refused at once, and the change was logged once.
        EXPECT_THROW(read(store), MetadataDatabaseUnavailableError);
        EXPECT_THROW(transaction(store), MetadataDatabaseUnavailableError);
        EXPECT_EQ(store.checkDatabaseFile(), c.problem);
        const auto entries = testing::readRuntimeLog(logger->logFileURL(), "metadata_database");
        // By now the first refusal has been followed by a read, a transaction and an explicit
        // check, and there is still a single entry.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries.front().severity, "ERROR");
        EXPECT_EQ(entries.front().details.at("problem"), metadataDatabaseProblemName(c.problem));
        EXPECT_EQ(entries.front().details.at("database_path"), databaseURL.string());
        if (c.problem == MetadataDatabaseProblem::replaced) {
            EXPECT_EQ(readFile(databaseURL), restoredContent) << "the file that took its place is left alone";
        } else {
            EXPECT_FALSE(std::filesystem::exists(databaseURL)) << "nothing is made in its place";
        }
    }
}

// The hard link changes the file's link count and the next line its modification time, while the
// file itself stays the same. A comparison that took either into account would refuse a healthy
// database.
TEST(MetadataStoreDatabaseFileTest, AnIntactFileIsNeverReportedAndItsLinksAndTimesDoNotMatter) {
    TemporaryDirectory folder;
    const auto databaseURL = folder / "Metadata" / "inkvault.sqlite";
    MetadataStore store(databaseURL, nullptr);
    std::filesystem::create_hard_link(databaseURL, folder / "second-name.sqlite");
    std::filesystem::last_write_time(databaseURL, std::filesystem::file_time_type::clock::now());
    // An immediate transaction compares the file before it runs, so it would throw here on a false
    // report. The 11 read back below shows that the write took effect.
    store.withImmediateTransaction([&] { store.execute("UPDATE app_settings SET schema_version = 11;"); });

    EXPECT_EQ(store.checkDatabaseFile(), std::nullopt);
    EXPECT_EQ(store.databaseFileProblem(), std::nullopt);
    EXPECT_EQ(store.query("SELECT schema_version FROM app_settings;").at(0).int64("schema_version"), 11);
}

TEST(MetadataStoreDatabaseFileTest, AFileThatCannotBeLookedAtNowIsNotReportedButOneThatIsGoneIs) {
    TemporaryDirectory folder;
    const auto databaseURL = folder / "Metadata" / "inkvault.sqlite";
    // Declared before the store so that it is destroyed after it; faults set later still reach the
    // store through this object.
    FaultInjectingFileManager files;
    MetadataStore store(databaseURL, nullptr, MetadataStore::defaultReadConnectionLimit,
                        MetadataStore::defaultPageCacheKibibytes, {}, files);
    // Shows that the store really works through the injected manager, without which the faults
    // below would have no effect.
    EXPECT_EQ(files.callCount(FileOperation::createDirectory), 1u);

    // A permission problem says nothing of the file: it is looked at again later.
    files.failCall(FileOperation::itemStatus, 1, EACCES);
    EXPECT_EQ(store.checkDatabaseFile(), std::nullopt);
    // Without this, the empty result above could simply mean that the status call was never made.
    EXPECT_TRUE(files.faultInjected());
    // The store goes on serving statements after a look that failed.
    EXPECT_EQ(store.query("SELECT COUNT(*) AS n FROM app_settings;").at(0).int64("n"), 1);

    // The file is still on disk; the error code alone makes the difference. EACCES leaves the
    // question open, while ENOENT says that the name is gone.
    files.failCall(FileOperation::itemStatus, 1, ENOENT);
    EXPECT_EQ(store.checkDatabaseFile(), MetadataDatabaseProblem::removed);
    // The finding is kept and not just returned by the check that made it.
    EXPECT_EQ(store.databaseFileProblem(), MetadataDatabaseProblem::removed);
}

}  // namespace
}  // namespace inkvault
