#include "InkvaultCore/maintenance/DuplicateHistoryMerge.hpp"

#include <algorithm>
#include <map>

#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/RecordRow.hpp"
#include "platform/Cancellation.hpp"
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

/// One (sub)group as it will be folded into its survivor.
struct MergePlan {
    /// Survivor first, then the others in survivor order.
    std::vector<CleanupCandidate> members;
    RecoveryHistoryCanonicalization target;
    std::optional<Date> targetLastSnapshotAt;
    bool survivorNeedsUpdate = false;

    const CleanupCandidate& survivor() const { return members.front(); }
    std::size_t othersCount() const { return members.size() - 1; }
};

MergePlan planGroup(std::vector<CleanupCandidate> members,
                    const std::unordered_set<UUID>& existingSourceIDs) {
    std::sort(members.begin(), members.end(), survivorPrecedes);
    const CleanupCandidate& survivor = members.front();
    const UUID sourceID = preferredSourceID(members, existingSourceIDs);
    RecoveryHistoryCanonicalization target =
        RecoveryHistoryCanonicalization::canonicalize(sourceID, survivor.canonicalization.baseTitle())
            .value_or(survivor.canonicalization);
    std::optional<Date> targetLastSnapshotAt;
    for (const auto& member : members) {
        if (member.effectiveLastSnapshotAt &&
            (!targetLastSnapshotAt || *member.effectiveLastSnapshotAt > *targetLastSnapshotAt)) {
            targetLastSnapshotAt = member.effectiveLastSnapshotAt;
        }
    }
    const DocumentHistory& loaded = survivor.history;
    const bool survivorNeedsUpdate =
        loaded.title != target.canonicalTitle() || loaded.lineageKey != target.lineageKey() ||
        loaded.bindingState != BindingState::lowConfidence || loaded.lastSnapshotAt != targetLastSnapshotAt;
    return MergePlan{std::move(members), std::move(target), targetLastSnapshotAt, survivorNeedsUpdate};
}

/// The history that holds a plan's target key without being one of its members.
struct KeyHolder {
    /// As stored; "(unreadable)" when it cannot be read as text.
    std::string idText;
    /// Present when the text is a canonical identifier.
    std::optional<UUID> id;
};

std::optional<KeyHolder> outsideHolderOfTarget(MetadataStore& store, const MergePlan& plan) {
    for (const auto& row :
         store.query("SELECT id FROM document_history WHERE lineage_key = ?;", {plan.target.lineageKey()})) {
        const auto text = row.string("id");
        auto id = text ? UUID::fromString(*text) : std::nullopt;
        if (id && id->uuidString() != *text) {
            id.reset();  // a row stored in another form than the one the merge's statements bind
        }
        const bool isMember =
            id && std::any_of(plan.members.begin(), plan.members.end(),
                              [&](const CleanupCandidate& m) { return m.history.id == *id; });
        if (!isMember) {
            return KeyHolder{text.value_or("(unreadable)"), id};
        }
    }
    return std::nullopt;
}

/// Which plans must be left alone: those whose target key is held by a history that keeps its key,
/// that is one outside every plan that is carried out, or the survivor of such a plan that keeps its
/// own key. Leaving a plan alone may strand another whose key its members hold, so this repeats
/// until nothing changes.
std::vector<bool> plansToLeaveAlone(const std::vector<MergePlan>& plans,
                                    const std::vector<std::optional<KeyHolder>>& holders) {
    std::vector<bool> leftAlone(plans.size(), false);
    for (bool changed = true; changed;) {
        changed = false;
        std::unordered_set<UUID> releasing;  // histories whose key the merge clears or rewrites
        for (std::size_t i = 0; i < plans.size(); ++i) {
            if (leftAlone[i]) {
                continue;
            }
            for (std::size_t m = plans[i].survivorNeedsUpdate ? 0 : 1; m < plans[i].members.size(); ++m) {
                releasing.insert(plans[i].members[m].history.id);
            }
        }
        for (std::size_t i = 0; i < plans.size(); ++i) {
            if (!leftAlone[i] && holders[i] && !(holders[i]->id && releasing.contains(*holders[i]->id))) {
                leftAlone[i] = true;
                changed = true;
            }
        }
    }
    return leftAlone;
}

