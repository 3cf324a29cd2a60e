#pragma once

#include <QScrollArea>
#include <filesystem>
#include <functional>
#include <memory>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/MonitoringStatusRules.hpp"
#include "InkvaultApp/window/SharedSmallViewWidget.hpp"

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace inkvault {

/// Where the runtime log lives and how a file is opened with its default application (the shell
/// hands the request to the desktop off the main thread; its result is not awaited).
struct RuntimeLogAccess {
    std::filesystem::path logsDirectory;
    std::function<void(const std::filesystem::path&)> openFile;
};

/// The screen of the sidebar section "Monitoring Status": binds `monitoringStatusContent` to the
/// model and hands the switch and the buttons to the model's operations.
class MonitoringStatusWidget final : public QScrollArea {
  public:
    MonitoringStatusWidget(std::shared_ptr<AppModel> model, RuntimeLogAccess runtimeLog,
                           QWidget* parent = nullptr);

    /// What the screen shows now.
    const MonitoringStatusContent& content() const { return content_; }

  private:
    void render();

    std::shared_ptr<AppModel> model_;
    RuntimeLogAccess runtimeLog_;
    AppModel::Observation observation_;
    MonitoringStatusContent content_;
    bool rendered_ = false;

    StatusBadgeLabel* badge_;
    AsyncToggleWidget* monitoringSwitch_;
    QLabel* explanation_;
    QHBoxLayout* metrics_;
    QVBoxLayout* events_;
    QWidget* approvalBox_;
};

}  // namespace inkvault
