#pragma once

#include <stdexcept>

namespace inkvault {

/// Thrown by work that ended early because its task was cancelled (a stop was requested through
/// its `std::stop_token`). Callers tell it apart from every other error: a cancelled operation
/// ended on request and is not reported as a failure.
class CancellationError : public std::runtime_error {
  public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

}  // namespace inkvault
