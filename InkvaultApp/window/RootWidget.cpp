/*
 * Builds the main window's content: a banner strip above a stack that shows the loading view, the
 * setup guide or the sidebar with its detail screens. Model changes reach it through one
 * observation. A changed section moves the sidebar and detail, while any other field redraws the
 * banner and picks the stack's page again. A sidebar click travels the other way: the detail
 * switches at once and the model is told on a later turn. `link_` holds the section shown here and
 * decides which changes pass between the two sides, and signal blockers keep programmatic row
 * changes from looking like clicks.
 */
#include "InkvaultApp/window/RootWidget.hpp"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QShowEvent>
#include <QSplitter>
#include <QVBoxLayout>

#include "InkvaultApp/window/FocusOrder.hpp"
#include "InkvaultApp/window/WindowScreens.hpp"
#include "InkvaultApp/window/WindowStyle.hpp"

namespace inkvault {

namespace {

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// Sidebar rows are added in `allCases` order, so a section's position there is its row: the first
// case is row 0. `userPicked` does the reverse and depends on the same order.
int rowOf(AppSection section) {
    const auto cases = allCases<AppSection>();
    return static_cast<int>(std::find(cases.begin(), cases.end(), section) - cases.begin());
}

WindowScreen screenOf(DetailScreen screen) {
    switch (screen) {
        case DetailScreen::monitoringStatus:
            return WindowScreen::monitoringStatus;
        case DetailScreen::watchedLocations:
            return WindowScreen::watchedLocations;
        case DetailScreen::historyBrowser:
            return WindowScreen::historyBrowser;
        case DetailScreen::settings:
            return WindowScreen::settings;
    }
    // Reached only by a value outside the enumerators, since the switch returns for each case it
    // lists.
    return WindowScreen::monitoringStatus;
}

}  // namespace

// Starts hidden and without an action; `show` fills it in. The object name is what the style sheet
// set there selects by.
BannerWidget::BannerWidget(QWidget* parent)
    : QFrame(parent), icon_(new QLabel(this)), text_(new QLabel(this)), button_(new QPushButton(this)) {
    setObjectName("BannerWidget");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->addWidget(icon_, 0, Qt::AlignVCenter);
    text_->setFont(textFont(TextStyle::callout));
    text_->setWordWrap(true);
    // Keeps markup in a message from being interpreted; it is shown as written.
    text_->setTextFormat(Qt::PlainText);
    layout->addWidget(text_, 1, Qt::AlignVCenter);
    button_->setFlat(false);
    layout->addWidget(button_, 0, Qt::AlignVCenter);
    // Connected once. The click runs whatever `action_` holds at that moment, so `show` can
    // replace the action without reconnecting.
    connect(button_, &QPushButton::clicked, this, [this] {
        if (action_) {
            action_();
        }
    });
    // The strip takes no more height than its content needs and leaves the rest to the stack
    // below.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    hide();
}

// A null banner hides the strip and forgets what was shown, so the same banner coming back later
// is drawn anew. The button needs both a banner that asks for one and a callable action.
void BannerWidget::show(const std::optional<RootBanner>& banner, std::function<void()> action) {
    if (!banner) {
        action_ = nullptr;
        shown_.reset();
        hide();
        return;
    }
    const bool withButton = banner->showsButton() && action;
    // Stored before the comparison below, because functions cannot be compared: an unchanged
    // banner still gets the newest action.
    action_ = withButton ? std::move(action) : nullptr;
    // Every model change other than the section comes through here, so an identical banner skips
    // the restyling. It is already visible then, as `shown_` is set only when the strip is shown.
    if (shown_ && shown_->first == *banner && shown_->second == withButton) {
        return;
    }
    shown_ = std::pair{*banner, withButton};
    const QColor tint = statusColor(banner->tint);
    // The texts in the tint, made readable on what they lie on: the strip (the tint at 12 % over
    // the window) and the button.
    const QColor text = readableOn(tint, compositedOver(tint, 0.12, windowColor()));
    const QColor buttonText = readableOn(tint, palette().color(QPalette::Button));
    // Selecting by object name keeps the tinted background on the strip itself, so the label and
    // button do not paint it a second time.
    setStyleSheet(QStringLiteral("#BannerWidget { background: %1; } #BannerWidget QLabel { color: %2; } "
                                 "#BannerWidget QPushButton { color: %3; }")
                      .arg(cssColor(tint, 0.12), cssColor(text), cssColor(buttonText)));
    icon_->setPixmap(symbolIcon("info.circle.fill", text, 16).pixmap(16, 16));
    text_->setText(qt(banner->text));
    button_->setVisible(withButton);
    // The title is dereferenced only with a button, so `showsButton()` must imply that a title is
    // present.
    button_->setText(withButton ? qt(*banner->actionTitle) : QString());
    // Qualified because this class's own `show` hides the inherited one.
    QFrame::show();
}

QWidget* makeStartupLoadingView(QWidget* parent) {
    auto* view = new QWidget(parent);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(16);
    layout->addStretch(1);
    auto* progress = new QProgressBar(view);
    // An empty range makes the bar a busy indicator without a percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setMaximumWidth(240);
    layout->addWidget(progress, 0, Qt::AlignHCenter);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(6);
    QLabel* title = makeLabel(QStringLiteral("Opening Quillstash…"), TextStyle::title3, view, false, true);
    title->setAlignment(Qt::AlignHCenter);
    QLabel* detail = makeLabel(QStringLiteral("Loading your recovery sources and recent history."),
                               TextStyle::callout, view, true);
    detail->setAlignment(Qt::AlignHCenter);
    texts->addWidget(title);
    texts->addWidget(detail);
    layout->addLayout(texts);
    layout->addStretch(1);
    return view;
}

// The parts are built in dependency order: pages, sidebar rows, the starting row, then the
// connections, and last the first drawing.
RootWidget::RootWidget(const WindowContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      banner_(new BannerWidget(this)),
      stack_(new QStackedWidget(this)),
      loading_(makeStartupLoadingView(stack_)),
      onboardingHost_(new QWidget(stack_)),
      split_(new QSplitter(Qt::Horizontal, stack_)),
      sidebar_(new QListWidget(split_)),
      detail_(new QStackedWidget(split_)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(banner_);
    layout->addWidget(stack_, 1);

    auto* onboardingLayout = new QVBoxLayout(onboardingHost_);
    onboardingLayout->setContentsMargins(0, 0, 0, 0);
    stack_->addWidget(loading_);
    stack_->addWidget(onboardingHost_);
    stack_->addWidget(split_);

    sidebar_->setAccessibleName(QStringLiteral("Quillstash"));
    sidebar_->setIconSize(QSize(16, 16));
    sidebar_->setSelectionMode(QAbstractItemView::SingleSelection);
    for (const AppSection section : allCases<AppSection>()) {
        const SidebarRow row = sidebarRow(section);
        std::optional<QColor> tint;
        if (row.symbolColor) {
            tint = QColor(row.symbolColor->red, row.symbolColor->green, row.symbolColor->blue);
        }
        sidebar_->addItem(new QListWidgetItem(symbolIcon(row.symbol, tint, 16), qt(row.title)));
    }
    sidebar_->setMinimumWidth(200);
    auto* splitter = static_cast<QSplitter*>(split_);
    splitter->addWidget(sidebar_);
    splitter->addWidget(detail_);
    splitter->setStretchFactor(1, 1);
    splitter->setChildrenCollapsible(false);
    // Set before the signal is connected, so the starting row does not count as a pick by the
    // user.
    sidebar_->setCurrentRow(rowOf(link_.local()));
    connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) { userPicked(row); });

