#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/ServiceState.hpp"

namespace inkvault {

// The first-run setup screen: the Documents-first card (step 1), the Word guide (step 2) and the
// confirm-and-enable box (step 3). Each step stays locked until the one before it is done.

/// How far the user has come, derived from the model on every render.
struct SetupProgress {
    /// Some recovery source exists, of any type.
    bool hasSource = false;
    /// A source exists and Word's setup is no longer pending.
    bool wordStepDone = false;
    /// Monitoring is switched on in the settings.
    bool monitoringEnabled = false;

    bool operator==(const SetupProgress&) const = default;
};

SetupProgress setupProgress(const std::vector<RecoverySource>& recoverySources, bool pendingInitialWordSetup,
                            bool monitoringEnabled);

/// Whether a step's box is unlocked, and the label it shows while it is not.
struct SetupStepLock {
    bool isEnabled = false;
    std::string_view lockedMessage;

    bool operator==(const SetupStepLock&) const = default;
};

/// The box "Follow These Screens in Word" (step 2).
SetupStepLock wordGuideAvailability(const SetupProgress& progress);
/// The box "Confirm and Enable" (step 3).
SetupStepLock confirmAndEnableAvailability(const SetupProgress& progress);

struct OnboardingScreenText {
    static constexpr std::string_view navigationTitle = "Set Up Quillstash";
    static constexpr std::string_view title = "Protect Office recovery files on this computer.";
    static constexpr std::string_view subtitle =
        "Set Word and Quillstash to the same folder in Documents, confirm Excel and PowerPoint's recovery "
        "locations, then let Quillstash keep clean local recovery history in the background.";
    static constexpr std::string_view wordGuideBoxTitle = "Follow These Screens in Word";
    static constexpr std::string_view confirmBoxTitle = "Confirm and Enable";
};

// MARK: Step 1, the Documents-first card.

/// What a button of the setup cards asks the model to do.
enum class SetupCardAction {
    createRecommendedFolder,
    chooseAnotherFolder,
    openMicrosoftWord,
    revealRecommendedFolder,
    copyRecommendedPath,
};

struct SetupCardButton {
    std::string_view title;
    SetupCardAction action = SetupCardAction::openMicrosoftWord;
    /// The prominent bordered style; the others are plain bordered.
    bool prominent = false;

    bool operator==(const SetupCardButton&) const = default;
};

struct SetupChecklistRow {
    int number = 0;
    std::string_view title;
    bool isComplete = false;

    bool operator==(const SetupChecklistRow&) const = default;
};

struct DocumentsFirstSetupCardContent {
    std::string_view title;
    std::string_view subtitle;
    std::vector<SetupCardButton> buttons;
    std::array<SetupChecklistRow, 3> checklist;

    bool operator==(const DocumentsFirstSetupCardContent&) const = default;

    static constexpr std::string_view infoTitle = "Why start here?";
    static constexpr std::string_view infoMessage =
        "Quillstash creates and confirms the shared recovery folder first. After that, Word should point "
        "AutoRecover files to this same location.";
};

DocumentsFirstSetupCardContent documentsFirstSetupCard(const SetupProgress& progress);

// MARK: Step 2, the Word guide.

/// One illustrated card of the Word guide.
struct OnboardingGuideStep {
    int id = 0;
    /// Absent for the introductory card.
    std::optional<int> badgeNumber;
    std::string_view title;
    std::string_view summary;
    std::string_view detail;
    /// The picture's base name; the bundle's resource "<imageName>.png".
    std::string_view imageName;
};

/// The guide's three cards, in display order.
const std::array<OnboardingGuideStep, 3>& onboardingGuideSteps();

/// One troubleshooting card: a numbered list of steps and the pitfalls under "Important catches".
struct HelpTroubleshootingContent {
    std::string_view title;
    std::array<std::string_view, 6> steps;
    std::array<std::string_view, 6> bullets;
};

/// The two cards "i am lost" unfolds, "Set AutoRecover to 1 minute" first.
const std::array<HelpTroubleshootingContent, 2>& wordSetupTroubleshootingCards();

struct WordSetupGuideText {
    static constexpr std::string_view title = "Then update Word.";
    static constexpr std::string_view subtitle =
        "Open Save and File Locations, then point AutoRecover at the folder above.";
    static constexpr std::string_view infoTitle = "What to change in Word";
    static constexpr std::string_view infoMessage =
        "In Save, keep AutoRecover and background saves turned on and use a 1 minute interval. In File "
        "Locations, select AutoRecover files, click Modify…, and choose the same folder Quillstash created "
        "above.";
    static constexpr std::string_view catchesTitle = "Important catches";
    static constexpr std::string_view doneButton = "ok, done!";
    static constexpr std::string_view lostButton = "i am lost";
    static constexpr std::string_view screenshotUnavailable = "Screenshot unavailable";
};

struct WordSetupGuideButtons {
    /// "ok, done!": records that Word points at the folder.
    bool doneEnabled = false;
    /// "i am lost": shows or hides the troubleshooting cards.
    bool lostEnabled = false;

