/*
 * Turns the ways a command can fail into CLIError values: a code, a message, an exit class, text
 * details and, for some, guidance for an agent. The factories fix the code and the exit class, and
 * put the changing values into the details so that a program need not parse the message. Suggested
 * commands are kept as bare words; CLIFailureEnvelope later passes them through cliCommandLine.
 * fromError is the catch-all and knows only CLIError, so a database failure must go through
 * databaseBusy or metadataDatabaseUnavailable first to get its own code. afterChange comes last,
 * on a finished error.
 */
#include "InkvaultApp/cli/CLIError.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "platform/Errors.hpp"

namespace inkvault {

namespace {

// Takes views so that literals and string_view arguments can be mixed; those cannot be joined with
// + directly.
std::string joined(std::string_view first, std::string_view second, std::string_view third) {
    std::string text(first);
    text += second;
    text += third;
    return text;
}

/// The guidance every busy or bundle error carries: retry, an agent can act, no person needed.
CLIAgentGuidance retryGuidance(std::optional<std::int64_t> retryAfterSeconds,
                               std::vector<std::string> suggestedCommands) {
    CLIAgentGuidance guidance;
    guidance.canRetry = true;
    // Null when the caller suggests no delay, as bundledAppRequired and pathRequired do; the busy
    // errors here give 5 or 10 seconds.
    guidance.retryAfterSeconds = retryAfterSeconds;
    guidance.suggestedCommands = std::move(suggestedCommands);
    guidance.canAutomate = true;
    return guidance;
}

// Accepts characters that a POSIX shell takes literally within a word. The ranges are compared
// directly, so the locale has no say. A space, a quote, a dollar sign, a tilde or a byte of a
// non-ASCII character is refused, which makes programCommandLine quote the whole path.
bool isPlainShellCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._+,:@%-").find(c) != std::string_view::npos;
}

}  // namespace

