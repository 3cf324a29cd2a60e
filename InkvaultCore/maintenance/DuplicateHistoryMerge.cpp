#include "InkvaultCore/maintenance/DuplicateHistoryMerge.hpp"

#include <algorithm>
#include <map>

#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/RecordRow.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault::history_cleanup {
namespace {

/// The canonical identity that a recovery-style name gives under `sourceID`: only a name that
/// carried a recovery prefix and keeps a non-empty base title has one.
std::optional<RecoveryHistoryCanonicalization> canonicalizationOfRecoveryName(const UUID& sourceID,
                                                                              std::string_view name) {
    const auto base = normalizedRecoveryBaseTitle(name);
    if (!base.hadRecoveryPrefix || base.title.empty()) {
        return std::nullopt;
    }
    return RecoveryHistoryCanonicalization::canonicalize(sourceID, base.title);
}

/// The identity a history without Word captures gives itself: the source named before the first
/// "::" of its lineage key and the base title of its own recovery-style title.
std::optional<RecoveryHistoryCanonicalization> canonicalizationOfHistory(const DocumentHistory& history) {
    if (!history.lineageKey) {
        return std::nullopt;
    }
    const auto separator = history.lineageKey->find("::");
    if (separator == std::string::npos) {
        return std::nullopt;
    }
    const auto sourceID = UUID::fromString(std::string_view(*history.lineageKey).substr(0, separator));
    if (!sourceID) {
        return std::nullopt;
    }
    return canonicalizationOfRecoveryName(*sourceID, history.title);
}

/// Of several identities of one history: one slug is required; existing sources go first, then the
/// smaller source identifier text. Identities of one source keep the order in which the newest-first
/// snapshots gave them, so the newest capture's title wins.
std::optional<RecoveryHistoryCanonicalization> chosenCanonicalization(
    std::vector<RecoveryHistoryCanonicalization> collected,
    const std::unordered_set<UUID>& existingSourceIDs) {
    if (collected.size() == 1) {
        return collected.front();
    }
    const auto& slug = collected.front().normalizedBaseComponent();
    for (const auto& canonicalization : collected) {
        if (canonicalization.normalizedBaseComponent() != slug) {
            return std::nullopt;
        }
    }
    std::stable_sort(collected.begin(), collected.end(), [&](const auto& a, const auto& b) {
        const bool aExists = existingSourceIDs.contains(a.sourceID());
        const bool bExists = existingSourceIDs.contains(b.sourceID());
        if (aExists != bExists) {
            return aExists;
        }
        return a.sourceID().uuidString() < b.sourceID().uuidString();
    });
    return collected.front();
}

/// Folds one (sub)group into its survivor and returns what it changed.
DuplicateHistoryMergeCounts mergeGroup(MetadataStore& store, std::vector<CleanupCandidate> members,
                                       const std::unordered_set<UUID>& existingSourceIDs) {
    std::sort(members.begin(), members.end(), survivorPrecedes);
    const CleanupCandidate& survivor = members.front();
    const UUID sourceID = preferredSourceID(members, existingSourceIDs);
    const RecoveryHistoryCanonicalization target =
        RecoveryHistoryCanonicalization::canonicalize(sourceID, survivor.canonicalization.baseTitle())
            .value_or(survivor.canonicalization);
    std::optional<Date> targetLastSnapshotAt;
    for (const auto& member : members) {
        if (member.effectiveLastSnapshotAt &&
            (!targetLastSnapshotAt || *member.effectiveLastSnapshotAt > *targetLastSnapshotAt)) {
            targetLastSnapshotAt = member.effectiveLastSnapshotAt;
        }
    }

    std::vector<const CleanupCandidate*> others;
    for (const auto& member : members) {
        if (member.history.id != survivor.history.id) {
            others.push_back(&member);
        }
    }
    // The keys of all merged histories are released before anything moves, so the survivor can
    // take the canonical key even when one of them held it.
    for (const auto* other : others) {
        store.execute("UPDATE document_history SET lineage_key = NULL WHERE id = ?;",
                      {toSQLiteValue(other->history.id)});
    }
    const auto survivorID = toSQLiteValue(survivor.history.id);
    for (const auto* other : others) {
        const auto otherID = toSQLiteValue(other->history.id);
        store.execute("UPDATE snapshot SET history_id = ? WHERE history_id = ?;", {survivorID, otherID});
        store.execute("UPDATE binding_evidence SET history_id = ? WHERE history_id = ?;",
                      {survivorID, otherID});
        store.execute("DELETE FROM document_history WHERE id = ?;", {otherID});
    }

    DuplicateHistoryMergeCounts counts{
        .mergedHistoryCount = static_cast<std::int64_t>(others.size()),
        .deletedHistoryCount = static_cast<std::int64_t>(others.size()),
    };
    const DocumentHistory& loaded = survivor.history;
    const bool needsUpdate =
        loaded.title != target.canonicalTitle() || loaded.lineageKey != target.lineageKey() ||
        loaded.bindingState != BindingState::lowConfidence || loaded.lastSnapshotAt != targetLastSnapshotAt;
    if (needsUpdate) {
        store.execute(
            "UPDATE document_history SET title = ?, binding_state = ?, lineage_key = ?, last_snapshot_at = ? "
            "WHERE id = ?;",
            {target.canonicalTitle(), toSQLiteValue(BindingState::lowConfidence), target.lineageKey(),
             toSQLiteValue(targetLastSnapshotAt), survivorID});
        counts.canonicalizedHistoryCount = 1;
    }
    return counts;
}

}  // namespace

