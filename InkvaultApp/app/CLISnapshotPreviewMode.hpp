#pragma once

#include <array>

#include "InkvaultCore/model/EnumTable.hpp"

namespace inkvault {

/// What the command line's snapshot preview shows: the stored text (`full`) or the text changes
/// from the previous snapshot of the same history (`changes`).
enum class CLISnapshotPreviewMode { full, changes };

constexpr auto enumCases(CLISnapshotPreviewMode) {
    using enum CLISnapshotPreviewMode;
    return std::to_array<EnumCase<CLISnapshotPreviewMode>>({{full, "full"}, {changes, "changes"}});
}

}  // namespace inkvault
