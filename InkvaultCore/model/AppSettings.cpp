/*
 * Maps a snapshot retention policy to its label, its explanatory sentence and the age limit that
 * pruning uses. The texts and the limits are separate switches, so a changed period must be edited
 * in all three or the user reads a different promise from the one the retention pass carries out.
 */
#include "InkvaultCore/model/AppSettings.hpp"

namespace inkvault {

std::string_view displayName(SnapshotRetentionPolicy policy) {
    switch (policy) {
        case SnapshotRetentionPolicy::sevenDays:
            return "Purge after 7 days";
        case SnapshotRetentionPolicy::thirtyDays:
            return "Purge after 30 days";
        case SnapshotRetentionPolicy::ninetyDays:
            return "Purge after 90 days";
        case SnapshotRetentionPolicy::indefinite:
            return "Store indefinitely";
    }
    // Reached only by a value outside the enumerators, for example a bad cast; the caller then
    // gets an empty text.
    return {};
}

std::string_view settingsSubtitle(SnapshotRetentionPolicy policy) {
    switch (policy) {
        case SnapshotRetentionPolicy::sevenDays:
            return "Older snapshots are removed after one week.";
        case SnapshotRetentionPolicy::thirtyDays:
            return "Older snapshots are removed after one month.";
        case SnapshotRetentionPolicy::ninetyDays:
            return "Older snapshots are removed after three months.";
        case SnapshotRetentionPolicy::indefinite:
            return "Snapshots stay until you delete them manually.";
    }
    return {};
}

std::optional<std::chrono::days> retentionWindow(SnapshotRetentionPolicy policy) {
    switch (policy) {
        // The retention pass subtracts this from its `now`: a pass on day 100 prunes snapshots
        // accepted before day 93.
        case SnapshotRetentionPolicy::sevenDays:
            return std::chrono::days(7);
        case SnapshotRetentionPolicy::thirtyDays:
            return std::chrono::days(30);
        case SnapshotRetentionPolicy::ninetyDays:
            return std::chrono::days(90);
        case SnapshotRetentionPolicy::indefinite:
            return std::nullopt;
    }
    // An unknown value behaves like `indefinite`, so it never causes snapshots to be deleted.
    return std::nullopt;
}

}  // namespace inkvault
