// The join of the command groups, and what is looked up in it: a case's row, its identifier, its
// catalogue row and its payload type, and the catalogue in `help` order.
#include "InkvaultApp/cli/CLICommandTable.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "InkvaultApp/cli/CLICommandCase.hpp"

namespace inkvault {

namespace {

std::vector<std::int32_t> everyExitCode() {
    std::vector<std::int32_t> codes;
    for (const CLIExitCode code : allCLIExitCodes) {
        codes.push_back(rawValue(code));
    }
    return codes;
}

// Counts spaces and adds one, so "source get" gives 2. This relies on single spaces between words;
// an empty text would give 1.
std::size_t wordCount(std::string_view words) {
    return static_cast<std::size_t>(std::count(words.begin(), words.end(), ' ')) + 1;
}

// The count comes from the command's name alone, while the full syntax is passed along as the
// usage text.
CLICommand::Payload readNoValues(const CLIWords& words, const CLICommandRow& row) {
    words.requireCount(wordCount(row.words()), row.metadata.syntax);
    return std::monostate{};
}

/// The catalogue rows of one phase, group after group.
std::vector<CLICommandMetadata> phaseRows(std::int64_t phase) {
    std::vector<CLICommandMetadata> rows;
    for (const CLICommandGroup* group : commandGroups()) {
        for (const CLICommandRow& row : group->rows) {
            // A phase other than 1, 2 or 3 is picked up by none of the tables, though
            // `commandRowOf` still finds the row.
            if (row.metadata.phase == phase) {
                rows.push_back(row.metadata);
            }
        }
    }
    return rows;
}

}  // namespace

// In "logs recent --limit <n>" the space at 4 precedes 'r' and is passed over; the one at 11
// precedes '-', so the result is "logs recent". The view points into `metadata.syntax` and must
// not outlive the row.
std::string_view CLICommandRow::words() const {
    const std::string_view syntax = metadata.syntax;
    for (std::size_t space = syntax.find(' '); space != std::string_view::npos;
         space = syntax.find(' ', space + 1)) {
        // The size test keeps a trailing space from causing a read past the end. A hyphen inside a
        // word, as in "foreground-status", does not end the name.
        if (space + 1 < syntax.size() && (syntax[space + 1] == '-' || syntax[space + 1] == '[')) {
            return syntax.substr(0, space);
        }
    }
    return syntax;
}

// Compares word by word and ignores whatever follows the name, so a name that begins a longer one
// matches that one too.
bool CLICommandRow::isNamedBy(const CLIWords& words) const {
    std::string_view rest = this->words();
    for (std::size_t index = 0;; ++index) {
        const std::size_t space = rest.find(' ');
        // The size test must come first, as it guards the subscript. On the last word `space` is
        // npos and `substr` yields the whole rest.
        if (index >= words.size() || words[index] != rest.substr(0, space)) {
            return false;
        }
        if (space == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(space + 1);
    }
}

CLICommandRow commandRow(CLICommandCase commandCase, const char* command, const char* syntax,
                         std::int64_t phase, const char* effect, unsigned flags, CLIParse parse,
                         CLIHandler handler, CLIOutputMode output) {
    using namespace CLIRowFlag;
    CLICommandMetadata metadata;
    metadata.command = command;
    metadata.syntax = syntax;
    metadata.phase = phase;
    metadata.effect = effect;
    metadata.requiresBundledApp = (flags & bundledApp) != 0;
    metadata.requiresBrokerLock = (flags & brokerLock) != 0;
    metadata.requiresInternalCLI = (flags & internalCLI) != 0;
    metadata.requiresForce = (flags & force) != 0;
    metadata.mayOpenWord = (flags & openWord) != 0;
    metadata.mayOpenFinder = (flags & openFinder) != 0;
    metadata.supportsNoOpen = (flags & noOpen) != 0;
    metadata.supportsInteractive = (flags & interactive) != 0;
    metadata.safeWhileAppRunning = (flags & safeWhileRunning) != 0;
    metadata.stdout = output;
    metadata.exitCodes = everyExitCode();
    // The members not listed keep their defaults; helpers such as `answersWithoutDatabase` set
    // them afterwards.
    return CLICommandRow{commandCase, std::move(metadata), parse, handler};
}

// A group's own `checkUsage` replaces the count rule entirely; `count` and `usage` are then not
// read.
void CLIGroupWord::check(const CLIWords& words) const {
    if (checkUsage != nullptr) {
        checkUsage(words);
    } else if (rule == exactly) {
        words.requireCount(count, usage);
    } else {
        words.requireAtLeast(count, usage);
    }
}

// `parsedBy` derives the payload index from this return type.
CLIPayload::Source readSourceID(const CLIWords& words) {
    return CLIPayload::Source{words.uuid("--source-id")};
}

CLIPayload::History readHistoryID(const CLIWords& words) {
    return CLIPayload::History{words.uuid("--history-id")};
}

// Index and reader must describe the same type, since `payloadIndex` reports the index without
// calling the reader.
CLIParse noValues() {
    return CLIParse{payloadIndexOf<std::monostate>(), readNoValues};
}

// The array is static because the span only refers to it.
std::span<const CLICommandGroup* const> commandGroups() {
    static const CLICommandGroup* const groups[]{
        &statusCommands(), &doctorCommands(),      &logsCommands(),     &serviceCommands(),
        &sourceCommands(), &historyCommands(),     &snapshotCommands(), &cleanupCommands(),
        &adminCommands(),  &maintenanceCommands(),
    };
    return groups;
}

// Builds an array indexed by case once, so later lookups need no search. It keeps pointers, so the
// groups' rows must stay in place.
const CLICommandRow& commandRowOf(CLICommandCase commandCase) {
    static const auto rows = [] {
        std::array<const CLICommandRow*, cliCommandCaseCount> byCase{};
        for (const CLICommandGroup* group : commandGroups()) {
            for (const CLICommandRow& row : group->rows) {
                // Two rows with the same case do not clash visibly: the later one replaces the
                // earlier. `at` throws for a case beyond the array.
                byCase.at(static_cast<std::size_t>(row.commandCase)) = &row;
            }
        }
        return byCase;
    }();
    const auto index = static_cast<std::size_t>(commandCase);
    // Slots start as null, which is how a case without a row is noticed; the range test has to
    // precede the subscript.
    if (index >= rows.size() || rows[index] == nullptr) {
        std::fprintf(stderr, "Missing CLI metadata for command case %zu\n", index);
        std::abort();
    }
    return *rows[index];
}

const std::vector<CLICommandMetadata>& CLICommandMetadata::phaseOneCommands() {
    static const std::vector<CLICommandMetadata> rows = phaseRows(1);
    return rows;
}

const std::vector<CLICommandMetadata>& CLICommandMetadata::phaseTwoCommands() {
    static const std::vector<CLICommandMetadata> rows = phaseRows(2);
    return rows;
}

const std::vector<CLICommandMetadata>& CLICommandMetadata::phaseThreeCommands() {
    static const std::vector<CLICommandMetadata> rows = phaseRows(3);
    return rows;
}

const std::vector<CLICommandMetadata>& CLICommandMetadata::all() {
    static const std::vector<CLICommandMetadata> rows = [] {
        std::vector<CLICommandMetadata> joined = phaseOneCommands();
        joined.insert(joined.end(), phaseTwoCommands().begin(), phaseTwoCommands().end());
        joined.insert(joined.end(), phaseThreeCommands().begin(), phaseThreeCommands().end());
        return joined;
    }();
    return rows;
}

// The view refers to the string inside the row and lasts as long as that row.
std::string_view commandID(CLICommandCase commandCase) {
    return commandRowOf(commandCase).metadata.command;
}

CLICommandMetadata metadataFor(CLICommandCase commandCase) {
    return commandRowOf(commandCase).metadata;
}

std::size_t payloadIndex(CLICommandCase commandCase) {
    return commandRowOf(commandCase).parse.payloadIndex;
}

std::string_view CLICommand::commandID() const {
    return inkvault::commandID(commandCase_);
}

CLICommandMetadata CLICommand::metadata() const {
    return metadataFor(commandCase_);
}

}  // namespace inkvault
