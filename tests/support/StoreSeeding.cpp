/*
 * Turns small seeds into whole records, writes them to the database and hands the records back, so
 * that a test can put their identifiers into the next seed. Identifiers come from one counter and
 * times mostly from offsets to one base, so the same calls give the same rows in each run. Most
 * rows go through a repository made for the single call over the shared store; histories, capture
 * attempts and the broker lock are inserted by SQL written here. Seed a history before its
 * snapshots, because a snapshot reads the history's binding state back from the database.
 */
#include "tests/support/StoreSeeding.hpp"

#include <span>

#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/CaptureAttemptRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/ProtectedActionRequestRepository.hpp"
#include "InkvaultCore/store/RecordRow.hpp"
#include "InkvaultCore/store/RecoveryArtifactCleanupRepository.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "platform/SHA256.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

// The store is held by reference and must outlive the seeder; the paths are the seeder's own copy.
StoreSeeder::StoreSeeder(MetadataStore& store, StoragePaths paths, Date base)
    : store_(store), paths_(std::move(paths)), base_(base) {}

// Dereferences the container's store, so the container must already have one.
StoreSeeder::StoreSeeder(InkvaultContainer& container, Date base)
    : StoreSeeder(*container.metadataStore(), container.storagePaths(), base) {}

UUID StoreSeeder::nextID() {
    ++counter_;
    UUID::Bytes bytes{};
    bytes[0] = 0x5E;
    bytes[1] = 0xED;
    // Writes the counter big-endian into the last eight bytes. The first identifier ends in 01; at
    // 258 (0x0102) byte 15 becomes 0x02 and byte 14 becomes 0x01.
    for (int index = 0; index < 8; ++index) {
        bytes[15 - index] = static_cast<std::uint8_t>(counter_ >> (8 * index));
    }
    return UUID(bytes);
}

RecoverySource StoreSeeder::source(const SourceSeed& seed) {
    RecoverySource source;
    // The argument of `value_or` is evaluated even when the seed brings its own identifier, so the
    // counter moves on either way: if the first seed has an id, the next generated one ends in 02.
    // The same holds for the other records with an optional id.
    source.id = seed.id.value_or(nextID());
    source.displayPath = seed.displayPath;
    source.bookmarkData = seed.bookmarkData;
    source.sourceType = seed.sourceType;
    source.isUserConfirmedDefault = seed.isUserConfirmedDefault;
    source.enabled = seed.enabled;
    source.status = seed.status;
    // Passed through as an absolute `Date`, unlike `createdAt`, which is an offset in seconds. A
    // test that wants it relative to the base gives `at(...)`.
    source.lastSnapshotAt = seed.lastSnapshotAt;
    source.lastErrorCode = seed.lastErrorCode;
    source.lastErrorMessage = seed.lastErrorMessage;
    source.createdAt = at(seed.createdAt);
    source.updatedAt = at(seed.createdAt);
    RecoverySourceRepository(store_).save(source);
    return source;
}

DocumentHistory StoreSeeder::history(const HistorySeed& seed) {
    // The fields are given by position, so their order must follow the declaration of
    // `DocumentHistory`. The last one, the last snapshot time, starts out empty.
    const DocumentHistory history{seed.id.value_or(nextID()),
                                  seed.title,
                                  seed.bindingState,
                                  seed.lineageKey,
                                  seed.canonicalDocumentPath,
                                  seed.canonicalDocumentBookmark,
                                  std::nullopt};
    // The column list, the seven placeholders and the order of `bindingsOf` must agree; a new
    // column has to be added to all of them.
    store_.execute(
        "INSERT INTO document_history (id, title, binding_state, lineage_key, canonical_document_path, "
        "canonical_document_bookmark, last_snapshot_at) VALUES (?, ?, ?, ?, ?, ?, ?);",
        bindingsOf(history));
    return history;
}

