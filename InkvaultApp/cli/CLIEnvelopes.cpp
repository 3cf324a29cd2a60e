#include "InkvaultApp/cli/CLIEnvelopes.hpp"

#include <cmath>

namespace inkvault {

namespace {

/// nlohmann writes a number that is not finite as null, which would silently change the value.
void requireFiniteNumbers(const nlohmann::json& value) {
    if (value.is_number_float()) {
        if (!std::isfinite(value.get<double>())) {
            throw CLIJSONEncodingError("The result holds a number that is not finite and has no JSON form.");
        }
    } else if (value.is_structured()) {
        for (const auto& element : value) {
            requireFiniteNumbers(element);
        }
    }
}

}  // namespace

CLIFailureEnvelope::CLIFailureEnvelope(std::string commandID, const CLIError& failure)
    : command(std::move(commandID)),
      error{failure.code(), failure.message(), failure.details(), failure.agent()} {}

std::string writeJSONDocument(const nlohmann::json& document, bool pretty) {
    requireFiniteNumbers(document);
    std::string text =
        document.dump(pretty ? 2 : -1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    return text;
}

std::int64_t durationMilliseconds(ContinuousClock::duration elapsed) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

}  // namespace inkvault
