#pragma once

#include <QScrollArea>
#include <functional>
#include <memory>
#include <optional>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/SettingsRules.hpp"
#include "InkvaultApp/window/WindowContext.hpp"

class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

// The settings screen as Qt widgets, bound to the model.
namespace inkvault {

class AsyncToggleWidget;
class InfoPopoverButtonWidget;

/// What the settings screen asks of the application shell.
struct SettingsShellActions {
    std::function<void()> showAboutPanel;
    std::function<void()> openSupportMail;
    /// The software-update controller's user-initiated check.
    std::function<void()> checkForUpdates;
};

/// The settings screen's widgets, drawn from `SettingsRules`. The retention picker stores only a
/// choice the user made (`activated`) and keeps showing the stored policy until the model publishes
/// the new one.
class SettingsWidget final : public QScrollArea {
    Q_OBJECT
  public:
    /// `bundleVersion`: the versions of the running program's bundle.
    SettingsWidget(std::shared_ptr<AppModel> model, SettingsShellActions actions,
                   std::optional<BundleVersion> bundleVersion, QWidget* parent = nullptr);
    ~SettingsWidget() override;

    AsyncToggleWidget* launchAtLoginToggle() const { return launchAtLogin_; }
    QPushButton* openLoginItemsButton() const { return openLoginItems_; }
    QPushButton* cleanupButton() const { return cleanupButton_; }
    QComboBox* retentionPicker() const { return retentionPicker_; }
    /// The statistics area's current content.
    QWidget* statisticsArea() const { return statistics_; }
    QLabel* versionLabel() const { return version_; }
    QWidget* content() const { return widget(); }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void render();
    void renderStatistics(const MaintenanceStatisticsArea& area);

    std::shared_ptr<AppModel> model_;
    SettingsShellActions actions_;
    std::optional<BundleVersion> bundleVersion_;
    AppModel::Observation observation_;
    std::optional<TaskHandle> appearanceTask_;

    AsyncToggleWidget* launchAtLogin_ = nullptr;
    QWidget* registrationState_ = nullptr;
    QWidget* menuBarMonitor_ = nullptr;
    QVBoxLayout* appBehavior_ = nullptr;
    QPushButton* openLoginItems_ = nullptr;
    QLabel* version_ = nullptr;
    QLabel* cleanupTitle_ = nullptr;
    QLabel* cleanupMessage_ = nullptr;
    QPushButton* cleanupButton_ = nullptr;
    QComboBox* retentionPicker_ = nullptr;
    QLabel* retentionSubtitle_ = nullptr;
    QVBoxLayout* statisticsSlot_ = nullptr;
    QWidget* statistics_ = nullptr;
    // What the rebuilt parts show now: they are made again only when it changes.
    std::optional<MetadataLabel> shownRegistrationState_;
    std::optional<MetadataLabel> shownMenuBarMonitor_;
    std::optional<MaintenanceStatisticsArea> shownStatistics_;
};

/// The settings screen of the window's catalogue (WindowScreens.cpp).
QWidget* makeSettingsScreen(const WindowContext& context, std::optional<QuillstashKind> kind,
                            QWidget* parent);

}  // namespace inkvault
