/*
 * Tests the way from a folder of recovery files to the candidates handed on for processing.
 * Listing gathers the files, selection reduces names to keys and keeps the preferred file of a
 * document, and fingerprints from one pass decide what counts as new or changed in the next. The
 * tests work on real files in temporary folders, with sizes and modification times set by the
 * helpers because both preference and fingerprints depend on them. Two file manager subclasses
 * refuse to list chosen folders or count the bytes read. Expected lists are compared in order, so
 * the order of results is part of what is tested.
 */
#include <filesystem>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "InkvaultCore/model/OfficeApplications.hpp"
#include "InkvaultCore/watch/CandidateSelection.hpp"
#include "platform/SafeFileIO.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/watch/WatchTestSupport.hpp"

namespace inkvault {
namespace {

using testing::setModificationTime;
using testing::TemporaryDirectory;
using testing::writeFile;

/// Lists like the real file manager, except that the named folders cannot be listed.
class UnlistableFoldersFileManager final : public FileManager {
  public:
    // Looked up by path value without resolving anything on disk, so a folder must be entered in
    // the same spelling in which the scan passes it.
    std::set<std::filesystem::path> unlistable;

    std::vector<std::filesystem::path> contentsOfDirectory(const std::filesystem::path& url,
                                                           bool skipsHiddenFiles) const override {
        // Throws instead of returning an empty list, so that a caller can tell a folder it may not
        // read from one with nothing in it.
        if (unlistable.contains(url)) {
            throw std::system_error(std::make_error_code(std::errc::permission_denied), url.string());
        }
        return FileManager::contentsOfDirectory(url, skipsHiddenFiles);
    }
};

// Turns absolute paths into names that do not depend on where the temporary folder lies, keeping
// their order. A file in a subfolder keeps the folder in its name, as in "Sub/~ar2.xar".
std::vector<std::string> namesRelativeTo(const std::filesystem::path& root,
                                         const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> names;
    for (const auto& path : paths) {
        // The lexical form works on the path text alone, so a symbolic link would show under its
        // own name and not under that of its target.
        names.push_back(path.lexically_relative(root).string());
    }
    return names;
}

/// Writes a file with the given size and modification time.
std::filesystem::path file(const std::filesystem::path& path, std::size_t size, double modified) {
    writeFile(path, std::string(size, 'x'));
    // The time has to be set after the content, because writing moves the modification time to the
    // present.
    setModificationTime(path, modified);
    return path;
}

// The key drops the folder, the extension and the recovery wording, and is lowercased, accented
// letters included. "AutoRecovery save of Report 2.asd" becomes "report 2": the number stays in
// the key here, and joining it to "report" is left to the selection. A name made of nothing but
// recovery wording gives an empty key.
TEST(CandidateKeyTest, ReducesANameToItsDocument) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"AutoRecovery save of Report.asd", "report"},
        {"AutoRecovery save of Report 2.asd", "report 2"},
        {"Report autorecovery.asd", "report"},
        {"Report_AutoRecovered.docx", "report"},
        {"Deck-autorecover.pptx", "deck"},
        {"Quillstash Recovery of Plan.docx", "plan"},
        {"Inkvault recovery of   Plan.docx", "plan"},
        {"Book1((autorecovered-3f2a)).xlsb", "book1"},
        // The blank before the suffix stays: a key of its own.
        {"Book1 ((Autorecovered-12345)).xlsb", "book1 "},
        {"Report (AutoRecovered).docx", "report (autorecovered)"},
        {"My%20Doc.asd", "my doc"},
        // Not valid percent-encoding: used as it stands.
        {"100%.asd", "100%"},
        {"%C3%28.asd", "%c3%28"},
        {"autorecovery.asd", ""},
        {"  ÉTÉ Plan\t.docx", "été plan"},
        {"NoExtension", "noextension"},
    };
    for (const auto& [name, key] : cases) {
        // The name is put below a folder to show that the folder adds nothing to the key.
        EXPECT_EQ(normalizedCandidateKey(std::filesystem::path("/folder") / name), key) << name;
    }
}

