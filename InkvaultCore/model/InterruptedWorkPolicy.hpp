#pragma once

#include <chrono>

namespace inkvault {

/// How long work that a process leaves unfinished must have looked unfinished before start-up
/// maintenance takes it for abandoned: its process ended (killed, crashed, the machine went down)
/// and nothing will ever finish it. Each window is far longer than the work takes in a live
/// process, so work that another process is doing at this moment is never touched.
namespace InterruptedWorkPolicy {

/// Time since it was marked `running` after which a protected-action request that is still
/// running counts as abandoned. A request takes seconds to minutes (a scan, a hand-off that waits
/// for the desktop).
inline constexpr std::chrono::hours abandonedRequestAge{1};

/// Time since its last update after which a restore copy that is still queued or running counts
/// as abandoned: the process that ran it ended, or the store refused to record how it ended (a full
/// disk). A restore copy takes seconds to minutes.
inline constexpr std::chrono::hours abandonedRestoreCopyAge{1};

/// Time since it was first seen after which a capture attempt that is still `scheduled` or
/// `stabilized`, and since its last update after which a source that is still `processing`, count
/// as interrupted. A capture takes seconds.
inline constexpr std::chrono::hours interruptedCaptureAge{1};

/// Time since its last change after which a file in the staging folder that no staged candidate
/// names counts as orphaned: a copy whose row was never written, or a `.partial` file of a copy
/// that never finished. The broker writes a copy's row right after the copy, and a capture's own
/// working copy lives for seconds.
inline constexpr std::chrono::hours orphanedStagingFileAge{1};

}  // namespace InterruptedWorkPolicy

}  // namespace inkvault
