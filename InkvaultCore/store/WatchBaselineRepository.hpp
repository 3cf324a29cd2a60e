#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// What the watch side has accounted for in a source's folder, kept across processes: the folder
/// whose first pass recorded a baseline, and per candidate the fingerprint of the version that was
/// either recorded in that baseline (never to be imported) or handed on and queued or captured.
struct WatchBaseline {
    /// The folder the first pass went over.
    std::string directoryPath;
    /// Candidate path to fingerprint.
    std::map<std::string, std::string> fingerprints;

    bool operator==(const WatchBaseline&) const = default;
};

/// The watch side's memory of what it has seen (`watch_baseline`, one row per source whose first
/// pass happened, and `watch_candidate`, one row per accounted candidate). A watch coordinator that
/// starts (a new broker, or one taking over from a process that ended) compares the folder with it
/// instead of recording a new baseline, so a recovery file written while nothing watched is still
/// captured. Paths are stored as blobs, byte for byte, so a name that is not UTF-8 reads back as
/// it was written. Rows of a source that no longer exists are never read again.
class WatchBaselineRepository {
  public:
    explicit WatchBaselineRepository(MetadataStore& store);

    /// The source's baseline and accounted candidates, read in one statement; nothing when its first
    /// pass never happened.
    std::optional<WatchBaseline> baseline(const UUID& sourceID) const;

    /// Records the first pass over the source's folder with the candidates it found, in one
    /// immediate transaction. What was kept for another folder of the source is replaced; for the
    /// same folder (another process got there first) the given fingerprints are added.
    void seed(const UUID& sourceID, const std::string& directoryPath,
              const std::map<std::string, std::string>& fingerprints, Date now) const;

    /// Records that the candidate's version with `fingerprint` is accounted for (queued or captured),
    /// replacing what was kept for its path.
    void record(const UUID& sourceID, const std::string& candidatePath, const std::string& fingerprint,
                Date now) const;

    /// Forgets the candidates (no longer in the folder).
    void forget(const UUID& sourceID, const std::vector<std::string>& candidatePaths) const;

  private:
    MetadataStore& store_;
};

}  // namespace inkvault
