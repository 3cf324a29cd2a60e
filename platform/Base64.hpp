#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.hpp"

namespace inkvault {

/// Standard Base64 (RFC 4648 alphabet) with "=" padding and no line breaks.
std::string base64Encode(const Bytes& bytes);

/// Decodes standard, padded Base64; any other character, a wrong length or bad padding gives no value.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace inkvault
