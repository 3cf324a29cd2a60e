#pragma once

#include <QWidget>
#include <memory>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/OnboardingRules.hpp"
#include "InkvaultApp/window/ScreenWidgets.hpp"

namespace inkvault {

/// The watched-locations screen's guide to the recommended arrangement, with the recommended path
/// and the five buttons that set it up.
class SafeAutoRecoverySetupCard final : public QWidget {
  public:
    explicit SafeAutoRecoverySetupCard(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
    screen::RowOrColumn* buttons() const { return buttons_; }

  private:
    std::shared_ptr<AppModel> model_;
    QLabel* path_;
    screen::RowOrColumn* buttons_;
};

/// Runs a setup card's button on the model (each is called at once, on the main thread).
void runSetupCardAction(AppModel& model, SetupCardAction action);

}  // namespace inkvault
