#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "InkvaultCore/model/EnumTable.hpp"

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
/// The table gives the record's JSON form (keys = field names, absent optionals left out; in
/// `JSONCoding.hpp`) and is what the store uses to bind and decode rows.
template <class R>
concept Record = std::is_class_v<R> && requires {
    recordFields(std::type_identity<R>{});
};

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

}  // namespace inkvault
