/*
 * Compares typed text by canonical equivalence and refuses a command whose payload type does not
 * belong to its case.
 */
#include "InkvaultApp/cli/CLICommand.hpp"

#include <stdexcept>
#include <utility>

#include "InkvaultCore/model/UnicodeText.hpp"

namespace inkvault {

bool CLIText::operator==(const CLIText& other) const {
    // Identical bytes settle the comparison without normalizing either string.
    return value == other.value || nfcNormalized(value) == nfcNormalized(other.value);
}

// Delegates with an empty payload, so a case that needs values is refused.
CLICommand::CLICommand(CLICommandCase commandCase) : CLICommand(commandCase, std::monostate{}) {}

CLICommand::CLICommand(CLICommandCase commandCase, Payload payload)
    : commandCase_(commandCase), payload_(std::move(payload)) {
    if (payload_.index() != payloadIndex(commandCase_)) {
        throw std::invalid_argument("the payload does not belong to the command");
    }
}

}  // namespace inkvault
