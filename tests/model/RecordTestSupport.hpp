#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "InkvaultCore/model/Record.hpp"
#include "platform/UUID.hpp"

namespace inkvault::testing {

/// 00000000-0000-0000-0000-0000000000NN.
inline UUID uuid(std::uint8_t n) {
    UUID::Bytes bytes{};
    bytes[15] = n;
    return UUID(bytes);
}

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
