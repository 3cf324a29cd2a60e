#pragma once

#include <stdexcept>

#include "platform/Date.hpp"

namespace inkvault {

/// Thrown by a stable-candidate handler that leaves the candidate for later (the broker's staging
/// service, for a candidate set aside or passed over for room): the candidate is neither reported as
/// failed nor counted as handled, and it is offered again, while it stays unchanged, once `retryAt`
/// has come. One left for room (`forRoom`) is offered again sooner too, whenever room may have come
/// back (`WatchCoordinator::offerCandidatesLeftForRoom`), and without being stabilized again while
/// its file is still the version that was found stable.
class CandidateDeferred : public std::runtime_error {
  public:
    explicit CandidateDeferred(Date retryAt, bool forRoom = false)
        : std::runtime_error(forRoom ? "The recovery candidate waits for room on the storage volume."
                                     : "The recovery candidate is set aside for now."),
          retryAt_(retryAt),
          forRoom_(forRoom) {}

    Date retryAt() const { return retryAt_; }
    bool forRoom() const { return forRoom_; }

  private:
    Date retryAt_;
    bool forRoom_;
};

}  // namespace inkvault
