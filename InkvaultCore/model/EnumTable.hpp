#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "InkvaultCore/model/JSONDecodingError.hpp"

namespace inkvault {

/// One case of an enumeration and its raw value: the text under which the case is stored,
/// encoded and printed.
template <class E>
struct EnumCase {
    E value;
    std::string_view rawValue;
};

/// An enumeration with a raw-value table: a function `enumCases(E)`, found by argument-dependent
/// lookup, returns its cases in declaration order:
///
///     enum class Fruit { apple, pear };
///     constexpr auto enumCases(Fruit) {
///         return std::to_array<EnumCase<Fruit>>({{Fruit::apple, "apple"}, {Fruit::pear, "pear"}});
///     }
///
/// The table gives `rawValue`, `fromRawValue`, `allCases`, hashing by raw value and the JSON form
/// (the raw value as one string).
template <class E>
concept TabledEnum = std::is_enum_v<E> && requires(E e) {
    { enumCases(e)[0] } -> std::convertible_to<EnumCase<E>>;
};

template <TabledEnum E>
constexpr std::string_view rawValue(E value) {
    for (const auto& entry : enumCases(E{})) {
        if (entry.value == value) {
            return entry.rawValue;
        }
    }
    return {};
}

/// The case whose raw value is exactly `text` (case-sensitive); any other text gives no value.
template <TabledEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
    for (const auto& entry : enumCases(E{})) {
        if (entry.rawValue == text) {
            return entry.value;
        }
    }
    return std::nullopt;
}

/// Every case, in declaration order.
template <TabledEnum E>
constexpr auto allCases() {
    constexpr auto table = enumCases(E{});
    std::array<E, table.size()> cases{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        cases[i] = table[i].value;
    }
    return cases;
}

/// Hashes an enumeration by its raw value text.
struct RawValueHash {
    template <TabledEnum E>
    std::size_t operator()(E value) const noexcept {
        return std::hash<std::string_view>{}(rawValue(value));
    }
};

}  // namespace inkvault

/// Enumerations with a raw-value table hash by their raw value text.
template <inkvault::TabledEnum E>
struct std::hash<E> {
    std::size_t operator()(E value) const noexcept { return inkvault::RawValueHash{}(value); }
};

/// The JSON form of an enumeration with a raw-value table is its raw value; reading any other
/// text throws `JSONDecodingError`. It stands beside the table (over nlohmann's forward header), so
/// that no file converts an enumeration without it: nlohmann would write the number instead.
template <inkvault::TabledEnum E>
struct nlohmann::adl_serializer<E> {
    template <class BasicJSON>
    static void to_json(BasicJSON& json, E value) {
        json = std::string(inkvault::rawValue(value));
    }
    template <class BasicJSON>
    static void from_json(const BasicJSON& json, E& value) {
        if (!json.is_string()) {
            throw inkvault::JSONDecodingError("expected a text value");
        }
        const auto& text = json.template get_ref<const std::string&>();
        const auto parsed = inkvault::fromRawValue<E>(text);
        if (!parsed) {
            throw inkvault::JSONDecodingError("\"" + text + "\" is not a valid value");
        }
        value = *parsed;
    }
};