BlobReference StoreSeeder::blob(std::string_view content, bool writeFile) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    const std::string sha256 = hexDigest(SHA256::hash(bytes));
    // The name follows from the content alone, so equal contents share one reference. A digest
    // starting "ab12" gets the relative path "ab/ab12...".
    const BlobReference reference{sha256, static_cast<std::int64_t>(content.size()),
                                  sha256.substr(0, 2) + "/" + sha256, "present", base_};
    HistoryRepository(store_).ensureBlobReference(reference);
    if (writeFile) {
        // Qualified because the parameter `writeFile` hides the function of that name.
        testing::writeFile(paths_.blobURL(sha256), content);
    }
    return reference;
}

SnapshotRecord StoreSeeder::snapshot(const SnapshotSeed& seed) {
    // The blob comes first: the snapshot takes its hash and byte size from the reference, so the
    // two cannot disagree with the content.
    const BlobReference reference = blob(seed.content, seed.writeBlobFile);
    const SnapshotRecord snapshot{seed.id.value_or(nextID()),
                                  seed.historyID,
                                  reference.sha256,
                                  seed.sourceID,
                                  seed.sourceKind,
                                  seed.fileName,
                                  at(seed.acceptedAt),
                                  seed.observedSourceModificationAt,
                                  reference.byteSize,
                                  seed.ingestVersion};
    // `insertSnapshot` wants a binding state, which the seed does not carry, so it is taken from
    // the history's row. With no such row, or a text that is no known state, `highConfidence` is
    // used.
    const auto binding = store_.query("SELECT binding_state FROM document_history WHERE id = ?;",
                                      {toSQLiteValue(seed.historyID)});
    const auto state = binding.empty()
                           ? std::nullopt
                           : fromRawValue<BindingState>(binding.front().string("binding_state").value_or(""));
    HistoryRepository(store_).insertSnapshot(snapshot, state.value_or(BindingState::highConfidence));
    return snapshot;
}

SnapshotPreview StoreSeeder::preview(const PreviewSeed& seed) {
    // Draws no identifier and takes no offset: the preview carries the snapshot's id, and its time
    // is the base itself.
    const SnapshotPreview preview{seed.snapshotID,   "1",  seed.kind, seed.plainText, seed.notice,
                                  seed.sourceFormat, base_};
    HistoryRepository(store_).savePreview(preview);
    return preview;
}

RecoveryOperation StoreSeeder::operation(const OperationSeed& seed) {
    // With `createdAt` 5 and no `updatedAt`, both times are base + 5; with `updatedAt` 9 the
    // second is base + 9.
    const RecoveryOperation operation{seed.id.value_or(nextID()),
                                      seed.snapshotID,
                                      seed.sourceID,
                                      seed.kind,
                                      seed.status,
                                      seed.message,
                                      seed.artifactPath,
                                      at(seed.createdAt),
                                      at(seed.updatedAt.value_or(seed.createdAt))};
    RecoveryOperationRepository(store_).save(operation);
    return operation;
}

HealthEvent StoreSeeder::event(const EventSeed& seed) {
    // Without a `sourceID` the event is stored as belonging to no source.
    const HealthEvent event{
        seed.id.value_or(nextID()), seed.sourceID, seed.eventType, seed.severity, seed.message,
        at(seed.createdAt)};
    HealthEventRepository(store_).append(event);
    return event;
}

StagedCandidate StoreSeeder::stagedCandidate(const StagedCandidateSeed& seed) {
    StagedCandidate candidate;
    // Must be set before the relative path, whose default is built from this identifier.
    candidate.id = seed.id.value_or(nextID());
    candidate.sourceID = seed.sourceID;
    candidate.originalDisplayPath = seed.originalDisplayPath;
    candidate.stagedRelativePath = seed.stagedRelativePath.value_or(candidate.id.uuidString() + ".asd");
    candidate.observedSize = seed.observedSize;
    candidate.observedMtime = seed.observedMtime;
    candidate.sha256 = seed.sha256;
    candidate.status = seed.status;
    candidate.claimedBy = seed.claimedBy;
    candidate.claimedAt = seed.claimedAt;
    candidate.attemptCount = seed.attemptCount;
    // One offset sets both times: `stagedAt` 60 gives base + 60 twice. The claim, error and
    // modification times are absolute dates and stay empty unless given.
    candidate.stagedAt = at(seed.stagedAt);
    candidate.updatedAt = at(seed.stagedAt);
    candidate.lastErrorAt = seed.lastErrorAt;
    candidate.errorMessage = seed.errorMessage;
    StagedCandidateRepository(store_).insert(candidate);
    return candidate;
}

