#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "InkvaultCore/model/EnumTable.hpp"
#include "InkvaultCore/model/JSONDecodingError.hpp"
#include "InkvaultCore/model/Record.hpp"
#include "platform/Bytes.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

/// The JSON forms of records and shared values, apart from the records themselves: a file that
/// encodes or decodes JSON includes this header (and with it nlohmann's whole library); one that
/// only uses records does not.

namespace inkvault {

/// JSON forms of the shared value types: identifiers as upper-case UUID text (read ignoring
/// case), time points as ISO-8601 text with exactly the fractional seconds needed (a number of
/// seconds since 1970 is read too).
void to_json(nlohmann::json& json, const UUID& id);
void from_json(const nlohmann::json& json, UUID& id);
void to_json(nlohmann::json& json, const Date& date);
void from_json(const nlohmann::json& json, Date& date);

/// How one field value is written and read. Bytes are Base64 text; integers must be whole
/// numbers; everything else follows nlohmann's conversions and the `to_json`/`from_json`
/// functions found for the type.
template <class T>
struct JSONValueCodec {
    static nlohmann::json encode(const T& value) { return nlohmann::json(value); }
    static T decode(const nlohmann::json& json) {
        if constexpr (std::is_same_v<T, bool>) {
            if (!json.is_boolean()) {
                throw JSONDecodingError("expected a boolean");
            }
        } else if constexpr (std::is_integral_v<T>) {
            if (!json.is_number_integer()) {
                throw JSONDecodingError("expected a whole number");
            }
            // nlohmann converts an integer that does not fit by wrapping it around.
            const bool fits = json.is_number_unsigned() ? std::in_range<T>(json.get<std::uint64_t>())
                                                        : std::in_range<T>(json.get<std::int64_t>());
            if (!fits) {
                throw JSONDecodingError("the number " + json.dump() + " is out of range");
            }
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!json.is_number()) {
                throw JSONDecodingError("expected a number");
            }
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (!json.is_string()) {
                throw JSONDecodingError("expected a text value");
            }
        }
        try {
            return json.get<T>();
        } catch (const nlohmann::json::exception& error) {
            throw JSONDecodingError(error.what());
        }
    }
};

template <>
struct JSONValueCodec<Bytes> {
    static nlohmann::json encode(const Bytes& value);
    static Bytes decode(const nlohmann::json& json);
};

template <class T>
struct JSONValueCodec<std::vector<T>> {
    static nlohmann::json encode(const std::vector<T>& values) {
        auto array = nlohmann::json::array();
        for (const auto& value : values) {
            array.push_back(JSONValueCodec<T>::encode(value));
        }
        return array;
    }
    static std::vector<T> decode(const nlohmann::json& json) {
        if (!json.is_array()) {
            throw JSONDecodingError("expected an array");
        }
        std::vector<T> values;
        values.reserve(json.size());
        for (const auto& element : json) {
            values.push_back(JSONValueCodec<T>::decode(element));
        }
        return values;
    }
};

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