// Checks the order of the three criteria: date first, then size, then path. "Greater" means that
// the first argument is preferred.
TEST(CandidatePreferenceTest, NewerThenLargerThenLaterPathWins) {
    TemporaryDirectory folder;
    struct Case {
        const char* description;
        double dateA, dateB;
        std::size_t sizeA, sizeB;
        std::strong_ordering expected;
    };
    // In the first two rows size and date point in opposite directions, so they pass only if the
    // date outranks the size: 10 bytes from time 100 lose to 1 byte from time 200.
    const std::vector<Case> cases{
        {"older loses", 100, 200, 10, 1, std::strong_ordering::less},
        {"newer wins", 300, 200, 1, 10, std::strong_ordering::greater},
        {"same date, smaller loses", 100, 100, 5, 10, std::strong_ordering::less},
        {"same date, larger wins", 100, 100, 10, 5, std::strong_ordering::greater},
        // a's path ("a…") sorts before b's.
        {"full tie, earlier path loses", 100, 100, 5, 5, std::strong_ordering::less},
    };
    for (const auto& c : cases) {
        // The same two paths are written again for each row, so a row's sizes and times replace
        // those of the row before.
        const auto a = file(folder / "a.asd", c.sizeA, c.dateA);
        const auto b = file(folder / "b.asd", c.sizeB, c.dateB);
        EXPECT_EQ(compareCandidatePreference(a, b), c.expected) << c.description;
        // Comparing zero with an ordering reverses it: less becomes greater and the other way
        // round. Swapping the arguments must therefore give the mirrored result, without which
        // sorting or picking a maximum would depend on the input order.
        EXPECT_EQ(compareCandidatePreference(b, a), 0 <=> c.expected) << c.description;
    }
    // Time 1 and size 1 are just above what an unreadable file is given. The missing file's path
    // sorts later and would win on a tie, so its loss shows that the date was compared first.
    const auto readable = file(folder / "a.asd", 1, 1);
    // An unreadable file has the earliest date and size 0; between two of them the path decides.
    EXPECT_EQ(compareCandidatePreference(folder / "z-missing.asd", readable), std::strong_ordering::less);
    // Neither of these files exists, so date and size tie and the earlier path loses.
    EXPECT_EQ(compareCandidatePreference(folder / "y.asd", folder / "z.asd"), std::strong_ordering::less);
    // A path compared with itself must come out equal, even when the file is missing.
    EXPECT_EQ(compareCandidatePreference(folder / "z.asd", folder / "z.asd"), std::strong_ordering::equal);
}

class CandidateSelectionTest : public ::testing::Test {
  protected:
    // Runs listing and selection in sequence with the same source type, as both steps take it, and
    // returns the chosen names in the order in which the selection gave them.
    std::vector<std::string> select(RecoverySourceType type = RecoverySourceType::customFolder) {
        const auto entries = listCandidateEntries(root, type, FileManager::defaultManager());
        return namesRelativeTo(root, selectRecoveryCandidates(entries, type));
    }

    TemporaryDirectory folder;
    // Declared after the temporary folder because members are initialised in order of declaration
    // and this path is built from it.
    std::filesystem::path root = folder / "Recovery";
};

// The keys here are "report", "report 2", "report" and "budget". Since a plain "report" exists,
// "report 2" joins it, and of the dates 100, 200 and 150 the 200 wins. Budget is a document of its
// own and keeps its one file.
TEST_F(CandidateSelectionTest, NumberedSiblingsJoinTheirDocumentAndTheNewestIsKept) {
    file(root / "AutoRecovery save of Report.asd", 10, 100);
    file(root / "AutoRecovery save of Report 2.asd", 10, 200);
    file(root / "Report autorecovery.asd", 10, 150);
    file(root / "AutoRecovery save of Budget.asd", 10, 100);
    EXPECT_EQ(select(), (std::vector<std::string>{"AutoRecovery save of Budget.asd",
                                                  "AutoRecovery save of Report 2.asd"}));

    // Raising this file from 150 to 300 puts it ahead of the 200 of "Report 2", so the choice
    // moves while the group stays the same.
    setModificationTime(root / "Report autorecovery.asd", 300);
    EXPECT_EQ(select(),
              (std::vector<std::string>{"AutoRecovery save of Budget.asd", "Report autorecovery.asd"}));
}

// With no plain "report" beside them, the numbers may belong to the documents' real names. Merging
// them would drop a file of another document, so both are kept although one is newer.
TEST_F(CandidateSelectionTest, NumberedFilesWithoutTheirBaseAreDocumentsOfTheirOwn) {
    file(root / "AutoRecovery save of Report 2.asd", 10, 100);
    file(root / "AutoRecovery save of Report 3.asd", 10, 200);
    EXPECT_EQ(select(), (std::vector<std::string>{"AutoRecovery save of Report 2.asd",
                                                  "AutoRecovery save of Report 3.asd"}));
}

