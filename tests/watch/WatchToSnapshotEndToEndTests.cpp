#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/model/StagingRoom.hpp"
#include "InkvaultCore/watch/FSEventsWatchBackend.hpp"
#include "InkvaultCore/watch/LastStagedCopies.hpp"
#include "InkvaultCore/watch/PassedOverVersionsRecord.hpp"
#include "platform/SafeFileIO.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/ZipWriter.hpp"
#include "tests/watch/WatchTestSupport.hpp"

namespace inkvault {
namespace {

using testing::eventually;
using testing::fileNamesIn;
using testing::readFile;
using testing::setModificationTime;
using testing::sha256Hex;
using testing::writeFile;

/// How long a step of the pipeline may take before the test gives up. Generous, since a loaded
/// machine may be slow; a passing test never waits this long.
constexpr std::chrono::seconds pipelineTimeout{20};

void appendLittleEndian(std::string& bytes, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

std::string utf16Text(std::string_view text) {
    const Bytes bytes = testing::utf16LittleEndian(text);
    return std::string(bytes.begin(), bytes.end());
}

/// A Word 97–2003 document in the compound-file form of Word's AutoRecovery saves: a header, one
/// allocation-table sector, one directory sector (the root and the "WordDocument" stream) and the
/// stream, which starts with the file information block's signature and holds the paragraphs as
/// UTF-16 text, each ended by a carriage return.
std::string wordRecoveryDocument(const std::vector<std::string>& paragraphs) {
    constexpr std::size_t sectorSize = 512;
    constexpr std::uint32_t freeSector = 0xFFFFFFFF, endOfChain = 0xFFFFFFFE, allocationSector = 0xFFFFFFFD;

    std::string stream;
    appendLittleEndian(stream, 0xA5EC, 2);  // file information block: signature, version, language
    appendLittleEndian(stream, 0x00C1, 2);
    appendLittleEndian(stream, 0, 2);
    appendLittleEndian(stream, 0x0409, 2);
    stream.resize(sectorSize, '\0');
    for (const auto& paragraph : paragraphs) {
        stream += utf16Text(paragraph + "\r");
    }
    // Streams under 4096 bytes would live in the mini stream; a document's text stream never does.
    stream.resize(std::max<std::size_t>(4096, (stream.size() + sectorSize - 1) / sectorSize * sectorSize),
                  '\0');
    const std::uint32_t streamSectors = static_cast<std::uint32_t>(stream.size() / sectorSize);

    std::string header;
    header += "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    header.append(16, '\0');                // class identifier
    appendLittleEndian(header, 0x003E, 2);  // minor version
    appendLittleEndian(header, 0x0003, 2);  // major version 3: 512-byte sectors
    appendLittleEndian(header, 0xFFFE, 2);  // byte order
    appendLittleEndian(header, 9, 2);       // sector shift
    appendLittleEndian(header, 6, 2);       // mini sector shift
    header.append(6, '\0');
    appendLittleEndian(header, 0, 4);           // directory sectors (0 for version 3)
    appendLittleEndian(header, 1, 4);           // allocation-table sectors
    appendLittleEndian(header, 1, 4);           // first directory sector
    appendLittleEndian(header, 0, 4);           // transaction signature
    appendLittleEndian(header, 4096, 4);        // mini stream cutoff
    appendLittleEndian(header, endOfChain, 4);  // first mini allocation sector
    appendLittleEndian(header, 0, 4);
    appendLittleEndian(header, endOfChain, 4);  // first extra allocation-index sector
    appendLittleEndian(header, 0, 4);
    appendLittleEndian(header, 0, 4);  // the allocation table is sector 0
    while (header.size() < sectorSize) {
        appendLittleEndian(header, freeSector, 4);
    }

    std::string allocationTable;
    appendLittleEndian(allocationTable, allocationSector, 4);
    appendLittleEndian(allocationTable, endOfChain, 4);  // the directory
    for (std::uint32_t sector = 2; sector < 2 + streamSectors; ++sector) {
        appendLittleEndian(allocationTable, sector + 1 < 2 + streamSectors ? sector + 1 : endOfChain, 4);
    }
    while (allocationTable.size() < sectorSize) {
        appendLittleEndian(allocationTable, freeSector, 4);
    }

    const auto directoryEntry = [&](std::string_view name, int type, std::uint32_t child, std::uint32_t start,
                                    std::uint64_t size) {
        std::string entry = name.empty() ? std::string() : utf16Text(name) + std::string(2, '\0');
        const std::size_t nameBytes = entry.size();
        entry.resize(64, '\0');
        appendLittleEndian(entry, nameBytes, 2);
        entry.push_back(static_cast<char>(type));
        entry.push_back(name.empty() ? '\0' : '\1');  // black
        appendLittleEndian(entry, freeSector, 4);     // left and right siblings
        appendLittleEndian(entry, freeSector, 4);
        appendLittleEndian(entry, child, 4);
        entry.append(16 + 4 + 8 + 8, '\0');  // class identifier, state bits, times
        appendLittleEndian(entry, start, 4);
        appendLittleEndian(entry, size, 8);
        return entry;
    };
    std::string directory = directoryEntry("Root Entry", 5, 1, endOfChain, 0) +
                            directoryEntry("WordDocument", 2, freeSector, 2, stream.size()) +
                            directoryEntry("", 0, freeSector, 0, 0) + directoryEntry("", 0, freeSector, 0, 0);

    return header + allocationTable + directory + stream;
}

/// Appends a record header of Excel's binary workbook format: type and size, each written seven
/// bits a byte.
void appendRecordHeader(std::string& bytes, std::uint32_t type, std::uint32_t size) {
    for (std::uint32_t value : {type, size}) {
        do {
            const auto low = static_cast<char>(value & 0x7F);
            value >>= 7;
            bytes.push_back(static_cast<char>(low | (value != 0 ? 0x80 : 0)));
        } while (value != 0);
    }
}

/// An Excel workbook in the binary form of Excel's AutoRecovery files, with the given shared strings.
Bytes excelRecoveryWorkbook(const std::vector<std::string>& sharedStrings) {
    std::string table;
    appendRecordHeader(table, 0x9F, 8);  // begin of the shared strings: total and unique counts
    appendLittleEndian(table, sharedStrings.size(), 4);
    appendLittleEndian(table, sharedStrings.size(), 4);
    for (const auto& text : sharedStrings) {
        const std::string characters = utf16Text(text);
        appendRecordHeader(table, 0x13, static_cast<std::uint32_t>(1 + 4 + characters.size()));
        table.push_back('\0');
        appendLittleEndian(table, characters.size() / 2, 4);
        table += characters;
    }
    appendRecordHeader(table, 0xA0, 0);

    testing::ZipWriter zip;
    zip.add("[Content_Types].xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Types "
            "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override "
            "PartName=\"/xl/workbook.bin\" ContentType=\"application/vnd.ms-excel.sheet.binary.macroEnabled."
            "main\"/></Types>");
    zip.add("xl/workbook.bin", std::string("\x83\x01\x00\x84\x01\x00", 6));
    zip.add("xl/sharedStrings.bin", table);
    return zip.build();
}

const std::vector<std::string> budgetParagraphs = {
    "Household budget for the spring quarter",
    "Rent and utilities stay the largest item at about half of the monthly income.",
    "Groceries went up slightly, so the dining-out allowance is reduced to compensate.",
};

/// A capture over a real folder, both sides on one storage root: the broker's (the inotify backend
/// with a short latency, the stabilization scheduler with short timings, its watch coordinator and
/// staging service) and the helper application's (`drainStagingQueue`: claim, ingest, mark).
class WatchToSnapshotTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const auto& coordinator : brokers) {
            coordinator->stopAll();
        }
    }

