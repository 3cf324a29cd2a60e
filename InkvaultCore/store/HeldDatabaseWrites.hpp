#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "InkvaultCore/store/MetadataStoreError.hpp"

namespace inkvault {

/// The writes of work that goes on while another process holds the metadata database (the broker's
/// lock and heartbeat, its copies of new versions and what its watch records of them): each waits
/// for the database at most `briefWait`, what another writer holds it for in a moment (a
/// transaction's few milliseconds, up to a second on a busy machine), and not at all while the last
/// write found it held, until one goes through. The first write waits that moment too: a writer of a
/// moment (a process that starts beside this one) is not a hold, and taking it for one would tell a
/// hold that is none. One instance is the judgment of one process (the container's), shared by all
/// its writers, so that a process that starts inside a hold waits one moment on its road to its
/// first watch, not one for each of them. A refused write is the caller's to keep and try again; it
/// never waits the store's busy timeout, so a hold of any length holds up none of the threads that
/// copy. Thread-safe.
class HeldDatabaseWrites {
  public:
    /// How long a write waits for a database that the last write did not find held.
    static constexpr std::chrono::milliseconds briefWait{1000};

    /// Runs `write` (statements or transactions of a `MetadataStore`): nothing when it went
    /// through, the store's refusal when the database was held past the wait
    /// (`MetadataStoreError::isBusy`). Any other failure is thrown.
    std::optional<MetadataStoreError> write(const std::function<void()>& write);
    /// Whether the last write found the database held.
    bool held() const { return held_.load(); }

  private:
    std::atomic<bool> held_ = false;
};

}  // namespace inkvault
