#pragma once

#include <optional>
#include <string>

#include "platform/MainTask.hpp"

namespace inkvault {

/// Runs `task` as part of the awaiting task; the description of what it threw, or none.
inline MainTask<std::optional<std::string>> failureDescription(MainTask<> task) {
    std::exception_ptr failure;
    try {
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure ? std::optional(localizedDescription(failure)) : std::nullopt;
}

}  // namespace inkvault
