#pragma once

#include <stop_token>

#include "platform/Errors.hpp"

namespace inkvault {

/// Throws `CancellationError` when a stop has been requested through `stopToken`: the check a long
/// operation makes between its files, rows or chunks.
inline void throwIfStopRequested(const std::stop_token& stopToken) {
    if (stopToken.stop_requested()) {
        throw CancellationError();
    }
}

}  // namespace inkvault
