#include "InkvaultCore/model/AppSettings.hpp"

namespace inkvault {
namespace {

constexpr double secondsPerDay = 86400;

}  // namespace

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

std::optional<double> retentionWindow(SnapshotRetentionPolicy policy) {
    switch (policy) {
        case SnapshotRetentionPolicy::sevenDays:
            return 7 * secondsPerDay;
        case SnapshotRetentionPolicy::thirtyDays:
            return 30 * secondsPerDay;
        case SnapshotRetentionPolicy::ninetyDays:
            return 90 * secondsPerDay;
        case SnapshotRetentionPolicy::indefinite:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace inkvault
