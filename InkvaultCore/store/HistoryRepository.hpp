#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// One snapshot row by its place in the table: the row number SQLite gave it and its identifier as
/// stored. A new row always gets a number above every number in use, so while the row with the
/// highest number is still the same (number and identifier), no snapshot has been added since.
struct SnapshotRowMark {
    std::int64_t rowID = 0;
    std::string id;

    bool operator==(const SnapshotRowMark&) const = default;
};

/// The SQL of the history tables: `document_history`, `snapshot`, `binding_evidence`, `blob_ref`
/// and `snapshot_preview`. It keeps no state; copies share the one store.
///
/// Operations open no transaction of their own except `deleteHistoryBundle` and
/// `pruneSnapshots` (which join the caller's when there is one): a capture runs its
/// `resolveHistory` … `insertBindingEvidence` steps inside one immediate transaction of its own.
/// Store errors pass through unchanged.
///
/// Costs follow the rows an operation touches, not the size of the store: every statement finds
/// its rows through an index (the schema's indexes on snapshots by history, acceptance time, blob
/// and kind, on evidence by snapshot and history, and on previews by generator version). The
/// listing counts each history's snapshots through an index alone, and looks through a history's
/// snapshots for a text preview only as far as the first one that has it.
class HistoryRepository {
  public:
    /// Most snapshots that one transaction of `pruneSnapshots` removes: with their evidence, previews
    /// and histories, about 30 ms of work at 100,000 snapshots (1000 took up to 95 ms on a busy
    /// machine, too close to the 100 ms a capture may wait behind the retention pass).
    static constexpr std::size_t pruneBatchSize = 500;

    /// `diagnosticsLogger` (optional) hears of stored histories that had to be repaired or set aside
    /// for a capture to land.
    explicit HistoryRepository(MetadataStore& store, UUIDSource& uuidSource = RandomUUIDSource::shared(),
                               std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger = nullptr)
        : store_(store), uuidSource_(uuidSource), diagnosticsLogger_(std::move(diagnosticsLogger)) {}

    /// A row of `document_history`; nothing when a required column is missing or unusable.
    static std::optional<DocumentHistory> decodeHistory(const SQLiteRow& row);
    /// As `decodeHistory`, and nothing either when the row's identifier is not stored as the
    /// canonical upper-case text: statements that bind the history's identifier (its snapshots'
    /// `history_id`, every update) would never reach such a row.
    static std::optional<DocumentHistory> decodeAddressableHistory(const SQLiteRow& row);
    /// A row of `snapshot`; nothing when a required column is missing or unusable.
    static std::optional<SnapshotRecord> decodeSnapshot(const SQLiteRow& row);

    /// The keys under which a snapshot titled `title` with the given lineage key looks for its
    /// history, in order: the canonical key re-derived from a recovery title (when the key starts
    /// with a source UUID and "::" and the title carries a recovery prefix), then the given key.
    static std::vector<std::string> lineageKeyCandidates(std::string_view title,
                                                         const std::string& lineageKey);

    /// The stored history under the first lineage-key candidate that has one (as stored, whatever
    /// the arguments say); otherwise a new history with the given title, binding state and key.
    /// Without a key a new history is made every time.
    ///
    /// A row under a candidate key that cannot be used (a required column unreadable, or an
    /// identifier not stored as canonical UUID text, which no statement binding the identifier
    /// would reach) counts as no match. When such a row holds the given key itself, the new history
    /// could not take the key (it is unique), so the row is put right first and the capture still
    /// lands: a row with a canonical identifier gets the given title or binding state in place of
    /// the unreadable one and is returned; any other row gives up its lineage key and a new history
    /// is made. Either way a "history_resolution" warning goes to the runtime log.
    DocumentHistory resolveHistory(const std::string& title, BindingState bindingState,
                                   const std::optional<std::string>& lineageKey);
    /// Stores the reference unless its hash is stored already (the first row's values stay).
    void ensureBlobReference(const BlobReference& reference);
    /// The most recently accepted snapshot of the history; nothing when its row does not decode.
    std::optional<SnapshotRecord> latestSnapshot(const UUID& historyID);
    /// Inserts the snapshot and sets its history's last snapshot time and binding state.
    void insertSnapshot(const SnapshotRecord& snapshot, BindingState bindingState);
    void insertBindingEvidence(const BindingEvidence& evidence);
    /// The snapshot row with the highest row number (one index step); nothing when there is none.
    std::optional<SnapshotRowMark> newestSnapshotRow();
    /// Whether the row of `mark` is still there with that identifier (one index step).
    bool snapshotRowExists(const SnapshotRowMark& mark);
    /// Snapshots whose row number is above `rowID` without a preview of `generatorVersion`, newest
    /// first, at most `limit` (negative: no limit). Reads only the rows above that number and their
    /// previews by identifier.
    std::vector<SnapshotRecord> snapshotsNeedingPreviewAfterRow(const std::string& generatorVersion,
                                                                std::int64_t rowID, std::int64_t limit);
    /// Snapshots without a preview of `generatorVersion`, newest first; a negative limit sets no limit.
    /// Finding that there are none reads indexes only (snapshot and preview identifiers, preview
    /// versions), never a snapshot or preview row.
    std::vector<SnapshotRecord> snapshotsNeedingPreview(const std::string& generatorVersion,
                                                        std::int64_t limit);
    /// Stores the preview, replacing the snapshot's earlier one.
    void savePreview(const SnapshotPreview& preview);