    /// Starts a broker's watch coordinator, with its own backend, over the stored sources, as a
    /// broker that takes over does.
    WatchCoordinator& startBroker() {
        auto backend = std::make_shared<FSEventsWatchBackend>(
            FSEventsWatchBackend::Options{std::chrono::milliseconds(100), {}, {}});
        brokers.push_back(f.makeBrokerCoordinator(*scheduler, std::move(backend), staging));
        brokers.back()->reconcileWatches();
        return *brokers.back();
    }

    /// Waits until the broker has staged `count` more files: their rows wait in the queue and the
    /// broker has finished reporting them (the event, then its own runtime-log entry). False when
    /// that does not happen in time.
    [[nodiscard]] bool brokerStaged(std::size_t count) {
        reported += count;
        return eventually(
            [&] {
                return f.staged().size() == count &&
                       f.log("broker_watch_staged_candidate").size() == 2 * reported;
            },
            pipelineTimeout);
    }

    /// The helper application's turn, a moment after the broker's: it drains the queue. Returns how
    /// many rows it claimed.
    std::size_t helperDrains() {
        f.clock.advance(Seconds(1));
        return f.drainStagingQueue();
    }

    std::size_t passesWithNothingNew() const {
        return f.log("directory_activity_no_changed_candidates").size();
    }

