/*
 * Decides what the watched-locations screen shows for Word recovery sources, as plain values
 * without any widgets. The box content brings together the source's own fields, the presentation
 * the caller worked out for its state, and the colours and title chosen by the helpers here.
 */
#include "InkvaultApp/views/WatchedLocationsRules.hpp"

#include "InkvaultApp/app/DateText.hpp"
#include "InkvaultCore/model/OfficeApplications.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {

// The sentence does not simply repeat the badge's colour: a blue badge goes with an orange
// sentence, and green and gray badges with a secondary one.
SourceToneColors sourceToneColors(SourceStatusTone tone) {
    switch (tone) {
        case SourceStatusTone::green:
            return {StatusColor::green, ExplanationColor::secondary};
        case SourceStatusTone::blue:
            return {StatusColor::blue, ExplanationColor::orange};
        case SourceStatusTone::gray:
            return {StatusColor::gray, ExplanationColor::secondary};
        case SourceStatusTone::orange:
            return {StatusColor::orange, ExplanationColor::orange};
        case SourceStatusTone::red:
            return {StatusColor::red, ExplanationColor::red};
    }
    // Reached only by a value outside the listed tones; the struct's defaults then give a gray
    // badge and a secondary sentence.
    return {};
}

bool showsRecommendedSetup(const std::vector<RecoverySource>& wordRecoverySources,
                           const std::vector<RecoverySource>& legacyWordManagedSources) {
    return wordRecoverySources.empty() || !legacyWordManagedSources.empty();
}

// Only the source's path is standardized here, so the caller must pass the recommended folder
// already in that form. Both results are literals, so the returned view outlives the source.
std::string_view sourceBoxTitle(const RecoverySource& source,
                                const std::filesystem::path& recommendedFolder) {
    return standardizedPath(source.displayPath) == recommendedFolder.native() ? "Documents Recovery Source"
                                                                              : "Recovery Source";
}

SourceBoxContent sourceBoxContent(const RecoverySource& source, const SourceStatusPresentation& presentation,
                                  bool isLegacyWordManaged, const std::filesystem::path& recommendedFolder) {
    using enum SourceBoxAction;
    const SourceToneColors colors = sourceToneColors(presentation.tone);
    SourceBoxContent content{
        .title = sourceBoxTitle(source, recommendedFolder),
        .typeLabel = displayName(source.sourceType),
        .badgeText = presentation.label,
        .badgeTint = colors.badgeTint,
        .path = source.displayPath,
        .explanation = presentation.explanation,
        .explanationColor = colors.explanationColor,
        .showsLegacyNotice = isLegacyWordManaged,
        .errorLine = std::nullopt,
        .enabled = source.enabled,
        .buttons = {},
        .lastActivity = abbreviatedDateAndShortTimeOrNone(source.lastActivityAt),
        .lastSnapshot = abbreviatedDateAndShortTimeOrNone(source.lastSnapshotAt),
    };
    // An empty message counts as no error, so the box gets no blank error line.
    if (source.lastErrorMessage && !source.lastErrorMessage->empty()) {
        content.errorLine = source.lastErrorMessage;
    }
    // Buttons appear in the order they are added, so this one must go in before the common five to
    // stand first.
    if (isLegacyWordManaged) {
        content.buttons.push_back({"Move to Documents Folder…", moveToDocumentsFolder, true});
    }
    // The third value marks a button prominent and the fourth destructive; those left out stay
    // false. "Remove" spells out false for prominent only to reach the fourth.
    content.buttons.insert(content.buttons.end(), {{"Re-point Folder", repoint},
                                                   {"Reauthorize", reauthorize},
                                                   {"Show in Folder", reveal},
                                                   {"Scan Now", scanNow, true},
                                                   {"Remove", remove, false, true}});
    return content;
}

}  // namespace inkvault