    /// Every history with its snapshot count, sorted distinct source kinds and the text of its
    /// earliest snapshot whose text preview is not blank; newest last snapshot first, then by title.
    std::vector<HistorySummary> listHistories();
    /// The entry of `listHistories` for the history `id`, found through the index of identifiers:
    /// nothing when the listing has none (no row, or none that decodes).
    std::optional<HistorySummary> historySummary(const UUID& id);
    /// The history of that entry without its counts and preview text: whether the listing holds it.
    std::optional<DocumentHistory> history(const UUID& id);
    std::vector<SnapshotRecord> snapshots(const UUID& historyID);
    std::optional<SnapshotRecord> snapshot(const UUID& id);
    std::optional<SnapshotRecord> latestAcceptedSnapshot();
    std::optional<SnapshotPreview> preview(const UUID& snapshotID);
    /// Removes the history with its snapshots, their previews and its binding evidence in one
    /// immediate transaction, and the references of blobs no snapshot uses any more; returns those
    /// references (the blob files stay for blob compaction).
    std::vector<BlobReference> deleteHistoryBundle(const UUID& historyID);
    std::optional<BlobReference> blobReference(const std::string& sha256);
    /// Removes every snapshot accepted strictly before `acceptedBefore` with its evidence, preview
    /// and recovery operations, and the completed cleanup records of those snapshots (a record not
    /// yet settled stays: its file is still to be removed); updates or removes the affected
    /// histories and removes the references of blobs no snapshot uses any more.
    ///
    /// Works oldest first in batches of at most `pruneBatchSize` snapshots, each in an immediate
    /// transaction of its own that leaves the store consistent, so another writer (a capture) waits
    /// for one batch at most; `betweenBatches` runs after each full batch, before the next. Inside
    /// the caller's transaction every batch joins it. An error ends the prune: the batches before
    /// it stay done and the error is thrown unchanged.
    SnapshotPruneSummary pruneSnapshots(Date acceptedBefore,
                                        const std::function<void()>& betweenBatches = {});
    BlobReferenceStats blobReferenceStats();
    /// References that no snapshot names, oldest first; a negative limit sets no limit.
    std::vector<BlobReference> orphanedBlobReferences(std::int64_t limit);
    void deleteBlobReferences(const std::vector<std::string>& sha256s);
    std::set<std::string> liveBlobRelativePaths();
    /// Rewrites every column of the history's row; an unknown identifier changes nothing.
    void updateHistory(const DocumentHistory& history);

    /// Until the result is destroyed, a stop requested through `stopToken` interrupts the statement
    /// of this repository's store that the calling thread runs at that moment.
    [[nodiscard]] MetadataStore::StatementInterruption interruptStatementsOnStop(
        std::stop_token stopToken) const {
        return store_.interruptStatementsOnStop(std::move(stopToken));
    }

  private:
    /// Puts right a row that holds `lineageKey` but cannot be used (see `resolveHistory`): the
    /// repaired history, or nothing once the row has given up the key.
    std::optional<DocumentHistory> repairOrSetAside(const SQLiteRow& row, const std::string& lineageKey,
                                                    const std::string& title, BindingState bindingState);

    MetadataStore& store_;
    UUIDSource& uuidSource_;
    std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
};

}  // namespace inkvault