    std::vector<SnapshotRecord> snapshotsOf(const std::string& title) {
        auto histories = f.histories();
        for (const auto& summary : histories.listHistories()) {
            if (summary.history.title == title) {
                return histories.snapshots(summary.history.id);
            }
        }
        return {};
    }

    std::size_t blobFileCount() const {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(f.paths.blobsDirectory())) {
            count += entry.is_regular_file() ? 1 : 0;
        }
        return count;
    }

    std::vector<std::string> eventTypes() const {
        std::vector<std::string> types;
        for (const auto& event : f.events()) {
            types.push_back(event.eventType);
        }
        return types;
    }

    /// Puts `content` at `path` with the given modification time in one step, as an editor that
    /// saves through a temporary file does: written beside the watched folder, then renamed into
    /// place, so no pass sees a half-written file or an intermediate modification time.
    void replaceFile(const std::filesystem::path& path, std::string_view content, double modificationTime) {
        const auto temporary = f.folder / "replacement.tmp";
        writeFile(temporary, content);
        setModificationTime(temporary, modificationTime);
        std::filesystem::rename(temporary, path);
    }

    testing::CapturePipelineFixture f;
    /// The volume's room as a test gives it, for a staging service built over it.
    testing::RoomFileManager room;
    std::unique_ptr<StabilizationScheduler> scheduler = f.makeScheduler(Seconds(0.1), Seconds(0.05));
    std::shared_ptr<BrokerStagingService> staging = f.makeStagingService();
    std::vector<std::shared_ptr<WatchCoordinator>> brokers;
    std::size_t reported = 0;
};

class WordFolderTest : public WatchToSnapshotTest {
  protected:
    void SetUp() override {
        source = f.addSource(folder, RecoverySourceType::wordAutoRecoverySuggested);
        startBroker();
    }

    std::filesystem::path folder = f.makeFolder("Documents Elsewhere/WordAutorecovery");
    std::filesystem::path candidate = folder / "AutoRecovery save of Budget.asd";
    RecoverySource source;
};