    bool operator==(const WordSetupGuideButtons&) const = default;
};

WordSetupGuideButtons wordSetupGuideButtons(bool isEnabled, bool pendingInitialWordSetup);

// MARK: Step 3, confirm and enable.

struct ConfirmAndEnableContent {
    std::string_view subtitle;
    std::string_view hint;
    /// No source yet: the "Confirmed Recovery Source" panel shows its placeholder.
    bool showsSourcePlaceholder = true;
    bool helperSwitchEnabled = false;
    bool enableMonitoringEnabled = false;
    /// Only while the login item waits for the user's approval (absent, not disabled, otherwise).
    bool showsLoginItemsButton = false;
    bool loginItemsButtonEnabled = false;

    bool operator==(const ConfirmAndEnableContent&) const = default;

    static constexpr std::string_view title = "Confirm and enable.";
    static constexpr std::string_view infoTitle = "What happens next";
    static constexpr std::string_view infoMessage =
        "Once Word and Quillstash both point at the same recovery folder and Excel/PowerPoint locations are "
        "ready, enable monitoring. If you keep the background helper on, monitoring will also resume "
        "automatically when you sign in.";
    static constexpr std::string_view sourcesPanelTitle = "Confirmed Recovery Source";
    static constexpr std::string_view sourcesPlaceholder =
        "Choose or create the folder in step 1 and it will appear here.";
    static constexpr std::string_view enablePanelTitle = "Enable Monitoring";
    static constexpr std::string_view helperSwitchTitle = "Background helper at login";
    static constexpr std::string_view enableMonitoringButton = "Enable Monitoring";
    static constexpr std::string_view loginItemsButton = "Open Login Items Settings";
};

ConfirmAndEnableContent confirmAndEnableContent(bool isEnabled, bool hasSources,
                                                bool hasConfirmedRecoverySource,
                                                HelperRegistrationState helperRegistrationState);

// What the setup guide's small building blocks show, from the values they are given. The widgets
// in InkvaultApp/window/OnboardingWidget.hpp draw these.

/// The number of a step badge and of an open checklist row ("%lld").
std::string setupStepNumberText(std::int64_t number);

/// How a setup box is dimmed while it is locked. The box's own controls keep their state.
struct StepAvailability {
    double opacity = 1.0;
    /// The locked message is drawn over the top-trailing corner.
    bool showsLockedMessage = false;

    bool operator==(const StepAvailability&) const = default;
};

StepAvailability stepAvailability(bool isEnabled);

/// One row of a numbered help list: "1." and so on, then the step's text.
struct HelpStepRow {
    std::string marker;
    std::string text;

    bool operator==(const HelpStepRow&) const = default;
};

std::vector<HelpStepRow> helpStepRows(const std::vector<std::string>& steps);

/// A checklist row: a check mark on a green circle once complete, else its number on a grey one.
struct SetupStatusRowLook {
    bool showsCheckmark = false;
    /// The number, when no check mark is shown.
    std::string numberText;
    /// The title in the primary style (complete) or the secondary one.
    bool titleIsPrimary = false;

    bool operator==(const SetupStatusRowLook&) const = default;
};

SetupStatusRowLook setupStatusRowLook(std::int64_t number, bool isComplete);

}  // namespace inkvault
