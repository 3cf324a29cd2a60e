#pragma once

#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/SetupScreenView.hpp"
#include "InkvaultApp/window/ScreenWidgets.hpp"

class QPushButton;
class QVBoxLayout;

namespace inkvault {

class AsyncToggleWidget;
class OnboardingStepAvailability;
class SetupStatusRow;

/// Step 1: create or choose the Word recovery folder.
class DocumentsFirstSetupCard final : public QFrame {
  public:
    DocumentsFirstSetupCard(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
    void render(const SetupProgress& progress);
    screen::RowOrColumn* buttons() const { return buttons_; }

  private:
    std::shared_ptr<AppModel> model_;
    std::optional<DocumentsFirstSetupCardContent> shown_;
    QLabel* title_;
    QLabel* subtitle_;
    screen::RowOrColumn* buttons_;
    std::array<SetupStatusRow*, 3> checklist_{};
};

/// Step 2: the three illustrated Word cards, the troubleshooting cards and the two buttons.
class WordSetupVisualGuide final : public QWidget {
  public:
    /// `resources`: the folder the pictures "<imageName>.png" are looked up in.
    WordSetupVisualGuide(std::shared_ptr<AppModel> model, std::filesystem::path resources,
                         QWidget* parent = nullptr);
    void render(bool isEnabled);
    bool showsLostHelp() const { return showLostHelp_; }

  private:
    QWidget* makeScreenshotCard(const OnboardingGuideStep& step);

    std::shared_ptr<AppModel> model_;
    std::filesystem::path resources_;
    bool showLostHelp_ = false;
    QWidget* troubleshooting_;
    QPushButton* done_;
    QPushButton* lost_;
};

/// Step 3: the confirmed sources and the controls that turn monitoring on.
class ConfirmAndEnableGuide final : public QWidget {
  public:
    ConfirmAndEnableGuide(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
    void render(bool isEnabled);
    screen::RowOrColumn* panels() const { return panels_; }

  private:
    std::shared_ptr<AppModel> model_;
    std::optional<std::vector<RecoverySource>> shownSources_;
    QLabel* subtitle_;
    QLabel* hint_;
    QVBoxLayout* sources_;
    screen::RowOrColumn* panels_;
    AsyncToggleWidget* helperSwitch_;
    QPushButton* enable_;
    QPushButton* loginItems_;
};

/// The first-run setup screen shown instead of the sidebar window while setup is needed.
class OnboardingView final : public QScrollArea {
  public:
    OnboardingView(std::shared_ptr<AppModel> model, std::filesystem::path resources,
                   QWidget* parent = nullptr);

    DocumentsFirstSetupCard* documentsCard() const { return card_; }
    const OnboardingStepAvailability& wordStep() const { return *wordLock_; }
    const OnboardingStepAvailability& confirmStep() const { return *confirmLock_; }
    WordSetupVisualGuide* wordGuide() const { return wordGuide_; }
    ConfirmAndEnableGuide* confirmGuide() const { return confirm_; }

  private:
    void render();

    std::shared_ptr<AppModel> model_;
    AppModel::Observation observation_;
    DocumentsFirstSetupCard* card_;
    WordSetupVisualGuide* wordGuide_;
    ConfirmAndEnableGuide* confirm_;
    OnboardingStepAvailability* wordLock_;     // owned by its box
    OnboardingStepAvailability* confirmLock_;  // owned by its box
};

}  // namespace inkvault
