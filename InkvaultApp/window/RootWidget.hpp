#pragma once

#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/RootRules.hpp"
#include "InkvaultApp/window/WindowContext.hpp"

namespace inkvault {

/// The strip above the window's content: an information symbol, the text and, when it has both a
/// title and an action, a small button; all in the tint, on the tint at 12 %.
class BannerWidget final : public QFrame {
  public:
    explicit BannerWidget(QWidget* parent = nullptr);
    /// Shows the banner, or hides the strip for none. `action` runs when the button is pressed.
    void show(const std::optional<RootBanner>& banner, std::function<void()> action);

    QString text() const { return text_->text(); }
    bool showsButton() const { return !button_->isHidden(); }
    QPushButton* button() const { return button_; }

  private:
    QLabel* icon_;
    QLabel* text_;
    QPushButton* button_;
    std::function<void()> action_;
    /// The banner drawn last and whether with its button: the same one again is not drawn again.
    std::optional<std::pair<RootBanner, bool>> shown_;
};

/// The screen until the model's first refresh has completed.
QWidget* makeStartupLoadingView(QWidget* parent = nullptr);

/// The main window's content: at most one banner, then the loading screen, the setup guide or the
/// sidebar window with the selected section's screen. It keeps the sidebar and the model's
/// `selectedSection` in step, and tells the model the window is in front each time it comes on
/// screen. Main thread only.
class RootWidget final : public QWidget {
  public:
    RootWidget(const WindowContext& context, QWidget* parent = nullptr);

    RootContent content() const { return content_; }
    const BannerWidget& banner() const { return *banner_; }
    QListWidget& sidebar() const { return *sidebar_; }
    /// The section whose screen the detail area shows.
    AppSection detailSection() const { return detailSection_; }
    /// The screen widget the detail area shows.
    QWidget* detailWidget() const { return detail_->currentWidget(); }

  protected:
    void showEvent(QShowEvent* event) override;
    /// Tab and Shift+Tab go through the controls in the order the window shows them.
    bool focusNextPrevChild(bool next) override;

  private:
    void render();
    void renderBanner();
    void renderContent();
    void showSection(AppSection section);
    void userPicked(int row);

    WindowContext context_;
    AppModel::Observation observation_;
    SectionSelectionLink link_;
    RootContent content_ = RootContent::loading;
    AppSection detailSection_ = AppSection::status;

    BannerWidget* banner_;
    QStackedWidget* stack_;
    QWidget* loading_;
    QWidget* onboardingHost_;
    QWidget* onboarding_ = nullptr;
    QWidget* split_;
    QListWidget* sidebar_;
    QStackedWidget* detail_;
    std::map<AppSection, QWidget*> screens_;
};

}  // namespace inkvault
