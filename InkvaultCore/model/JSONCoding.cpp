/*
 * Converts identifiers, dates and bytes to and from their JSON forms. Each reader checks the kind
 * of JSON value, parses it, and stores or returns the result only after success, so a failed read
 * throws `JSONDecodingError` and leaves the caller's value unchanged.
 */
#include "InkvaultCore/model/JSONCoding.hpp"

#include "platform/Base64.hpp"
#include "platform/ISO8601.hpp"

namespace inkvault {

void to_json(nlohmann::json& json, const UUID& id) { json = id.uuidString(); }

void from_json(const nlohmann::json& json, UUID& id) {
    // This check must come before `get_ref`, which throws nlohmann's own exception for a value
    // that is not text.
    if (!json.is_string()) {
        throw JSONDecodingError("expected a UUID text");
    }
    const auto parsed = UUID::fromString(json.get_ref<const std::string&>());
    if (!parsed) {
        throw JSONDecodingError("\"" + json.get<std::string>() + "\" is not a UUID");
    }
    id = *parsed;
}

void to_json(nlohmann::json& json, const Date& date) { json = formatISO8601Exact(date); }

void from_json(const nlohmann::json& json, Date& date) {
    // Numbers are taken before the text check, which would otherwise reject them.
    if (json.is_number()) {
        date = Date(json.get<double>());
        return;
    }
    if (!json.is_string()) {
        throw JSONDecodingError("expected an ISO-8601 date text");
    }
    const auto parsed = parseISO8601(json.get_ref<const std::string&>());
    if (!parsed) {
        throw JSONDecodingError("\"" + json.get<std::string>() + "\" is not an ISO-8601 date");
    }
    date = *parsed;
}

nlohmann::json JSONValueCodec<Bytes>::encode(const Bytes& value) { return base64Encode(value); }

Bytes JSONValueCodec<Bytes>::decode(const nlohmann::json& json) {
    if (!json.is_string()) {
        throw JSONDecodingError("expected Base64 text");
    }
    auto bytes = base64Decode(json.get_ref<const std::string&>());
    if (!bytes) {
        throw JSONDecodingError("invalid Base64 text");
    }
    // `*bytes` is an lvalue, so without the move the whole buffer would be copied.
    return std::move(*bytes);
}

}  // namespace inkvault
