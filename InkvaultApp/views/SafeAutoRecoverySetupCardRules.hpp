#pragma once

#include <array>
#include <string_view>

#include "InkvaultApp/views/OnboardingRules.hpp"

namespace inkvault {

/// The watched-locations screen's compact guide to the recommended arrangement: Word and Quillstash
/// share a folder the user manages, Excel and PowerPoint keep their fixed folders.
struct SafeAutoRecoverySetupCardContent {
    static constexpr std::string_view introduction =
        "Keep Word and Quillstash pointed at a folder you manage, ideally in Documents. Excel and PowerPoint "
        "use their fixed Office recovery locations.";
    static constexpr std::string_view wordHint =
        "Use the same folder in Word > Preferences > File Locations > AutoRecover files so new recovery "
        "files "
        "land where Quillstash is already watching.";
    static constexpr std::array<std::string_view, 3> steps{
        "1. Use the recommended Documents folder, or choose another folder you manage.",
        "2. In Word, open Preferences > File Locations, select AutoRecover files, click Modify…, and choose "
        "that "
        "same folder.",
        "3. After Word and Quillstash both point at the same folder and the fixed Office locations are "
        "ready, "
        "turn monitoring on.",
    };
    /// "Use Documents Folder…" creates and confirms the recommended folder; it opens no chooser.
    static constexpr std::array<SetupCardButton, 5> buttons{{
        {"Use Documents Folder…", SetupCardAction::createRecommendedFolder, true},
        {"Choose Another Folder…", SetupCardAction::chooseAnotherFolder, false},
        {"Open Microsoft Word", SetupCardAction::openMicrosoftWord, false},
        {"Copy Recommended Path", SetupCardAction::copyRecommendedPath, false},
        {"Show in Folder", SetupCardAction::revealRecommendedFolder, false},
    }};
};

}  // namespace inkvault
