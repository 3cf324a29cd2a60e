#pragma once

#include <stdexcept>

#include "platform/Date.hpp"

namespace inkvault {

/// Thrown by a stable-candidate handler that leaves the candidate for later (the broker's staging
/// service, for a candidate set aside): the candidate is neither reported as failed nor counted as
/// handled, and it is offered again, while it stays unchanged, once `retryAt` has come.
class CandidateDeferred : public std::runtime_error {
  public:
    explicit CandidateDeferred(Date retryAt)
        : std::runtime_error("The recovery candidate is set aside for now."), retryAt_(retryAt) {}

    Date retryAt() const { return retryAt_; }

  private:
    Date retryAt_;
};

}  // namespace inkvault
