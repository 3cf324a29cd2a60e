// The argument parser: an argument vector becomes one command with its values and the global
// options, or a usage error. The global options are taken out first; the first word then leads to
// its command group, whose usage check runs before the row the words name reads its values.
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <locale.h>

#include "InkvaultApp/cli/CLICommand.hpp"
#include "InkvaultApp/cli/CLICommandTable.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIWords.hpp"
#include "platform/ISO8601.hpp"
#include "platform/ProcessTable.hpp"

namespace inkvault {

namespace {

using Words = std::vector<std::string>;

// Builds the error without throwing it, so the count checks below write the `throw` themselves.
// The syntax goes into the message and, unchanged, into the details.
CLIError expected(std::string_view syntax) {
    return CLIWords::invalidUsage("Expected " + std::string(syntax) + ".", {{"syntax", std::string(syntax)}});
}

/// An optional sign, then ASCII digits and nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parseCount(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches a bare "+" or "-" as well as empty text; without it the loop would run zero times
    // and report 0.
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulate as a negative number so the most negative value fits too.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        // Tests before multiplying, because signed overflow is undefined. With value
        // -922337203685477580, digit 8 passes and gives exactly the lowest value, while digit 9
        // moves the limit to -922337203685477579 and is refused.
        if (value < (lowest + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        // The lowest value has no positive counterpart, so "9223372036854775808" is refused here
        // while "-9223372036854775808" is accepted.
        if (value == lowest) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

// Malformed, out-of-range, zero and negative text all end in the same error, which carries the
// option name and the text as typed. "+5" is accepted as 5.
std::int64_t countValue(std::string_view name, const std::string& value) {
    const auto count = parseCount(value);
    if (!count || *count < 1) {
        throw CLIError::invalidArgument(name, value);
    }
    return *count;
}

/// The `--timeout` value: non-empty, not starting with a blank, read completely by strtod in the
/// POSIX locale (decimal and hexadecimal forms, infinity, NaN), and greater than 0.
std::optional<double> parseTimeout(const std::string& text) {
    // strtod skips leading blanks by itself, so " 5" has to be refused before the call. The empty
    // test comes first because `front()` needs a character.
    if (text.empty() || std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos) {
        return std::nullopt;
    }
    // Created once, on the first call, and kept for the life of the process. An explicit locale
    // keeps "." as the decimal point whatever locale the process has set.
    static const locale_t posixLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (posixLocale == static_cast<locale_t>(nullptr)) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = ::strtod_l(text.c_str(), &end, posixLocale);
    // "5s" stops at the "s" and is refused. The negated comparison also refuses NaN, which `value
    // <= 0` would let through; infinity passes.
    if (end != text.c_str() + text.size() || !(value > 0)) {
        return std::nullopt;
    }
    return value;
}

/// The first word leads to its group: the group's usage check, then the row its words name.
/// No words at all is `help`.
CLICommand parseCommand(Words words) {
    // Gives the loop below a first word to compare.
    if (words.empty()) {
        words.emplace_back("help");
    }
    const CLIWords reader(std::move(words));
    for (const CLICommandGroup* group : commandGroups()) {
        for (const CLIGroupWord& groupWord : group->words) {
            if (reader[0] != groupWord.word) {
                continue;
            }
            // Throws on wrong usage before any row is tried, so a row's reader can rely on what
            // its group has checked.
            groupWord.check(reader);
            for (const CLICommandRow& row : group->rows) {
                // The first row that matches wins, so the order of rows within a group matters
                // when two could match.
                if (row.isNamedBy(reader)) {
                    return CLICommand(row.commandCase, row.parse.read(reader, row));
                }
            }
            // Once the first word has matched, later groups are not tried: a known first word with
            // no matching row gives the same error as an unknown one.
            throw reader.unknownCommand();
        }
    }
    throw reader.unknownCommand();
}

}  // namespace

CLIError CLIWords::invalidUsage(std::string message, CLIError::Details details) {
    return CLIError("invalid_usage", std::move(message), CLIExitCode::usage, std::move(details));
}

// Joins the command words with single spaces. The global options are already gone, so `a --pretty
// b` is reported as "a b".
CLIError CLIWords::unknownCommand() const {
    std::string text;
    for (const auto& word : words_) {
        if (!text.empty()) {
            text += ' ';
        }
        text += word;
    }
    return CLIError::unknownCommand(text);
}

// Counts every command word, including option names and their values: `a b --limit 20` is 4.
void CLIWords::requireCount(std::size_t count, std::string_view syntax) const {
    if (words_.size() != count) {
        throw expected(syntax);
    }
}

void CLIWords::requireAtLeast(std::size_t count, std::string_view syntax) const {
    if (words_.size() < count) {
        throw expected(syntax);
    }
}

// The search starts at the third word, since the first two can name the command; `min` keeps the
// start within a shorter vector. The first occurrence wins, and the word after it is taken as it
// stands, even when it begins with "--".
std::optional<std::string> CLIWords::optionalValue(std::string_view name) const {
    const auto begin = words_.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, words_.size()));
    const auto found = std::find(begin, words_.end(), name);
    if (found == words_.end()) {
        return std::nullopt;
    }
    if (found + 1 == words_.end()) {
        throw CLIError::missingArgument(name);
    }
    return *(found + 1);
}

// An empty value that was typed still counts as given, so the default replaces an absent option
// but not an empty one.
std::string CLIWords::value(std::string_view name, const std::optional<std::string>& defaultValue) const {
    if (auto found = optionalValue(name)) {
        return *found;
    }
    if (defaultValue) {
        return *defaultValue;
    }
    throw CLIError::missingArgument(name);
}

// The range check applies to typed text; the default is returned as passed in.
std::int64_t CLIWords::positiveInt(std::string_view name, std::int64_t defaultValue) const {
    const auto found = optionalValue(name);
    return found ? countValue(name, *found) : defaultValue;
}

std::optional<std::int64_t> CLIWords::optionalPositiveInt(std::string_view name) const {
    const auto found = optionalValue(name);
    if (!found) {
        return std::nullopt;
    }
    return countValue(name, *found);
}

// A required option: its absence and a malformed value give different errors.
UUID CLIWords::uuid(std::string_view name) const {
    const std::string text = value(name);
    const auto id = UUID::fromString(text);
    if (!id) {
        throw CLIError::invalidArgument(name, text);
    }
    return *id;
}

std::optional<Date> CLIWords::since() const {
    constexpr std::string_view name = "--since";
    const auto text = optionalValue(name);
    if (!text) {
        return std::nullopt;
    }
    // Each call accepts one form, so two are needed: "2024-01-02T03:04:05Z" is read by the first,
    // "2024-01-02T03:04:05.250Z" by the second.
    auto date = parseISO8601(*text, FractionalSeconds::forbidden);
    if (!date) {
        date = parseISO8601(*text, FractionalSeconds::required);
    }
    if (!date) {
        throw CLIError::invalidArgument(name, *text);
    }
    return date;
}

std::optional<CLIText> CLIWords::optionalPath(std::string_view name) const {
    auto text = optionalValue(name);
    if (!text) {
        return std::nullopt;
    }
    // An empty path is an error, not the same as leaving the option out.
    if (text->empty()) {
        throw CLIError::invalidArgument(name, *text);
    }
    return CLIText{std::move(*text)};
}

CLIInvocation CLIInvocation::fromArguments(const std::vector<std::string>& arguments) {
    // Skips the program name; the test keeps the start iterator valid when the vector is empty.
    Words words(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
    // Removes one occurrence, wherever it stands; a second one would stay and be read as a command
    // word.
    if (const auto launch = std::find(words.begin(), words.end(), ApplicationLaunchArgument::commandLine);
        launch != words.end()) {
        words.erase(launch);
    }

    CLIGlobalOptions options;
    Words commandWords;
    // Global options are recognized at any position, even between a command's option and its
    // value, so a command never sees these words.
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--timeout") {
            if (i + 1 == words.size()) {
                throw CLIError::missingArgument("--timeout");
            }
            // Consumes the next word whatever it is: `--timeout --pretty` fails with "--pretty" as
            // the invalid value. When the option is repeated, the last value stays.
            const std::string& value = words[++i];
            const auto timeout = parseTimeout(value);
            if (!timeout) {
                throw CLIError::invalidArgument("--timeout", value);
            }
            options.timeoutSeconds = Seconds(*timeout);
        } else if (word == "--interactive") {
            options.interactive = true;
        } else if (word == "--pretty") {
            options.pretty = true;
        } else if (word == "--no-open") {
            options.noOpen = true;
        } else if (word == "--force") {
            options.force = true;
        } else {
            commandWords.push_back(word);
        }
    }
    // Runs after the whole loop, so a bad `--timeout` is reported before any error in the command
    // words.
    return CLIInvocation{parseCommand(std::move(commandWords)), options};
}

}  // namespace inkvault
