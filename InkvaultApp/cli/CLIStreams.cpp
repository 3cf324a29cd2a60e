/*
 * Follows the runtime log or the health events for a bounded time and writes each new entry as a
 * line of JSON. `tailRuntimeLog` and `watchHealthEvents` each supply a function that reads one
 * cycle's new entries; `runStream` owns the loop around it, with the limit, the deadline, the
 * heartbeats and the pauses. The set of keys already written lives in `runStream`, and the readers
 * only filter by it. `StreamLines` hides from the loop whether lines go out at once or are
 * gathered for the result.
 */
#include "InkvaultApp/cli/CLIStreams.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "InkvaultApp/cli/CLIRecords.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRuntimeLogReader.hpp"
#include "platform/Errors.hpp"
#include "platform/ISO8601.hpp"

namespace inkvault {

namespace {

constexpr std::chrono::seconds defaultStreamSeconds{10};
constexpr std::chrono::seconds heartbeatInterval{2};
constexpr std::chrono::milliseconds pollInterval(250);
constexpr std::int64_t minimumWindow = 50;

using SeenKeys = std::unordered_set<std::string>;

/// One new entry of a cycle: its identity and the event it is written as.
template <class Event>
struct Kept {
    std::string key;
    Event event;
};

/// Reads one cycle's new entries, in the order they are written: `(window, seen)`.
template <class Event>
using CycleReader = std::function<std::vector<Kept<Event>>(std::int64_t, const SeenKeys&)>;

/// The lines of one stream and where they go.
class StreamLines {
  public:
    explicit StreamLines(const CLILineWriter& output) : output_(output) {}

    // With an output nothing is gathered, so `result` then carries empty text. The output may
    // throw from here, which `runStream` handles when it means that the reader is gone.
    void write(const std::string& line) {
        if (output_) {
            output_.write(line);
        } else {
            lines_ += line;
        }
    }

    /// Throws `CLIStreamReaderGoneError` when the output says nobody reads it any more.
    void checkReader() const {
        if (output_ && output_.readerGone && output_.readerGone()) {
            throw CLIStreamReaderGoneError();
        }
    }

    /// The result of a stream that ended: its gathered lines, if any.
    CLIInvocationResult result() { return CLIInvocationResult{CLIExitCode::success, std::move(lines_), {}}; }