std::unordered_set<UUID> loadExistingSourceIDs(MetadataStore& store) {
    std::unordered_set<UUID> ids;
    for (const auto& row : store.query("SELECT id FROM recovery_source;")) {
        if (const auto id = readColumn<UUID>(row, "id")) {
            ids.insert(*id);
        }
    }
    return ids;
}

std::optional<CleanupCandidate> makeCleanupCandidate(const SQLiteRow& row, const SnapshotGroups& snapshots,
                                                     const std::unordered_set<UUID>& templateOnlyHistoryIDs,
                                                     const std::unordered_set<UUID>& existingSourceIDs) {
    auto history = HistoryRepository::decodeHistory(row);
    if (!history || templateOnlyHistoryIDs.contains(history->id)) {
        return std::nullopt;
    }
    static const std::vector<CleanupSnapshot> noSnapshots;
    const auto group = snapshots.find(history->id);
    const auto& historySnapshots = group == snapshots.end() ? noSnapshots : group->second;

    std::vector<RecoveryHistoryCanonicalization> collected;
    for (const auto& snapshot : historySnapshots) {
        if (snapshot.sourceKind != wordRecoverySourceKind) {
            continue;
        }
        const auto name = deletingPathExtension(lastPathComponent(snapshot.fileName));
        auto canonicalization = canonicalizationOfRecoveryName(snapshot.sourceID, name);
        if (canonicalization &&
            std::find(collected.begin(), collected.end(), *canonicalization) == collected.end()) {
            collected.push_back(std::move(*canonicalization));
        }
    }
    const auto canonicalization = collected.empty()
                                      ? canonicalizationOfHistory(*history)
                                      : chosenCanonicalization(std::move(collected), existingSourceIDs);
    if (!canonicalization) {
        return std::nullopt;
    }

    std::optional<Date> effectiveLastSnapshotAt = history->lastSnapshotAt;
    for (const auto& snapshot : historySnapshots) {
        if (!effectiveLastSnapshotAt || snapshot.acceptedAt > *effectiveLastSnapshotAt) {
            effectiveLastSnapshotAt = snapshot.acceptedAt;
        }
    }
    const auto snapshotCount =
        row.int64("snapshot_count").value_or(static_cast<std::int64_t>(historySnapshots.size()));
    return CleanupCandidate{
        .history = std::move(*history),
        .snapshotCount = snapshotCount,
        .effectiveLastSnapshotAt = effectiveLastSnapshotAt,
        .canonicalization = *canonicalization,
    };
}

bool survivorPrecedes(const CleanupCandidate& a, const CleanupCandidate& b) {
    const bool aCanonical = a.history.title == a.canonicalization.canonicalTitle();
    const bool bCanonical = b.history.title == b.canonicalization.canonicalTitle();
    if (aCanonical != bCanonical) {
        return aCanonical;
    }
    if (a.snapshotCount != b.snapshotCount) {
        return a.snapshotCount > b.snapshotCount;
    }
    // An absent time is the distant past: earlier than every present one.
    if (a.effectiveLastSnapshotAt != b.effectiveLastSnapshotAt) {
        return a.effectiveLastSnapshotAt > b.effectiveLastSnapshotAt;
    }
    return a.history.id.uuidString() < b.history.id.uuidString();
}

UUID preferredSourceID(const std::vector<CleanupCandidate>& sortedGroup,
                       const std::unordered_set<UUID>& existingSourceIDs) {
    for (const auto& member : sortedGroup) {
        if (existingSourceIDs.contains(member.canonicalization.sourceID())) {
            return member.canonicalization.sourceID();
        }
    }
    return sortedGroup.front().canonicalization.sourceID();
}

DuplicateHistoryMergeCounts mergeDuplicateHistories(MetadataStore& store,
                                                    const std::vector<SQLiteRow>& historyRows,
                                                    const SnapshotGroups& snapshots,
                                                    const std::unordered_set<UUID>& templateOnlyHistoryIDs) {
    const auto existingSourceIDs = loadExistingSourceIDs(store);

    // Ordered maps, so that groups are handled in the same order on every run.
    std::map<std::string, std::vector<CleanupCandidate>> groups;
    for (const auto& row : historyRows) {
        if (auto candidate =
                makeCleanupCandidate(row, snapshots, templateOnlyHistoryIDs, existingSourceIDs)) {
            auto slug = candidate->canonicalization.normalizedBaseComponent();
            groups[std::move(slug)].push_back(std::move(*candidate));
        }
    }

    DuplicateHistoryMergeCounts total;
    const auto add = [&](const DuplicateHistoryMergeCounts& counts) {
        total.mergedHistoryCount += counts.mergedHistoryCount;
        total.deletedHistoryCount += counts.deletedHistoryCount;
        total.canonicalizedHistoryCount += counts.canonicalizedHistoryCount;
    };
    for (auto& [slug, members] : groups) {
        std::unordered_set<UUID> existingSourcesOfGroup;
        for (const auto& member : members) {
            if (existingSourceIDs.contains(member.canonicalization.sourceID())) {
                existingSourcesOfGroup.insert(member.canonicalization.sourceID());
            }
        }
        if (existingSourcesOfGroup.size() < 2) {
            add(mergeGroup(store, std::move(members), existingSourceIDs));
            continue;
        }
        std::map<std::string, std::vector<CleanupCandidate>> bySource;
        for (auto& member : members) {
            auto sourceText = member.canonicalization.sourceID().uuidString();
            bySource[std::move(sourceText)].push_back(std::move(member));
        }
        for (auto& [source, subgroup] : bySource) {
            add(mergeGroup(store, std::move(subgroup), existingSourceIDs));
        }
    }
    return total;
}

}  // namespace inkvault::history_cleanup
