/*
 * Turns folder states into window texts and picks the folder for handing a snapshot back. The
 * resolver narrows in steps: the snapshot's own source first, then a choice among Word folders
 * that is made only when it is unambiguous. It reads the given list and returns a copy, so the
 * result stays valid after the list is gone.
 */
#include "InkvaultCore/model/RecoverySource.hpp"

#include <algorithm>

#include "InkvaultCore/model/History.hpp"

namespace inkvault {

std::string_view displayName(RecoverySourceStatus status) {
    switch (status) {
        case RecoverySourceStatus::ready:
            return "Ready";
        case RecoverySourceStatus::processing:
            return "Processing";
        case RecoverySourceStatus::paused:
            return "Paused";
        case RecoverySourceStatus::needsPermission:
            return "Needs Permission";
        case RecoverySourceStatus::invalid:
            return "Invalid";
        case RecoverySourceStatus::needsAttention:
            return "Recovery Folder Needs Attention";
    }
    return {};
}

namespace RecoverySourceResolver {

std::optional<RecoverySource> resolve(const SnapshotRecord& snapshot,
                                      const std::vector<RecoverySource>& availableSources) {
    // A match by ID is returned even when that source is disabled or unconfirmed, so a result does
    // not mean the folder is usable.
    const auto own = std::find_if(availableSources.begin(), availableSources.end(),
                                  [&](const RecoverySource& source) { return source.id == snapshot.sourceID; });
    if (own != availableSources.end()) {
        return *own;
    }
    if (snapshot.sourceKind != snapshotSourceKind(RecoverySourceType::customFolder)) {
        return std::nullopt;
    }
    // A Word snapshot may only go to a Word folder: the fixed Excel and PowerPoint folders are
    // never candidates, even though they always count as confirmed.
    std::vector<const RecoverySource*> wordSources;
    std::vector<const RecoverySource*> usableWordSources;
    for (const auto& source : availableSources) {
        if (isFixedOfficeRecoveryLocation(source.sourceType)) {
            continue;
        }
        wordSources.push_back(&source);
        if (source.enabled && source.isConfirmed()) {
            usableWordSources.push_back(&source);
        }
    }
    // With one usable and one paused Word folder the usable one wins; with two usable folders both
    // size checks fail and nothing is returned, rather than a guess.
    if (usableWordSources.size() == 1) {
        return *usableWordSources.front();
    }
    if (wordSources.size() == 1) {
        return *wordSources.front();
    }
    return std::nullopt;
}

}  // namespace RecoverySourceResolver

}  // namespace inkvault
