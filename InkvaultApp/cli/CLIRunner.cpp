#include "InkvaultApp/cli/CLIRunner.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <variant>

#include "InkvaultApp/cli/CLICommandMetadata.hpp"
#include "InkvaultApp/cli/CLIContinuousSleeper.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIGlobalOptionValidation.hpp"
#include "InkvaultApp/cli/CLIMetadataDatabaseState.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {

namespace {

/// How the command ended: with a result or with an error.
using Outcome = std::variant<CLIInvocationResult, std::exception_ptr>;

CLIError timeoutError(std::string_view command, Seconds timeoutSeconds) {
    return CLIError(
        "command_timeout", "The command timed out.", CLIExitCode::timeout,
        {{"command", std::string(command)}, {"timeoutSeconds", decimalText(timeoutSeconds.count())}});
}

/// What a race that the timer won answers once the command has ended with `outcome`. A command
/// that changes state and ended with its success made its change, only late: its own envelope says
/// what it did (its duration how long it took), so that nobody makes the change again. One that
/// failed after it had made a change (`changeMade`) times out saying what it made. Every other one,
/// and a command that only reads, times out as it stands.
CLIInvocationResult timedOut(const CLIInvocation& invocation, Seconds timeoutSeconds, Outcome outcome) {
    const CLIError timeout = timeoutError(invocation.command.commandID(), timeoutSeconds);
    if (auto* result = std::get_if<CLIInvocationResult>(&outcome)) {
        if (result->exitCode == CLIExitCode::success && invocation.command.metadata().effect != "read_only") {
            return std::move(*result);
        }
        throw timeout;
    }
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(outcome));
    } catch (const CLIError& error) {
        if (const auto done = error.details().find("changeMade"); done != error.details().end()) {
            throw timeout.afterChange(done->second);
        }
    } catch (...) {
        // Nothing is known to have changed.
    }
    throw timeout;
}

/// The command raced against a timer of `timeoutSeconds`. The first child to end decides; the other
/// is asked to stop, and the race returns only once both have ended. When the timer ends first, the
/// command's own end still decides what the time-out says (`timedOut`).
CLIInvocationResult timeoutRace(const CLIInvocation& invocation, const ApplicationBundle& bundle,
                                bool bundledAppLaunch, Seconds timeoutSeconds,
                                const CLICommandExecutor& execute, Sleeper& timerSleeper) {
    std::stop_source stop;
    std::mutex mutex;
    bool commandEnded = false;
    bool timerFired = false;

    std::thread timer([&] {
        if (timerSleeper.sleep(waitDuration(timeoutSeconds), stop.get_token())) {
            {
                const std::scoped_lock lock(mutex);
                timerFired = !commandEnded;
            }
            stop.request_stop();
        }
        // A cancelled timer ends without an outcome: the command ended first.
    });
    Outcome command;
    try {
        // The default container, made inside the race, so the time-out counts its making too.
        command = execute(invocation, bundle, bundledAppLaunch, {}, stop.get_token(), {});
    } catch (...) {
        command = std::current_exception();
    }
    {
        const std::scoped_lock lock(mutex);
        commandEnded = !timerFired;
    }
    stop.request_stop();
    timer.join();

    if (timerFired) {
        return timedOut(invocation, timeoutSeconds, std::move(command));
    }
    if (auto* error = std::get_if<std::exception_ptr>(&command)) {
        std::rethrow_exception(*error);
    }
    return std::get<CLIInvocationResult>(std::move(command));
}

/// A stream follows its source for `--timeout` seconds and names that length in its first line, so
/// it needs a number that ends (an infinite one cannot be written as JSON either).
void validateStreamLength(const CLIInvocation& invocation) {
    const auto& timeout = invocation.options.timeoutSeconds;
    if (timeout && !std::isfinite(timeout->count())) {
        throw CLIError("invalid_argument", "--timeout must be a finite number of seconds for a stream.",
                       CLIExitCode::usage,
                       {{"argument", "--timeout"},
                        {"command", std::string(invocation.command.commandID())},
                        {"value", decimalText(timeout->count())}});
    }
}

