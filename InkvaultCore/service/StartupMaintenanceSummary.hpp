#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "InkvaultCore/model/MaintenanceSummaries.hpp"

namespace inkvault {

/// What one run of the container's start-up maintenance did.
struct StartupMaintenanceSummary {
    /// The history cleanup's summary; nothing when it had already run at the target version.
    std::optional<HistoryCleanupSummary> historyCleanup;
    /// Staged-candidate claims older than the stale-claim age put back in the queue.
    std::int64_t staleClaimsReset = 0;
    /// Protected-action requests left `running` by a process that ended, now `failed`.
    std::int64_t abandonedRequestsFailed = 0;
    /// Restore copies left `queued` or `running` without a recorded end, now `failed`.
    std::int64_t abandonedRestoreCopiesFailed = 0;
    /// Capture attempts a process left unfinished, now `failed`.
    std::int64_t interruptedCaptureAttemptsFailed = 0;
    /// Recovery sources left `processing`, now `ready`.
    std::int64_t interruptedSourcesSettled = 0;
    /// Copies in the staging folder that no queue row named, removed.
    std::int64_t orphanedStagingFilesRemoved = 0;

    /// One sentence naming what was put right ("Startup maintenance settled interrupted work: …"),
    /// or nothing when nothing was.
    std::optional<std::string> interruptedWorkMessage() const;

    bool operator==(const StartupMaintenanceSummary&) const = default;
};

}  // namespace inkvault
