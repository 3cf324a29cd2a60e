#pragma once

#include <string>

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include "InkvaultApp/app/SnapshotPreviewLines.hpp"

namespace inkvault::testing {

/// Formats dates and numbers as an English speaker in UTC sees them, so expected texts are fixed.
inline void useEnglishInUTC() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
}

/// `count` plain lines "line 1", "line 2", …
inline std::vector<SnapshotPreviewLine> plainLines(int count) {
    std::vector<SnapshotPreviewLine> lines;
    for (int index = 1; index <= count; ++index) {
        lines.push_back(
            makeSnapshotPreviewLine("line " + std::to_string(index), SnapshotPreviewLineKind::plain));
    }
    return lines;
}

}  // namespace inkvault::testing
