#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "InkvaultApp/cli/CLICommand.hpp"
#include "InkvaultApp/cli/CLIJSONWriter.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultCore/model/EnumTable.hpp"
#include "InkvaultCore/model/JSONCoding.hpp"
#include "InkvaultCore/model/Record.hpp"
#include "platform/Date.hpp"
#include "platform/Errors.hpp"
#include "platform/MainExecutor.hpp"

namespace inkvault {

/// What a command prints: one JSON document, or a stream of JSON lines.
enum class CLIOutputMode { json, ndjson };

constexpr auto enumCases(CLIOutputMode) {
    using enum CLIOutputMode;
    return std::to_array<EnumCase<CLIOutputMode>>({{json, "json"}, {ndjson, "ndjson"}});
}

/// What one command-line run prints and its exit class. An empty text is not printed at all.
struct CLIInvocationResult {
    CLIExitCode exitCode = CLIExitCode::success;
    std::string stdout;
    std::string stderr;

    bool operator==(const CLIInvocationResult&) const = default;
};

/// Thrown by a stream's line writer once nobody reads the lines any more (the reading end of the
/// pipe was closed): the stream ends quietly, as the reader wished.
class CLIStreamReaderGoneError : public std::runtime_error {
  public:
    CLIStreamReaderGoneError() : std::runtime_error("The reader of the stream is gone.") {}
};

/// Where the streaming commands write each line the moment it is made, in place of gathering it
/// into their result (the process's standard output in the program). Empty: lines are gathered.
struct CLILineWriter {
    /// Writes one whole line. Throws `CLIStreamReaderGoneError` once nobody reads the lines, and
    /// the POSIX error of any other failed write.
    std::function<void(std::string_view line)> write;
    /// Whether nobody reads the lines any more, asked while the stream waits between reads, so it
    /// ends without waiting for its next line; empty: the next write tells.
    std::function<bool()> readerGone;

    explicit operator bool() const { return static_cast<bool>(write); }
};

/// The envelope around a command's result.
template <class Result>
struct CLISuccessEnvelope {
    bool ok = true;
    std::int64_t schemaVersion = 1;
    std::string command;
    std::int64_t durationMs = 0;
    Result result;
};

template <class Result>
constexpr auto recordFields(std::type_identity<CLISuccessEnvelope<Result>>) {
    using R = CLISuccessEnvelope<Result>;
    return std::tuple{field("ok", &R::ok), field("schemaVersion", &R::schemaVersion),
                      field("command", &R::command), field("durationMs", &R::durationMs),
                      field("result", &R::result)};
}

/// The envelope around a failure.
struct CLIFailureEnvelope {
    struct Failure {
        std::string code;
        std::string message;
        std::map<std::string, std::string> details;
        std::optional<CLIAgentGuidance> agent;
    };

    bool ok = false;
    std::int64_t schemaVersion = 1;
    /// "cli" for a failure before dispatch, else the command identifier.
    std::string command;
    Failure error;

