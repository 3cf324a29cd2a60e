#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "InkvaultCore/model/Record.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

class MetadataDatabaseUnavailableError;
enum class MetadataDatabaseProblem;

/// The exit class of a command-line run; its raw value is the process exit status. No case is 1.
enum class CLIExitCode : std::int32_t {
    success = 0,
    usage = 2,
    notFound = 3,
    permissionRequired = 4,
    timeout = 5,
    failed = 6,
    busy = 7,
};

/// Every case, in declaration order.
inline constexpr std::array<CLIExitCode, 7> allCLIExitCodes{
    CLIExitCode::success, CLIExitCode::usage,  CLIExitCode::notFound, CLIExitCode::permissionRequired,
    CLIExitCode::timeout, CLIExitCode::failed, CLIExitCode::busy,
};

constexpr std::int32_t rawValue(CLIExitCode code) {
    return static_cast<std::int32_t>(code);
}

/// The case whose raw value is `value`; nothing for any other value (1, negative values, 8 and up).
std::optional<CLIExitCode> cliExitCodeFromRawValue(std::int32_t value);

/// The program that guidance texts name when the running program's path is unknown.
inline constexpr std::string_view defaultGuidanceProgram = "InkvaultApp";

/// A command line of `program` in command-line mode, for guidance: the program as one word of a
/// POSIX shell (single-quoted when it holds anything but letters, digits and `/._+,:@%-`), then
/// " --inkvault-cli " and `words` as given.
std::string cliCommandLine(std::string_view program, std::string_view words);
/// The program alone as a shell word, the command line that starts the window.
std::string programCommandLine(std::string_view program);

/// The code of the failure (and of the doctor's finding) for a database that cannot be used:
/// "metadata_database_missing" when opening found none, or an empty one, beside stored blobs;
/// "metadata_database_detached" when it was removed or replaced while it was open;
/// "metadata_database_disk_full" when its file system has no room for opening it;
/// "metadata_database_locked" when another process holds it locked for itself;
/// "metadata_database_unavailable" when it is no database, a link that leads nowhere, cannot be
/// read and written (it, or a side file), or its folder cannot be created.
std::string_view metadataDatabaseErrorCode(MetadataDatabaseProblem problem);

/// Guidance for an automated caller on how to get past a failure.
struct CLIAgentGuidance {
    bool canRetry = false;
    std::optional<std::int64_t> retryAfterSeconds;
    /// Command lines an agent may run next; nothing in the system runs them. In a `CLIError` these
    /// are the command's words alone ("doctor run"): the failure envelope spells each as a command
    /// line of the program that runs (`cliCommandLine`), which only the run knows.
    std::vector<std::string> suggestedCommands;
    bool requiresComputerUse = false;
    bool requiresUserInput = false;
    bool canAutomate = false;
    std::optional<std::string> targetApp;
    std::optional<std::string> reason;
    std::optional<std::string> suggestedPrompt;

    bool operator==(const CLIAgentGuidance&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIAgentGuidance>) {
    using R = CLIAgentGuidance;
    return std::tuple{
        field("canRetry", &R::canRetry),
        field("retryAfterSeconds", &R::retryAfterSeconds),
        field("suggestedCommands", &R::suggestedCommands),
        field("requiresComputerUse", &R::requiresComputerUse),
        field("requiresUserInput", &R::requiresUserInput),
        field("canAutomate", &R::canAutomate),
        field("targetApp", &R::targetApp),
        field("reason", &R::reason),
        field("suggestedPrompt", &R::suggestedPrompt),
    };
}

/// `phrase` (such as "another process (pid 812)") as the start of a sentence: its first letter
/// upper-case.
std::string sentenceStart(std::string phrase);

/// The failure of a command-line run: a lower-snake-case code, one sentence for a person, the exit
/// class, text details (identifiers as upper-case UUID text, process identifiers in decimal) and
/// optional agent guidance. The failure envelope prints all but the exit class, which becomes the
/// process exit status. Thrown as the error of the command-line mode.
class CLIError : public std::exception {
  public:
    using Details = std::map<std::string, std::string>;

