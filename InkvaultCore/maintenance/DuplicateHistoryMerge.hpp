#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/model/RecoveryTitles.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/SQLiteValue.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

/// The merge phase of the legacy-history cleanup (`HistoryCleanupService`): histories that are
/// recognisably one Word AutoRecovery lineage are given a canonical identity, grouped, and every
/// group is folded into one surviving history. Everything here runs inside the cleanup pass's
/// immediate transaction; nothing opens a transaction of its own.
namespace inkvault::history_cleanup {

/// One snapshot row as the cleanup reads it.
struct CleanupSnapshot {
    UUID historyID;
    UUID sourceID;
    std::string sourceKind;
    std::string fileName;
    Date acceptedAt;

    bool operator==(const CleanupSnapshot&) const = default;
};

/// The readable snapshots of each history, newest first.
using SnapshotGroups = std::unordered_map<UUID, std::vector<CleanupSnapshot>>;

/// A history that has a canonical Word AutoRecovery identity.
struct CleanupCandidate {
    DocumentHistory history;
    /// The stored snapshot count (the loaded snapshots when the count cannot be read).
    std::int64_t snapshotCount = 0;
    /// The latest of the history's last snapshot time and its snapshots' acceptance times.
    std::optional<Date> effectiveLastSnapshotAt;
    RecoveryHistoryCanonicalization canonicalization;
};

/// A group of histories that the merge left as it found them: its canonical lineage key is held
/// by a history the merge cannot identify (one without a canonical identity, an unreadable row, or
/// a member of another group left alone), so the survivor could not take the key.
struct UnmergedHistoryGroup {
    /// The key the survivor would have taken.
    std::string lineageKey;
    /// The group's histories, survivor first.
    std::vector<UUID> historyIDs;
    /// The identifier text of the history that holds the key, as stored ("(unreadable)" when it
    /// cannot be read).
    std::string holderID;

    bool operator==(const UnmergedHistoryGroup&) const = default;
};

/// What the merge phase changed, and the groups it left alone.
struct DuplicateHistoryMergeCounts {
    std::int64_t mergedHistoryCount = 0;
    std::int64_t deletedHistoryCount = 0;
    std::int64_t canonicalizedHistoryCount = 0;
    std::vector<UnmergedHistoryGroup> unmergedGroups;

    bool operator==(const DuplicateHistoryMergeCounts&) const = default;
};

/// The snapshot source kind of Word AutoRecovery captures.
inline constexpr std::string_view wordRecoverySourceKind = "wordRecoveryFile";

/// The identifiers of every recovery source row (rows whose id is not a UUID text are left out).
std::unordered_set<UUID> loadExistingSourceIDs(MetadataStore& store);

/// The candidate of one history row (`id`, `title`, `binding_state`, `lineage_key`,
/// `last_snapshot_at`, `snapshot_count`). Nothing for a row that does not decode or whose
/// identifier is not stored as canonical text (no statement of the merge would reach it), a
/// template-only history, a history whose Word captures name documents with different slugs, and a
/// history without Word captures whose own lineage key and title give no identity.
std::optional<CleanupCandidate> makeCleanupCandidate(const SQLiteRow& row, const SnapshotGroups& snapshots,
                                                     const std::unordered_set<UUID>& templateOnlyHistoryIDs,
                                                     const std::unordered_set<UUID>& existingSourceIDs);

/// True when `a` is a better survivor than `b`: a title that is already canonical, then more
/// snapshots, then a later last snapshot, then the smaller identifier text. A strict total order
/// over distinct histories.
bool survivorPrecedes(const CleanupCandidate& a, const CleanupCandidate& b);

/// The source of a merged lineage: the first member of the sorted group whose source exists, else
/// the survivor's (first member's) source. The group must not be empty.
UUID preferredSourceID(const std::vector<CleanupCandidate>& sortedGroup,
                       const std::unordered_set<UUID>& existingSourceIDs);

/// Groups the candidates of `historyRows` by slug (split by source when two or more existing
/// sources share a slug), moves the snapshots and binding evidence of every non-survivor into its
/// group's survivor, deletes the non-survivors and rewrites survivors to the canonical values.
///
/// Lineage keys are unique. A group whose canonical key is held by a history that keeps it (one
/// outside every merged group) is left as it is and reported in `unmergedGroups`, so one such
/// history never fails the whole pass; the other groups are merged whatever order they come in
/// (every key that changes is released before any survivor takes its new one). Store errors pass
/// through and leave the caller's transaction to roll back; so does `CancellationError`, thrown
/// when a stop is requested through `stopToken` before a group's statements.
DuplicateHistoryMergeCounts mergeDuplicateHistories(MetadataStore& store,
                                                    const std::vector<SQLiteRow>& historyRows,
                                                    const SnapshotGroups& snapshots,
                                                    const std::unordered_set<UUID>& templateOnlyHistoryIDs,
                                                    std::stop_token stopToken = {});

}  // namespace inkvault::history_cleanup
