#pragma once

#include <cstdint>
#include <optional>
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

/// What the merge phase changed.
struct DuplicateHistoryMergeCounts {
    std::int64_t mergedHistoryCount = 0;
    std::int64_t deletedHistoryCount = 0;
    std::int64_t canonicalizedHistoryCount = 0;

    bool operator==(const DuplicateHistoryMergeCounts&) const = default;
};

/// The snapshot source kind of Word AutoRecovery captures.
inline constexpr std::string_view wordRecoverySourceKind = "wordRecoveryFile";

/// The identifiers of every recovery source row (rows whose id is not a UUID text are left out).
std::unordered_set<UUID> loadExistingSourceIDs(MetadataStore& store);

/// The candidate of one history row (`id`, `title`, `binding_state`, `lineage_key`,
/// `last_snapshot_at`, `snapshot_count`). Nothing for a row that does not decode, a template-only
/// history, a history whose Word captures name documents with different slugs, and a history
/// without Word captures whose own lineage key and title give no identity.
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
/// Store errors pass through and leave the caller's transaction to roll back.
DuplicateHistoryMergeCounts mergeDuplicateHistories(MetadataStore& store,
                                                    const std::vector<SQLiteRow>& historyRows,
                                                    const SnapshotGroups& snapshots,
                                                    const std::unordered_set<UUID>& templateOnlyHistoryIDs);

}  // namespace inkvault::history_cleanup