TEST_F(WordFolderTest, ARecoveryFileBecomesOneSnapshotWithItsPreview) {
    const std::string content = wordRecoveryDocument(budgetParagraphs);
    writeFile(candidate, content);

    // The broker: the file is stable and copied into the queue.
    ASSERT_TRUE(brokerStaged(1));
    const StagedCandidate staged = f.staged()[0];
    EXPECT_EQ(staged.sourceID, source.id);
    EXPECT_EQ(staged.originalDisplayPath, candidate.native());
    EXPECT_EQ(staged.observedSize, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(staged.observedMtime, itemStatus(candidate)->modificationDate);
    EXPECT_TRUE(staged.stagedRelativePath.ends_with(".asd"));
    EXPECT_EQ(readFile(f.paths.stagingDirectory() / staged.stagedRelativePath), content);

    // The helper: claims the row, ingests it and marks it with the content's hash.
    EXPECT_EQ(helperDrains(), 1u);
    const std::string hash = sha256Hex(content);
    const auto ingested = f.queue(StagedCandidateStatus::ingested);
    ASSERT_EQ(ingested.size(), 1u);
    EXPECT_EQ(ingested[0].id, staged.id);
    EXPECT_EQ(ingested[0].sha256, hash);
    EXPECT_EQ(ingested[0].claimedBy, "InkvaultMonitor");
    EXPECT_EQ(ingested[0].attemptCount, 1);
    EXPECT_EQ(ingested[0].errorMessage, std::nullopt);
    for (const auto status :
         {StagedCandidateStatus::staged, StagedCandidateStatus::ingesting, StagedCandidateStatus::failed}) {
        EXPECT_TRUE(f.queue(status).empty()) << rawValue(status);
    }

    // One history with one snapshot of the file.
    auto histories = f.histories();
    const auto summaries = histories.listHistories();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].history.title, "Budget");
    EXPECT_EQ(summaries[0].history.lineageKey, source.id.uuidString() + "::autorecovery-save-of-budget");
    EXPECT_EQ(summaries[0].snapshotCount, 1);
    const auto snapshots = histories.snapshots(summaries[0].history.id);
    ASSERT_EQ(snapshots.size(), 1u);
    const SnapshotRecord& snapshot = snapshots[0];
    EXPECT_EQ(snapshot.blobSHA256, hash);
    EXPECT_EQ(snapshot.sourceID, source.id);
    EXPECT_EQ(snapshot.sourceKind, "wordRecoveryFile");
    EXPECT_EQ(snapshot.fileName, "AutoRecovery save of Budget.asd");
    EXPECT_EQ(snapshot.acceptedAt, f.clock.now());
    EXPECT_EQ(snapshot.observedSourceModificationAt, staged.observedMtime);
    EXPECT_EQ(snapshot.byteSize, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(snapshot.ingestVersion, "v1");
    EXPECT_EQ(summaries[0].history.lastSnapshotAt, snapshot.acceptedAt);

    // The content is stored once under its hash; the queue's copy is gone.
    EXPECT_EQ(readFile(f.paths.blobURL(hash)), content);
    const auto blob = histories.blobReference(hash);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->byteSize, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(blob->relativePath, hash.substr(0, 2) + "/" + hash);
    EXPECT_EQ(blobFileCount(), 1u);
    EXPECT_EQ(fileNamesIn(f.paths.stagingDirectory()), std::vector<std::string>{LastStagedCopies::fileName})
        << "nothing is left in the staging folder but the broker's memory of its last copies";

    // The preview holds the document's text.
    const auto preview = histories.preview(snapshot.id);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->generatorVersion, "v4");
    EXPECT_EQ(preview->kind, SnapshotPreviewKind::text);
    EXPECT_EQ(preview->sourceFormat, SnapshotPreviewSourceFormat::ole);
    EXPECT_EQ(preview->plainText,
              budgetParagraphs[0] + "\n" + budgetParagraphs[1] + "\n" + budgetParagraphs[2]);

    // The capture's record: its attempt, the source and the events the window shows.
    const auto attempt = f.attempts().latestAttempt();
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->outcome, CaptureAttemptOutcome::accepted);
    EXPECT_EQ(attempt->candidatePath, candidate.native());
    EXPECT_EQ(attempt->classifierVersion, "v1-broker-staged");
    const auto stored = f.reload(source.id);
    EXPECT_EQ(stored.status, RecoverySourceStatus::ready);
    EXPECT_EQ(stored.lastSnapshotAt, snapshot.acceptedAt);
    EXPECT_EQ(stored.lastErrorCode, std::nullopt);
    EXPECT_EQ(eventTypes(), (std::vector<std::string>{"broker_watch_staged_candidate", "snapshot_accepted"}));
    EXPECT_EQ(f.events()[1].message, "Captured AutoRecovery save of Budget.asd into local history.");
}

TEST_F(WordFolderTest, TheSameBytesAgainAddNoSnapshotAndANewVersionJoinsTheHistory) {
    const std::string content = wordRecoveryDocument(budgetParagraphs);
    writeFile(candidate, content);
    ASSERT_TRUE(brokerStaged(1));
    ASSERT_EQ(helperDrains(), 1u);
    const auto first = snapshotsOf("Budget");
    ASSERT_EQ(first.size(), 1u);
    const double written = itemStatus(candidate)->modificationDate.timeIntervalSince1970();

    // A pass that finds the file as it was hands nothing on.
    auto passes = passesWithNothingNew();
    writeFile(folder / "notes.txt", "not a recovery file");
    ASSERT_TRUE(eventually([&] { return passesWithNothingNew() > passes; }, pipelineTimeout));
    EXPECT_TRUE(f.staged().empty());
    EXPECT_EQ(f.log("candidate_scheduled").size(), 1u);

    // Under a new modification time they are staged again, and the helper's ingest suppresses the
    // duplicate: the row is ingested with the same hash, and nothing else is added.
    f.clock.advance(Seconds(60));
    replaceFile(candidate, content, written + 60);
    ASSERT_TRUE(brokerStaged(1));
    ASSERT_EQ(helperDrains(), 1u);
    const auto ingested = f.queue(StagedCandidateStatus::ingested);
    ASSERT_EQ(ingested.size(), 2u);
    EXPECT_EQ(ingested[1].sha256, sha256Hex(content));
    EXPECT_EQ(snapshotsOf("Budget"), first);
    EXPECT_EQ(f.histories().listHistories().size(), 1u);
    EXPECT_EQ(f.attempts().latestAttempt()->outcome, CaptureAttemptOutcome::duplicateSuppressed);
    EXPECT_EQ(blobFileCount(), 1u);
    EXPECT_EQ(fileNamesIn(f.paths.stagingDirectory()), std::vector<std::string>{LastStagedCopies::fileName})
        << "nothing is left in the staging folder but the broker's memory of its last copies";
    EXPECT_EQ(eventTypes(), (std::vector<std::string>{"broker_watch_staged_candidate", "snapshot_accepted",
                                                      "broker_watch_staged_candidate"}));
    auto stored = f.reload(source.id);
    EXPECT_EQ(stored.status, RecoverySourceStatus::ready);
    EXPECT_EQ(stored.lastSnapshotAt, first[0].acceptedAt);
    EXPECT_EQ(stored.lastActivityAt, f.clock.now());

    // Word saves again with a new paragraph: a second snapshot of the same history.
    auto revised = budgetParagraphs;
    revised.push_back("Holiday savings start in April with a fixed transfer on payday.");
    const std::string revisedContent = wordRecoveryDocument(revised);
    f.clock.advance(Seconds(60));
    writeFile(candidate, revisedContent);
    ASSERT_TRUE(brokerStaged(1));
    ASSERT_EQ(helperDrains(), 1u);
    const auto both = snapshotsOf("Budget");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(f.histories().listHistories().size(), 1u);
    const auto& second = both[0].id == first[0].id ? both[1] : both[0];
    EXPECT_EQ(second.blobSHA256, sha256Hex(revisedContent));
    EXPECT_EQ(second.acceptedAt, f.clock.now());
    const auto preview = f.histories().preview(second.id);
    ASSERT_TRUE(preview && preview->plainText);
    EXPECT_NE(preview->plainText->find("Holiday savings start in April"), std::string::npos)
        << *preview->plainText;
    EXPECT_EQ(blobFileCount(), 2u);
    EXPECT_EQ(f.reload(source.id).lastSnapshotAt, second.acceptedAt);
}

