#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "InkvaultCore/model/Record.hpp"
#include "platform/UUID.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

inline std::set<std::string> keysOf(const nlohmann::json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.insert(key);
    }
    return keys;
}

/// (field name, column) of every field, in declaration order.
template <Record R>
std::vector<std::pair<std::string, std::string>> fieldColumns() {
    std::vector<std::pair<std::string, std::string>> result;
    forEachField<R>([&](const auto& field) { result.emplace_back(field.name, field.column); });
    return result;
}

}  // namespace inkvault::testing