    /// The failure of `commandID`, its guidance's suggested commands spelled as command lines of
    /// `program` (the running program's full path).
    CLIFailureEnvelope(std::string commandID, const CLIError& failure, std::string_view program);
};

constexpr auto recordFields(std::type_identity<CLIFailureEnvelope::Failure>) {
    using R = CLIFailureEnvelope::Failure;
    return std::tuple{field("code", &R::code), field("message", &R::message), field("details", &R::details),
                      field("agent", &R::agent)};
}

constexpr auto recordFields(std::type_identity<CLIFailureEnvelope>) {
    using R = CLIFailureEnvelope;
    return std::tuple{field("ok", &R::ok), field("schemaVersion", &R::schemaVersion),
                      field("command", &R::command), field("error", &R::error)};
}

/// The four lines of a streaming command (NDJSON).
template <class Context>
struct CLINDJSONStartedEnvelope {
    std::string type = "started";
    std::int64_t schemaVersion = 1;
    std::string command;
    Context context;
};

template <class Context>
constexpr auto recordFields(std::type_identity<CLINDJSONStartedEnvelope<Context>>) {
    using R = CLINDJSONStartedEnvelope<Context>;
    return std::tuple{field("type", &R::type), field("schemaVersion", &R::schemaVersion),
                      field("command", &R::command), field("context", &R::context)};
}

template <class Event>
struct CLINDJSONEventEnvelope {
    std::string type = "event";
    std::int64_t schemaVersion = 1;
    std::string command;
    Event event;
};

template <class Event>
constexpr auto recordFields(std::type_identity<CLINDJSONEventEnvelope<Event>>) {
    using R = CLINDJSONEventEnvelope<Event>;
    return std::tuple{field("type", &R::type), field("schemaVersion", &R::schemaVersion),
                      field("command", &R::command), field("event", &R::event)};
}

struct CLINDJSONHeartbeatEnvelope {
    std::string type = "heartbeat";
    std::int64_t schemaVersion = 1;
    std::string command;
    Date time;
};

constexpr auto recordFields(std::type_identity<CLINDJSONHeartbeatEnvelope>) {
    using R = CLINDJSONHeartbeatEnvelope;
    return std::tuple{field("type", &R::type), field("schemaVersion", &R::schemaVersion),
                      field("command", &R::command), field("time", &R::time)};
}

struct CLINDJSONFinishedEnvelope {
    std::string type = "finished";
    std::int64_t schemaVersion = 1;
    std::string command;
    /// "limit_reached" or "timeout".
    std::string reason;
    std::int64_t emittedCount = 0;
};

constexpr auto recordFields(std::type_identity<CLINDJSONFinishedEnvelope>) {
    using R = CLINDJSONFinishedEnvelope;
    return std::tuple{field("type", &R::type), field("schemaVersion", &R::schemaVersion),
                      field("command", &R::command), field("reason", &R::reason),
                      field("emittedCount", &R::emittedCount)};
}

/// The JSON text of a document by the command line's rules (`CLIJSONWriter`): keys sorted by name at
/// every depth, compact on one line or pretty-printed (two-space indent), ill-formed UTF-8 in texts
/// written as U+FFFD, and exactly one line feed at the end. Throws `CLIJSONEncodingError` for a
/// number that is not finite.
std::string writeJSONDocument(const nlohmann::json& document, bool pretty);

/// The JSON text of any value with a JSON form (`to_json`), written straight from its fields by
/// `CLIJSONWriter`: the text `writeJSONDocument` gives for the value's document, without the
/// document. A build with assertions writes both and fails on any difference.
template <class T>
std::string writeJSONEnvelope(const T& value, bool pretty) {
    CLIJSONWriter writer(pretty);
    writer.write(value);
    std::string text = std::move(writer).finish();
#ifndef NDEBUG
    if (text != writeJSONDocument(nlohmann::json(value), pretty)) {
        throw std::logic_error("The JSON writer and the document's own writer disagree on: " + text);
    }
#endif
    return text;
}

/// Whole milliseconds of an elapsed time, truncated toward zero (999.9 ms is 999).
std::int64_t durationMilliseconds(ContinuousClock::duration elapsed);

/// The success envelope of `command` with the milliseconds since `start` (read now on the
/// continuous clock), written with `pretty`: exit code `success`, empty standard error.
template <class Result>
CLIInvocationResult emitSuccessEnvelope(const CLICommand& command, bool pretty,
                                        ContinuousClock::time_point start, Result result) {
    const auto elapsed = ContinuousClock::now() - start;
    CLISuccessEnvelope<Result> envelope{true, 1, std::string(command.commandID()),
                                        durationMilliseconds(elapsed), std::move(result)};
    return {CLIExitCode::success, writeJSONEnvelope(envelope, pretty), {}};
}

}  // namespace inkvault