    observation_ = context_.model.observe([this](AppModelField field) {
        // A section change leaves the banner and the stack's page alone, so it returns without
        // `render()`. When `modelChanged` reports false, the sidebar and detail stay as they are.
        if (field == AppModelField::selectedSection) {
            if (link_.modelChanged(context_.model.selectedSection())) {
                // Without the blocker, the new row would reach `userPicked` and be treated as the
                // user's own choice.
                const QSignalBlocker blocker(sidebar_);
                sidebar_->setCurrentRow(rowOf(link_.local()));
                showSection(link_.local());
            }
            return;
        }
        render();
    });
    showSection(link_.local());
    render();
}

// Tries the reading-order step first and falls back to Qt's own tab chain when that moves nothing.
bool RootWidget::focusNextPrevChild(bool next) {
    return moveFocusInReadingOrder(this, next) || QWidget::focusNextPrevChild(next);
}

void RootWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) {
        return;  // the desktop mapping the window again; the view itself did not come back
    }
    // The model's section may have changed while the view was hidden, so the link, the sidebar row
    // and the detail are brought into line each time the view is shown by the program.
    link_.appear(context_.model.selectedSection());
    {
        const QSignalBlocker blocker(sidebar_);
        sidebar_->setCurrentRow(rowOf(link_.local()));
    }
    showSection(link_.local());
    context_.model.applyForegroundPresentation(true);
}

