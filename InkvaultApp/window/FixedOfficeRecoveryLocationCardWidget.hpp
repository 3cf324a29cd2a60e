#pragma once

#include <QWidget>
#include <memory>
#include <optional>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/FixedOfficeRecoveryLocationCardRules.hpp"
#include "InkvaultApp/window/ScreenWidgets.hpp"

namespace inkvault {

/// One fixed Excel or PowerPoint AutoRecovery folder on the watched-locations screen: whether the
/// application is installed, the folder exists and a source for it is saved and healthy, and the
/// actions that apply.
class FixedOfficeRecoveryLocationCard final : public QWidget {
    Q_OBJECT

  public:
    FixedOfficeRecoveryLocationCard(std::shared_ptr<AppModel> model, FixedOfficeRecoveryLocationStatus status,
                                    QWidget* parent = nullptr);

    const FixedOfficeLocationCardContent& content() const { return content_; }

  private:
    std::shared_ptr<AppModel> model_;
    FixedOfficeRecoveryLocationStatus status_;
    FixedOfficeLocationCardContent content_;
};

}  // namespace inkvault
