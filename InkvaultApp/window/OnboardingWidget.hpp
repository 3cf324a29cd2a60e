#pragma once

#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/OnboardingRules.hpp"
#include "InkvaultApp/window/ScreenWidgets.hpp"

class QPushButton;

namespace inkvault {

class AsyncToggleWidget;

// The setup guide's presentational building blocks. Each draws only the values it is given and
// reads no model; what they show comes from InkvaultApp/views/OnboardingRules.hpp.

/// A numbered step badge: the number, bold and white, on a 38 × 38 circle with the accent gradient.
class OnboardingStepBadge final : public QWidget {
  public:
    explicit OnboardingStepBadge(std::int64_t number, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {38, 38}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
};

/// Dims a setup box while it is locked (45 % opacity) and shows the locked message over its
/// top-trailing corner. It neither disables nor hides the box's controls.
///
/// The dimming is a veil over the box rather than a graphics effect: it fills its whole rectangle
/// with the palette's window colour at 55 % on every paint and follows the box's size, so the box
/// under it draws as it always does (no offscreen copy of it that could go stale or dark), and
/// clicks pass through it to the box.
class OnboardingStepAvailability final : public QObject {
  public:
    /// Applies to `box`, which it belongs to.
    OnboardingStepAvailability(QWidget* box, const QString& lockedMessage);
    void setEnabled(bool isEnabled);
    /// A box whose lock depends on which earlier step is missing changes its message.
    void setLockedMessage(const QString& lockedMessage);
    QString lockedMessage() const { return label_->text(); }
    bool isShowingLockedMessage() const { return !label_->isHidden(); }
    /// The opacity the box shows at: 1 unlocked, 0.45 locked.
    double opacity() const { return opacity_; }
    /// The veil over the box; shown while it is locked.
    QWidget* veil() const { return veil_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void place();

    QWidget* box_;
    QWidget* veil_;
    QLabel* label_;
    double opacity_ = 1.0;
};

/// A titled container: "inset panel" (title in upper-case caption, surface at 85 %, radius 18) or
/// "troubleshooting card" (title in the headline font, surface at 90 %, radius 18). The caller adds
/// its content to `contentLayout()`.
class TitledSetupPanel final : public QFrame {
  public:
    enum class Kind { onboardingInsetPanel, helpTroubleshootingCard };
    TitledSetupPanel(Kind kind, const QString& title, QWidget* parent = nullptr);
    QVBoxLayout* contentLayout() const { return content_; }

  private:
    QVBoxLayout* content_;
};

/// A numbered list of steps ("1." semibold, then the wrapping text); nothing for no steps.
QWidget* makeHelpStepList(const std::vector<std::string>& steps, QWidget* parent = nullptr);
/// A section title: subheadline, semibold, 4 points above.
QWidget* makeHelpSectionTitle(const QString& title, QWidget* parent = nullptr);
/// A bullet line: "•" and the wrapping text, callout, secondary.
QWidget* makeHelpBullet(const QString& text, QWidget* parent = nullptr);

/// A checklist row: its number on a grey circle, or a check mark on a green one once complete,
/// then the title (primary once complete, secondary before).
class SetupStatusRow final : public QWidget {
  public:
    SetupStatusRow(std::int64_t number, const QString& title, bool isComplete, QWidget* parent = nullptr);
    void setComplete(bool isComplete);

  private:
    std::int64_t number_;
    QLabel* mark_;
    QLabel* title_;
};

/// The Word folder's path in a pill, selectable so the user can copy it, under the caption "Use
/// this exact folder in Word".
class RecommendedPathPill final : public QFrame {
  public:
    explicit RecommendedPathPill(const QString& path, QWidget* parent = nullptr);
    QString path() const;

  private:
    QLabel* path_;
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
class OnboardingWidget final : public QScrollArea {
  public:
    OnboardingWidget(std::shared_ptr<AppModel> model, std::filesystem::path resources,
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
    std::optional<std::pair<SetupStepLock, SetupStepLock>> shownLocks_;
};

}  // namespace inkvault