// The files to be left out carry time 900 against 100 for the genuine one, so a file that slipped
// through under the same key would win and show in the result.
TEST_F(CandidateSelectionTest, TheSystemsOwnArtifactsAndOtherFilesAreNeverSelected) {
    file(root / "AutoRecovery save of Report.asd", 10, 100);
    file(root / "Inkvault Recovery of Report.asd", 10, 900);
    file(root / "Quillstash Recovery of Report.asd", 10, 900);
    // This name is one that the selection accepts in other tests, so here it is the marker alone
    // that keeps the file out.
    const auto marked = file(root / "Report autorecovery.asd", 10, 900);
    ManagedRecoveryArtifactMarker::mark(marked);
    // These two are turned away for what they are called: a text file and a template are no
    // recovery files, however new.
    file(root / "notes.txt", 10, 900);
    file(root / "Normal.dotm", 10, 900);
    EXPECT_EQ(select(), std::vector<std::string>{"AutoRecovery save of Report.asd"});
}

// Five entries carry a recovery name, and one is listed. The others are hidden, lie in a
// subfolder, are a symbolic link or are a pipe.
TEST_F(CandidateSelectionTest, AWordFolderListsItsOwnVisibleRegularFilesOnly) {
    file(root / "AutoRecovery save of Report.asd", 10, 100);
    file(root / ".AutoRecovery save of Hidden.asd", 10, 100);
    file(root / "Sub" / "AutoRecovery save of Nested.asd", 10, 100);
    std::filesystem::create_symlink(root / "AutoRecovery save of Report.asd",
                                    root / "AutoRecovery save of Link.asd");
    // A pipe matches by name and is neither link nor folder, so only a check for regular files
    // excludes it. Opening one for reading can block until a writer appears.
    ASSERT_EQ(::mkfifo((root / "AutoRecovery save of Pipe.asd").c_str(), 0600), 0);

    const auto entries = listCandidateEntries(root, RecoverySourceType::wordAutoRecoverySuggested,
                                              FileManager::defaultManager());
    EXPECT_EQ(namesRelativeTo(root, entries), std::vector<std::string>{"AutoRecovery save of Report.asd"});
    // A missing folder is reported as an error and not as an empty list, which would look like a
    // folder whose files have all gone.
    EXPECT_THROW(listCandidateEntries(folder / "missing", RecoverySourceType::customFolder,
                                      FileManager::defaultManager()),
                 std::system_error);
}

// Unlike the Word folder, this scan takes hidden files and descends. "Sub/Deeper" is the second
// level and still searched, "Sub/Deeper/Deepest" the third and left out.
TEST_F(CandidateSelectionTest, AnOfficeFolderIsSearchedTwoLevelsDownPastItsOwnFolders) {
    // Folders called Office, AppData or FontCache are passed over. The odd spelling "oFfIcE" shows
    // that case does not matter, and "Sub/AppData" that the rule also holds below the top level.
    for (const char* name : {"~ar1.xar", ".hidden.xlsx", "Sub/~ar2.xar", "Sub/Deeper/~ar3.xar",
                             "Sub/Deeper/Deepest/~ar4.xar", "Office/~ar5.xar", "oFfIcE/~ar6.xar",
                             "Sub/AppData/~ar7.xar", "FontCache/~ar8.xar", "Unlistable/~ar9.xar"}) {
        file(root / name, 1, 100);
    }
    UnlistableFoldersFileManager fileManager;
    // A subfolder that cannot be listed costs its own files and not the whole scan, so the other
    // results must still arrive.
    fileManager.unlistable.insert(root / "Unlistable");

    // The order is that of the path text: '.' sorts before 'S' and 'S' before '~', and within
    // "Sub" the 'D' of "Deeper" comes before '~'.
    EXPECT_EQ(namesRelativeTo(root, scanOfficeContainerCandidates(root, fileManager)),
              (std::vector<std::string>{".hidden.xlsx", "Sub/Deeper/~ar3.xar", "Sub/~ar2.xar", "~ar1.xar"}));

    // When the root itself cannot be listed there is nothing to go on with, so the error reaches
    // the caller instead of being passed over as for a subfolder.
    fileManager.unlistable.insert(root);
    EXPECT_THROW(scanOfficeContainerCandidates(root, fileManager), std::system_error);
}

