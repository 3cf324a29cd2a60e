// The command line's records and results: their JSON key sets, full and minimal, and the
// converters that do more than copy.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/cli/CLIRecords.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"

namespace inkvault {
namespace {

// Identifiers with letters in them, so that the upper-case form is visible.
const UUID idA = *UUID::fromString("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");
const UUID idB = *UUID::fromString("bbbbbbbb-cccc-4ddd-8eee-ffffffffffff");
const UUID idC = *UUID::fromString("cafef00d-0000-4000-8000-00000000beef");
// 1,800,000,000.25 seconds after 1970 is 2027-01-15T08:00:00.25Z. A quarter second is exact in
// binary, so the fraction prints without rounding noise.
const Date when(1'800'000'000.25);

// Collects the names at the top level only; nested records have rows of their own in the table.
// The set makes the comparison independent of the order in which keys are written.
std::set<std::string> keysOf(const nlohmann::json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.insert(key);
    }
    return keys;
}

// Searches the whole tree, unlike keysOf: iterating an object yields its values and iterating an
// array its elements, so a null deep inside a nested record is found too.
bool holdsNull(const nlohmann::json& json) {
    if (json.is_null()) {
        return true;
    }
    if (json.is_structured()) {
        for (const auto& element : json) {
            if (holdsNull(element)) {
                return true;
            }
        }
    }
    return false;
}

// Framework records with every optional field set ...
RecoverySource fullSource() {
    // The values are matched to members by position. A member inserted or moved in RecoverySource
    // shifts those after it, and neighbours of the same type would still compile.
    return RecoverySource{idA,
                          "/Users/me/WordAutorecovery",
                          Bytes{1, 2},
                          RecoverySourceType::wordAutoRecoverySuggested,
                          true,
                          true,
                          RecoverySourceStatus::needsPermission,
                          when,
                          when,
                          when,
                          "permission_denied",
                          "No access.",
                          when,
                          when};
}

// Leaves the lineage key, document path, bookmark and last snapshot date unset, so that the
// minimal summary shows which keys disappear.
DocumentHistory minimalHistory(const std::string& title) {
    DocumentHistory history;
    history.id = idA;
    history.title = title;
    return history;
}

// The related identifiers and the error message stay unset; they are the five keys that the
// minimal request must leave out.
ProtectedActionRequest minimalRequest() {
    ProtectedActionRequest request;
    request.id = idA;
    return request;
}

HistorySummary fullHistory() {
    // The bookmark is empty but set, which counts as present. "First text" has no key in the
    // summary record.
    return HistorySummary{DocumentHistory{idA, "Budget", BindingState::lowConfidence, "budget",
                                          "/Users/me/Budget.docx", Bytes{}, when},
                          3,
                          "First text",
                          {"excelRecoveryFile", "wordRecoveryFile"}};
}

SnapshotRecord fullSnapshot() {
    // The identifiers are, in order, the snapshot's, its history's and its source's. The second
    // date is the observed modification time, which the minimal case resets.
    return SnapshotRecord{idA, idB, "ab12", idC, "wordRecoveryFile", "Budget.asd", when, when, 4096, "1"};
}

RecoveryOperation fullOperation() {
    return RecoveryOperation{idA,
                             idB,
                             idC,
                             RecoveryOperationKind::recoverThroughWord,
                             RecoveryOperationStatus::copiedToRecoveryFolder,
                             "Placed.",
                             "/tmp/a.docx",
                             when,
                             when};
}

CaptureAttempt fullAttempt() {
    // Sets both the stabilization date and the failure reason, the two fields that the minimal
    // case takes away.
    return CaptureAttempt{
        idA, idB, "/tmp/x.asd", "2", when, when, CaptureAttemptOutcome::duplicateSuppressed, "same blob"};
}

ProtectedActionRequest fullRequest() {
    // The four identifiers after the kind are source, snapshot, recovery operation and cleanup
    // record. The last is idB while the request itself is idA, so the two can be told apart in the
    // output.
    return ProtectedActionRequest{idA, ProtectedActionKind::cleanupArtifact, idB,  idC,  idA,
                                  idB, ProtectedActionStatus::failed,        when, when, "Gone."};
}

StagedCandidate fullCandidate() {
    // The staged name is relative; the converter joins it to the staging folder that it is given
    // as its second argument.
    return StagedCandidate{
        idA,  idB, "/tmp/x.asd", "A1.asd", 12,   when,   "ff", StagedCandidateStatus::ingesting, "me",
        when, 2,   when,         when,     when, "Busy."};
}

ServiceState fullServiceState() {
    ServiceState state;
    state.aggregateStatus = AggregateMonitoringStatus::needsAttention;
    state.helperRegistrationState = HelperRegistrationState::requiresApproval;
    state.lastHeartbeatAt = when;
    state.lastStartupResult = "Started.";
    // 1 << 30 is 1,073,741,824, far above the process ids that common systems hand out. The flag
    // helperProcessAlive is written in either case, so the key set does not depend on what is
    // running.
    state.helperPID = 1 << 30;
    state.brokerLastHeartbeatAt = when;
    state.brokerStartupResult = "Broker started.";
    state.brokerPID = 1 << 30;
    state.brokerInstanceID = "instance";
    state.brokerMode = BrokerMode::hidden;
    return state;
}

RecoveryArtifactCleanupSummary fullCleanup() {
    // The counts are stale, scheduled soon, requested and failed. The sources are listed with idB
    // before idA, so that a converter that sorted them would be noticed.
    return RecoveryArtifactCleanupSummary{
        RecoveryArtifactCleanupAdvisoryState::cleanupFailed, 1, 2, 3, 4, {idB, idA}, true, when};
}

// Builds the largest result out of the other converters. Both forms share the settings, broker and
// cleanup defaults, and neither fills recentEvents or paths, whose keys must be written all the
// same.
CLIStatusGetResult statusResult(bool full) {
    CLIStatusGetResult result;
    result.settings = AppSettings{};
    result.serviceState = CLIServiceStateRecord::fromServiceState(full ? fullServiceState() : ServiceState{});
    result.helperRegistrationState = "enabled";
    result.broker = CLIForegroundStatus{};
    result.cleanup = CLICleanupSummaryRecord::fromCleanupSummary({});
    // Without these, sources and histories remain empty lists and keep their keys, while the
    // latest snapshot and the latest attempt are absent optionals and lose theirs.
    if (full) {
        result.sources = {CLIRecoverySourceSummary::fromRecoverySource(fullSource())};
        result.histories = {CLIHistorySummaryRecord::fromHistorySummary(fullHistory())};
        result.latestAcceptedSnapshot = CLISnapshotRecordSummary::fromSnapshot(fullSnapshot());
        result.latestCaptureAttempt = CLICaptureAttemptRecord::fromCaptureAttempt(fullAttempt());
    }
    return result;
}

// One row of the table. The full value must write exactly keys; the minimal value must write keys
// without optionalKeys, so optionalKeys has to be a subset of keys.
struct KeySetCase {
    std::string type;
    // Type-erased, so that encoders with different captures and record types fit into one vector.
    std::function<nlohmann::json(bool full)> encode;
    std::set<std::string> keys;
    /// The keys a minimal value leaves out.
    std::set<std::string> optionalKeys;
};

// Writes the value with the command line's own writer and parses the text back, so the tests look
// at what is really printed. It takes bare records as well as whole envelopes.
template <class T>
nlohmann::json json(const T& value) {
    return nlohmann::json::parse(writeJSONEnvelope(value, false));
}

// Builds the encoders that several rows share, then the table itself. A new record type needs a
// row here, since the test sees only the types that are listed.
std::vector<KeySetCase> keySetCases() {
    const auto statusOf = [](bool full) { return statusResult(full); };
    // Starts from the full operation and takes one field away, so that artifactPath is the sole
    // difference between the two forms.
    const auto operationOf = [](bool full) {
        auto operation = fullOperation();
        if (!full) {
            operation.artifactPath.reset();
        }
        return CLIRecoveryOperationRecord::fromRecoveryOperation(operation);
    };
    const auto cleanupOf = [](bool full) {
        auto summary = fullCleanup();
        if (!full) {
            summary.latestEligibleAt.reset();
        }
        return CLICleanupSummaryRecord::fromCleanupSummary(summary);
    };
    // The nested pair holds the blob count and the blob bytes. The record flattens it, so 2 and 3
    // become blobCount and blobBytes beside the other figures.
    const auto statsOf = [](bool full) {
        return CLIMaintenanceStatsRecord::fromMaintenanceStats(
            MaintenanceStats{1,
                             {2, 3},
                             4,
                             full ? std::optional(when) : std::nullopt,
                             full ? std::optional(when) : std::nullopt});
    };
    // A default source still writes its type, status and flags; just the dates of use and the last
    // error drop out.
    const auto sourceOf = [](bool full) {
        return full ? CLIRecoverySourceSummary::fromRecoverySource(fullSource())
                    : CLIRecoverySourceSummary::fromRecoverySource(RecoverySource{});
    };
    // The registration state is given separately from the service state, so it is present even
    // when the latter is a default.
    const auto helperOf = [](bool full) {
        return CLIHelperStatusResult{
            "enabled", CLIServiceStateRecord::fromServiceState(full ? fullServiceState() : ServiceState{})};
    };
    // An age is derived from its heartbeat, so it disappears together with it. The two
    // process-alive flags and brokerMode are not listed, because they are written even for a
    // default state.
    const std::set<std::string> serviceStateOptionals{
        "lastHeartbeatAt",       "lastHeartbeatAgeSeconds",   "lastStartupResult",   "helperPID",
        "brokerLastHeartbeatAt", "brokerHeartbeatAgeSeconds", "brokerStartupResult", "brokerPID",
        "brokerInstanceID"};

    // The rows that use the encoders above capture them by value. The functions outlive this call,
    // so capturing by reference would leave them pointing at dead locals.
    return {
        {"CLIRecoverySourceSummary",
         [=](bool full) { return json(sourceOf(full)); },
         {"id", "displayPath", "sourceType", "isUserConfirmedDefault", "isConfirmed", "enabled", "status",
          "bookmarkPresent", "lastSuccessfulAccessAt", "lastActivityAt", "lastSnapshotAt", "lastErrorCode",
          "lastErrorMessage", "createdAt", "updatedAt"},
         {"lastSuccessfulAccessAt", "lastActivityAt", "lastSnapshotAt", "lastErrorCode", "lastErrorMessage"}},
        {"CLIHistorySummaryRecord",
         [](bool full) {
             // The summary's text is given in both forms yet appears in neither key set.
             return json(CLIHistorySummaryRecord::fromHistorySummary(
                 full ? fullHistory() : HistorySummary{minimalHistory("Untitled"), 0, "Text", {}}));
         },
         {"id", "title", "bindingState", "lineageKey", "canonicalDocumentPath",
          "canonicalDocumentBookmarkPresent", "lastSnapshotAt", "snapshotCount", "sourceKinds"},
         {"lineageKey", "canonicalDocumentPath", "lastSnapshotAt"}},
        {"CLISnapshotRecordSummary",
         [](bool full) {
             auto snapshot = fullSnapshot();
             if (!full) {
                 snapshot.observedSourceModificationAt.reset();
             }
             return json(CLISnapshotRecordSummary::fromSnapshot(snapshot));
         },
         {"id", "historyID", "blobSHA256", "sourceID", "sourceKind", "fileName", "acceptedAt",
          "observedSourceModificationAt", "byteSize", "ingestVersion"},
         {"observedSourceModificationAt"}},
        {"CLIHealthEventRecord",
         [](bool full) {
             // An event may belong to no source, and then its sourceID key is left out.
             return json(CLIHealthEventRecord::fromHealthEvent(
                 HealthEvent{idA, full ? std::optional(idB) : std::nullopt, "history_deleted",
                             HealthSeverity::warning, "Deleted.", when}));
         },
         {"id", "sourceID", "eventType", "severity", "message", "createdAt"},
         {"sourceID"}},
        {"CLIRecoveryOperationRecord",
         [=](bool full) { return json(operationOf(full)); },
         {"id", "snapshotID", "sourceID", "kind", "status", "message", "artifactPath", "createdAt",
          "updatedAt"},
         {"artifactPath"}},
        {"CLICaptureAttemptRecord",
         [](bool full) {
             auto attempt = fullAttempt();
             if (!full) {
                 attempt.stabilizedAt.reset();
                 attempt.failureReason.reset();
             }
             return json(CLICaptureAttemptRecord::fromCaptureAttempt(attempt));
         },
         {"id", "sourceID", "candidatePath", "classifierVersion", "firstSeenAt", "stabilizedAt", "outcome",
          "failureReason"},
         {"stabilizedAt", "failureReason"}},
        {"CLIProtectedActionRequestRecord",
         [](bool full) {
             return json(
                 CLIProtectedActionRequestRecord::fromRequest(full ? fullRequest() : minimalRequest()));
         },
         {"id", "kind", "sourceID", "snapshotID", "recoveryOperationID", "cleanupRecordID", "status",
          "createdAt", "updatedAt", "errorMessage"},
         {"sourceID", "snapshotID", "recoveryOperationID", "cleanupRecordID", "errorMessage"}},
        {"CLIStagedCandidateRecord",
         [](bool full) {
             // stagedPath is required even here, where the candidate's relative path was never
             // set.
             return json(CLIStagedCandidateRecord::fromStagedCandidate(
                 full ? fullCandidate() : StagedCandidate{}, "/root/Staging"));
         },
         {"id", "sourceID", "originalDisplayPath", "stagedRelativePath", "stagedPath", "observedSize",
          "observedMtime", "sha256", "status", "claimedBy", "claimedAt", "attemptCount", "stagedAt",
          "updatedAt", "lastErrorAt", "errorMessage"},
         {"observedMtime", "sha256", "claimedBy", "claimedAt", "lastErrorAt", "errorMessage"}},
        {"CLIServiceStateRecord",
         [](bool full) {
             // A state without heartbeats or process ids loses nine of its fourteen keys.
             return json(CLIServiceStateRecord::fromServiceState(full ? fullServiceState() : ServiceState{}));
         },
         {"aggregateStatus", "helperRegistrationState", "lastHeartbeatAt", "lastHeartbeatAgeSeconds",
          "lastStartupResult", "helperPID", "helperProcessAlive", "brokerLastHeartbeatAt",
          "brokerHeartbeatAgeSeconds", "brokerStartupResult", "brokerPID", "brokerProcessAlive",
          "brokerInstanceID", "brokerMode"},
         serviceStateOptionals},
        {"CLIStatusGetResult",
         [=](bool full) { return json(statusOf(full)); },
         {"settings", "serviceState", "helperRegistrationState", "broker", "sources", "histories",
          "latestAcceptedSnapshot", "latestCaptureAttempt", "recentEvents", "cleanup", "paths"},
         {"latestAcceptedSnapshot", "latestCaptureAttempt"}},
        {"CLIHelperStatusResult",
         [=](bool full) { return json(helperOf(full)); },
         {"registrationState", "serviceState"},
         {}},
        {"CLICleanupSummaryRecord",
         [=](bool full) { return json(cleanupOf(full)); },
         {"advisoryState", "staleTrackedArtifactCount", "scheduledSoonCount", "requestedCount", "failedCount",
          "affectedSourceIDs", "hasNonReadySources", "latestEligibleAt", "isActionable"},
         {"latestEligibleAt"}},
        {"CLIMaintenanceStatsRecord",
         [=](bool full) { return json(statsOf(full)); },
         {"estimatedMetadataDatabaseBytes", "blobCount", "blobBytes", "captureAttemptCount",
          "lastMaintenanceAt", "lastBlobCompactionAt"},
         {"lastMaintenanceAt", "lastBlobCompactionAt"}},
        {"CLIManualMaintenanceSummaryRecord",
         [](bool) { return json(CLIManualMaintenanceSummaryRecord::fromManualSummary({})); },
         {"retention", "blobCompaction"},
         {}},
        {"CLIRetentionMaintenanceSummaryRecord",
         [](bool) {
             // This record and the other pure counters have no optional fields, so their encoders
             // ignore the flag and both passes compare the same set.
             return json(CLIRetentionMaintenanceSummaryRecord::fromRetentionSummary({1, 2, 3, 4, 5}));
         },
         {"captureAttemptsPruned", "healthEventsPruned", "recoveryOperationsPruned", "snapshotsPruned",
          "historiesDeleted"},
         {}},
        {"CLIBlobCompactionSummaryRecord",
         [](bool) {
             return json(CLIBlobCompactionSummaryRecord::fromCompactionSummary({1, 2, 3}));
         },
         {"orphanedBlobReferencesRemoved", "orphanedBlobFilesDeleted", "strayBlobFilesDeleted"},
         {}},
        {"CLIBlobStoreScanRecord",
         [](bool) {
             return json(CLIBlobStoreScanRecord::fromScanResult({1, 2, when}));
         },
         {"blobFileCount", "totalBytes", "scannedAt"},
         {}},
        {"CLIHistoryCleanupSummaryRecord",
         [](bool) { return json(CLIHistoryCleanupSummaryRecord::fromHistoryCleanupSummary({})); },
         {"mergedHistoryCount", "deletedHistoryCount", "canonicalizedHistoryCount",
          "deletedTemplateHistoryCount", "didChange", "message"},
         {}},
        {"CLIBrokerScanResultRecord",
         [](bool) {
             // The scan result has a third member, empty here, which has no key in the record.
             return json(CLIBrokerScanResultRecord::fromScanResult({1, 2, {}}));
         },
         {"stagedCount", "managedArtifactsSkippedCount"},
         {}},
        {"CLIStatusActionResult",
         [=](bool full) {
             // The flag changes the nested status, not this level, so the optional set is empty.
             // The null search still descends into the minimal status.
             return json(CLIStatusActionResult{"monitoring.enable", "Monitoring enabled.", statusOf(full)});
         },
         {"action", "message", "status"},
         {}},
        {"CLIHelperActionResult",
         [=](bool full) {
             return json(CLIHelperActionResult{"helper.register", "Registered.", helperOf(full)});
         },
         {"action", "message", "helper"},
         {}},
        {"CLISourceActionResult",
         [=](bool full) {
             return json(CLISourceActionResult{"source.add", "Added.", sourceOf(full)});
         },
         {"action", "message", "source"},
         {}},
        {"CLISourceRemovalResult",
         [](bool) {
             return json(CLISourceRemovalResult{"source.remove", "Removed.", idA});
         },
         {"action", "message", "sourceID"},
         {}},
        {"CLISourceScanActionResult",
         [=](bool full) {
             return json(CLISourceScanActionResult{"source.scan", "Scanned.", sourceOf(full), {}});
         },
         {"action", "message", "source", "scan"},
         {}},
        {"CLIPathActionResult",
         [](bool) {
             // opened is false on purpose: a false flag must be written, not treated as absent.
             return json(CLIPathActionResult{"word.open", "/Applications/Word", false});
         },
         {"action", "path", "opened"},
         {}},
        {"CLIHistoryDeleteResult",
         [](bool) {
             // Likewise a count of zero keeps its key.
             return json(CLIHistoryDeleteResult{"history.delete", idA, "Budget", 0, "Deleted Budget."});
         },
         {"action", "historyID", "title", "orphanedBlobCount", "message"},
         {}},
        {"CLIRecoveryOperationsResult",
         [=](bool full) {
             // An empty list of operations is written as an empty array under its key, unlike an
             // absent optional.
             return json(CLIRecoveryOperationsResult{
                 idA, full ? std::vector{operationOf(true)} : std::vector<CLIRecoveryOperationRecord>{}});
         },
         {"snapshotID", "operations"},
         {}},
        {"CLIRecoveryActionResult",
         [=](bool full) {
             return json(CLIRecoveryActionResult{"snapshot.restoreCopy", "Restored.", operationOf(full)});
         },
         {"action", "message", "operation"},
         {}},
        {"CLICleanupActionResult",
         [=](bool full) {
             return json(CLICleanupActionResult{"cleanup.run", "Requested.", cleanupOf(full)});
         },
         {"action", "message", "summary"},
         {}},
        {"CLIMaintenanceActionResult",
         [=](bool full) {
             return json(CLIMaintenanceActionResult{"maintenance.run", "Done.", {}, statsOf(full)});
         },
         {"action", "message", "summary", "stats"},
         {}},
        {"CLIBlobStoreScanActionResult",
         [](bool) {
             return json(CLIBlobStoreScanActionResult{"maintenance.scanBlobStore", {}});
         },
         {"action", "scan"},
         {}},
        {"CLIAdminProtectedActionProcessingResult",
         [](bool full) {
             // The two numbers are the processed and the remaining requests. The count is given
             // independently of the list, which is empty in the minimal form.
             return json(CLIAdminProtectedActionProcessingResult{
                 "admin.processProtectedActions", "Processed 1 protected action request.", 1, 0,
                 full ? std::vector{CLIProtectedActionRequestRecord::fromRequest(fullRequest())}
                      : std::vector<CLIProtectedActionRequestRecord>{}});
         },
         {"action", "message", "processedRequestCount", "remainingActiveRequestCount", "requests"},
         {}},
        {"CLIAdminCleanupProcessingResult",
         [=](bool full) {
             return json(
                 CLIAdminCleanupProcessingResult{"admin.processCleanups", "Processed.", 0, cleanupOf(full)});
         },
         {"action", "message", "processedCleanupCount", "summary"},
         {}},
        {"CLIStartupMaintenanceActionResult",
         [=](bool full) {
             // Among the action results in this table, this is the one with an optional at its own
             // top level: without a history cleanup the key is missing, not null.
             return json(CLIStartupMaintenanceActionResult{
                 "maintenance.startup", "Done.",
                 full ? std::optional(CLIHistoryCleanupSummaryRecord::fromHistoryCleanupSummary({1, 1, 0, 0}))
                      : std::nullopt,
                 statsOf(full)});
         },
         {"action", "message", "historyCleanup", "stats"},
         {"historyCleanup"}},
    };
}

// Runs each row twice. Comparing whole sets means that an added key fails the test just as a lost
// one does, so a change to a record has to be entered in the table.
TEST(CLIRecordsTest, EveryTypeWritesExactlyItsKeysAndLeavesAbsentOptionalsOut) {
    for (const auto& testCase : keySetCases()) {
        SCOPED_TRACE(testCase.type);
        const auto full = testCase.encode(true);
        EXPECT_EQ(keysOf(full), testCase.keys);
        EXPECT_FALSE(holdsNull(full));

        const auto minimal = testCase.encode(false);
        std::set<std::string> required;
        // set_difference needs both inputs sorted, which std::set guarantees. For a recovery
        // operation, nine keys less artifactPath leave eight that the minimal value must have.
        std::ranges::set_difference(testCase.keys, testCase.optionalKeys,
                                    std::inserter(required, required.end()));
        EXPECT_EQ(keysOf(minimal), required);
        // An absent optional has to be left out; a key written with null would fail here as well
        // as in the comparison above.
        EXPECT_FALSE(holdsNull(minimal));
    }
}

// The key sets say nothing about values, so this test pins how identifiers, dates and enumerations
// are spelled for readers of the JSON.
TEST(CLIRecordsTest, IdentifiersAreUpperCaseAndEnumerationsTheirCaseNames) {
    const auto source = json(CLIRecoverySourceSummary::fromRecoverySource(fullSource()));
    EXPECT_EQ(source["id"], "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D");
    EXPECT_EQ(source["sourceType"], "wordAutoRecoverySuggested");
    EXPECT_EQ(source["status"], "needsPermission");
    // The fraction keeps its two digits and is not padded to milliseconds.
    EXPECT_EQ(source["createdAt"], "2027-01-15T08:00:00.25Z");

    const auto request = json(CLIProtectedActionRequestRecord::fromRequest(fullRequest()));
    EXPECT_EQ(request["cleanupRecordID"], "BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF");
    EXPECT_EQ(request["kind"], "cleanupArtifact");
    EXPECT_EQ(request["status"], "failed");

    const auto cleanup = json(CLICleanupSummaryRecord::fromCleanupSummary(fullCleanup()));
    // The order of the summary is kept: idB comes first, as in fullCleanup.
    EXPECT_EQ(cleanup["affectedSourceIDs"], nlohmann::json::array({"BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF",
                                                                   "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D"}));
    EXPECT_EQ(cleanup["advisoryState"], "cleanupFailed");

    EXPECT_EQ(json(CLIHistorySummaryRecord::fromHistorySummary(fullHistory()))["bindingState"],
              "lowConfidence");
    EXPECT_EQ(json(CLICaptureAttemptRecord::fromCaptureAttempt(fullAttempt()))["outcome"],
              "duplicateSuppressed");
    const auto operation = json(CLIRecoveryOperationRecord::fromRecoveryOperation(fullOperation()));
    EXPECT_EQ(operation["kind"], "recoverThroughWord");
    EXPECT_EQ(operation["status"], "copiedToRecoveryFolder");
    EXPECT_EQ(json(CLIStagedCandidateRecord::fromStagedCandidate(fullCandidate(), "/s"))["status"],
              "ingesting");
    const auto state = json(CLIServiceStateRecord::fromServiceState(fullServiceState()));
    EXPECT_EQ(state["aggregateStatus"], "needsAttention");
    EXPECT_EQ(state["helperRegistrationState"], "requiresApproval");
    EXPECT_EQ(state["brokerMode"], "hidden");
    // The settings are written directly, without a converter, so this pins the default policy's
    // name as well as its spelling.
    EXPECT_EQ(json(AppSettings{})["snapshotRetentionPolicy"], "indefinite");
}

TEST(CLIRecordsTest, ConfirmationAndBookmarkPresence) {
    struct Case {
        RecoverySourceType type;
        bool confirmedDefault;
        bool isConfirmed;
    };
    // A suggested Word folder counts as confirmed once the user has confirmed it. The custom
    // folder and the fixed Excel and PowerPoint locations count as confirmed with the flag still
    // false.
    for (const auto& [type, confirmedDefault, isConfirmed] : std::vector<Case>{
             {RecoverySourceType::wordAutoRecoverySuggested, false, false},
             {RecoverySourceType::wordAutoRecoverySuggested, true, true},
             {RecoverySourceType::customFolder, false, true},
             {RecoverySourceType::excelAutoRecoveryFixed, false, true},
             {RecoverySourceType::powerPointAutoRecoveryFixed, false, true},
         }) {
        RecoverySource source;
        source.sourceType = type;
        source.isUserConfirmedDefault = confirmedDefault;
        EXPECT_EQ(CLIRecoverySourceSummary::fromRecoverySource(source).isConfirmed, isConfirmed)
            << rawValue(type) << " " << confirmedDefault;
    }
    RecoverySource source;
    EXPECT_FALSE(CLIRecoverySourceSummary::fromRecoverySource(source).bookmarkPresent);
    // Presence means that the optional is set, not that it has bytes: an empty bookmark already
    // turns the flag on.
    source.bookmarkData = Bytes{};
    EXPECT_TRUE(CLIRecoverySourceSummary::fromRecoverySource(source).bookmarkPresent);

    HistorySummary summary{minimalHistory("Budget"), 2, "Secret first text", {"wordRecoveryFile"}};
    EXPECT_FALSE(CLIHistorySummaryRecord::fromHistorySummary(summary).canonicalDocumentBookmarkPresent);
    summary.history.canonicalDocumentBookmark = Bytes{};
    EXPECT_TRUE(CLIHistorySummaryRecord::fromHistorySummary(summary).canonicalDocumentBookmarkPresent);
    // Searches the entire text, so the document's opening words may not turn up under any key,
    // including one added later.
    EXPECT_EQ(writeJSONEnvelope(CLIHistorySummaryRecord::fromHistorySummary(summary), false).find("Secret"),
              std::string::npos);
}

TEST(CLIRecordsTest, StagedPathStaysInsideTheStagingFolder) {
    StagedCandidate candidate;
    // The third row is the delicate one. With std::filesystem, appending an absolute path replaces
    // the left side and would give "/A1.asd"; the expected path keeps the staging folder in front.
    for (const auto& [relative, expected] : std::vector<std::pair<std::string, std::string>>{
             {"A1.asd", "/root/Staging/A1.asd"},
             {"sub/A1.asd", "/root/Staging/sub/A1.asd"},
             {"/A1.asd", "/root/Staging/A1.asd"},
         }) {
        candidate.stagedRelativePath = relative;
        EXPECT_EQ(CLIStagedCandidateRecord::fromStagedCandidate(candidate, "/root/Staging").stagedPath,
                  expected)
            << relative;
    }
}

TEST(CLIRecordsTest, DerivedFlagsOfTheCleanupAndHistoryCleanupSummaries) {
    // Requested and scheduled items alone, here 5 and 2, leave the summary not actionable. One
    // stale artifact is enough to change that.
    RecoveryArtifactCleanupSummary cleanup;
    cleanup.requestedCount = 5;
    cleanup.scheduledSoonCount = 2;
    EXPECT_FALSE(CLICleanupSummaryRecord::fromCleanupSummary(cleanup).isActionable);
    cleanup.staleTrackedArtifactCount = 1;
    EXPECT_TRUE(CLICleanupSummaryRecord::fromCleanupSummary(cleanup).isActionable);
    // Cleared first, so that the failed count must make the summary actionable without help from
    // the stale artifact above.
    cleanup = {};
    cleanup.failedCount = 1;
    EXPECT_TRUE(CLICleanupSummaryRecord::fromCleanupSummary(cleanup).isActionable);

    const auto unchanged = CLIHistoryCleanupSummaryRecord::fromHistoryCleanupSummary({});
    EXPECT_FALSE(unchanged.didChange);
    EXPECT_EQ(unchanged.message, "Recovery-history cleanup did not need to change anything.");
    // The input holds two ones, yet the message mentions just the merge, in the singular.
    const auto merged = CLIHistoryCleanupSummaryRecord::fromHistoryCleanupSummary({1, 1, 0, 0});
    EXPECT_TRUE(merged.didChange);
    EXPECT_EQ(merged.message, "Cleaned up legacy recovery histories: merged 1 duplicate recovery history.");

    const auto stats =
        CLIMaintenanceStatsRecord::fromMaintenanceStats(MaintenanceStats{10, {20, 30}, 40, when, {}});
    // The four figures differ, so a swapped pair would show. The extra parentheses keep the commas
    // between the braces from splitting the macro's arguments.
    EXPECT_EQ(stats, (CLIMaintenanceStatsRecord{10, 20, 30, 40, when, std::nullopt}));
}

// Guards the equality of results, which other tests rely on when they compare whole values: it has
// to reach into the nested operation.
TEST(CLIRecordsTest, ResultsDifferWhenANestedFieldDiffers) {
    const auto make = [](std::string message) {
        auto operation = CLIRecoveryOperationRecord::fromRecoveryOperation(fullOperation());
        operation.message = std::move(message);
        return CLIRecoveryActionResult{"snapshot.restoreCopy", "Restored.", operation};
    };
    // The equal pair comes first, because a comparison that never held would satisfy the second
    // check by itself.
    EXPECT_EQ(make("a"), make("a"));
    EXPECT_NE(make("a"), make("b"));
}

}  // namespace
}  // namespace inkvault