CLIError asCLIError(const std::exception_ptr& error, std::string_view command) {
    // The run's database is not known here: a busy store names neither it nor who holds it.
    if (auto explained = storeFailureError(command, error, nullptr)) {
        return std::move(*explained);
    }
    return CLIError::fromError(command, error);
}

/// The failure envelope of `error`; when even that cannot be written, one line on standard error:
/// `fallbackText` and a line feed.
CLIInvocationResult failure(const CLIError& error, std::string command, std::string_view program,
                            bool pretty, const std::string& fallbackText) {
    try {
        return {error.exitCode(),
                writeJSONEnvelope(CLIFailureEnvelope(std::move(command), error, program), pretty),
                {}};
    } catch (...) {
        return {error.exitCode(), {}, fallbackText + "\n"};
    }
}

/// What a failure after dispatch reads as when its envelope cannot be written: the CLI error's
/// message, or the description of any other error.
std::string fallbackText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CLIError& cliError) {
        return cliError.message();
    } catch (...) {
        return localizedDescription(error);
    }
}

}  // namespace

Sleeper& defaultTimerSleeper() {
    return ContinuousClockSleeper::shared();
}

std::string decimalText(double value) {
    if (!std::isfinite(value)) {
        return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
    }
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
    // d[.ddd]e±XX: the significant digits and the exponent of the first one.
    const std::size_t exponentAt = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, exponentAt);
    const bool negative = mantissa.starts_with('-');
    if (negative) {
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') {
            digits += c;
        }
    }
    const int exponent = std::atoi(std::string(scientific.substr(exponentAt + 1)).c_str());

    std::string text = negative ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            text += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else {
            const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= integerDigits) {
                text += digits + std::string(integerDigits - digits.size(), '0') + ".0";
            } else {
                text += digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
            }
        }
        return text;
    }
    text += digits.substr(0, 1);
    if (digits.size() > 1) {
        text += '.';
        text.append(digits, 1);
    }
    const int magnitude = std::abs(exponent);
    text += exponent < 0 ? "e-" : "e+";
    if (magnitude < 10) {
        text += '0';
    }
    text += std::to_string(magnitude);
    return text;
}

CLIInvocationResult runCLIInvocation(const std::vector<std::string>& arguments,
                                     const Environment& environment, bool standardOutputIsTerminal,
                                     const ApplicationBundle& bundle, std::optional<bool> appBundleOverride,
                                     const CLICommandExecutor& execute, Sleeper& timerSleeper,
                                     const CLILineWriter& streamOutput) {
    const bool bundledAppLaunch = appBundleOverride.value_or(bundle.isApplicationBundle());
    // Every command line that guidance suggests names the program that runs, by its full path.
    const std::string program = bundle.executableURL()
                                    ? standardizedPath(bundle.executableURL()->string())
                                    : std::string(defaultGuidanceProgram);

    std::optional<CLIInvocation> parsed;
    try {
        parsed = CLIInvocation::fromArguments(arguments);
        validateGlobalOptions(*parsed, environment, standardOutputIsTerminal, bundledAppLaunch);
        if (parsed->command.metadata().stdout == CLIOutputMode::ndjson) {
            validateStreamLength(*parsed);
        }
    } catch (...) {
        const auto error = std::current_exception();
        // A CLIError reads only through its fields, so the fallback text names neither.
        return failure(asCLIError(error, "cli"), "cli", program, /*pretty=*/false,
                       localizedDescription(error));
    }

    const CLIInvocation& invocation = *parsed;
    const std::string command(invocation.command.commandID());
    try {
        if (invocation.command.metadata().stdout == CLIOutputMode::ndjson) {
            return execute(invocation, bundle, bundledAppLaunch, CLIContainerFactory{}, std::stop_token{},
                           streamOutput);
        }
        if (!invocation.options.timeoutSeconds) {
            return execute(invocation, bundle, bundledAppLaunch, CLIContainerFactory{}, std::stop_token{},
                           {});
        }
        return timeoutRace(invocation, bundle, bundledAppLaunch, *invocation.options.timeoutSeconds, execute,
                           timerSleeper);
    } catch (...) {
        const auto error = std::current_exception();
        return failure(asCLIError(error, command), command, program, invocation.options.pretty,
                       fallbackText(error));
    }
}

}  // namespace inkvault
