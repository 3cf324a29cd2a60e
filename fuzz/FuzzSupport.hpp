#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "InkvaultCore/model/UnicodeText.hpp"

namespace inkvault::fuzzing {

/// Stops the run with a crash report when a property the preview promises does not hold.
inline void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

inline void requireValidUTF8(std::string_view text) {
    require(isValidUTF8(text));
}

}  // namespace inkvault::fuzzing
