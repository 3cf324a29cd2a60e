#pragma once

#include <chrono>
#include <functional>

namespace inkvault::testing {

/// Serves the Qt event loop until `done` answers true or `timeout` has passed; whether it did.
bool processEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Serves the Qt event loop for `duration`.
void processEventsFor(std::chrono::milliseconds duration);

}  // namespace inkvault::testing
