#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/model/EnumTable.hpp"
#include "InkvaultCore/model/JSONCoding.hpp"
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

/// Checks that `E` has exactly the cases of `rows` (member `value`), in their order, with the raw
/// values of member `raw`, and that every raw value, as text and as JSON, reads back as its case.
template <class Row, std::size_t N, TabledEnum E>
void expectRawValues(const Row (&rows)[N], E Row::*value, const char* Row::*raw) {
    ASSERT_EQ(allCases<E>().size(), N);
    for (std::size_t i = 0; i < N; ++i) {
        const E expected = rows[i].*value;
        const char* text = rows[i].*raw;
        EXPECT_EQ(allCases<E>()[i], expected) << text;
        EXPECT_EQ(rawValue(expected), text);
        EXPECT_EQ(fromRawValue<E>(text), expected) << text;
        EXPECT_EQ(nlohmann::json(expected), text);
        EXPECT_EQ(nlohmann::json(text).get<E>(), expected) << text;
    }
}

/// (field name, column) of every field, in declaration order.
template <Record R>
std::vector<std::pair<std::string, std::string>> fieldColumns() {
    std::vector<std::pair<std::string, std::string>> result;
    forEachField<R>([&](const auto& field) { result.emplace_back(field.name, field.column); });
    return result;
}

}  // namespace inkvault::testing
