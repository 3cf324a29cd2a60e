#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "InkvaultCore/model/EnumTable.hpp"
#include "InkvaultCore/model/JSONCoding.hpp"
#include "InkvaultCore/model/Record.hpp"
#include "platform/Date.hpp"
#include "platform/Errors.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// A value that has no JSON form: a number that is not finite (NaN or an infinity).
class CLIJSONEncodingError : public DomainError {
  public:
    explicit CLIJSONEncodingError(const std::string& message)
        : DomainError("Inkvault.CLI.JSON", 1, message) {}
};

namespace cli_json_detail {

/// The positions of a record's fields in the order of their names, worked out by the compiler. Two
/// fields of one name would be one key of the document: the record does not compile.
template <Record R>
consteval auto sortedFieldOrder() {
    constexpr auto fields = fieldsOf<R>();
    constexpr std::size_t count = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
    std::array<std::string_view, count> names{};
    std::size_t next = 0;
    std::apply([&](const auto&... field) { ((names[next++] = field.name), ...); }, fields);
    std::array<std::size_t, count> order{};
    for (std::size_t position = 0; position < count; ++position) {
        order[position] = position;
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    for (std::size_t position = 1; position < count; ++position) {
        if (names[order[position - 1]] == names[order[position]]) {
            throw "two fields of a record share one name";
        }
    }
    return order;
}

template <Record R>
inline constexpr auto fieldTable = fieldsOf<R>();

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsTextKeyedMap : std::false_type {};
template <class T, class Less>
    requires std::same_as<Less, std::less<std::string>> || std::same_as<Less, std::less<>>
struct IsTextKeyedMap<std::map<std::string, T, Less>> : std::true_type {};

}  // namespace cli_json_detail

/// Writes a value's JSON text straight from its fields, without building a document first: the same
/// text as nlohmann's writer gives for the value's document (`nlohmann::json(value)`), with the
/// command line's rules: keys sorted by name at every depth, compact on one line or pretty-printed
/// (two-space indent), ill-formed UTF-8 in texts written as U+FFFD, a number that is not finite
/// refused with `CLIJSONEncodingError`. Records (field tables: absent optionals left out; a list of
/// bytes as Base64, as the record's own JSON form has it), texts, whole numbers, truth values,
/// identifiers, dates, enumerations, lists and maps with text keys are written here; every other
/// value goes through nlohmann's writer (`dump`, its text moved to the current depth), as do texts
/// other than plain printable ASCII.
class CLIJSONWriter {
  public:
    explicit CLIJSONWriter(bool pretty) : pretty_(pretty) {}
    CLIJSONWriter(const CLIJSONWriter&) = delete;
    CLIJSONWriter& operator=(const CLIJSONWriter&) = delete;

    template <class T>
    void write(const T& value) {
        using namespace cli_json_detail;
        if constexpr (std::same_as<T, nlohmann::json>) {
            writeDocument(value);
        } else if constexpr (Record<T>) {
            writeRecord(value);
        } else if constexpr (TabledEnum<T>) {
            writeText(rawValue(value));
        } else if constexpr (std::same_as<T, bool>) {
            text_ += value ? "true" : "false";
        } else if constexpr (std::integral<T>) {
            writeInteger(value);
        } else if constexpr (std::floating_point<T>) {
            writeNumber(static_cast<double>(value));
        } else if constexpr (std::convertible_to<const T&, std::string_view>) {
            writeText(std::string_view(value));
        } else if constexpr (std::same_as<T, UUID>) {
            writeText(value.uuidString());
        } else if constexpr (std::same_as<T, Date>) {
            writeDate(value);
        } else if constexpr (IsVector<T>::value) {
            writeArray(value, [this](const auto& element) { write(element); });
        } else if constexpr (IsTextKeyedMap<T>::value) {
            open('{');
            for (const auto& [key, element] : value) {
                nextMember(key);
                write(element);
            }
            close('}');
        } else {
            writeDocument(nlohmann::json(value));
        }
    }

    /// The text written, with its one closing line feed.
    std::string finish() &&;

  private:
    /// A field's value as the record's JSON form writes it (`JSONValueCodec`): bytes as Base64, and
    /// the same within lists.
    template <class T>
    void writeFieldValue(const T& value) {
        if constexpr (std::same_as<T, Bytes>) {
            writeDocument(JSONValueCodec<Bytes>::encode(value));
        } else if constexpr (cli_json_detail::IsVector<T>::value) {
            writeArray(value, [this](const auto& element) { writeFieldValue(element); });
        } else {
            write(value);
        }
    }

    template <class List, class WriteElement>
    void writeArray(const List& list, WriteElement writeElement) {
        open('[');
        for (const auto& element : list) {
            nextElement();
            writeElement(element);
        }
        close(']');
    }

    template <Record R>
    void writeRecord(const R& record) {
        static constexpr auto order = cli_json_detail::sortedFieldOrder<R>();
        open('{');
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (writeField(std::get<order[I]>(cli_json_detail::fieldTable<R>), record), ...);
        }(std::make_index_sequence<order.size()>{});
        close('}');
    }

    template <class F, class R>
    void writeField(const F& field, const R& record) {
        const auto& value = record.*(field.member);
        if constexpr (isOptional<typename F::ValueType>) {
            if (value) {
                nextMember(field.name);
                writeFieldValue(*value);
            }
        } else {
            nextMember(field.name);
            writeFieldValue(value);
        }
    }

    /// Opens an object (`{`) or an array (`[`).
    void open(char bracket);
    /// Closes the innermost object or array with its closing bracket, on a line of its own when
    /// pretty-printed and not empty.
    void close(char bracket);
    /// Starts the next member of the open object: separator, indent and key.
    void nextMember(std::string_view key);
    /// Starts the next element of the open array: separator and indent.
    void nextElement();
    void writeText(std::string_view text);
    template <std::integral I>
    void writeInteger(I value) {
        char digits[24];
        text_.append(digits, std::to_chars(std::begin(digits), std::end(digits), value).ptr);
    }
    void writeNumber(double value);
    void writeDate(const Date& date);
    /// A value through nlohmann's writer (`dump`, with the same settings), at the current depth.
    void writeDocument(const nlohmann::json& document);

    std::string text_;
    bool pretty_;
    /// One entry per open object or array: whether nothing is in it yet.
    std::vector<bool> empty_;
};

}  // namespace inkvault