TEST_F(WordFolderTest, ADeletedWatchedFolderNeedsAttentionUntilItIsBack) {
    WatchCoordinator& coordinator = *brokers.back();
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(eventually([&] { return f.reload(source.id).status == RecoverySourceStatus::needsAttention; },
                           pipelineTimeout));
    EXPECT_EQ(f.reload(source.id).lastErrorCode, "missing_folder");
    coordinator.reconcileWatches();
    EXPECT_EQ(f.reload(source.id).status, RecoverySourceStatus::needsAttention);
    ASSERT_EQ(f.events().size(), 1u);
    EXPECT_EQ(f.events()[0].eventType, "source_invalid");

    std::filesystem::create_directories(folder);
    coordinator.reconcileWatches();
    // A pass for the folder's return may still be on its way; it ends with the folder ready too.
    EXPECT_TRUE(eventually([&] { return f.reload(source.id).status == RecoverySourceStatus::ready; },
                           pipelineTimeout));
    writeFile(candidate, wordRecoveryDocument(budgetParagraphs));
    ASSERT_TRUE(brokerStaged(1));
    EXPECT_EQ(helperDrains(), 1u);
    EXPECT_EQ(snapshotsOf("Budget").size(), 1u);
}

TEST_F(WordFolderTest, AFileWrittenWhileNoBrokerWatchedIsCapturedByTheNextBroker) {
    // The broker goes away (it crashed, or both processes were down); Word writes its last
    // AutoRecovery file meanwhile and, having crashed too, never writes it again.
    brokers.back()->stopAll();
    const std::string content = wordRecoveryDocument(budgetParagraphs);
    writeFile(candidate, content);

    f.clock.advance(Seconds(60));
    startBroker();
    ASSERT_TRUE(brokerStaged(1));
    EXPECT_EQ(f.staged()[0].originalDisplayPath, candidate.native());
    EXPECT_TRUE(f.log("directory_activity_seeded_baseline").empty());
    ASSERT_EQ(helperDrains(), 1u);
    const auto snapshots = snapshotsOf("Budget");
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].blobSHA256, sha256Hex(content));
}

