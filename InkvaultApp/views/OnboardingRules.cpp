/*
 * Decides what the first-run setup screen shows and which of its parts are unlocked. Three model
 * values are first reduced to a progress record, and the step locks and the folder card are
 * derived from that record, so they agree with each other. The guide and troubleshooting texts are
 * constant tables, and the remaining functions turn a flag, a number or a list into display
 * values. Nothing here remembers earlier steps: if the sources disappear, the screen goes back to
 * step 1.
 */
#include "InkvaultApp/views/OnboardingRules.hpp"

namespace inkvault {

SetupProgress setupProgress(const std::vector<RecoverySource>& recoverySources, bool pendingInitialWordSetup,
                            bool monitoringEnabled) {
    // Also a condition of the Word step below, so wordStepDone implies hasSource. With no source,
    // the Word step counts as open even when the pending flag is already cleared.
    const bool hasSource = !recoverySources.empty();
    return {.hasSource = hasSource,
            .wordStepDone = hasSource && !pendingInitialWordSetup,
            .monitoringEnabled = monitoringEnabled};
}

SetupStepLock wordGuideAvailability(const SetupProgress& progress) {
    // The message is filled in even when the step is unlocked; it has a meaning only while
    // isEnabled is false.
    return {.isEnabled = progress.hasSource, .lockedMessage = "Step 1 first"};
}

// Names the earliest step still open. Without a source it says "Step 1 first"; with a source but
// Word's setup pending it says "Step 2 first". Testing wordStepDone alone is enough for the lock,
// since it cannot be true without a source.
SetupStepLock confirmAndEnableAvailability(const SetupProgress& progress) {
    return {.isEnabled = progress.wordStepDone,
            .lockedMessage = progress.hasSource ? "Step 2 first" : "Step 1 first"};
}

DocumentsFirstSetupCardContent documentsFirstSetupCard(const SetupProgress& progress) {
    using enum SetupCardAction;
    DocumentsFirstSetupCardContent content;
    // The checklist is the same list in both states and differs in its marks, so it is filled
    // before the branch.
    content.checklist = {{
        {1, "Create the Documents folder", progress.hasSource},
        {2, "Set Word to the same folder", progress.wordStepDone},
        {3, "Enable monitoring", progress.monitoringEnabled},
    }};
    // The wording and buttons depend on the folder step alone; finishing step 2 or 3 changes only
    // the checklist. Either branch marks one button as prominent, the next thing to do: creating
    // the folder, then opening Word.
    if (!progress.hasSource) {
        content.title = "Create the folder first.";
        content.subtitle = "Make the recovery folder in Documents first, then use this exact path in Word.";
        content.buttons = {{"Create Recovery Folder for Word", createRecommendedFolder, true},
                           {"Choose Another Folder…", chooseAnotherFolder, false},
                           {"Open Microsoft Word", openMicrosoftWord, false}};
    } else {
        content.title = "Create the folder first: done.";
        content.subtitle = "Keep this exact path handy. You’ll use it in Word next.";
        content.buttons = {{"Open Microsoft Word", openMicrosoftWord, true},
                           {"Show in Folder", revealRecommendedFolder, false},
                           {"Copy Path", copyRecommendedPath, false}};
    }
    return content;
}

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. The first number is the card's id and the second its badge: the introductory card has
// no badge, which leaves the badges one behind the ids, as with id 3 and badge 2.
const std::array<OnboardingGuideStep, 3>& onboardingGuideSteps() {
    static const std::array<OnboardingGuideStep, 3> steps{{
        {1, std::nullopt, "Word Preferences", "Check two settings in Word: Save and File Locations.",
         "Start in Word > Preferences. From there, open Save first, then File Locations.",
         "OnboardingWordPreferences"},
        {2, 1, "Save", "Keep AutoRecover and background saves checked. Use 1 minute.",
         "In Save, make sure both Save AutoRecover info and Allow background saves stay enabled, then set "
         "the AutoRecover interval to 1 minute.",
         "OnboardingSaveSettings"},
        {3, 2, "File Locations", "Select AutoRecover files, click Modify…, then choose WordAutorecovery.",
         "In File Locations, highlight AutoRecover files, click Modify…, and choose the same "
         "WordAutorecovery folder you created in Documents.",
         "OnboardingFileLocations"},
    }};
    return steps;
}

const std::array<HelpTroubleshootingContent, 2>& wordSetupTroubleshootingCards() {
    // Both lists of a card hold exactly six entries. A seventh would not compile, but a shortfall
    // compiles and leaves an empty entry at the end. Neighbouring literals without a comma join
    // into one entry, so a lost comma merges two items and causes that shortfall.
    static const std::array<HelpTroubleshootingContent, 2> cards{{
        {"Set AutoRecover to 1 minute",
         {"Open Word.", "At the top of the screen, click Word, then Preferences.", "Click Save.",
          "Find \"Save AutoRecover info every\".", "Enter 1 (minute).", "Close the settings window."},
         {"The Preferences menu is in the macOS menu bar, not inside the Word window.",
          "If you don’t see Save, you are either in the wrong Preferences pane or using an older or unusual "
          "build of Word.",
          "The label may not match exactly. \"AutoRecover info\" and \"Save AutoRecover info every\" refer "
          "to "
          "the same setting.",
          "If the field is missing entirely, your version of Word may not expose this setting.",
          "If the field is greyed out, the document or environment is restricted.",
          "People often look under File menu settings. On Mac, this setting only lives under Word > "
          "Preferences."}},
        {"Change the AutoRecover file location",
         {"Open Word.", "At the top of the screen, click Word, then Preferences.", "Click File Locations.",
          "Find AutoRecover files, then click Modify.", "Pick the folder you want Word to use.",
          "Click Choose or Open, then close the settings window."},
         {"In many newer versions of Word for Mac, File Locations does not exist anymore. If you don’t see "
          "it, you cannot change this setting in your version.",
          "If Modify is missing or disabled, your version may not let you change the recovery folder. "
          "Quillstash works best with Word builds that expose this setting.",
          "Users often confuse this with macOS system storage settings or Finder preferences. It only exists "
          "inside Word.",
          "If the folder picker opens but Choose or Open is greyed out, you selected something invalid.",
          "People frequently browse to a folder and then close the window without clicking Choose. That "
          "does nothing.",
          "The UI varies more than it should between versions, so instructions may look slightly different "
          "even when correct."}},
    }};
    return cards;
}

// The done button goes dead once the pending flag is cleared, so the step is not recorded twice,
// while the help button stays usable as long as the step is unlocked.
WordSetupGuideButtons wordSetupGuideButtons(bool isEnabled, bool pendingInitialWordSetup) {
    return {.doneEnabled = isEnabled && pendingInitialWordSetup, .lostEnabled = isEnabled};
}

ConfirmAndEnableContent confirmAndEnableContent(bool isEnabled, bool hasSources,
                                                bool hasConfirmedRecoverySource,
                                                HelperRegistrationState helperRegistrationState) {
    const bool awaitsApproval = helperRegistrationState == HelperRegistrationState::requiresApproval;
    // The controls have different conditions. With the box unlocked but no confirmed source, the
    // helper switch works and the enable button does not. The login items button appears whenever
    // approval is awaited, even in a locked box, where it is shown but disabled.
    return {
        .subtitle = isEnabled
                        ? "Check the folder below, then turn monitoring on so Quillstash starts watching it."
                        : "Complete step 1 first. Then this final box becomes active so you can confirm "
                          "the folder and turn monitoring on.",
        .hint = isEnabled ? "After Word points AutoRecover files at the same folder, turn monitoring on."
                          : "This stays disabled until you choose the recovery folder in step 1.",
        .showsSourcePlaceholder = !hasSources,
        .helperSwitchEnabled = isEnabled,
        .enableMonitoringEnabled = isEnabled && hasConfirmedRecoverySource,
        .showsLoginItemsButton = awaitsApproval,
        .loginItemsButtonEnabled = isEnabled,
    };
}

std::string setupStepNumberText(std::int64_t number) {
    return std::to_string(number);
}

// Dimming and the locked message go together: full opacity without the message, or 0.45 with it.
StepAvailability stepAvailability(bool isEnabled) {
    return isEnabled ? StepAvailability{1.0, false} : StepAvailability{0.45, true};
}

std::vector<HelpStepRow> helpStepRows(const std::vector<std::string>& steps) {
    std::vector<HelpStepRow> rows;
    rows.reserve(steps.size());
    for (std::size_t index = 0; index < steps.size(); ++index) {
        // Markers count from 1 while the index starts at 0, so two steps give "1." and "2."; an
        // empty list gives no rows.
        rows.push_back({setupStepNumberText(static_cast<std::int64_t>(index) + 1) + ".", steps[index]});
    }
    return rows;
}

SetupStatusRowLook setupStatusRowLook(std::int64_t number, bool isComplete) {
    // A complete row carries no number, because the check mark takes its place.
    if (isComplete) {
        return {true, "", true};
    }
    return {false, setupStepNumberText(number), false};
}

}  // namespace inkvault