  private:
    // Refers to the caller's `timing.output`, so the object must not outlive the call that made
    // it.
    const CLILineWriter& output_;
    std::string lines_;
};

template <class Event>
CLIInvocationResult runStream(const CLIInvocation& invocation, std::optional<std::int64_t> limit,
                              std::optional<Date> since, std::optional<Seconds> timeoutSeconds,
                              const CycleReader<Event>& readCycle, const CLIStreamTiming& timing) {
    const Seconds duration = timeoutSeconds.value_or(defaultStreamSeconds);
    const Date deadline = timing.clock.now() + duration;
    const std::string command(invocation.command.commandID());
    // A limit of 5 still reads 50 entries a cycle, and a limit of 200 reads 200. The window bounds
    // what one cycle can pick up: of more entries arriving within one pause, those outside it are
    // not seen.
    const std::int64_t window = limit ? std::max(*limit, minimumWindow) : minimumWindow;

    StreamLines lines(timing.output);
    // Called only inside the `try` below, so a reader that leaves just before the finished line
    // still gives a successful end.
    const auto finish = [&](const char* reason, std::int64_t emittedCount) {
        lines.write(writeJSONEnvelope(CLINDJSONFinishedEnvelope{"finished", 1, command, reason, emittedCount},
                                      false));
        return lines.result();
    };

    try {
        lines.write(writeJSONEnvelope(
            CLINDJSONStartedEnvelope<CLIWatchContext>{"started", 1, command,
                                                      CLIWatchContext{limit, since, duration.count()}},
            false));
        Date nextHeartbeat = timing.clock.now() + heartbeatInterval;
        // Successive reads overlap, as each covers the last `window` entries again; without these
        // keys the backlog would be written anew every cycle. The set grows until the stream ends.
        SeenKeys seen;
        std::int64_t emitted = 0;
        for (;;) {
            for (auto& kept : readCycle(window, seen)) {
                seen.insert(std::move(kept.key));
                lines.write(writeJSONEnvelope(
                    CLINDJSONEventEnvelope<Event>{"event", 1, command, std::move(kept.event)}, false));
                ++emitted;
                // Checked after a write, so a limit of 0 or less ends the stream after its first
                // event, just as 1 does. Entries left over in this cycle are not written.
                if (limit && emitted >= std::max<std::int64_t>(*limit, 1)) {
                    return finish("limit_reached", emitted);
                }
            }
            const Date now = timing.clock.now();
            // Looked at only after a read, so a time-out of 0 still writes one cycle's entries. It
            // comes before the heartbeat: when both are due, only the finished line is written.
            if (now >= deadline) {
                return finish("timeout", emitted);
            }
            if (now >= nextHeartbeat) {
                lines.write(
                    writeJSONEnvelope(CLINDJSONHeartbeatEnvelope{"heartbeat", 1, command, now}, false));
                // Counted from now, not from the time it was due: a heartbeat due at 2.0 s and
                // written at 2.1 s puts the next at 4.1 s, so late ones do not pile up.
                nextHeartbeat = now + heartbeatInterval;
            }
            // A quiet stream writes nothing between heartbeats, so a failing write alone would
            // show a departed reader late.
            lines.checkReader();
            if (!timing.sleeper.sleep(pollInterval, timing.stopToken)) {
                // Not caught below, so it reaches the caller.
                throw CancellationError();
            }
        }
    } catch (const CLIStreamReaderGoneError&) {
        // The lines written so far were read; the reader wanted no more (`events watch | head -1`).
        return lines.result();
    }
}

// The separator keeps the field boundaries in the key: without it, "ab" followed by "c" and "a"
// followed by "bc" would look the same. Missing details and empty details give the same key.
std::string identityKey(const CLIRuntimeLogEntry& entry) {
    constexpr char separator = '\x1F';
    std::string key = entry.timestamp;
    for (const std::string* field : {&entry.process, &entry.severity, &entry.category, &entry.message}) {
        key += separator;
        key += *field;
    }
    key += separator;
    key += entry.detailsRaw.value_or("");
    return key;
}

/// Whether an entry's time lies before `since`; an entry whose time reads in neither form stays.
bool isBefore(const std::string& timestamp, Date since) {
    // Each call accepts one form, so 10:00:00Z is read by the first and 10:00:00.250Z by the
    // second.
    auto date = parseISO8601(timestamp, FractionalSeconds::forbidden);
    if (!date) {
        date = parseISO8601(timestamp, FractionalSeconds::required);
    }
    // An entry timed exactly at `since` is kept.
    return date && *date < since;
}

}  // namespace

CLIInvocationResult tailRuntimeLog(const CLIInvocation& invocation, std::optional<std::int64_t> limit,
                                   std::optional<Date> since, std::optional<Seconds> timeoutSeconds,
                                   const std::filesystem::path& runtimeLogURL,
                                   const CLIStreamTiming& timing) {
    const CycleReader<CLIRuntimeLogEntry> readCycle = [&](std::int64_t window, const SeenKeys& seen) {
        std::vector<Kept<CLIRuntimeLogEntry>> kept;
        for (auto& entry : readRuntimeLogForCommand(runtimeLogURL, window)) {
            std::string key = identityKey(entry);
            // An entry left out for its time never enters `seen`; it is simply judged again next
            // cycle, with the same outcome.
            if (seen.contains(key) || (since && isBefore(entry.timestamp, *since))) {
                continue;
            }
            kept.push_back({std::move(key), std::move(entry)});
        }
        return kept;
    };
    return runStream(invocation, limit, since, timeoutSeconds, readCycle, timing);
}

CLIInvocationResult watchHealthEvents(const CLIInvocation& invocation, std::optional<std::int64_t> limit,
                                      std::optional<Date> since, std::optional<Seconds> timeoutSeconds,
                                      EventLog& healthEvents, const CLIStreamTiming& timing) {
    const CycleReader<CLIHealthEventRecord> readCycle = [&](std::int64_t window, const SeenKeys& seen) {
        std::vector<Kept<CLIHealthEventRecord>> kept;
        for (const auto& event : healthEvents.recentEvents(window)) {
            std::string key = event.id.uuidString();
            if (seen.contains(key) || (since && event.createdAt < *since)) {
                continue;
            }
            kept.push_back({std::move(key), CLIHealthEventRecord::fromHealthEvent(event)});
        }
        // The limit cuts from the front, so the order decides what is written: with a limit of 2
        // and new events created at 1, 2 and 3 s, the first two go out. Sorting covers one cycle
        // only; an event that turns up later with an earlier time is written after those already
        // out.
        std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
            return std::tie(a.event.createdAt, a.key) < std::tie(b.event.createdAt, b.key);
        });
        return kept;
    };
    return runStream(invocation, limit, since, timeoutSeconds, readCycle, timing);
}

}  // namespace inkvault