TEST_F(WatchToSnapshotTest, AnExcelFolderImportsWhatWasWrittenWhileNoBrokerWatched) {
    const auto folder = f.makeFolder(
        "Library/Containers/com.microsoft.Excel/Data/Library/Application Support/"
        "Microsoft");
    const auto source = f.addSource(folder, RecoverySourceType::excelAutoRecoveryFixed);
    const auto first = folder / "~ar3F1C.xar";
    writeFile(first, excelRecoveryWorkbook({"Household Budget 2025", "Rent", "Groceries"}));
    setModificationTime(first, f.clock.now().timeIntervalSince1970() - 60);

    // A fixed folder that never captured a snapshot imports what it holds: the first broker's pass
    // (made while it installs its watches) is an ordinary one.
    startBroker();
    ASSERT_TRUE(brokerStaged(1));
    brokers.back()->stopAll();
    EXPECT_TRUE(f.log("directory_activity_seeded_baseline").empty());
    ASSERT_EQ(helperDrains(), 1u);
    const Date lastSnapshot = f.clock.now();
    ASSERT_EQ(f.reload(source.id).lastSnapshotAt, lastSnapshot);
    EXPECT_EQ(snapshotsOf("Household Budget 2025").size(), 1u);

    // While no broker watches, Excel writes a new recovery file, and one whose modification time
    // lies before the last snapshot appears.
    const auto newer = folder / "~arA07E.xar";
    writeFile(newer, excelRecoveryWorkbook({"Travel Plans Summer", "Flights", "Hotels"}));
    setModificationTime(newer, lastSnapshot.timeIntervalSince1970() + 20);
    const auto older = folder / "~ar52D9.xar";
    writeFile(older, excelRecoveryWorkbook({"Old Inventory List", "Chairs", "Tables"}));
    setModificationTime(older, lastSnapshot.timeIntervalSince1970() - 3600);

    // The next broker compares the folder with what the first one queued: both files it never saw
    // are handed on, the one already captured is not.
    f.clock.advance(Seconds(60));
    startBroker();
    EXPECT_TRUE(f.log("directory_activity_seeded_baseline").empty());
    const auto resumed = f.log("directory_activity_resumed_baseline");
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].details.at("candidate_count"), "3");
    EXPECT_EQ(resumed[0].details.at("fresh_candidate_count"), "2");
    ASSERT_TRUE(brokerStaged(2));
    std::set<std::string> stagedPaths;
    for (const auto& row : f.staged()) {
        stagedPaths.insert(row.originalDisplayPath);
    }
    EXPECT_EQ(stagedPaths, (std::set<std::string>{newer.native(), older.native()}));
    ASSERT_EQ(helperDrains(), 2u);

    EXPECT_EQ(snapshotsOf("Travel Plans Summer").size(), 1u);
    EXPECT_EQ(snapshotsOf("Old Inventory List").size(), 1u);
    EXPECT_EQ(f.histories().listHistories().size(), 3u);
    EXPECT_EQ(f.queue(StagedCandidateStatus::ingested).size(), 3u);
}

TEST_F(WatchToSnapshotTest, OnceRoomComesBackEveryFileThatWaitedForItIsCopiedAndCapturedWithoutAnotherSave) {
    // The broker's staging over a volume whose room the test gives, wired to its watch as the
    // container wires them.
    staging = std::make_shared<BrokerStagingService>(f.paths, f.sources(), *f.stagedCandidates,
                                                     BookmarkAccessManager(), CandidateClassifier(),
                                                     *f.healthEvents, f.logger, f.clock, f.uuids, room);
    const auto folder = f.makeFolder("Documents");
    f.addSource(folder);
    startBroker();
    const PassedOverVersionsRecord record(f.paths.stagingDirectory(), FileManager::defaultManager());

    room.setAvailable(0);
    std::set<std::string> contents;
    for (const char* name : {"Budget.asd", "Letter.asd", "Minutes.asd", "Plan.asd"}) {
        const std::string content = std::string(name) + " " + std::string(64 * 1024, 'x');
        writeFile(folder / name, content);
        contents.insert(sha256Hex(content));
    }
    ASSERT_TRUE(eventually(
        [&] {
            const auto told = record.load();
            return told && told->filesWaiting == 4;
        },
        pipelineTimeout))
        << "every file waits for room";
    EXPECT_TRUE(f.staged().empty());

    // Room comes back, nothing is saved again: the files that waited are copied, each once.
    room.setAvailable(64 * StagingRoomPolicy::mebibyte);
    ASSERT_TRUE(eventually([&] { return f.staged().size() == 4; }, pipelineTimeout));
    const auto told = record.load();
    ASSERT_TRUE(told);
    EXPECT_TRUE(told->resumedAt);
    EXPECT_EQ(told->count, 4);
    EXPECT_EQ(helperDrains(), 4u);
    std::set<std::string> captured;
    for (const auto& summary : f.histories().listHistories()) {
        for (const auto& snapshot : f.histories().snapshots(summary.history.id)) {
            captured.insert(snapshot.blobSHA256);
        }
    }
    EXPECT_EQ(captured, contents);
}

}  // namespace
}  // namespace inkvault
