#pragma once

#include <optional>
#include <string>

#include "InkvaultCore/model/RecoverySource.hpp"

namespace inkvault {

/// The colour role of a recovery source's state badge.
enum class SourceStatusTone { green, blue, gray, orange, red };

/// The short presentation of a recovery source's state.
struct SourceStatusPresentation {
    /// The badge's text.
    std::string label;
    SourceStatusTone tone = SourceStatusTone::gray;
    /// A sentence that explains the state, where the presentation has one.
    std::optional<std::string> explanation;

    bool operator==(const SourceStatusPresentation&) const = default;
};

/// The badge of a source state, without an explanation.
SourceStatusPresentation basicStatusPresentation(RecoverySourceStatus status);

}  // namespace inkvault