// The first three spellings all reduce to "/a/b/c.asd", so one of them remains. The standardized
// form serves for comparing only: the result holds the path as first given, with its "./" intact.
TEST(CandidateListingTest, DeduplicatesByStandardizedPathKeepingTheFirst) {
    const std::vector<std::filesystem::path> paths{"/a/b/./c.asd", "/a/b/c.asd", "/a/x/../b/c.asd",
                                                   "/a/d.asd"};
    EXPECT_EQ(deduplicatedByStandardizedPath(paths),
              (std::vector<std::filesystem::path>{"/a/b/./c.asd", "/a/d.asd"}));
}

TEST(CandidateBaselineTest, OnlyAFixedFolderThatNeverCapturedStartsWithoutABaseline) {
    struct Case {
        RecoverySourceType type;
        bool captured;
        bool seeds;
    };
    // Folders of the suggested and custom types seed a baseline with or without an earlier
    // capture. For the two fixed types the answer follows whether a capture is recorded.
    for (const auto& c : std::vector<Case>{{RecoverySourceType::wordAutoRecoverySuggested, false, true},
                                           {RecoverySourceType::customFolder, false, true},
                                           {RecoverySourceType::customFolder, true, true},
                                           {RecoverySourceType::excelAutoRecoveryFixed, false, false},
                                           {RecoverySourceType::excelAutoRecoveryFixed, true, true},
                                           {RecoverySourceType::powerPointAutoRecoveryFixed, false, false},
                                           {RecoverySourceType::powerPointAutoRecoveryFixed, true, true}}) {
        RecoverySource source;
        source.sourceType = c.type;
        if (c.captured) {
            // The particular date does not matter to the expected result, which turns on whether
            // one is set.
            source.lastSnapshotAt = Date(5);
        }
        EXPECT_EQ(shouldSeedInitialBaseline(source), c.seeds) << rawValue(c.type) << " " << c.captured;
    }
}

/// Reads like the real file manager and counts the bytes its reads return.
class ByteCountingFileManager final : public FileManager {
  public:
    std::size_t readFile(const FileDescriptor& file, std::span<std::uint8_t> buffer,
                         const std::filesystem::path& path) const override {
        // The count is added after the real read returns, so it holds the bytes delivered and not
        // the buffer's size, and a read that throws adds nothing.
        const auto count = FileManager::readFile(file, buffer, path);
        bytesRead += count;
        return count;
    }
    std::size_t readFileAt(const FileDescriptor& file, std::uint64_t offset, std::span<std::uint8_t> buffer,
                           const std::filesystem::path& path) const override {
        const auto count = FileManager::readFileAt(file, offset, buffer, path);
        bytesRead += count;
        return count;
    }

    // Mutable because the overridden reads are const. It is not reset between calls, so a limit
    // checked against it has to cover the reads made so far.
    mutable std::uint64_t bytesRead = 0;
};

/// The fields of a fingerprint.
std::vector<std::string> fieldsOf(const std::string& fingerprint) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto bar = fingerprint.find('|', start);
        // For the last field no bar is found, and the length computed from npos exceeds what is
        // left, so substr stops at the end of the string. "1|2" gives "1" from position 0 and "2"
        // from position 2.
        fields.push_back(fingerprint.substr(start, bar - start));
        if (bar == std::string::npos) {
            return fields;
        }
        start = bar + 1;
    }
}