/// Clears the lineage keys that the plan changes: those of the others, and the survivor's when it
/// takes a new one.
void releaseKeys(MetadataStore& store, const MergePlan& plan) {
    for (std::size_t m = 1; m < plan.members.size(); ++m) {
        store.execute("UPDATE document_history SET lineage_key = NULL WHERE id = ?;",
                      {toSQLiteValue(plan.members[m].history.id)});
    }
    const DocumentHistory& survivor = plan.survivor().history;
    if (plan.survivorNeedsUpdate && survivor.lineageKey && survivor.lineageKey != plan.target.lineageKey()) {
        store.execute("UPDATE document_history SET lineage_key = NULL WHERE id = ?;",
                      {toSQLiteValue(survivor.id)});
    }
}

/// Moves the others' snapshots and evidence into the survivor, deletes the others and rewrites the
/// survivor; its keys must have been released.
void carryOut(MetadataStore& store, const MergePlan& plan) {
    const auto survivorID = toSQLiteValue(plan.survivor().history.id);
    for (std::size_t m = 1; m < plan.members.size(); ++m) {
        const auto otherID = toSQLiteValue(plan.members[m].history.id);
        store.execute("UPDATE snapshot SET history_id = ? WHERE history_id = ?;", {survivorID, otherID});
        store.execute("UPDATE binding_evidence SET history_id = ? WHERE history_id = ?;",
                      {survivorID, otherID});
        store.execute("DELETE FROM document_history WHERE id = ?;", {otherID});
    }
    if (plan.survivorNeedsUpdate) {
        store.execute(
            "UPDATE document_history SET title = ?, binding_state = ?, lineage_key = ?, last_snapshot_at = ? "
            "WHERE id = ?;",
            {plan.target.canonicalTitle(), toSQLiteValue(BindingState::lowConfidence),
             plan.target.lineageKey(), toSQLiteValue(plan.targetLastSnapshotAt), survivorID});
    }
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
    auto history = HistoryRepository::decodeAddressableHistory(row);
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
                                                    const std::unordered_set<UUID>& templateOnlyHistoryIDs,
                                                    std::stop_token stopToken) {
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

    std::vector<MergePlan> plans;
    for (auto& [slug, members] : groups) {
        std::unordered_set<UUID> existingSourcesOfGroup;
        for (const auto& member : members) {
            if (existingSourceIDs.contains(member.canonicalization.sourceID())) {
                existingSourcesOfGroup.insert(member.canonicalization.sourceID());
            }
        }
        if (existingSourcesOfGroup.size() < 2) {
            plans.push_back(planGroup(std::move(members), existingSourceIDs));
            continue;
        }
        std::map<std::string, std::vector<CleanupCandidate>> bySource;
        for (auto& member : members) {
            auto sourceText = member.canonicalization.sourceID().uuidString();
            bySource[std::move(sourceText)].push_back(std::move(member));
        }
        for (auto& [source, subgroup] : bySource) {
            plans.push_back(planGroup(std::move(subgroup), existingSourceIDs));
        }
    }

    std::vector<std::optional<KeyHolder>> holders;
    holders.reserve(plans.size());
    for (const auto& plan : plans) {
        throwIfStopRequested(stopToken);
        holders.push_back(outsideHolderOfTarget(store, plan));
    }
    const std::vector<bool> leftAlone = plansToLeaveAlone(plans, holders);

    DuplicateHistoryMergeCounts total;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (leftAlone[i]) {
            UnmergedHistoryGroup unmerged{plans[i].target.lineageKey(), {}, holders[i]->idText};
            for (const auto& member : plans[i].members) {
                unmerged.historyIDs.push_back(member.history.id);
            }
            total.unmergedGroups.push_back(std::move(unmerged));
        } else {
            throwIfStopRequested(stopToken);
            releaseKeys(store, plans[i]);
        }
    }
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (leftAlone[i]) {
            continue;
        }
        throwIfStopRequested(stopToken);
        carryOut(store, plans[i]);
        const auto others = static_cast<std::int64_t>(plans[i].othersCount());
        total.mergedHistoryCount += others;
        total.deletedHistoryCount += others;
        total.canonicalizedHistoryCount += plans[i].survivorNeedsUpdate ? 1 : 0;
    }
    return total;
}

}  // namespace inkvault::history_cleanup