    CLIError(std::string code, std::string message, CLIExitCode exitCode, Details details = {},
             std::optional<CLIAgentGuidance> agent = std::nullopt);

    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    CLIExitCode exitCode() const { return exitCode_; }
    const Details& details() const { return details_; }
    const std::optional<CLIAgentGuidance>& agent() const { return agent_; }

    /// A generic text that names neither the code nor the message: a `CLIError` reaches people only
    /// through its fields.
    const char* what() const noexcept override;

    static CLIError missingArgument(std::string_view name);
    static CLIError invalidArgument(std::string_view name, std::string_view value);
    static CLIError unknownCommand(std::string_view syntax);
    static CLIError sourceNotFound(const UUID& sourceID);
    static CLIError historyNotFound(const UUID& historyID);
    static CLIError snapshotNotFound(const UUID& snapshotID);
    static CLIError snapshotHistoryMismatch(const UUID& historyID, const UUID& snapshotID);
    static CLIError bundledAppRequired(std::string_view command);
    static CLIError busyForegroundApp(std::string_view command, std::optional<std::int64_t> foregroundPID);
    static CLIError busyBroker(std::string_view reason, std::optional<std::int64_t> brokerPID);
    static CLIError forceRequired(std::string_view command);
    static CLIError pathRequired(std::string_view argument, std::string_view command);
    static CLIError directoryNotFound(std::string_view path);
    static CLIError sourceAlreadyExists(std::string_view path, const UUID& existingSourceID);
    static CLIError sourcePathConflict(std::string_view path, const UUID& sourceID);
    static CLIError reauthorizationRequiresSamePath(std::string_view expectedPath,
                                                    std::string_view actualPath);
    static CLIError recoveryOperationNotFound(const UUID& snapshotID);
    /// "database_busy" (exit 7): another process held the database past the store's wait, so the
    /// command did not run to its end; the same command may succeed when it is run again. The
    /// store's own description goes into the details as "error". `holder` names the process where
    /// it is known ("another process (pid 812, /usr/bin/sqlite3)"; "a Quillstash process …" only
    /// when it is one of the storage root's), with the details `databasePath` and `holderPID`. Only
    /// with a `holderPID` does it point at `doctor run` (which answers meanwhile) to tell who holds
    /// the database: the doctor can name no other holder.
    static CLIError databaseBusy(std::string_view command, const std::exception_ptr& error,
                                 const std::optional<std::string>& databasePath = std::nullopt,
                                 std::string_view holder = {},
                                 std::optional<std::int64_t> holderPID = std::nullopt);
    /// "command_failed": any other failure, with its localized description as the message.
    static CLIError commandFailed(std::string_view command, const std::exception_ptr& error);
    /// "runtime_log_unreadable" (exit status 6): the runtime log at `path` exists but cannot be read
    /// (`reason`); details `path` and `error`, guidance for a person.
    static CLIError runtimeLogUnreadable(std::string_view path, std::string_view reason);
    /// A metadata database that cannot be used (exit status 6; 7 while another process holds it
    /// locked), the error's message, guidance for a person, its code by
    /// `metadataDatabaseErrorCode`. Details: `command`, `databasePath`, `problem`, `blobFileCount`
    /// when counted, and the error's own (`path` of the file at fault, `fileSystem`,
    /// `availableBytes`, `holderPID`, `error`).
    static CLIError metadataDatabaseUnavailable(std::string_view command,
                                                const MetadataDatabaseUnavailableError& error);
    /// A `CLIError` as it is, any other failure as "command_failed". A failure of the store is told
    /// in the user's words before it comes here (`storeFailureError`, called by whoever knows the
    /// run).
    static CLIError fromError(std::string_view command, const std::exception_ptr& error);
    /// This error, for a command that had made a change (`done`, one sentence) before it failed:
    /// its message begins with what was done, and the details say it (`changeMade`).
    CLIError afterChange(std::string_view done) const;

  private:
    std::string code_;
    std::string message_;
    CLIExitCode exitCode_;
    Details details_;
    std::optional<CLIAgentGuidance> agent_;
};

}  // namespace inkvault