ProtectedActionRequest StoreSeeder::request(const RequestSeed& seed) {
    // The two times in a row are both the creation time, so a seeded request looks untouched since
    // it was made, whatever its status.
    const ProtectedActionRequest request{seed.id.value_or(nextID()),
                                         seed.kind,
                                         seed.sourceID,
                                         seed.snapshotID,
                                         seed.recoveryOperationID,
                                         seed.cleanupRecordID,
                                         seed.status,
                                         at(seed.createdAt),
                                         at(seed.createdAt),
                                         seed.errorMessage};
    ProtectedActionRequestRepository(store_).save(request);
    return request;
}

CaptureAttempt StoreSeeder::captureAttempt(const CaptureAttemptSeed& seed) {
    const CaptureAttempt attempt{
        seed.id.value_or(nextID()), seed.sourceID,     seed.candidatePath, seed.classifierVersion,
        at(seed.firstSeenAt),       seed.stabilizedAt, seed.outcome,       seed.failureReason};
    // As with histories, the eight columns, the placeholders and `bindingsOf` must keep the same
    // order.
    store_.execute(
        "INSERT INTO capture_attempt (id, source_id, candidate_path, classifier_version, first_seen_at, "
        "stabilized_at, outcome, failure_reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?);",
        bindingsOf(attempt));
    return attempt;
}

RecoveryArtifactCleanupRecord StoreSeeder::cleanupRecord(const CleanupRecordSeed& seed) {
    RecoveryArtifactCleanupRecord record;
    record.id = seed.id.value_or(nextID());
    record.recoveryOperationID = seed.recoveryOperationID;
    record.snapshotID = seed.snapshotID;
    record.sourceID = seed.sourceID;
    record.artifactPath = seed.artifactPath;
    // Independent of the creation time: `eligibleAt` 3600 with `createdAt` 0 gives a record that
    // becomes eligible an hour after it was made.
    record.eligibleAt = at(seed.eligibleAt);
    record.state = seed.state;
    record.lastErrorMessage = seed.lastErrorMessage;
    record.createdAt = at(seed.createdAt);
    record.updatedAt = at(seed.createdAt);
    RecoveryArtifactCleanupRepository(store_).upsert(record);
    return record;
}

// An overload and not a default argument: the nested seed's field initializers are not usable
// inside the class before it is complete, and common compilers reject `= SourceSeed{}` there.
RecoverySource StoreSeeder::source() {
    return source(SourceSeed{});
}

DocumentHistory StoreSeeder::history() {
    return history(HistorySeed{});
}

HealthEvent StoreSeeder::event() {
    return event(EventSeed{});
}

ProtectedActionRequest StoreSeeder::request() {
    return request(RequestSeed{});
}

void StoreSeeder::serviceState(const ServiceState& state) {
    ServiceStateRepository(store_).save(state);
}

void StoreSeeder::brokerLock(const BrokerLock& lock) {
    // A row that collides on a unique key is replaced, so a test can write the lock again with
    // another owner or heartbeat without deleting it first.
    store_.execute(
        "INSERT OR REPLACE INTO broker_lock (lock_id, broker_pid, broker_instance_id, acquired_at, "
        "heartbeat_at, "
        "app_version) VALUES (?, ?, ?, ?, ?, ?);",
        bindingsOf(lock));
}

}  // namespace inkvault::testing
