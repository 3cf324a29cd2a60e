#pragma once

#include <QDialog>
#include <filesystem>
#include <optional>

#include "InkvaultApp/app/UserInteraction.hpp"

class QFileDialog;
class QLabel;

namespace inkvault {

/// The folder panel of the window: the toolkit's folder chooser under the panel's message, which
/// wraps over as many lines as it needs (a window title would cut it). The window is titled with the
/// confirming button's label.
class FolderPanelDialog final : public QDialog {
    Q_OBJECT
  public:
    explicit FolderPanelDialog(const FolderPanel& panel, QWidget* parent = nullptr);

    QLabel* message() const { return message_; }
    QFileDialog* chooser() const { return chooser_; }
    /// The folder chosen once the panel was accepted.
    std::optional<std::filesystem::path> chosenFolder() const;

  private:
    QLabel* message_;
    QFileDialog* chooser_;
};

}  // namespace inkvault
