// The argument parser: an argument vector becomes one command with its values and the global
// options, or a usage error. Every word is compared exactly and case-sensitively; there are no
// abbreviations, short options or "--name=value" forms.
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <locale.h>

#include "InkvaultApp/cli/CLICommand.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIProcessEntry.hpp"
#include "platform/ISO8601.hpp"

namespace inkvault {

namespace {

using Words = std::vector<std::string>;

CLIError invalidUsage(std::string message, CLIError::Details details = {}) {
    return CLIError("invalid_usage", std::move(message), CLIExitCode::usage, std::move(details));
}

CLIError expected(std::string_view syntax) {
    return invalidUsage("Expected " + std::string(syntax) + ".", {{"syntax", std::string(syntax)}});
}

std::string joinedWords(const Words& words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) {
            text += ' ';
        }
        text += word;
    }
    return text;
}

CLIError unknownCommand(const Words& words) {
    return CLIError::unknownCommand(joinedWords(words));
}

// The two count rules.

void requireWordCountEquals(const Words& words, std::size_t count, std::string_view syntax) {
    if (words.size() != count) {
        throw expected(syntax);
    }
}

void requireWordCountAtLeast(const Words& words, std::size_t count, std::string_view syntax) {
    if (words.size() < count) {
        throw expected(syntax);
    }
}

// Options: looked for among the words after the group and subcommand words; the first occurrence
// counts and its value is the next word, whatever it is.

std::optional<std::string> optionalOptionValue(std::string_view name, const Words& words) {
    const auto begin = words.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, words.size()));
    const auto found = std::find(begin, words.end(), name);
    if (found == words.end()) {
        return std::nullopt;
    }
    if (found + 1 == words.end()) {
        throw CLIError::missingArgument(name);
    }
    return *(found + 1);
}

std::string optionValue(std::string_view name, const Words& words,
                        const std::optional<std::string>& defaultValue = std::nullopt) {
    if (auto value = optionalOptionValue(name, words)) {
        return *value;
    }
    if (defaultValue) {
        return *defaultValue;
    }
    throw CLIError::missingArgument(name);
}

