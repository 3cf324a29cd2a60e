#pragma once

#include <array>

#include "InkvaultCore/model/EnumTable.hpp"

namespace inkvault {

/// How serious a health event or a runtime-log entry is.
enum class HealthSeverity { info, warning, error };

constexpr auto enumCases(HealthSeverity) {
    using enum HealthSeverity;
    return std::to_array<EnumCase<HealthSeverity>>({{info, "info"}, {warning, "warning"}, {error, "error"}});
}

}  // namespace inkvault
