/*
 * Fills the failure envelope, turns a JSON document into text through CLIJSONWriter and cuts
 * elapsed times to whole milliseconds.
 */
#include "InkvaultApp/cli/CLIEnvelopes.hpp"

namespace inkvault {

CLIFailureEnvelope::CLIFailureEnvelope(std::string commandID, const CLIError& failure,
                                       std::string_view program)
    : command(std::move(commandID)),
      error{failure.code(), failure.message(), failure.details(), failure.agent()} {
    if (error.agent) {
        // Changes the envelope's own copy, so failure keeps the bare words: for the program
        // /opt/app, doctor run becomes /opt/app --inkvault-cli doctor run.
        for (auto& words : error.agent->suggestedCommands) {
            words = cliCommandLine(program, words);
        }
    }
}

std::string writeJSONDocument(const nlohmann::json& document, bool pretty) {
    CLIJSONWriter writer(pretty);
    writer.write(document);
    return std::move(writer).finish();
}

std::int64_t durationMilliseconds(ContinuousClock::duration elapsed) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

}  // namespace inkvault