/// An optional sign, then ASCII digits and nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parseCount(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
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
        if (value < (lowest + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == lowest) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

std::int64_t countValue(std::string_view name, const std::string& value) {
    const auto count = parseCount(value);
    if (!count || *count < 1) {
        throw CLIError::invalidArgument(name, value);
    }
    return *count;
}

std::int64_t positiveIntOption(std::string_view name, const Words& words, std::int64_t defaultValue) {
    const auto value = optionalOptionValue(name, words);
    return value ? countValue(name, *value) : defaultValue;
}

std::optional<std::int64_t> optionalPositiveIntOption(std::string_view name, const Words& words) {
    const auto value = optionalOptionValue(name, words);
    if (!value) {
        return std::nullopt;
    }
    return countValue(name, *value);
}

UUID uuidOption(std::string_view name, const Words& words) {
    const std::string value = optionValue(name, words);
    const auto id = UUID::fromString(value);
    if (!id) {
        throw CLIError::invalidArgument(name, value);
    }
    return *id;
}

std::optional<Date> sinceOption(const Words& words) {
    constexpr std::string_view name = "--since";
    const auto value = optionalOptionValue(name, words);
    if (!value) {
        return std::nullopt;
    }
    auto date = parseISO8601(*value, FractionalSeconds::forbidden);
    if (!date) {
        date = parseISO8601(*value, FractionalSeconds::required);
    }
    if (!date) {
        throw CLIError::invalidArgument(name, *value);
    }
    return date;
}

template <class E>
std::optional<E> optionalEnumOption(std::string_view name, const Words& words) {
    const auto value = optionalOptionValue(name, words);
    if (!value) {
        return std::nullopt;
    }
    const auto parsed = fromRawValue<E>(*value);
    if (!parsed) {
        throw CLIError::invalidArgument(name, *value);
    }
    return parsed;
}

/// A path option (`--path`, `--destination`): absent, or a value that names something. An empty
/// value names no file or folder, so it is refused here as a usage error naming the option, before
/// anything runs or is recorded.
std::optional<CLIText> optionalPathOption(std::string_view name, const Words& words) {
    auto value = optionalOptionValue(name, words);
    if (!value) {
        return std::nullopt;
    }
    if (value->empty()) {
        throw CLIError::invalidArgument(name, *value);
    }
    return CLIText{std::move(*value)};
}

/// The `--timeout` value: non-empty, not starting with a blank, read completely by strtod in the
/// POSIX locale (decimal and hexadecimal forms, infinity, NaN), and greater than 0.
std::optional<double> parseTimeout(const std::string& text) {
    if (text.empty() || std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos) {
        return std::nullopt;
    }
    static const locale_t posixLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (posixLocale == static_cast<locale_t>(nullptr)) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = ::strtod_l(text.c_str(), &end, posixLocale);
    if (end != text.c_str() + text.size() || !(value > 0)) {
        return std::nullopt;
    }
    return value;
}

CLICommand command(CLICommandCase commandCase, CLICommand::Payload payload) {
    return CLICommand(commandCase, std::move(payload));
}

CLICommand simple(CLICommandCase commandCase) {
    return CLICommand(commandCase);
}

// One parser per group word with options or several subcommands.

CLICommand parseLogs(const Words& words) {
    if (words.size() < 2) {
        throw invalidUsage("Expected logs path, logs recent --limit <n>, or logs tail.");
    }
    const std::string& subcommand = words[1];
    if (subcommand == "path") {
        requireWordCountEquals(words, 2, "logs path");
        return simple(CLICommandCase::logsPath);
    }
    if (subcommand == "recent") {
        return command(CLICommandCase::logsRecent,
                       CLIPayload::Limit{positiveIntOption("--limit", words, 20)});
    }
    if (subcommand == "tail") {
        const auto limit = optionalPositiveIntOption("--limit", words);
        return command(CLICommandCase::logsTail, CLIPayload::Stream{limit, sinceOption(words)});
    }
    throw unknownCommand(words);
}

CLICommand parseEvents(const Words& words) {
    requireWordCountAtLeast(words, 2, "events list --limit <n>");
    const std::string& subcommand = words[1];
    if (subcommand == "list") {
        return command(CLICommandCase::eventsList,
                       CLIPayload::Limit{positiveIntOption("--limit", words, 20)});
    }
    if (subcommand == "watch") {
        const auto limit = optionalPositiveIntOption("--limit", words);
        return command(CLICommandCase::eventsWatch, CLIPayload::Stream{limit, sinceOption(words)});
    }
    throw unknownCommand(words);
}

struct NamedCase {
    std::string_view word;
    CLICommandCase commandCase;
};

/// A group of exactly two words whose second word names a case without payload.
CLICommand parseTwoWordGroup(const Words& words, std::string_view syntax, std::span<const NamedCase> cases) {
    requireWordCountEquals(words, 2, syntax);
    for (const auto& [word, commandCase] : cases) {
        if (words[1] == word) {
            return simple(commandCase);
        }
    }
    throw unknownCommand(words);
}

CLICommand parseMonitoring(const Words& words) {
    static constexpr NamedCase cases[]{{"enable", CLICommandCase::monitoringEnable},
                                       {"disable", CLICommandCase::monitoringDisable},
                                       {"stop-and-quit", CLICommandCase::monitoringStopAndQuit}};
    return parseTwoWordGroup(words, "monitoring enable|disable|stop-and-quit", cases);
}

CLICommand parseHelper(const Words& words) {
    static constexpr NamedCase cases[]{{"status", CLICommandCase::helperStatus},
                                       {"register", CLICommandCase::helperRegister},
                                       {"unregister", CLICommandCase::helperUnregister},
                                       {"open-login-items", CLICommandCase::helperOpenLoginItems}};
    return parseTwoWordGroup(words, "helper status|register|unregister|open-login-items", cases);
}

CLICommand parseSettings(const Words& words) {
    requireWordCountEquals(words, 3, "settings launch-at-login enable|disable");
    if (words[1] == "launch-at-login") {
        if (words[2] == "enable") {
            return simple(CLICommandCase::settingsLaunchAtLoginEnable);
        }
        if (words[2] == "disable") {
            return simple(CLICommandCase::settingsLaunchAtLoginDisable);
        }
    }
    throw unknownCommand(words);
}

CLICommand parseSource(const Words& words) {
    requireWordCountAtLeast(words, 2, "source recommended|list|get --source-id <uuid>");
    static constexpr struct {
        std::string_view word;
        std::string_view syntax;
        CLICommandCase commandCase;
    } withoutOptions[]{
        {"recommended", "source recommended", CLICommandCase::sourceRecommended},
        {"list", "source list", CLICommandCase::sourceList},
        {"create-default", "source create-default", CLICommandCase::sourceCreateDefault},
        {"reveal-recommended", "source reveal-recommended", CLICommandCase::sourceRevealRecommended},
    };
    const std::string& subcommand = words[1];
    for (const auto& form : withoutOptions) {
        if (subcommand == form.word) {
            requireWordCountEquals(words, 2, form.syntax);
            return simple(form.commandCase);
        }
    }
    static constexpr NamedCase sourceOnly[]{
        {"get", CLICommandCase::sourceGet},         {"enable", CLICommandCase::sourceEnable},
        {"disable", CLICommandCase::sourceDisable}, {"remove", CLICommandCase::sourceRemove},
        {"scan", CLICommandCase::sourceScan},       {"reveal", CLICommandCase::sourceReveal},
    };
    for (const auto& [word, commandCase] : sourceOnly) {
        if (subcommand == word) {
            return command(commandCase, CLIPayload::Source{uuidOption("--source-id", words)});
        }
    }
    if (subcommand == "add") {
        return command(CLICommandCase::sourceAdd,
                       CLIPayload::OptionalPath{optionalPathOption("--path", words)});
    }
    if (subcommand == "replace" || subcommand == "reauthorize") {
        const UUID sourceID = uuidOption("--source-id", words);
        return command(
            subcommand == "replace" ? CLICommandCase::sourceReplace : CLICommandCase::sourceReauthorize,
            CLIPayload::SourcePath{sourceID, optionalPathOption("--path", words)});
    }
    throw unknownCommand(words);
}

CLICommand parseHistory(const Words& words) {
    requireWordCountAtLeast(words, 2, "history list|get");
    const std::string& subcommand = words[1];
    if (subcommand == "list") {
        requireWordCountEquals(words, 2, "history list");
        return simple(CLICommandCase::historyList);
    }
    if (subcommand == "get" || subcommand == "delete") {
        return command(subcommand == "get" ? CLICommandCase::historyGet : CLICommandCase::historyDelete,
                       CLIPayload::History{uuidOption("--history-id", words)});
    }
    throw unknownCommand(words);
}

CLICommand parseSnapshot(const Words& words) {
    requireWordCountAtLeast(words, 2, "snapshot list|preview");
    const std::string& subcommand = words[1];
    if (subcommand == "list") {
        return command(CLICommandCase::snapshotList, CLIPayload::History{uuidOption("--history-id", words)});
    }
    if (subcommand == "preview") {
        const UUID historyID = uuidOption("--history-id", words);
        const UUID snapshotID = uuidOption("--snapshot-id", words);
        const std::string modeText = optionValue("--mode", words, "full");
        const auto mode = fromRawValue<CLISnapshotPreviewMode>(modeText);
        if (!mode) {
            throw CLIError::invalidArgument("--mode", modeText);
        }
        return command(CLICommandCase::snapshotPreview,
                       CLIPayload::SnapshotPreview{historyID, snapshotID, *mode});
    }
    if (subcommand == "restore-copy") {
        const UUID snapshotID = uuidOption("--snapshot-id", words);
        return command(
            CLICommandCase::snapshotRestoreCopy,
            CLIPayload::SnapshotRestoreCopy{snapshotID, optionalPathOption("--destination", words)});
    }
    static constexpr NamedCase snapshotOnly[]{
        {"operations", CLICommandCase::snapshotOperations},
        {"recover-through-word", CLICommandCase::snapshotRecoverThroughWord},
        {"retry-latest-operation", CLICommandCase::snapshotRetryLatestOperation},
        {"reveal-latest-artifact", CLICommandCase::snapshotRevealLatestArtifact},
        {"open-recovery-folder", CLICommandCase::snapshotOpenRecoveryFolder},
    };
    for (const auto& [word, commandCase] : snapshotOnly) {
        if (subcommand == word) {
            return command(commandCase, CLIPayload::Snapshot{uuidOption("--snapshot-id", words)});
        }
    }
    throw unknownCommand(words);
}

CLICommand parseCleanup(const Words& words) {
    static constexpr NamedCase cases[]{{"status", CLICommandCase::cleanupStatus},
                                       {"run", CLICommandCase::cleanupRun}};
    return parseTwoWordGroup(words, "cleanup status|run", cases);
}

CLICommand parseAdmin(const Words& words) {
    requireWordCountAtLeast(words, 2, "admin service-state|broker-lock|staged-candidates|protected-actions");
    static constexpr struct {
        std::string_view word;
        std::string_view syntax;
        CLICommandCase commandCase;
    } withoutOptions[]{
        {"service-state", "admin service-state", CLICommandCase::adminServiceState},
        {"broker-lock", "admin broker-lock", CLICommandCase::adminBrokerLock},
        {"process-protected-actions", "admin process-protected-actions",
         CLICommandCase::adminProcessProtectedActions},
        {"process-cleanups", "admin process-cleanups", CLICommandCase::adminProcessCleanups},
    };
    const std::string& subcommand = words[1];
    for (const auto& form : withoutOptions) {
        if (subcommand == form.word) {
            requireWordCountEquals(words, 2, form.syntax);
            return simple(form.commandCase);
        }
    }
    if (subcommand == "staged-candidates") {
        const auto status = optionalEnumOption<StagedCandidateStatus>("--status", words);
        return command(CLICommandCase::adminStagedCandidates,
                       CLIPayload::StagedCandidates{status, optionalPositiveIntOption("--limit", words)});
    }
    if (subcommand == "protected-actions") {
        const auto status = optionalEnumOption<ProtectedActionStatus>("--status", words);
        return command(CLICommandCase::adminProtectedActions,
                       CLIPayload::ProtectedActions{status, optionalPositiveIntOption("--limit", words)});
    }
    if (subcommand == "broker-scan-source") {
        return command(CLICommandCase::adminBrokerScanSource,
                       CLIPayload::Source{uuidOption("--source-id", words)});
    }
    throw unknownCommand(words);
}

CLICommand parseMaintenance(const Words& words) {
    static constexpr NamedCase cases[]{{"stats", CLICommandCase::maintenanceStats},
                                       {"run", CLICommandCase::maintenanceRun},
                                       {"scan-blob-store", CLICommandCase::maintenanceScanBlobStore},
                                       {"startup", CLICommandCase::maintenanceStartup}};
    return parseTwoWordGroup(words, "maintenance stats|run|scan-blob-store", cases);
}

CLICommand parseCommand(const Words& words) {
    if (words.empty()) {
        return simple(CLICommandCase::help);
    }
    const std::string& group = words.front();
    if (group == "help") {
        if (words.size() != 1) {
            throw invalidUsage("help does not take subcommands.");
        }
        return simple(CLICommandCase::help);
    }
    static constexpr struct {
        std::string_view group;
        std::string_view subcommand;
        std::string_view syntax;
        CLICommandCase commandCase;
    } twoWordForms[]{
        {"status", "get", "status get", CLICommandCase::statusGet},
        {"doctor", "run", "doctor run", CLICommandCase::doctorRun},
        {"paths", "get", "paths get", CLICommandCase::pathsGet},
        {"app", "foreground-status", "app foreground-status", CLICommandCase::appForegroundStatus},
        {"word", "open", "word open", CLICommandCase::wordOpen},
    };
    for (const auto& form : twoWordForms) {
        if (group == form.group) {
            requireWordCountEquals(words, 2, form.syntax);
            if (words[1] != form.subcommand) {
                throw unknownCommand(words);
            }
            return simple(form.commandCase);
        }
    }
    using GroupParser = CLICommand (*)(const Words&);
    static constexpr struct {
        std::string_view group;
        GroupParser parse;
    } groups[]{
        {"logs", parseLogs},       {"events", parseEvents},           {"monitoring", parseMonitoring},
        {"helper", parseHelper},   {"settings", parseSettings},       {"source", parseSource},
        {"history", parseHistory}, {"snapshot", parseSnapshot},       {"cleanup", parseCleanup},
        {"admin", parseAdmin},     {"maintenance", parseMaintenance},
    };
    for (const auto& [name, parse] : groups) {
        if (group == name) {
            return parse(words);
        }
    }
    throw unknownCommand(words);
}

}  // namespace

CLIInvocation CLIInvocation::fromArguments(const std::vector<std::string>& arguments) {
    Words words(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
    if (const auto launch = std::find(words.begin(), words.end(), commandLineLaunchArgument);
        launch != words.end()) {
        words.erase(launch);
    }

    CLIGlobalOptions options;
    Words commandWords;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--timeout") {
            if (i + 1 == words.size()) {
                throw CLIError::missingArgument("--timeout");
            }
            const std::string& value = words[++i];
            const auto timeout = parseTimeout(value);
            if (!timeout) {
                throw CLIError::invalidArgument("--timeout", value);
            }
            options.timeoutSeconds = timeout;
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
    return CLIInvocation{parseCommand(commandWords), options};
}

}  // namespace inkvault
