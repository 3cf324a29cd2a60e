/*
 * Assembles a `ProtectedActionRequestProcessor` from repositories over temporary test storage and
 * gives tests helpers to fill that storage and read it back. A test creates a source and a
 * snapshot, queues a request for them, builds a processor and runs it, then looks at the request,
 * the operations, the log and the recorded calls. The clock and the identifier generator are
 * shared by the helpers and the processor, so times and ids on both sides come from the same
 * sequence. Only the Office application is replaced, by a callback that records what it was asked
 * to do.
 */
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "InkvaultCore/capture/BlobStore.hpp"
#include "InkvaultCore/maintenance/RecoveryArtifactCleanupProcessor.hpp"
#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/service/ProtectedActionRequestProcessor.hpp"
#include "InkvaultCore/service/RestoreService.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/ProtectedActionRequestRepository.hpp"
#include "InkvaultCore/store/RecoveryArtifactCleanupRepository.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "platform/Bookmark.hpp"
#include "platform/FileManager.hpp"
#include "platform/SecurityScope.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

/// A security-scope registry that refuses every start, as when a bookmark's access is withdrawn.
class RefusingScopeRegistry : public SecurityScopeRegistry {
  protected:
    // Ignores the path, so the refusal applies to every folder that is opened through an access
    // manager using this registry.
    bool permitsAccess(const std::filesystem::path&) const override { return false; }
};

/// One call of the application's open-Office-file callback.
struct OpenOfficeFileCall {
    // The recording callback fills these fields by position, so their order must match the braces
    // there.
    std::filesystem::path artifactURL;
    OfficeRecoveryApplication application;
    OfficeRecoveryHandoffMode handoffMode;

    bool operator==(const OpenOfficeFileCall&) const = default;
};

/// Stands in for the application: records every call and answers `opens`. `duringCall` runs
/// inside the call, so a test can look at what is stored while the application is asked.
struct RecordingOfficeApplication {
    // Read at the end of each call, so a test may set it after the processor was built, and
    // `duringCall` may still change it.
    bool opens = true;
    std::function<void(const std::filesystem::path&)> duringCall;
    std::vector<OpenOfficeFileCall> calls;
    // Protects `calls` while the callback adds to it. Tests read the list without the lock, so
    // they should do so only after processing has returned or from within the call itself.
    std::mutex mutex;

    // The returned function keeps a pointer to this object. The object must therefore stay in
    // place and outlive every processor that holds the callback.
    OpenOfficeFile callback() {
        return [this](const std::filesystem::path& url, OfficeRecoveryApplication application,
                      OfficeRecoveryHandoffMode mode) {
            {
                // The lock ends before `duringCall` runs, because a nested call would otherwise
                // block on the same mutex. The call is recorded first, so it stays in the list
                // even if `duringCall` throws.
                const std::scoped_lock lock(mutex);
                calls.push_back({url, application, mode});
            }
            if (duringCall) {
                duringCall(url);
            }
            return opens;
        };
    }
};

/// The broker's side over the capture fixture's storage root: the repositories the queue uses,
/// a restore service, the staging service and the artifact cleanup, with the fixture's clock and
/// identifiers, and a recording Office application.
struct ProtectedActionProcessorFixture {
    // Must stay the first member: the ones below are initialised from its store, clock and
    // identifiers in declaration order, and are destroyed before it.
    CapturePipelineFixture f;
    ProtectedActionRequestRepository requests{f.store(), f.clock, f.uuids};
    RecoveryOperationRepository operations{f.store(), f.clock, f.uuids};
    RecoveryArtifactCleanupRepository cleanupRecords{f.store(), f.uuids};
    HistoryRepository histories{f.store(), f.uuids};
    RecordingOfficeApplication office;
    // Works on the metadata database directly, past the repositories. Tests use it to delete rows
    // and to install triggers that make chosen writes fail.
    RawDatabase raw{f.paths.metadataDatabaseURL()};

