#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>

#include "InkvaultApp/cli/CLICommand.hpp"
#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/seam/EventLog.hpp"
#include "platform/Date.hpp"
#include "platform/Sleeper.hpp"

namespace inkvault {

/// The clocks of a stream: the wall clock gives its deadline and heartbeat times, the sleeper its
/// pauses between reads (on the continuous clock in the program), the stop token ends a pause.
/// `output`, when given, receives each line the moment it is made.
struct CLIStreamTiming {
    const Clock& clock;
    Sleeper& sleeper;
    std::stop_token stopToken;
    CLILineWriter output = {};
};

/// The streaming commands follow a source for a bounded time (the time-out, else 10 s): a started
/// line, one event line per new entry (the backlog of the last `window` entries first, oldest
/// first), a heartbeat line every 2 s while waiting, and a finished line ("limit_reached" once the
/// limit's number of events was written, else "timeout"). The source is read again every 0.25 s;
/// an entry already written is never written again. The window is 50 entries, or the limit when it
/// is larger. Every line is compact JSON. With an output, each line goes there as soon as it is
/// made and the result's standard output stays empty; without one, the lines are the result's
/// standard output. A read error, an unwritable line or a cancelled pause ends the stream with
/// that error (without an output, the lines made so far are dropped; with one, they were written).
/// With an output whose reader is gone (its write throws `CLIStreamReaderGoneError`, or its
/// `readerGone` answers true at a pause, so within a pause of the reader leaving) the stream ends
/// at once, successfully and without a finished line, as `tail -f | head` does.

/// `logs tail` over the runtime log file. An entry is known by its six fields; with `since`, an
/// entry whose time reads as an earlier date-time is left out (one whose time does not read stays).
CLIInvocationResult tailRuntimeLog(const CLIInvocation& invocation, std::optional<std::int64_t> limit,
                                   std::optional<Date> since, std::optional<Seconds> timeoutSeconds,
                                   const std::filesystem::path& runtimeLogURL, const CLIStreamTiming& timing);

/// `events watch` over the health events. An event is known by its identifier; with `since`, events
/// created earlier are left out. Each read's new events are written by creation time, then
/// identifier text.
CLIInvocationResult watchHealthEvents(const CLIInvocation& invocation, std::optional<std::int64_t> limit,
                                      std::optional<Date> since, std::optional<Seconds> timeoutSeconds,
                                      EventLog& healthEvents, const CLIStreamTiming& timing);

}  // namespace inkvault
