/*
 * Maps a recovery source's state to its badge label and colour, leaving the explanation empty in
 * every case.
 */
#include "InkvaultApp/app/SourceStatusPresentation.hpp"

namespace inkvault {

SourceStatusPresentation basicStatusPresentation(RecoverySourceStatus status) {
    switch (status) {
        case RecoverySourceStatus::ready:
            return {"Ready", SourceStatusTone::green, std::nullopt};
        case RecoverySourceStatus::processing:
            return {"Processing", SourceStatusTone::blue, std::nullopt};
        case RecoverySourceStatus::paused:
            return {"Paused", SourceStatusTone::gray, std::nullopt};
        case RecoverySourceStatus::needsPermission:
            return {"Needs Permission", SourceStatusTone::orange, std::nullopt};
        case RecoverySourceStatus::invalid:
            return {"Invalid", SourceStatusTone::red, std::nullopt};
        case RecoverySourceStatus::needsAttention:
            // Shares red with `invalid`, so the label alone tells the two apart.
            return {"Recovery Folder Needs Attention", SourceStatusTone::red, std::nullopt};
    }
    // Reached by a value that no case names, such as a number cast to the enum; without it the
    // function would end with no return value.
    return {"Invalid", SourceStatusTone::red, std::nullopt};  // not a state the store reads
}

}  // namespace inkvault