void RootWidget::render() {
    renderBanner();
    renderContent();
}

void RootWidget::renderBanner() {
    const auto banner = rootBanner(context_.model.lastErrorMessage(),
                                   context_.model.cleanupAttentionMessage(), context_.model.bannerMessage());
    std::function<void()> action;
    // A banner without an action leaves `action` empty, and `BannerWidget::show` then offers no
    // button.
    if (banner && banner->action) {
        action = [this, bannerAction = *banner->action] {
            // An action that leads to a section only sets the model's selection; the observation
            // above moves the sidebar and detail. Any other action dismisses the error.
            if (const auto section = sectionForBannerAction(bannerAction)) {
                context_.model.selectedSection.set(*section);
            } else {
                context_.model.dismissError();
            }
        };
    }
    banner_->show(banner, std::move(action));
}

void RootWidget::renderContent() {
    content_ = rootContent(context_.model.initialRefreshCompleted(), context_.model.needsOnboarding());
    switch (content_) {
        case RootContent::loading:
            stack_->setCurrentWidget(loading_);
            break;
        case RootContent::onboarding:
            // The setup guide is built the first time it is needed and kept, so returning to it
            // shows the same widget.
            if (!onboarding_) {
                onboarding_ =
                    makeWindowScreen(WindowScreen::onboarding, context_, std::nullopt, onboardingHost_);
                onboardingHost_->layout()->addWidget(onboarding_);
            }
            stack_->setCurrentWidget(onboardingHost_);
            break;
        case RootContent::splitView:
            stack_->setCurrentWidget(split_);
            break;
    }
}

void RootWidget::showSection(AppSection section) {
    detailSection_ = section;
    // The lookup inserts a null entry on a section's first visit, and the screen is created into
    // it. Later visits reuse that widget, so it keeps its state while other sections are shown.
    auto& screen = screens_[section];
    if (!screen) {
        screen = makeWindowScreen(screenOf(detailScreen(section)), context_, historyKind(section), detail_);
        detail_->addWidget(screen);
    }
    detail_->setCurrentWidget(screen);
}

void RootWidget::userPicked(int row) {
    const auto cases = allCases<AppSection>();
    // The list reports -1 when no row is current.
    if (row < 0 || row >= static_cast<int>(cases.size())) {
        return;
    }
    const AppSection section = cases[static_cast<std::size_t>(row)];
    // The detail switches without waiting for the model. If the link returns no value, nothing is
    // written to the model.
    showSection(section);
    if (const auto write = link_.userPicked(section, context_.model.selectedSection())) {
        // The model learns of the choice on the next turn, as the sidebar's own update finishes first.
        context_.mainExecutor.post(
            [weak = std::weak_ptr<AppModel>(context_.model.shared_from_this()), section = *write] {
                // The queued task holds the model weakly, so it neither prolongs the model's life
                // nor touches one that is gone.
                if (const auto model = weak.lock()) {
                    model->selectedSection.set(section);
                }
            });
    }
}

}  // namespace inkvault
