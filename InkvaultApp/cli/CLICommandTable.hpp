#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "InkvaultApp/cli/CLICommand.hpp"
#include "InkvaultApp/cli/CLICommandMetadata.hpp"
#include "InkvaultApp/cli/CLIRun.hpp"
#include "InkvaultApp/cli/CLIWords.hpp"

/// The command line as a table: one row per command, gathered by command group in one file each
/// (CLI<Group>Commands.cpp), joined by `commandGroups()`. A row is the command: its catalogue row,
/// how its values are read from the words, and the handler that runs it. Adding a command is one
/// row, one parse function and one handler in its group's file (and its case in `CLICommandCase`).
namespace inkvault {

struct CLICommandRow;

/// How a row reads its values from the words: the payload type it makes (its index in
/// `CLICommand::Payload`) and the reader, which throws `CLIError` (exit class `usage`).
struct CLIParse {
    std::size_t payloadIndex = 0;
    CLICommand::Payload (*read)(const CLIWords& words, const CLICommandRow& row) = nullptr;
};

/// A command's work from its first step to its completion: it takes its values out of
/// `run.command()` and ends in `run.emit(...)` (or a stream's own result), or throws. Errors pass
/// through unchanged.
using CLIHandler = CLIInvocationResult (*)(const CLIRun& run);
/// The work of a command that needs no database (`CLIStorageRun`).
using CLIStorageHandler = CLIInvocationResult (*)(const CLIStorageRun& run);
/// The work of a command that needs neither the storage root nor the processes (`help`): its
/// arguments and the start instant of the run.
using CLIPlainHandler = CLIInvocationResult (*)(const CLIInvocation& invocation,
                                                 ContinuousClock::time_point start);

struct CLICommandRow {
    CLICommandCase commandCase;
    /// The catalogue row (identifier, syntax, phase, effect, flags, output) that `help` lists and
    /// that the flag checks, the container choice and the broker routing read.
    CLICommandMetadata metadata;
    CLIParse parse;
    CLIHandler handler = nullptr;
    /// What runs in place of `handler` when the storage root's database cannot be opened; none:
    /// the command fails with that error.
    CLIStorageHandler withoutDatabase = nullptr;
    /// The command reads only the storage root's files and the processes: it always runs through
    /// `withoutDatabase`, and the database is never opened for it (so neither a lock another
    /// process holds nor a full disk keeps it from answering).
    bool opensNoDatabase = false;
    /// What runs before any container is made, in place of `handler`, for a command that needs
    /// nothing of the storage root: it answers whatever state the root is in.
    CLIPlainHandler withoutStorage = nullptr;

    /// The words that name the command: its syntax up to its first option ("source get").
    std::string_view words() const;
    /// The words begin with this command's words.
    bool isNamedBy(const CLIWords& words) const;
};

/// A first word that a group reads, and the check of the word count (with the group's usage text)
/// that comes before a row is looked for.
struct CLIGroupWord {
    enum Count { exactly, atLeast };

    std::string_view word;
    Count rule = exactly;
    std::size_t count = 0;
    /// "Expected <usage>." (with the usage as `syntax` in the details) when the count is not met.
    std::string_view usage;
    /// The group's own check of the count, with a message of its own, in place of the one above.
    void (*checkUsage)(const CLIWords& words) = nullptr;

    void check(const CLIWords& words) const;
};

/// The rows of one command group, in their `help` order within each phase, and the first words
/// that lead to them.
struct CLICommandGroup {
    std::span<const CLICommandRow> rows;
    std::span<const CLIGroupWord> words;
};

/// The Boolean fields of a catalogue row that are true.
namespace CLIRowFlag {
enum : unsigned {
    bundledApp = 1U << 0,
    brokerLock = 1U << 1,
    internalCLI = 1U << 2,
    force = 1U << 3,
    openWord = 1U << 4,
    openFinder = 1U << 5,
    noOpen = 1U << 6,
    interactive = 1U << 7,
    safeWhileRunning = 1U << 8,
};
}  // namespace CLIRowFlag

/// The catalogue's effects.
namespace CLIEffect {
inline constexpr const char* readOnly = "read_only";
inline constexpr const char* mutation = "mutation";
inline constexpr const char* brokerRouted = "broker_routed_mutation";
inline constexpr const char* adminMutation = "admin_mutation";
}  // namespace CLIEffect

/// One row; every exit status is listed for every command.
CLICommandRow commandRow(CLICommandCase commandCase, const char* command, const char* syntax,
                         std::int64_t phase, const char* effect, unsigned flags, CLIParse parse,
                         CLIHandler handler, CLIOutputMode output = CLIOutputMode::json);

/// The handler of a command that needs no database: `handler` over the run's arguments and
/// environment.
template <CLIStorageHandler handler>
CLIHandler storageHandler() {
    return [](const CLIRun& run) { return handler(CLIStorageRun::of(run)); };
}

/// `row`, which also answers when the storage root's database cannot be opened, through `handler`.
inline CLICommandRow answersWithoutDatabase(CLICommandRow row, CLIStorageHandler handler) {
    row.withoutDatabase = handler;
    return row;
}

/// `row`, which reads only the storage root's files and the processes: it runs through `handler`
/// with the run's environment and never opens the database.
template <CLIStorageHandler handler>
CLICommandRow answersFromStorageFiles(CLICommandRow row) {
    row.handler = storageHandler<handler>();
    row.withoutDatabase = handler;
    row.opensNoDatabase = true;
    return row;
}

/// `row`, which needs nothing of the storage root and runs through `handler` before any container
/// is made.
template <CLIPlainHandler handler>
CLICommandRow answersWithoutStorage(CLICommandRow row) {
    row.handler = [](const CLIRun& run) { return handler(run.invocation, run.start); };
    row.withoutStorage = handler;
    return row;
}

/// The reader of a command without values: exactly the command's own words ("Expected <syntax>.").
CLIParse noValues();

/// The reader `read` (`P read(const CLIWords&)`) of a command whose payload is `P`.
template <auto read>
CLIParse parsedBy() {
    constexpr std::size_t index = payloadIndexOf<std::invoke_result_t<decltype(read), const CLIWords&>>();
    return CLIParse{index, [](const CLIWords& words, const CLICommandRow&) -> CLICommand::Payload {
                        return read(words);
                    }};
}

/// The readers of the identifier options that several groups share.
CLIPayload::Source readSourceID(const CLIWords& words);
CLIPayload::History readHistoryID(const CLIWords& words);

/// The groups, one file each.
const CLICommandGroup& statusCommands();
const CLICommandGroup& doctorCommands();
const CLICommandGroup& logsCommands();
const CLICommandGroup& serviceCommands();
const CLICommandGroup& sourceCommands();
const CLICommandGroup& historyCommands();
const CLICommandGroup& snapshotCommands();
const CLICommandGroup& cleanupCommands();
const CLICommandGroup& adminCommands();
const CLICommandGroup& maintenanceCommands();

/// The groups in `help` order: `help` lists phase 1, then 2, then 3; within a phase, the groups in
/// this order and each group's rows in its own order.
std::span<const CLICommandGroup* const> commandGroups();

/// The row of a case. A case without a row stops the process ("Missing CLI metadata for …").
const CLICommandRow& commandRowOf(CLICommandCase commandCase);

}  // namespace inkvault
