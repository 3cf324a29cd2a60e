#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultApp/cli/CLICommand.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultCore/model/EnumTable.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The words of one command after the global options were taken out, and the readers of its
/// options that every command group shares, written by hand (`--timeout`, a global option, is read
/// by `strtod_l` in the POSIX locale). Every word is compared exactly and case-sensitively;
/// there are no abbreviations, short options or "--name=value" forms. Options are looked for among
/// the words after the group and subcommand words; the first occurrence counts and its value is the
/// next word, whatever it is. Every reader throws `CLIError` (exit class `usage`).
class CLIWords {
  public:
    explicit CLIWords(std::vector<std::string> words) : words_(std::move(words)) {}

    std::size_t size() const { return words_.size(); }
    const std::string& operator[](std::size_t index) const { return words_[index]; }

    /// "invalid_usage" with `message`.
    static CLIError invalidUsage(std::string message, CLIError::Details details = {});
    /// "unknown_command" naming all the words.
    CLIError unknownCommand() const;

    /// "Expected <syntax>." unless there are exactly / at least `count` words.
    void requireCount(std::size_t count, std::string_view syntax) const;
    void requireAtLeast(std::size_t count, std::string_view syntax) const;

    /// The value of option `name`; none when it is absent, "missing_argument" when no word follows.
    std::optional<std::string> optionalValue(std::string_view name) const;
    /// The same, with `defaultValue` for an absent option; "missing_argument" without one.
    std::string value(std::string_view name,
                      const std::optional<std::string>& defaultValue = std::nullopt) const;
    /// A count of at least 1 (an optional sign, then ASCII digits, within the signed 64-bit range).
    std::int64_t positiveInt(std::string_view name, std::int64_t defaultValue) const;
    std::optional<std::int64_t> optionalPositiveInt(std::string_view name) const;
    UUID uuid(std::string_view name) const;
    /// `--since`: an ISO 8601 instant with or without fractional seconds.
    std::optional<Date> since() const;
    /// A path option (`--path`, `--destination`): absent, or a value that names something. An empty
    /// value names no file or folder, so it is refused here as a usage error naming the option, before
    /// anything runs or is recorded.
    std::optional<CLIText> optionalPath(std::string_view name) const;

    /// The raw value of an enumeration option; "invalid_argument" for another text.
    template <class E>
    std::optional<E> optionalEnum(std::string_view name) const {
        const auto text = optionalValue(name);
        return text ? std::optional(enumValueOf<E>(name, *text)) : std::nullopt;
    }
    /// The same with `defaultText` for an absent option.
    template <class E>
    E enumValue(std::string_view name, const std::string& defaultText) const {
        return enumValueOf<E>(name, value(name, defaultText));
    }

  private:
    template <class E>
    static E enumValueOf(std::string_view name, const std::string& text) {
        const auto parsed = fromRawValue<E>(text);
        if (!parsed) {
            throw CLIError::invalidArgument(name, text);
        }
        return *parsed;
    }

    std::vector<std::string> words_;
};

}  // namespace inkvault
