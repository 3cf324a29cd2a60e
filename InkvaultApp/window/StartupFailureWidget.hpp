#pragma once

#include <QPushButton>
#include <QWidget>
#include <functional>

#include "InkvaultApp/views/ShellRules.hpp"

namespace inkvault {

/// What the main window shows when the window could not start: the failure's message, "Show Logs"
/// when there is a logs folder, and "Quit" as the default button.
class StartupFailureWidget final : public QWidget {
  public:
    StartupFailureWidget(const AppStartupFailure& failure, std::function<void()> showLogs,
                         std::function<void()> quit, QWidget* parent = nullptr);

    QPushButton* showLogsButton() const { return showLogs_; }
    QPushButton* quitButton() const { return quit_; }

  private:
    QPushButton* showLogs_ = nullptr;
    QPushButton* quit_;
};

}  // namespace inkvault
