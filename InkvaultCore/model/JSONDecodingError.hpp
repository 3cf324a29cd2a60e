#pragma once

#include <string>

#include "platform/Errors.hpp"

namespace inkvault {

/// JSON that does not have the shape of the value being read (a missing required key, a value
/// of the wrong type, a text that is not a raw value of an enumeration).
class JSONDecodingError : public DomainError {
  public:
    explicit JSONDecodingError(const std::string& message)
        : DomainError("Inkvault.JSONDecoding", 1, message) {}
};

}  // namespace inkvault
