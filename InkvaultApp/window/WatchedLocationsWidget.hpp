#pragma once

#include <QScrollArea>
#include <memory>
#include <optional>
#include <vector>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/WatchedLocationsRules.hpp"
#include "InkvaultApp/window/ScreenWidgets.hpp"

class QVBoxLayout;

namespace inkvault {

class SafeAutoRecoverySetupCard;

/// The screen of the sidebar section "Watched Locations": the fixed Office folders, the recommended
/// setup while it is needed, and one box per Word recovery source.
class WatchedLocationsWidget final : public QScrollArea {
  public:
    explicit WatchedLocationsWidget(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);

    /// The source boxes shown now, in order.
    const std::vector<SourceBoxContent>& sourceBoxes() const { return shownBoxes_; }
    bool showsRecommendedSetup() const;

  private:
    void render();
    QWidget* makeSourceBox(const RecoverySource& source, const SourceBoxContent& content);

    std::shared_ptr<AppModel> model_;
    AppModel::Observation observation_;
    std::optional<std::vector<FixedOfficeRecoveryLocationStatus>> shownLocations_;
    std::optional<std::vector<SourceStatusPresentation>> shownPresentations_;
    std::vector<SourceBoxContent> shownBoxes_;
    bool boxesShown_ = false;
    QVBoxLayout* fixedCards_;
    QWidget* recommendedBox_;
    SafeAutoRecoverySetupCard* recommendedCard_;
    QWidget* emptyState_;
    QVBoxLayout* sourceBoxes_;
};

}  // namespace inkvault