    // Builds new repositories over the given store, which need not be the fixture's own.
    // `Processor` can be another type as long as its constructor takes the same arguments.
    template <class Processor = ProtectedActionRequestProcessor>
    std::unique_ptr<Processor> makeProcessor(MetadataStore& store,
                                             BookmarkAccessManager access = BookmarkAccessManager()) {
        // `access` is needed again for the staging service and the processor, so it is passed on
        // without being moved. A refusing manager thereby affects all three in the same way.
        auto cleanup = std::make_shared<RecoveryArtifactCleanupProcessor>(
            RecoveryArtifactCleanupRepository(store, f.uuids),
            RecoverySourceRepository(store, f.clock, f.uuids), access, HealthEventRepository(store, f.logger),
            f.logger, FileManager::defaultManager(), f.clock, f.uuids);
        auto staging = std::make_shared<BrokerStagingService>(
            f.paths, RecoverySourceRepository(store, f.clock, f.uuids), StagedCandidateRepository(store),
            access, CandidateClassifier(), HealthEventRepository(store, f.logger), f.logger, f.clock,
            f.uuids);
        return std::make_unique<Processor>(
            ProtectedActionRequestRepository(store, f.clock, f.uuids),
            RecoverySourceRepository(store, f.clock, f.uuids), HistoryRepository(store, f.uuids),
            RecoveryOperationRepository(store, f.clock, f.uuids),
            RecoveryArtifactCleanupRepository(store, f.uuids), std::move(cleanup), access,
            RestoreService(f.paths, HistoryRepository(store, f.uuids), BlobStore(f.paths, f.clock)),
            std::move(staging), HealthEventRepository(store, f.logger), f.logger, office.callback(), f.clock,
            f.uuids);
    }
    // Uses the fixture's own store. A call with only an access manager selects this overload,
    // since the other one needs a store as its first argument.
    template <class Processor = ProtectedActionRequestProcessor>
    std::unique_ptr<Processor> makeProcessor(BookmarkAccessManager access = BookmarkAccessManager()) {
        return makeProcessor<Processor>(f.store(), std::move(access));
    }

    /// An enabled, confirmed source in state `ready` for a new folder.
    RecoverySource readySource(const std::string& name,
                               RecoverySourceType type = RecoverySourceType::customFolder,
                               bool bookmarked = false) {
        const auto source = f.addSource(f.makeFolder(name), type, bookmarked);
        // Changes the stored row only; `source` still holds the state from before, which is why
        // the result is loaded again.
        f.sources().updateStatus(source.id, RecoverySourceStatus::ready, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt);
        return f.reload(source.id);
    }

    /// Stores `content` as a verified blob and a snapshot of it, captured from `sourceID`.
    SnapshotRecord storeSnapshot(const std::string& content, const std::string& fileName,
                                 const std::string& sourceKind, const UUID& sourceID) {
        // The hash names the blob file and links the snapshot to it, so equal contents share one
        // blob. For "content 1" both byte sizes below are 9.
        const std::string hash = sha256Hex(content);
        writeFile(f.paths.blobURL(hash), content);
        histories.ensureBlobReference(BlobReference{
            .sha256 = hash,
            .byteSize = static_cast<std::int64_t>(content.size()),
            .relativePath = StoragePaths::relativeBlobPath(hash),
            .integrityStatus = "present",
            .createdAt = f.clock.now(),
        });
        // Every snapshot gets a new history id, so two of them never belong to the same history.
        // `sourceID` is stored without a lookup here, and tests pass ids for which no source
        // exists.
        const SnapshotRecord snapshot{
            .id = f.uuids.next(),
            .historyID = f.uuids.next(),
            .blobSHA256 = hash,
            .sourceID = sourceID,
            .sourceKind = sourceKind,
            .fileName = fileName,
            .acceptedAt = f.clock.now(),
            .observedSourceModificationAt = std::nullopt,
            .byteSize = static_cast<std::int64_t>(content.size()),
            .ingestVersion = "1",
        };
        histories.insertSnapshot(snapshot, BindingState::highConfidence);
        return snapshot;
    }

    /// Queues a request one second after the previous one, so requests list in queueing order.
    ProtectedActionRequest enqueue(ProtectedActionKind kind, std::optional<UUID> sourceID = std::nullopt,
                                   std::optional<UUID> snapshotID = std::nullopt,
                                   std::optional<UUID> recoveryOperationID = std::nullopt,
                                   std::optional<UUID> cleanupRecordID = std::nullopt) {
        // Moves the clock for the whole fixture, so a run time should be read after the last
        // request is queued; one read earlier would lie before that request.
        f.clock.advance(Seconds(1));
        return requests.enqueue(kind, sourceID, snapshotID, recoveryOperationID, cleanupRecordID);
    }

    // Reads the list anew on each call and returns a copy of the current state. An unknown id
    // throws, so a mistaken id cannot pass as a request without a result.
    ProtectedActionRequest request(const UUID& id) const {
        for (auto& request : requests.list()) {
            if (request.id == id) {
                return request;
            }
        }
        throw std::runtime_error("no request " + id.uuidString());
    }

    // Takes the ids from the table itself and loads each operation through the repository, so
    // operations a test did not expect show up too. Those created at the same time come in no
    // defined order.
    std::vector<RecoveryOperation> allOperations() {
        std::vector<RecoveryOperation> all;
        for (const auto& id : raw.column("SELECT id FROM recovery_operation ORDER BY created_at;")) {
            all.push_back(*operations.operation(*UUID::fromString(id)));
        }
        return all;
    }

    /// "SEVERITY message" of each entry of one runtime-log category.
    std::vector<std::string> logLines(const std::string& category) const {
        std::vector<std::string> lines;
        for (const auto& entry : f.log(category)) {
            lines.push_back(entry.severity + " " + entry.message);
        }
        return lines;
    }
};

}  // namespace inkvault::testing
