#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "InkvaultCore/model/EnumTable.hpp"
#include "InkvaultCore/model/JSONCoding.hpp"

namespace inkvault {

/// One field of a record: its name (also its JSON key), the member that holds it and, for records
/// stored in a table, its column.
template <class R, class M>
struct Field {
    using RecordType = R;
    using ValueType = M;

    std::string_view name;
    M R::*member;
    std::string_view column;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member, std::string_view column = {}) {
    return {name, member, column};
}

/// A record with a field table: a function `recordFields(std::type_identity<R>)`, found by
/// argument-dependent lookup, returns a tuple of its fields in declaration order:
///
///     struct Pet { UUID id; std::optional<std::string> name; bool operator==(const Pet&) const = default; };
///     constexpr auto recordFields(std::type_identity<Pet>) {
///         return std::tuple{field("id", &Pet::id, "id"), field("name", &Pet::name, "name")};
///     }
///
/// The table gives the record's JSON form (keys = field names, absent optionals left out) and is
/// what the store uses to bind and decode rows.
template <class R>
concept Record = std::is_class_v<R> && requires { recordFields(std::type_identity<R>{}); };

template <Record R>
constexpr auto fieldsOf() {
    return recordFields(std::type_identity<R>{});
}

/// Calls `visit(field)` for every field of `R`, in declaration order.
template <Record R, class Visitor>
constexpr void forEachField(Visitor&& visit) {
    std::apply([&](const auto&... fields) { (visit(fields), ...); }, fieldsOf<R>());
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool isOptional = IsOptional<T>::value;

/// The record's JSON object: one key per field; an absent optional field is left out.
template <Record R>
nlohmann::json encodeJSON(const R& record) {
    auto object = nlohmann::json::object();
    forEachField<R>([&](const auto& field) {
        using M = typename std::decay_t<decltype(field)>::ValueType;
        const auto& value = record.*(field.member);
        if constexpr (isOptional<M>) {
            if (value) {
                object[std::string(field.name)] = JSONValueCodec<typename M::value_type>::encode(*value);
            }
        } else {
            object[std::string(field.name)] = JSONValueCodec<M>::encode(value);
        }
    });
    return object;
}

/// Reads a record from its JSON object. A missing (or null) required key, or a value of the wrong
/// form, throws `JSONDecodingError`; a missing or null optional key gives an absent field; keys
/// that are not fields are ignored.
template <Record R>
R decodeJSON(const nlohmann::json& json) {
    if (!json.is_object()) {
        throw JSONDecodingError("expected a JSON object");
    }
    R record{};
    forEachField<R>([&](const auto& field) {
        using M = typename std::decay_t<decltype(field)>::ValueType;
        const std::string key(field.name);
        const auto found = json.find(key);
        const bool present = found != json.end() && !found->is_null();
        if (!present) {
            if constexpr (isOptional<M>) {
                record.*(field.member) = std::nullopt;
                return;
            } else {
                throw JSONDecodingError("missing required key \"" + key + "\"");
            }
        }
        try {
            if constexpr (isOptional<M>) {
                record.*(field.member) = JSONValueCodec<typename M::value_type>::decode(*found);
            } else {
                record.*(field.member) = JSONValueCodec<M>::decode(*found);
            }
        } catch (const JSONDecodingError& error) {
            throw JSONDecodingError("key \"" + key + "\": " + error.message());
        }
    });
    return record;
}

template <Record R>
void to_json(nlohmann::json& json, const R& record) {
    json = encodeJSON(record);
}

template <Record R>
void from_json(const nlohmann::json& json, R& record) {
    record = decodeJSON<R>(json);
}

}  // namespace inkvault
