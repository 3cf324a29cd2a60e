#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "InkvaultCore/maintenance/DuplicateHistoryMerge.hpp"
#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// Repairs the document histories that older versions left behind, once per cleanup version: the
/// database remembers the highest version applied (`app_settings.history_cleanup_version`), and a
/// pass runs only when a caller asks for a higher one. A pass deletes the histories that hold only
/// captures of Word templates, then merges duplicate histories of one Word document and brings the
/// survivors to their canonical title, binding state, lineage key and last snapshot time.
///
/// The version check, the pass and the new version share one immediate transaction, so of several
/// processes (window, helper, command line) starting it at once exactly one runs the pass and the
/// others find the version already stored; a failing pass leaves nothing behind. A group of
/// duplicates whose canonical lineage key another history keeps is left as it is (a "history_cleanup"
/// warning in the runtime log names its histories and the holder) and the rest of the pass is
/// committed, so such a history never stops the cleanup. Blob files are never deleted here: only the
/// `blob_ref` rows of blobs no snapshot uses any more, whose files are left to blob compaction.
/// Operations run one at a time; store errors pass through unchanged.
class HistoryCleanupService {
  public:
    /// The health event written after a pass that changed something.
    static constexpr const char* completedEventType = "history_cleanup_completed";

    HistoryCleanupService(MetadataStore& metadataStore, HealthEventRepository healthEventRepository,
                          std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
                          const Clock& clock = SystemClock::shared(),
                          UUIDSource& uuidSource = RandomUUIDSource::shared());

    /// Runs one pass when the stored cleanup version is below `targetVersion` and stores the target;
    /// returns the pass's summary (also when it changed nothing), or nothing when no pass ran. A pass
    /// that changed something is reported by an info health event after the commit; a failure to
    /// append it is thrown, while the cleanup and the version stay stored.
    ///
    /// A stop requested through `stopToken` is noticed between the histories the pass deletes or
    /// merges and ends the pass with `CancellationError`: its transaction is rolled back, so nothing
    /// of it stays and the version is not stored (a later call runs the whole pass).
    std::optional<HistoryCleanupSummary> runIfNeeded(std::int64_t targetVersion,
                                                     std::stop_token stopToken = {});

  private:
    /// A pass's summary and the duplicate groups it left alone.
    struct PassResult {
        HistoryCleanupSummary summary;
        std::vector<history_cleanup::UnmergedHistoryGroup> unmergedGroups;
    };

    std::int64_t currentCleanupVersion();
    void storeCleanupVersion(std::int64_t version);
    PassResult performCleanup(const std::stop_token& stopToken);
    void deleteTemplateOnlyHistory(const UUID& id);
    void logUnmergedGroup(const history_cleanup::UnmergedHistoryGroup& group);

    MetadataStore& metadataStore_;
    const HealthEventRepository healthEventRepository_;
    const std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
    const Clock& clock_;
    UUIDSource& uuidSource_;
    std::mutex mutex_;
};

}  // namespace inkvault
