// The logs group: the runtime log (`logs path|recent|tail`) and the health events
// (`events list|watch`); the streams are in CLIStreams.cpp.
#include "InkvaultApp/cli/CLICommandCase.hpp"
#include "InkvaultApp/cli/CLICommandTable.hpp"
#include "InkvaultApp/cli/CLIContinuousSleeper.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRuntimeLogReader.hpp"
#include "InkvaultApp/cli/CLIStreams.hpp"

namespace inkvault {

namespace {

using namespace CLIRowFlag;
using namespace CLIEffect;

// Throws only for fewer than two words. With two or more it returns normally, so the caller must
// still handle a second word that matches no command.
void logsUsage(const CLIWords& words) {
    if (words.size() < 2) {
        throw CLIWords::invalidUsage("Expected logs path, logs recent --limit <n>, or logs tail.");
    }
}

// `logs recent` and `events list` share this reader, so the 20 passed with `--limit` applies to
// both.
CLIPayload::Limit readLimit(const CLIWords& words) {
    return CLIPayload::Limit{words.positiveInt("--limit", 20)};
}

// No default number is given here, unlike in readLimit: the limit stays optional and reaches the
// stream as it was read.
CLIPayload::Stream readStream(const CLIWords& words) {
    const auto limit = words.optionalPositiveInt("--limit");
    return CLIPayload::Stream{limit, words.since()};
}

// Both streams take their clock, sleeper, stop token and output from here. `logs tail` already has
// a CLIStorageRun; `events watch` has to derive one from its CLIRun first.
CLIStreamTiming streamTiming(const CLIStorageRun& run) {
    return CLIStreamTiming{run.environment.clock(), ContinuousClockSleeper::shared(), run.stopToken,
                           run.streamOutput};
}

// The runtime log's commands read only its file, so they answer also without a database.

CLIInvocationResult logsPath(const CLIStorageRun& run) {
    return run.emit(CLIPathResult{runtimeLogFileURL(run.environment.storagePaths()).string()});
}

CLIInvocationResult logsRecent(const CLIStorageRun& run) {
    // The payload type asked for here must be the one that the row's parser builds: a row with
    // readLimit goes with Limit, a row with readStream goes with Stream.
    const auto limit = run.command().as<CLIPayload::Limit>().limit;
    return run.emit(CLIListResult<CLIRuntimeLogEntry>{
        readRuntimeLogForCommand(runtimeLogFileURL(run.environment.storagePaths()), limit)});
}

CLIInvocationResult logsTail(const CLIStorageRun& run) {
    const auto& stream = run.command().as<CLIPayload::Stream>();
    return tailRuntimeLog(run.invocation, stream.limit, stream.since, run.options().timeoutSeconds,
                          runtimeLogFileURL(run.environment.storagePaths()), streamTiming(run));
}

CLIInvocationResult eventsList(const CLIRun& run) {
    const auto limit = run.command().as<CLIPayload::Limit>().limit;
    return run.emit(listOf(run.context.events.recentEvents(limit), CLIHealthEventRecord::fromHealthEvent));
}

CLIInvocationResult eventsWatch(const CLIRun& run) {
    const auto& stream = run.command().as<CLIPayload::Stream>();
    // The events come from the run's context, which a storage run does not offer to `logs tail`;
    // only the timing goes through CLIStorageRun.
    return watchHealthEvents(run.invocation, stream.limit, stream.since, run.options().timeoutSeconds,
                             run.context.events, streamTiming(CLIStorageRun::of(run)));
}

}  // namespace

const CLICommandGroup& logsCommands() {
    // The three logs rows pass nullptr as their handler and name the real one as the template
    // argument of answersFromStorageFiles, because it takes a CLIStorageRun. The events rows pass
    // handlers that take a full CLIRun. Changing what a handler needs therefore means changing how
    // its row is built.
    static const CLICommandRow rows[]{
        answersFromStorageFiles<logsPath>(commandRow(CLICommandCase::logsPath, "logs.path", "logs path", 1,
                                                     readOnly, safeWhileRunning, noValues(), nullptr)),
        answersFromStorageFiles<logsRecent>(commandRow(CLICommandCase::logsRecent, "logs.recent",
                                                       "logs recent --limit <n>", 1, readOnly,
                                                       safeWhileRunning, parsedBy<readLimit>(), nullptr)),
        commandRow(CLICommandCase::eventsList, "events.list", "events list --limit <n>", 1, readOnly,
                   safeWhileRunning, parsedBy<readLimit>(), eventsList),
        commandRow(CLICommandCase::eventsWatch, "events.watch",
                   "events watch [--limit <n>] [--since <iso8601>]", 3, readOnly, safeWhileRunning,
                   parsedBy<readStream>(), eventsWatch, CLIOutputMode::ndjson),
        answersFromStorageFiles<logsTail>(commandRow(
            CLICommandCase::logsTail, "logs.tail", "logs tail [--limit <n>] [--since <iso8601>]", 3, readOnly,
            safeWhileRunning, parsedBy<readStream>(), nullptr, CLIOutputMode::ndjson)),
    };
    // `logs` leaves the fixed usage text empty and gives a function instead, while `events` gives
    // only the text.
    static constexpr CLIGroupWord words[]{{"logs", CLIGroupWord::atLeast, 2, {}, logsUsage},
                                          {"events", CLIGroupWord::atLeast, 2, "events list --limit <n>"}};
    // Rows, words and group are all static, so the returned reference, and whatever the group
    // keeps of the two tables, stays valid after the call.
    static const CLICommandGroup group{rows, words};
    return group;
}

}  // namespace inkvault
