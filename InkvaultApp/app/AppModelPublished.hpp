/*
 * Provides the observable fields of the application model: an enum identifies each field, a table
 * pairs it with its name, and a wrapper holds the value. A write goes through set, which stores
 * the value and then reports the owner and the field to announcePublishedWrite. Adding a field
 * therefore takes an enumerator and a table row here, besides the wrapper member in the model.
 */
#pragma once

#include <array>
#include <utility>

#include "InkvaultCore/model/EnumTable.hpp"

namespace inkvault {

/// The published fields of `AppModel`, in declaration order: what an observer is told was written.
enum class AppModelField {
    settings,
    serviceState,
    recoverySources,
    fixedOfficeRecoveryLocations,
    histories,
    recentEvents,
    latestCaptureAttempt,
    latestAcceptedSnapshot,
    maintenanceStats,
    maintenanceStatsIsLoading,
    maintenanceStatsError,
    recoveryArtifactCleanupSummary,
    recoveryArtifactCleanupIsRunning,
    selectedSection,
    suggestedRecoverySource,
    selectedHistoryID,
    selectedSnapshotID,
    snapshotsForSelection,
    selectedSnapshotPreviewLines,
    selectedSnapshotPreviewMode,
    selectedSnapshotPreviewNotice,
    selectedSnapshotPreviewIsLoading,
    selectedSnapshotPreviewError,
    selectedSnapshotRecoveryOperations,
    restoreIsRunning,
    recoverThroughWordIsRunning,
    bannerMessage,
    lastErrorMessage,
    initialRefreshCompleted,
    monitoringTransitionState,
    pendingInitialWordSetup,
    awaitingInitialMonitoringEnable,
};

// The unnamed parameter only selects this overload by its enum type; its value is not used.
constexpr auto enumCases(AppModelField) {
    using enum AppModelField;
    // The array's length is deduced from the rows, so an enumerator without a row still compiles
    // here and is simply absent from the table.
    return std::to_array<EnumCase<AppModelField>>({
        {settings, "settings"},
        {serviceState, "serviceState"},
        {recoverySources, "recoverySources"},
        {fixedOfficeRecoveryLocations, "fixedOfficeRecoveryLocations"},
        {histories, "histories"},
        {recentEvents, "recentEvents"},
        {latestCaptureAttempt, "latestCaptureAttempt"},
        {latestAcceptedSnapshot, "latestAcceptedSnapshot"},
        {maintenanceStats, "maintenanceStats"},
        {maintenanceStatsIsLoading, "maintenanceStatsIsLoading"},
        {maintenanceStatsError, "maintenanceStatsError"},
        {recoveryArtifactCleanupSummary, "recoveryArtifactCleanupSummary"},
        {recoveryArtifactCleanupIsRunning, "recoveryArtifactCleanupIsRunning"},
        {selectedSection, "selectedSection"},
        {suggestedRecoverySource, "suggestedRecoverySource"},
        {selectedHistoryID, "selectedHistoryID"},
        {selectedSnapshotID, "selectedSnapshotID"},
        {snapshotsForSelection, "snapshotsForSelection"},
        {selectedSnapshotPreviewLines, "selectedSnapshotPreviewLines"},
        {selectedSnapshotPreviewMode, "selectedSnapshotPreviewMode"},
        {selectedSnapshotPreviewNotice, "selectedSnapshotPreviewNotice"},
        {selectedSnapshotPreviewIsLoading, "selectedSnapshotPreviewIsLoading"},
        {selectedSnapshotPreviewError, "selectedSnapshotPreviewError"},
        {selectedSnapshotRecoveryOperations, "selectedSnapshotRecoveryOperations"},
        {restoreIsRunning, "restoreIsRunning"},
        {recoverThroughWordIsRunning, "recoverThroughWordIsRunning"},
        {bannerMessage, "bannerMessage"},
        {lastErrorMessage, "lastErrorMessage"},
        {initialRefreshCompleted, "initialRefreshCompleted"},
        {monitoringTransitionState, "monitoringTransitionState"},
        {pendingInitialWordSetup, "pendingInitialWordSetup"},
        {awaitingInitialMonitoringEnable, "awaitingInitialMonitoringEnable"},
    });
}

// A forward declaration is enough, since the wrapper keeps only a reference to the model.
class AppModel;

/// Tells the model's observers that `field` was written (defined with the model).
void announcePublishedWrite(AppModel& owner, AppModelField field);

/// One published field of the model: read it anywhere on the main thread; every write (on the main
/// thread) is announced to the model's observers right after the value has changed, whether or not
/// it differs from the old one.
template <class T>
class Published {
  public:
    // This returns a reference to the live value, so a later set changes what it refers to. Copy
    // the value if the old one is needed after a write or a suspension.
    const T& operator()() const { return value_; }
    const T& get() const { return value_; }
    // Taking the value by copy lets callers move large lists in. Assignment comes before the
    // announcement, so an observer that reads the field at once sees the new value.
    void set(T value) {
        value_ = std::move(value);
        announcePublishedWrite(owner_, field_);
    }

  private:
    // The constructor is private so that only the model can create fields, while set stays open to
    // other callers.
    friend class AppModel;
    // The initial value is stored directly, without an announcement.
    Published(AppModel& owner, AppModelField field, T initial)
        : owner_(owner), field_(field), value_(std::move(initial)) {}

    // The owner must outlive the field. A reference member also rules out assigning one wrapper to
    // another, which would bypass set.
    AppModel& owner_;
    AppModelField field_;
    T value_;
};

}  // namespace inkvault