// Spells the program as one shell word: unchanged when all its characters are plain, otherwise in
// single quotes, between which a POSIX shell expands nothing. The empty test is needed because
// all_of is true for an empty range; without it an empty program would vanish from the command
// line instead of becoming ''.
std::string programCommandLine(std::string_view program) {
    if (!program.empty() && std::all_of(program.begin(), program.end(), isPlainShellCharacter)) {
        return std::string(program);
    }
    std::string quoted = "'";
    for (const char c : program) {
        if (c == '\'') {
            // A single quote cannot be escaped between single quotes, so the quoted part is
            // closed, an escaped quote added and a new part opened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

// Quotes the program only. The words are appended as they stand, so an argument in them that needs
// quoting must already be quoted.
std::string cliCommandLine(std::string_view program, std::string_view words) {
    return programCommandLine(program) + " --inkvault-cli " + std::string(words);
}

// Looks the number up among the listed codes instead of casting it, so a number that belongs to
// none gives null and not an enum value without a name.
std::optional<CLIExitCode> cliExitCodeFromRawValue(std::int32_t value) {
    for (const CLIExitCode code : allCLIExitCodes) {
        if (rawValue(code) == value) {
            return code;
        }
    }
    return std::nullopt;
}

CLIError::CLIError(std::string code, std::string message, CLIExitCode exitCode, Details details,
                   std::optional<CLIAgentGuidance> agent)
    : code_(std::move(code)),
      message_(std::move(message)),
      exitCode_(exitCode),
      details_(std::move(details)),
      agent_(std::move(agent)) {}

// A fixed text, so nothing here can allocate or throw. The text that describes the failure is
// message(); a handler that reads only what() does not see it.
const char* CLIError::what() const noexcept {
    return "The command line could not run the command.";
}

CLIError CLIError::missingArgument(std::string_view name) {
    return CLIError("missing_argument", joined("Missing required argument ", name, "."), CLIExitCode::usage,
                    {{"argument", std::string(name)}});
}

// The rejected value goes into the details, not the message: for limit and abc the message is
// "Invalid value for limit." and the details hold argument=limit and value=abc.
CLIError CLIError::invalidArgument(std::string_view name, std::string_view value) {
    return CLIError("invalid_argument", joined("Invalid value for ", name, "."), CLIExitCode::usage,
                    {{"argument", std::string(name)}, {"value", std::string(value)}});
}

CLIError CLIError::unknownCommand(std::string_view syntax) {
    return CLIError("unknown_command", "Unknown command.", CLIExitCode::usage,
                    {{"syntax", std::string(syntax)}});
}

CLIError CLIError::sourceNotFound(const UUID& sourceID) {
    return CLIError("source_not_found", "Source not found.", CLIExitCode::notFound,
                    {{"sourceId", sourceID.uuidString()}});
}

CLIError CLIError::historyNotFound(const UUID& historyID) {
    return CLIError("history_not_found", "History not found.", CLIExitCode::notFound,
                    {{"historyId", historyID.uuidString()}});
}

CLIError CLIError::snapshotNotFound(const UUID& snapshotID) {
    return CLIError("snapshot_not_found", "Snapshot not found.", CLIExitCode::notFound,
                    {{"snapshotId", snapshotID.uuidString()}});
}

// Exits as a usage error, not as notFound: the fault lies in the pairing of the two identifiers,
// so both are reported.
CLIError CLIError::snapshotHistoryMismatch(const UUID& historyID, const UUID& snapshotID) {
    return CLIError("snapshot_history_mismatch", "Snapshot does not belong to the requested history.",
                    CLIExitCode::usage,
                    {{"historyId", historyID.uuidString()}, {"snapshotId", snapshotID.uuidString()}});
}

// Gives no delay, since the outcome depends on which executable runs the command and not on when
// it runs.
CLIError CLIError::bundledAppRequired(std::string_view command) {
    return CLIError("bundled_app_required",
                    "This command must run from the bundled app. Run it with the InkvaultApp executable "
                    "inside InkvaultApp.app (Contents/MacOS/InkvaultApp).",
                    CLIExitCode::failed, {{"command", std::string(command)}},
                    retryGuidance(std::nullopt, {"doctor run"}));
}

// The process ID is optional: when it is unknown the key is left out of the details, so a reader
// must not count on foregroundPID.
CLIError CLIError::busyForegroundApp(std::string_view command, std::optional<std::int64_t> foregroundPID) {
    Details details{{"command", std::string(command)}};
    if (foregroundPID) {
        details.emplace("foregroundPID", std::to_string(*foregroundPID));
    }
    return CLIError("busy_foreground_app", "A foreground Quillstash app instance is already running.",
                    CLIExitCode::busy, std::move(details),
                    retryGuidance(5, {"app foreground-status"}));
}

// The reason appears only in the details; the message stays the same for all reasons. As with the
// foreground app, brokerPID is left out when unknown.
CLIError CLIError::busyBroker(std::string_view reason, std::optional<std::int64_t> brokerPID) {
    Details details{{"reason", std::string(reason)}};
    if (brokerPID) {
        details.emplace("brokerPID", std::to_string(*brokerPID));
    }
    return CLIError(
        "busy_broker", "A healthy broker already owns the broker lock.", CLIExitCode::busy,
        std::move(details),
        retryGuidance(10, {"admin broker-lock", "events list --limit 20"}));
}

CLIError CLIError::forceRequired(std::string_view command) {
    return CLIError("force_required", "This command requires --force.", CLIExitCode::usage,
                    {{"command", std::string(command)}});
}

// The one usage error here with guidance: the command can be run again once a path is given, and
// the help is suggested for finding out how.
CLIError CLIError::pathRequired(std::string_view argument, std::string_view command) {
    return CLIError("path_required", "This command needs an explicit path unless --interactive is used.",
                    CLIExitCode::usage,
                    {{"command", std::string(command)}, {"argument", std::string(argument)}},
                    retryGuidance(std::nullopt, {"help --pretty"}));
}

CLIError CLIError::directoryNotFound(std::string_view path) {
    return CLIError("directory_not_found", "The requested directory does not exist.", CLIExitCode::notFound,
                    {{"path", std::string(path)}});
}

// The identifier's key is existingSourceId here but sourceId in sourcePathConflict, so a program
// that reads the details must choose the key by the error code.
CLIError CLIError::sourceAlreadyExists(std::string_view path, const UUID& existingSourceID) {
    return CLIError("source_already_exists", "A recovery source already exists for that folder.",
                    CLIExitCode::usage,
                    {{"path", std::string(path)}, {"existingSourceId", existingSourceID.uuidString()}});
}

CLIError CLIError::sourcePathConflict(std::string_view path, const UUID& sourceID) {
    return CLIError("source_path_conflict", "Another recovery source already uses that folder.",
                    CLIExitCode::usage, {{"path", std::string(path)}, {"sourceId", sourceID.uuidString()}});
}

CLIError CLIError::reauthorizationRequiresSamePath(std::string_view expectedPath,
                                                   std::string_view actualPath) {
    return CLIError("reauthorization_requires_same_path",
                    "Reauthorization must use the same recovery folder path.", CLIExitCode::usage,
                    {{"expectedPath", std::string(expectedPath)}, {"actualPath", std::string(actualPath)}});
}

CLIError CLIError::recoveryOperationNotFound(const UUID& snapshotID) {
    return CLIError("recovery_operation_not_found", "No recovery operation was found for this snapshot.",
                    CLIExitCode::notFound, {{"snapshotId", snapshotID.uuidString()}});
}

// Raises the first byte only and leaves the rest alone. The empty test guards front(), which is
// undefined on an empty string, and the cast keeps a negative char from std::toupper, which
// accepts only unsigned char values and EOF.
std::string sentenceStart(std::string phrase) {
    if (!phrase.empty()) {
        phrase.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(phrase.front())));
    }
    return phrase;
}

// With no holder, no PID and the path /data/db the message reads "Another process kept the
// metadata database /data/db busy, so the command did not finish. Run it again." With a PID it
// ends "Run it again; doctor run tells which process holds it."
CLIError CLIError::databaseBusy(std::string_view command, const std::exception_ptr& error,
                                const std::optional<std::string>& databasePath, std::string_view holder,
                                std::optional<std::int64_t> holderPID) {
    Details details{{"command", std::string(command)}, {"error", localizedDescription(error)}};
    // The holder is a phrase such as "another process", without a full stop, because the sentence
    // goes on after it.
    std::string message =
        sentenceStart(holder.empty() ? "another process" : std::string(holder)) + " kept the metadata database";
    if (databasePath) {
        message += " " + *databasePath;
        details.emplace("databasePath", *databasePath);
    }
    if (holderPID) {
        details.emplace("holderPID", std::to_string(*holderPID));
    }
    // The doctor names the holder only where the system tells who it is.
    message += " busy, so the command did not finish. Run it again";
    message += holderPID ? "; doctor run tells which process holds it." : ".";
    // Suggests doctor run under the same condition as the end of the message, so the two must be
    // changed together.
    return CLIError(
        "database_busy", std::move(message), CLIExitCode::busy, std::move(details),
        retryGuidance(5, holderPID ? std::vector<std::string>{"doctor run"} : std::vector<std::string>{}));
}

// The general failure: the exception's own description becomes the message, and the details name
// only the command.
CLIError CLIError::commandFailed(std::string_view command, const std::exception_ptr& error) {
    return CLIError("command_failed", localizedDescription(error), CLIExitCode::failed,
                    {{"command", std::string(command)}});
}

CLIError CLIError::runtimeLogUnreadable(std::string_view path, std::string_view reason) {
    CLIAgentGuidance guidance;
    guidance.suggestedCommands = {"doctor run", "logs path"};
    guidance.requiresUserInput = true;
    // Equal to the error code, unlike the database errors, whose reason can be finer than their
    // code.
    guidance.reason = "runtime_log_unreadable";
    guidance.suggestedPrompt =
        "Quillstash cannot read its runtime log. Make it a file your user can read and write, or move "
        "it aside so that a new one is started?";
    return CLIError("runtime_log_unreadable",
                    joined("The runtime log ", path, " cannot be read (") + std::string(reason) +
                        "). Make it a file that the user who runs Quillstash can read and write, or move "
                        "it aside (a new one is started); then try again.",
                    CLIExitCode::failed, {{"path", std::string(path)}, {"error", std::string(reason)}},
                    std::move(guidance));
}

// Folds ten problems into five codes. Problems that share a code can still be told apart by the
// problem detail and the guidance's reason, which metadataDatabaseUnavailable adds.
std::string_view metadataDatabaseErrorCode(MetadataDatabaseProblem problem) {
    switch (problem) {
        case MetadataDatabaseProblem::missing:
        case MetadataDatabaseProblem::empty:
            return "metadata_database_missing";
        case MetadataDatabaseProblem::removed:
        case MetadataDatabaseProblem::replaced:
            return "metadata_database_detached";
        case MetadataDatabaseProblem::diskFull:
            return "metadata_database_disk_full";
        case MetadataDatabaseProblem::locked:
            return "metadata_database_locked";
        case MetadataDatabaseProblem::notADatabase:
        case MetadataDatabaseProblem::inaccessible:
        case MetadataDatabaseProblem::folderUnavailable:
        case MetadataDatabaseProblem::brokenLink:
            return "metadata_database_unavailable";
    }
    // Reached only by a value outside the enum's cases. The switch has no default, so a compiler
    // that checks enum switches can report a new problem not handled above.
    return "metadata_database_unavailable";
}

namespace {

/// The guidance's reason and the question for a person, by what keeps the database from use.
std::pair<std::string, std::string> databaseReasonAndPrompt(MetadataDatabaseProblem problem) {
    switch (problem) {
        case MetadataDatabaseProblem::missing:
        case MetadataDatabaseProblem::empty:
            // The reason is built from the problem's name, so missing and empty differ in it
            // although they share the prompt and the error code. Renaming a problem therefore
            // changes the output.
            return {"metadata_database_" + std::string(metadataDatabaseProblemName(problem)),
                    "Quillstash found captured snapshots but no usable database. Put the database file "
                    "back from a backup, or move the storage root's Blobs folder aside to start afresh?"};
        case MetadataDatabaseProblem::removed:
        case MetadataDatabaseProblem::replaced:
            // Worded as an instruction and not as a question: for these two problems
            // requiresUserInput is false.
            return {"metadata_database_" + std::string(metadataDatabaseProblemName(problem)),
                    "Quillstash's database was removed or replaced while it was in use. Start Quillstash "
                    "again once the database file is back."};
        case MetadataDatabaseProblem::notADatabase:
            return {"metadata_database_not_a_database",
                    "Quillstash's database file is not a database it can read. Put a good copy back from "
                    "a backup, or move the file aside so that a new database can be made?"};
        case MetadataDatabaseProblem::inaccessible:
            return {"metadata_database_inaccessible",
                    "Quillstash cannot read and write its database file. Give your user access to it, "
                    "or run Quillstash as the user who owns it?"};
        case MetadataDatabaseProblem::folderUnavailable:
            return {"metadata_database_folder_unavailable",
                    "Quillstash cannot create its storage folder. Make the folder writable (or move aside "
                    "the file that has its name), or choose another storage root with "
                    "INKVAULT_STORAGE_ROOT?"};
        case MetadataDatabaseProblem::brokenLink:
            return {"metadata_database_broken_link",
                    "Quillstash's database is a symbolic link that leads nowhere. Point it at the database "
                    "file, or remove it?"};
        case MetadataDatabaseProblem::diskFull:
            return {"metadata_database_disk_full",
                    "The disk that holds Quillstash's storage is full. Free some space on it?"};
        case MetadataDatabaseProblem::locked:
            return {"metadata_database_locked",
                    "Another program holds Quillstash's database locked. Quit that program or have it "
                    "close the database?"};
    }
    // A value outside the enum's cases gets an empty reason and an empty prompt.
    return {};
}

}  // namespace

// The problem decides what the caller may do. Removed or replaced: retry, no person needed.
// Locked: retry after 5 seconds, though a person may have to step in. All others: no retry until a
// person has acted.
CLIError CLIError::metadataDatabaseUnavailable(std::string_view command,
                                               const MetadataDatabaseUnavailableError& error) {
    const std::string problem(metadataDatabaseProblemName(error.problem()));
    // A database that went away while the command ran may be back for the next one, and a lock may
    // be let go; every other problem stays until a person mends it.
    const bool locked = error.problem() == MetadataDatabaseProblem::locked;
    const bool detached = error.problem() == MetadataDatabaseProblem::removed ||
                          error.problem() == MetadataDatabaseProblem::replaced;
    Details details{{"command", std::string(command)},
                    {"databasePath", error.databaseURL().string()},
                    {"problem", problem}};
    if (error.blobFileCount()) {
        details.emplace("blobFileCount", std::to_string(*error.blobFileCount()));
    }
    // emplace keeps a key that is already there, so the error's own details cannot replace
    // command, databasePath, problem or blobFileCount set above.
    for (const auto& [key, value] : error.details()) {
        details.emplace(key, value);
    }
    CLIAgentGuidance guidance;
    guidance.canRetry = detached || locked;
    if (locked) {
        guidance.retryAfterSeconds = 5;
    }
    // Both answer without a database: the doctor with what it can see, `paths get` with the paths.
    guidance.suggestedCommands = {"doctor run", "paths get"};
    // True for a lock as well, together with canRetry: the lock may go by itself, or someone may
    // have to quit the program that holds it.
    guidance.requiresUserInput = !detached;
    auto [reason, prompt] = databaseReasonAndPrompt(error.problem());
    // Only a file system mounted read-only names one for a database that cannot be written.
    if (error.problem() == MetadataDatabaseProblem::inaccessible && error.details().contains("fileSystem")) {
        // Replaces the general advice about access rights, which would not help on a read-only
        // mount. Only the reason and the prompt change; the code stays
        // metadata_database_unavailable and the problem detail stays as it was.
        reason = "metadata_database_read_only_file_system";
        prompt = "The file system that holds Quillstash's storage is mounted read-only. Remount it read-write, "
                 "or choose another storage root with INKVAULT_STORAGE_ROOT?";
    }
    guidance.reason = std::move(reason);
    guidance.suggestedPrompt = std::move(prompt);
    // Only a lock exits as busy. A removed or replaced database exits as failed even though its
    // guidance allows a retry, so the exit code alone does not tell whether to try again.
    return CLIError(std::string(metadataDatabaseErrorCode(error.problem())), error.message(),
                    locked ? CLIExitCode::busy : CLIExitCode::failed, std::move(details),
                    std::move(guidance));
}

// Rethrows the stored exception to learn its type. A CLIError comes back with its code, exit class
// and guidance intact; anything else, even a type not derived from std::exception, becomes
// command_failed. The pointer must not be null, because rethrowing a null one is undefined.
CLIError CLIError::fromError(std::string_view command, const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CLIError& cliError) {
        return cliError;
    } catch (...) {
        return commandFailed(command, error);
    }
}

// Tells the user that part of the work was done before the failure. The text should be a whole
// sentence with its full stop: "Source added." and "Source not found." give "Source added. But
// then the command failed: Source not found." Works on a copy; the code, exit class and guidance
// stay the same.
CLIError CLIError::afterChange(std::string_view done) const {
    CLIError changed = *this;
    changed.message_ = std::string(done) + " But then the command failed: " + message_;
    // Overwrites an earlier value, so after two calls the details hold only the later change,
    // while the message contains both.
    changed.details_.insert_or_assign("changeMade", std::string(done));
    return changed;
}

}  // namespace inkvault