// Pins the order of the fields: modification time, size, status change time, inode and the start
// of the content's digest. Stored fingerprints are compared as text, so a change of format would
// make unchanged files look changed.
TEST(CandidateFingerprintTest, HoldsTimesSizeInodeAndADigestPrefix) {
    TemporaryDirectory folder;
    const auto plain = folder / "a.asd";
    writeFile(plain, "hello");
    setModificationTime(plain, 1'700'000'000);
    // Read after the modification time is set, because setting it also moves the status change
    // time that is compared below.
    const auto status = *itemStatus(plain);
    const auto fields = fieldsOf(*candidateFingerprint(plain));
    ASSERT_EQ(fields.size(), 5u);
    // A whole second is still written with a decimal part, and half a second further down as ".5".
    EXPECT_EQ(fields[0], "1700000000.0");
    EXPECT_EQ(fields[1], "5");
    EXPECT_NE(fields[2].find('.'), std::string::npos);
    // The text must convert back to exactly the same number, so no digits of the time may be lost
    // in writing it.
    EXPECT_EQ(std::stod(fields[2]), status.statusChangeDate.timeIntervalSince1970());
    EXPECT_EQ(fields[3], std::to_string(status.inode));
    EXPECT_EQ(fields[4], "2cf24dba5fb0a30e");  // SHA-256("hello") begins so; a small file is read whole
    // Taking a fingerprint must not alter what goes into it, or an untouched file would look
    // changed at the next pass.
    EXPECT_EQ(candidateFingerprint(plain), candidateFingerprint(plain));
    setModificationTime(plain, 1'700'000'000.5);
    EXPECT_EQ(fieldsOf(*candidateFingerprint(plain))[0], "1700000000.5");

    // Content that is not read (a pipe, a link) leaves four fields; a missing file has none.
    const auto pipe = folder / "pipe.asd";
    // Opening a pipe without a writer would normally block, so the fingerprint has to come from
    // its status alone.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    setModificationTime(pipe, 1'700'000'001);
    const auto pipeFields = fieldsOf(*candidateFingerprint(pipe));
    ASSERT_EQ(pipeFields.size(), 4u);
    EXPECT_EQ(pipeFields[0], "1700000001.0");
    EXPECT_EQ(pipeFields[1], "0");
    EXPECT_EQ(candidateFingerprint(folder / "missing.asd"), std::nullopt);
}

// Digesting a file of this size in full on each pass would be far too slow, so the test limits the
// bytes read and then checks that changes are noticed all the same.
TEST(CandidateFingerprintTest, AHugeFileIsFingerprintedFromABoundedNumberOfBytesAndItsChangesStillShow) {
    TemporaryDirectory folder;
    const auto huge = folder / "AutoRecovery save of Huge.asd";
    constexpr std::int64_t size = 20LL * 1024 * 1024 * 1024;  // 20 GiB, sparse
    const auto writeAt = [&](std::int64_t offset, std::string_view bytes) {
        // Opened without truncation, so each write leaves the rest of the file as it was. A failed
        // assertion in here leaves the lambda only, not the test.
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    };
    writeAt(0, "head");
    writeAt(size - 4, "tail");
    // Writing the last four bytes sets the length, and the gap between head and tail takes up no
    // space where the file system supports sparse files.
    ASSERT_EQ(std::filesystem::file_size(huge), static_cast<std::uintmax_t>(size));
    setModificationTime(huge, 1'700'000'000);

    ByteCountingFileManager files;
    const auto first = candidateFingerprint(huge, files);
    ASSERT_TRUE(first);
    EXPECT_EQ(fieldsOf(*first).size(), 5u);
    // One fingerprint may read at most two samples, whatever the size of the file.
    EXPECT_LE(files.bytesRead, static_cast<std::uint64_t>(2 * fingerprintSampleBytes));
    EXPECT_EQ(candidateFingerprint(huge, files), first);

    // A write in the middle that keeps the size and the modification time, and one at the end.
    writeAt(size / 2, "middle");
    // Putting the time back leaves modification time and size equal, so the difference has to come
    // from another field. The status change time moves with the write and cannot be set back by
    // this call.
    setModificationTime(huge, 1'700'000'000);
    const auto middle = candidateFingerprint(huge, files);
    EXPECT_NE(middle, first);
    EXPECT_EQ(fieldsOf(*middle)[0], fieldsOf(*first)[0]);
    EXPECT_EQ(fieldsOf(*middle)[1], fieldsOf(*first)[1]);
    writeAt(size - 4, "TAIL");
    setModificationTime(huge, 1'700'000'000);
    const auto tail = candidateFingerprint(huge, files);
    // Here the digest itself must differ, which shows that the end of the file belongs to the
    // sampled bytes. "TAIL" is as long as "tail", so the size gives no hint.
    EXPECT_NE(fieldsOf(*tail)[4], fieldsOf(*middle)[4]);
    // Four fingerprints have been taken by now, at two samples each.
    EXPECT_LE(files.bytesRead, static_cast<std::uint64_t>(8 * fingerprintSampleBytes));
}

class CandidatesToProcessTest : public ::testing::Test {
  protected:
    // Writes the content first and the time last. Called again with the same name it replaces the
    // content, which lets a test change a file without changing its time.
    std::filesystem::path candidate(const std::string& name, const std::string& content, double modified) {
        const auto path = folder / name;
        writeFile(path, content);
        setModificationTime(path, modified);
        return path;
    }

    TemporaryDirectory folder;
};

// A baseline pass notes what is already there so that later passes can tell what is new. With a
// reference date it also hands on files modified after that date.
TEST_F(CandidatesToProcessTest, ABaselinePassRecordsEverythingAndHandsOnOnlyWhatIsNewerThanTheReference) {
    const auto older = candidate("a.asd", "a", 1000);
    const auto atReference = candidate("b.asd", "b", 2000);
    const auto justAfter = candidate("c.asd", "c", 2000.001);
    const std::vector<std::filesystem::path> candidates{older, atReference, justAfter, folder / "gone.asd"};

    // The earlier map's "/elsewhere" is not among the candidates and is dropped. The missing file
    // has no fingerprint, which leaves three entries, and in a baseline pass it is not handed on
    // either.
    const auto withoutReference = candidatesToProcess(candidates, {{"/elsewhere", "x"}}, true, std::nullopt);
    EXPECT_TRUE(withoutReference.candidates.empty());
    EXPECT_EQ(withoutReference.fingerprints.size(), 3u);
    EXPECT_EQ(withoutReference.fingerprints.at(older.native()), *candidateFingerprint(older));

    // The comparison is strict: 2000 equals the reference and stays behind, while 2000.001 is
    // handed on.
    const auto withReference = candidatesToProcess(candidates, {}, true, Date(2000));
    EXPECT_EQ(withReference.candidates, std::vector<std::filesystem::path>{justAfter});
    EXPECT_EQ(withReference.fingerprints, withoutReference.fingerprints);
}

// The passes form a chain in which each is given the map returned by the one before. Passing an
// older map again would hand on the same changes twice.
TEST_F(CandidatesToProcessTest, ALaterPassHandsOnWhatIsNewChangedOrUnreadable) {
    const auto same = candidate("a.asd", "aaaa", 1000);
    const auto touched = candidate("b.asd", "bbbb", 1000);
    const auto resized = candidate("c.asd", "cccc", 1000);
    const auto rewritten = candidate("d.asd", "dddd", 1000);
    const auto missing = folder / "e.asd";
    const std::vector<std::filesystem::path> all{same, touched, resized, rewritten, missing};
    const auto baseline = candidatesToProcess(all, {}, true, std::nullopt);

    setModificationTime(touched, 1001);
    // One byte more at the same modification time, so the size gives the change away.
    candidate("c.asd", "ccccc", 1000);
    candidate("d.asd", "DDDD", 1000);  // same time and size, other content
    const auto next = candidatesToProcess(all, baseline.fingerprints, false, std::nullopt);
    // The result follows the order of the input. The missing file is included although nothing is
    // known about it, so that it is not silently lost.
    EXPECT_EQ(next.candidates, (std::vector<std::filesystem::path>{touched, resized, rewritten, missing}));
    EXPECT_FALSE(next.fingerprints.contains(missing.native()));

    // Unchanged now, except the file without a fingerprint, which is handed on every time.
    const auto after = candidatesToProcess(all, next.fingerprints, false, std::nullopt);
    EXPECT_EQ(after.candidates, std::vector<std::filesystem::path>{missing});

    // A file that is no longer listed leaves the map and is new when it comes back.
    const auto without = candidatesToProcess({same}, after.fingerprints, false, std::nullopt);
    EXPECT_TRUE(without.candidates.empty());
    EXPECT_EQ(without.fingerprints.size(), 1u);
    // The touched file has not changed since it was last seen, but its entry went with the pass
    // that did not list it.
    const auto back = candidatesToProcess({same, touched}, without.fingerprints, false, std::nullopt);
    EXPECT_EQ(back.candidates, std::vector<std::filesystem::path>{touched});
}

TEST(CandidateFingerprintsTest, RetainsOnlyTheListedPaths) {
    // "/b" is no longer listed and goes, while "/d" is listed without a known fingerprint and
    // gains no entry.
    EXPECT_EQ(fingerprintsRetained({{"/a", "1"}, {"/b", "2"}, {"/c", "3"}}, {"/a", "/c", "/d"}),
              (CandidateFingerprints{{"/a", "1"}, {"/c", "3"}}));
}

}  // namespace
}  // namespace inkvault
