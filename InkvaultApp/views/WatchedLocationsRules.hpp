#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultApp/app/AppModelTypes.hpp"
#include "InkvaultApp/app/SourceStatusPresentation.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"

namespace inkvault {

// The watched-locations screen: the fixed Excel and PowerPoint folders, the recommended setup while
// the Word folder is missing or one Word manages itself, and one box per Word recovery source.

/// The colour of an explanatory sentence.
enum class ExplanationColor { secondary, orange, red };

/// How a source state's tone is drawn: the badge's tint and the colour of its sentence.
struct SourceToneColors {
    StatusColor badgeTint = StatusColor::gray;
    ExplanationColor explanationColor = ExplanationColor::secondary;

    bool operator==(const SourceToneColors&) const = default;
};

SourceToneColors sourceToneColors(SourceStatusTone tone);

struct WatchedLocationsText {
    static constexpr std::string_view title = "Watched Locations";
    static constexpr std::string_view subtitle =
        "Folders Quillstash watches for Word, Excel, and PowerPoint AutoRecover files.";
    static constexpr std::string_view refreshButton = "Refresh Checks";
    static constexpr std::string_view useDocumentsFolderButton = "Use Documents Folder…";
    static constexpr std::string_view fixedLocationsBoxTitle = "Fixed Office Locations";
    static constexpr std::string_view recommendedSetupBoxTitle = "Recommended Setup";
    static constexpr std::string_view emptyTitle = "No Word recovery folder yet";
    static constexpr std::string_view emptySymbol = "folder.badge.questionmark";
    static constexpr std::string_view emptyMessage =
        "Create the Documents recovery folder or choose another folder you manage for Word AutoRecover "
        "files.";
};

/// The "Recommended Setup" box: no Word source, or some source in a folder Word manages itself.
bool showsRecommendedSetup(const std::vector<RecoverySource>& wordRecoverySources,
                           const std::vector<RecoverySource>& legacyWordManagedSources);

/// "Documents Recovery Source" when the source's folder, standardized, is exactly the recommended
/// folder's path; "Recovery Source" otherwise.
std::string_view sourceBoxTitle(const RecoverySource& source, const std::filesystem::path& recommendedFolder);

/// What a button of a source box asks the model to do, in display order.
enum class SourceBoxAction { moveToDocumentsFolder, repoint, reauthorize, reveal, scanNow, remove };

struct SourceBoxButton {
    std::string_view title;
    SourceBoxAction action = SourceBoxAction::reveal;
    bool prominent = false;
    /// Drawn as a destructive action; nothing asks for confirmation.
    bool destructive = false;

    bool operator==(const SourceBoxButton&) const = default;
};

/// One Word recovery source's box.
struct SourceBoxContent {
    std::string_view title;
    std::string_view typeLabel;
    std::string badgeText;
    StatusColor badgeTint = StatusColor::gray;
    std::string path;
    std::optional<std::string> explanation;
    ExplanationColor explanationColor = ExplanationColor::secondary;
    /// The orange notice about folders Word manages itself.
    bool showsLegacyNotice = false;
    /// The source's last error, in orange.
    std::optional<std::string> errorLine;
    bool enabled = false;
    /// Never disabled.
    std::vector<SourceBoxButton> buttons;
    std::string lastActivity;
    std::string lastSnapshot;

    bool operator==(const SourceBoxContent&) const = default;

    static constexpr std::string_view legacyNotice =
        "For the smoothest Word setup, keep Word and Quillstash pointed at a folder you manage in Documents.";
    static constexpr std::string_view enabledSwitchTitle = "Enabled";
    static constexpr std::string_view lastActivityTitle = "Last Activity";
    static constexpr std::string_view lastSnapshotTitle = "Last Snapshot";
};

/// `isLegacyWordManaged`: the source's folder is one Word or Office manages itself.
SourceBoxContent sourceBoxContent(const RecoverySource& source, const SourceStatusPresentation& presentation,
                                  bool isLegacyWordManaged, const std::filesystem::path& recommendedFolder);

}  // namespace inkvault
