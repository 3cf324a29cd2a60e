#pragma once

#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <filesystem>
#include <memory>
#include <optional>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/SetupScreenView.hpp"
#include "InkvaultApp/window/ScreenWidgets.hpp"

class QGraphicsOpacityEffect;
class QGroupBox;
class QLabel;
class QVBoxLayout;

namespace inkvault {

/// A numbered step badge: the number in white on a blue circle.
class StepBadge final : public QLabel {
  public:
    explicit StepBadge(int number, QWidget* parent = nullptr);
};

/// Dims a step's box to 45 % and shows its locked label in the top-trailing corner while the step is
/// locked; the box's own controls keep the enabled state they have.
class StepLock final : public QObject {
  public:
    explicit StepLock(QWidget* box);
    void apply(const SetupStepLock& availability);
    bool isLocked() const { return locked_; }
    QLabel* label() const { return label_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void place();

    QWidget* box_;
    QGraphicsOpacityEffect* effect_;
    QLabel* label_;
    bool locked_ = false;
};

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
    QLabel* path_;
    screen::RowOrColumn* buttons_;
    std::array<QLabel*, 3> checkMarks_{};
    std::array<QLabel*, 3> checkTitles_{};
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
    screen::ModelSwitch* helperSwitch_;
    QPushButton* enable_;
    QPushButton* loginItems_;
};

/// The first-run setup screen shown instead of the sidebar window while setup is needed.
class OnboardingView final : public QScrollArea {
  public:
    OnboardingView(std::shared_ptr<AppModel> model, std::filesystem::path resources,
                   QWidget* parent = nullptr);

    DocumentsFirstSetupCard* documentsCard() const { return card_; }
    const StepLock& wordStep() const { return *wordLock_; }
    const StepLock& confirmStep() const { return *confirmLock_; }
    WordSetupVisualGuide* wordGuide() const { return wordGuide_; }
    ConfirmAndEnableGuide* confirmGuide() const { return confirm_; }

  private:
    void render();

    std::shared_ptr<AppModel> model_;
    AppModel::Observation observation_;
    DocumentsFirstSetupCard* card_;
    WordSetupVisualGuide* wordGuide_;
    ConfirmAndEnableGuide* confirm_;
    StepLock* wordLock_;     // owned by its box
    StepLock* confirmLock_;  // owned by its box
};

}  // namespace inkvault
