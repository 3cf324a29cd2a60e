/*
 * Draws the preview of the selected snapshot: a toolbar, then either a paper sheet of styled lines
 * or a placeholder, then an optional notice. The section widget turns model fields and its own
 * view state into a presentation, compares it with the last one and rebuilds just the parts that
 * differ. On the paper, a list model supplies text and kind for each line, and a delegate measures
 * and paints the rows with the same wrapping helper. The list is then fixed to the sum of its row
 * heights, so a change of width has to lead to a new measurement.
 */
#include "InkvaultApp/window/SnapshotPreviewWidget.hpp"

#include <QAbstractListModel>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextLayout>
#include <QVBoxLayout>

#include "InkvaultApp/window/ScreenWidgets.hpp"
#include "InkvaultApp/window/ViewStyle.hpp"

namespace inkvault {

namespace {

// A role above `Qt::UserRole` cannot clash with Qt's own; it carries the line's kind from the list
// model to the delegate.
constexpr int kindRole = Qt::UserRole + 1;
// Painting and measuring both use these sizes. A column added in `paint` must also be subtracted
// in `textWidth`, or the text wraps at a different width from the one it has.
constexpr int rowPaddingX = 10;
constexpr int rowPaddingY = 7;
constexpr int rowSpacing = 8;
constexpr int barWidth = 3;
constexpr int prefixWidth = 14;
constexpr int columnSpacing = 10;
// The fade over the paper's bottom edge: at least 48 points high, its note inset 22 points from the
// sides and 10 from the bottom, below at least 22 points of the gradient.
constexpr int fadeMinimumHeight = 48;
constexpr int fadeInset = 22;
constexpr int fadeBottomPadding = 10;
constexpr int fadeRamp = 22;

/// The preview lines as a list the view draws row by row.
class PreviewLineListModel final : public QAbstractListModel {
  public:
    explicit PreviewLineListModel(std::vector<SnapshotPreviewLine> lines, QObject* parent)
        : QAbstractListModel(parent), lines_(std::move(lines)) {}

    int rowCount(const QModelIndex& parent) const override {
        // A list has no nested rows, so a valid parent reports 0.
        return parent.isValid() ? 0 : static_cast<int>(lines_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= static_cast<int>(lines_.size())) {
            return {};
        }
        const auto& line = lines_[static_cast<std::size_t>(index.row())];
        if (role == Qt::DisplayRole) {
            return qText(line.text);
        }
        // The kind travels as an int in the variant, and the delegate casts it back to the enum.
        if (role == kindRole) {
            return static_cast<int>(line.kind);
        }
        return {};
    }

  private:
    std::vector<SnapshotPreviewLine> lines_;
};

/// The list of lines: selected rows are copied with the platform's copy shortcut.
class PreviewLineListView final : public QListView {
  public:
    using QListView::QListView;

    /// Told when the list's width changed: its rows wrap anew, so its height follows.
    std::function<void()> widthChanged;

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QListView::resizeEvent(event);
        // The callback sets the list's fixed height, which itself causes a resize. Reacting to
        // width alone keeps that from calling back again. The base class runs first so that the
        // view has taken its new size before rows are measured.
        if (event->size().width() != event->oldSize().width() && widthChanged) {
            widthChanged();
        }
    }

    void keyPressEvent(QKeyEvent* event) override {
        if (event->matches(QKeySequence::Copy)) {
            QStringList texts;
            auto rows = selectionModel()->selectedRows();
            // The selection model gives rows in no promised order, such as the order they were
            // picked, so they are sorted to copy the lines from top to bottom.
            std::sort(rows.begin(), rows.end(),
                      [](const auto& a, const auto& b) { return a.row() < b.row(); });
            for (const auto& row : rows) {
                // This is the line's full display text: the prefix is not part of it, and neither
                // wrapping nor the ellipsis of a collapsed preview affects what is copied.
                texts << row.data().toString();
            }
            QApplication::clipboard()->setText(texts.join(QLatin1Char('\n')));
            return;
        }
        QListView::keyPressEvent(event);
    }
};

QFont lineFont() {
    QFont font = textFont(TextStyle::body);
    font.setStyleHint(QFont::Serif);
    font.setFamily(QStringLiteral("serif"));
    return font;
}

QFont prefixFont() {
    return textFont(TextStyle::body, true, true);
}

/// Lays the text out in `width`; with a limit, the last allowed line ends in an ellipsis when the
/// text goes on. Returns the lines' texts and the height they take.
std::pair<QStringList, int> wrappedLines(const QString& text, const QFont& font, int width,
                                         std::optional<int> lineLimit) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    const QFontMetrics metrics(font);
    QStringList lines;
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        // A very narrow row can make the width negative, so it is held to at least 1.
        line.setLineWidth(std::max(width, 1));
        QString piece = text.mid(line.textStart(), line.textLength());
        // With a limit of 3 and two lines collected, 2 + 1 equals the limit. If the third line
        // stops short of the text's end, everything from its start is elided into one line and the
        // loop ends. A text that ends exactly on the third line gets no ellipsis.
        if (lineLimit && static_cast<int>(lines.size()) + 1 == *lineLimit &&
            line.textStart() + line.textLength() < text.size()) {
            piece = metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, std::max(width, 1));
            lines << piece;
            break;
        }
        // Trimming drops the space left at a wrap point, and also any indentation at the start of
        // a line.
        lines << piece.trimmed();
    }
    layout.endLayout();
    // At least one line is returned, so an empty text still takes the height of one row.
    if (lines.isEmpty()) {
        lines << QString();
    }
    // The height is counted in whole line spacings, the same step `paint` uses to place each line.
    return {lines, static_cast<int>(lines.size()) * metrics.lineSpacing()};
}

// What is left for the text after the padding, bar, prefix and two gaps: a row 400 wide gives 400
// - 20 - 3 - 14 - 20 = 343. Rows narrower than 57 give a negative result, which `wrappedLines`
// accepts.
int textWidth(int rowWidth) {
    return rowWidth - 2 * rowPaddingX - barWidth - prefixWidth - 2 * columnSpacing;
}

}  // namespace

void SnapshotPreviewLineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const {
    const auto style =
        snapshotPreviewLineStyle(static_cast<SnapshotPreviewLineKind>(index.data(kindRole).toInt()));
    // `sizeHint` adds the gap between rows to each row's height; cutting it off the bottom here
    // leaves it unpainted.
    const QRect row = option.rect.adjusted(0, 0, 0, -rowSpacing);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath background;
    background.addRoundedRect(row, 9, 9);
    QColor fill = qColor(style.rowBackground);
    // Selection replaces the fill of the line's kind, while the accent bar and prefix still show
    // the kind.
    if (option.state & QStyle::State_Selected) {
        fill = qColor(ViewTint{ViewColor::accent, 0.2});
    }
    painter->fillPath(background, fill);

    const QRect content = row.adjusted(rowPaddingX, rowPaddingY, -rowPaddingX, -rowPaddingY);
    QPainterPath bar;
    bar.addRoundedRect(QRect(content.left(), content.top(), barWidth, content.height()), 2, 2);
    painter->fillPath(bar, qColor(style.accentBar));

    const int prefixLeft = content.left() + barWidth + columnSpacing;
    painter->setFont(prefixFont());
    // The fill can be translucent, so the prefix colour is matched against the fill laid over the
    // paper's background, which is what the eye sees behind it.
    painter->setPen(
        readableOn(qColor(style.prefixColor), compositedOver(fill, 1.0, qColor(ViewColor::textBackground))));
    painter->drawText(QRect(prefixLeft, content.top(), prefixWidth, QFontMetrics(prefixFont()).lineSpacing()),
                      Qt::AlignLeft | Qt::AlignTop, qText(style.prefix));

    const int textLeft = prefixLeft + prefixWidth + columnSpacing;
    // Only the bottom of the row was trimmed, so `row.width()` is still the width used for
    // measuring and the text breaks into the same lines.
    const auto [lines, height] =
        wrappedLines(index.data().toString(), lineFont(), textWidth(row.width()), lineLimit_);
    painter->setFont(lineFont());
    painter->setPen(qColor(style.textColor));
    const int lineSpacing = QFontMetrics(lineFont()).lineSpacing();
    for (int number = 0; number < lines.size(); ++number) {
        painter->drawText(
            QRect(textLeft, content.top() + number * lineSpacing, content.right() - textLeft, lineSpacing),
            Qt::AlignLeft | Qt::AlignTop, lines[number]);
    }
    painter->restore();
}

QSize SnapshotPreviewLineDelegate::sizeHint(const QStyleOptionViewItem& option,
                                            const QModelIndex& index) const {
    // The list lays its rows out at its own width; the option carries none while it measures.
    int width = option.rect.width();
    if (width <= 0) {
        // The delegate is created with the list as its parent, which is how it finds the
        // viewport's width. The 400 serves only while there is no view or its viewport has no
        // width yet.
        const auto* view = qobject_cast<const QListView*>(parent());
        width = view && view->viewport()->width() > 0 ? view->viewport()->width() : 400;
    }
    const int height = wrappedLines(index.data().toString(), lineFont(), textWidth(width), lineLimit_).second;
    // Two lines at a spacing of 20 give 40 + 14 + 8 = 62: the text, the padding above and below,
    // and the gap to the next row.
    return {width, height + 2 * rowPaddingY + rowSpacing};
}

SnapshotPreviewPaperWidget::SnapshotPreviewPaperWidget(const SnapshotPreviewPaperView& paper, QWidget* parent)
    : QFrame(parent), hasLegend_(paper.showsLegend()), isExpanded_(paper.isExpanded) {
    setObjectName(QStringLiteral("SnapshotPreviewPaper"));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(14);
    column->setContentsMargins(0, 0, 0, 0);
    if (hasLegend_) {
        // The entries, then the caption at the trailing end; the caption goes below them where the
        // paper is too narrow for both.
        auto* legend = new screen::RowOrColumn(12, 6);
        legend->setObjectName(QStringLiteral("SnapshotPreviewDiffLegend"));
        legend->setContentsMargins(18, 14, 18, 0);
        auto* entries = new QWidget;
        auto* entryRow = new QHBoxLayout(entries);
        entryRow->setContentsMargins(0, 0, 0, 0);
        entryRow->setSpacing(12);
        for (const auto& item : SnapshotPreviewDiffLegend::items()) {
            auto* entry = new QHBoxLayout;
            entry->setSpacing(5);
            auto* symbol = makeViewLabel(qText(item.symbol), TextStyle::caption, item.color);
            symbol->setFont(textFont(TextStyle::caption, true, true));
            entry->addWidget(symbol);
            entry->addWidget(makeViewLabel(qText(item.text), TextStyle::caption, ViewColor::secondary));
            entryRow->addLayout(entry);
        }
        entryRow->addStretch(1);
        legend->addWidget(entries, 1);
        legend->addWidget(makeViewLabel(qText(SnapshotPreviewDiffLegend::caption), TextStyle::caption,
                                        ViewColor::secondary, true),
                          0, Qt::AlignLeft | Qt::AlignVCenter);
        column->addWidget(legend);
    }

    auto* lines = new PreviewLineListView(this);
    lines->widthChanged = [this] { fitHeight(); };
    lineList_ = lines;
    // The list model takes its own copy of the lines, so the paper description may go away once
    // the constructor returns.
    lineList_->setModel(new PreviewLineListModel(paper.lines, lineList_));
    // The list must be the delegate's parent, because `sizeHint` looks there for the width.
    lineList_->setItemDelegate(new SnapshotPreviewLineDelegate(paper.lineLimit(), lineList_));
    lineList_->setFrameShape(QFrame::NoFrame);
    lineList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lineList_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    lineList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Rows are laid out again whenever the list is resized; without this they would keep the
    // wrapping of the old width.
    lineList_->setResizeMode(QListView::Adjust);
    // The sheet is painted by the paper widget behind the list, so the list must not cover it with
    // a background.
    lineList_->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    // The list is as tall as its lines, collapsed or expanded: the detail column it stands in is
    // the one thing that scrolls.
    auto* area = new QVBoxLayout;
    bottomPadding_ = static_cast<int>(paper.bottomPadding());
    // The left, top and right margins are repeated in `resizeEvent`, which sets all four again
    // when the bottom one changes; keep both places equal.
    area->setContentsMargins(22, 20, 22, bottomPadding_);
    area_ = area;
    lineList_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMinimumHeight(128);
    area->addWidget(lineList_);
    column->addLayout(area);

    if (paper.showsFade()) {
        // The fade lies over the list and belongs to no layout, so `resizeEvent` has to place it.
        // It stays null when the paper shows no fade.
        fade_ = new QWidget(this);
        // Clicks pass through the fade, so the lines beneath it can still be selected.
        fade_->setAttribute(Qt::WA_TransparentForMouseEvents);
        const QColor base = qColor(ViewColor::textBackground);
        QColor middle = base;
        middle.setAlphaF(0.8f);
        fade_->setStyleSheet(
            QStringLiteral(
                "background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 rgba(0,0,0,0), stop:0.5 %1, "
                "stop:1 %2); border-bottom-left-radius: 16px; border-bottom-right-radius: 16px;")
                .arg(cssColor(middle), cssColor(base)));
        auto* fadeLayout = new QVBoxLayout(fade_);
        fadeLayout->setContentsMargins(fadeInset, 0, fadeInset, fadeBottomPadding);
        fadeLayout->addStretch(1);
        // The note is dereferenced directly, so a paper that shows a fade must also supply a
        // truncation note.
        note_ = makeViewLabel(qText(*paper.truncationNote()), TextStyle::caption, ViewColor::secondary, true);
        note_->setAttribute(Qt::WA_TransparentForMouseEvents);
        fadeLayout->addWidget(note_);
    }
    fitHeight();
}

// Adds up the delegate's hints, which already contain the gaps between rows, and fixes the list to
// that height. This must run again after each change of width, since the lines then wrap
// differently. An empty list gets a height of 1.
void SnapshotPreviewPaperWidget::fitHeight() {
    int height = 0;
    const int rows = lineList_->model()->rowCount();
    for (int row = 0; row < rows; ++row) {
        height += lineList_->sizeHintForRow(row);
    }
    lineList_->setFixedHeight(std::max(height, 1));
}

void SnapshotPreviewPaperWidget::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    fitHeight();
    if (fade_) {
        // 48 points, or taller where the note wraps (a large font, a narrow paper): then the lines
        // end as much higher, so that the fade covers as much of them as with a one-line note.
        const int noteHeight = note_->heightForWidth(std::max(width() - 2 * fadeInset, 1));
        // With a note 15 high, 15 + 10 + 22 = 47, so the minimum of 48 holds and the padding stays
        // as given. A note 30 high needs 62, and the bottom padding grows by 62 - 48 = 14.
        const int fadeHeight = std::max(fadeMinimumHeight, noteHeight + fadeBottomPadding + fadeRamp);
        const int padding = bottomPadding_ + fadeHeight - fadeMinimumHeight;
        // Setting margins invalidates the layout and can lead to another resize. Skipping equal
        // values lets this settle, as the padding depends only on the width.
        if (area_->contentsMargins().bottom() != padding) {
            area_->setContentsMargins(22, 20, 22, padding);
        }
        fade_->setGeometry(0, height() - fadeHeight, width(), fadeHeight);
        // The fade has to be above the list in the stacking order to cover its last lines.
        fade_->raise();
    }
}

void SnapshotPreviewPaperWidget::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 4 points kept free at the bottom hold the shadow, which is the same shape moved down by
    // 3 and painted first so that the sheet covers the rest of it.
    const QRectF sheet = QRectF(rect()).adjusted(1, 1, -1, -4);
    QPainterPath shadow;
    shadow.addRoundedRect(sheet.translated(0, 3), 16, 16);
    painter.fillPath(shadow, QColor(0, 0, 0, 20));
    QPainterPath path;
    path.addRoundedRect(sheet, 16, 16);
    painter.fillPath(path, qColor(ViewColor::textBackground));
    painter.setPen(QPen(qColor(ViewTint{ViewColor::secondary, 0.12}), 1));
    painter.drawPath(path);
    QFrame::paintEvent(event);
}

SnapshotPreviewPlaceholderWidget::SnapshotPreviewPlaceholderWidget(
    const SnapshotPreviewPlaceholderView& placeholder, QWidget* parent)
    : QFrame(parent), placeholder_(placeholder) {
    setObjectName(QStringLiteral("SnapshotPreviewPlaceholder"));
    setMinimumHeight(static_cast<int>(placeholder.minHeight));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 12, 24, 12);
    column->setSpacing(12);
    column->addStretch(1);
    if (placeholder.showsProgress) {
        auto* progress = new QProgressBar;
        // A range from 0 to 0 turns the progress bar into a busy indicator with no percentage.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setMaximumWidth(160);
        column->addWidget(progress, 0, Qt::AlignHCenter);
    } else {
        auto* icon = new QLabel;
        icon->setPixmap(systemIcon(placeholder.systemImage).pixmap(30, 30));
        column->addWidget(icon, 0, Qt::AlignHCenter);
    }
    auto* title = makeViewLabel(qText(placeholder.title), TextStyle::headline);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    auto* message = makeViewLabel(qText(placeholder.message), TextStyle::callout, ViewColor::secondary, true);
    message->setAlignment(Qt::AlignHCenter);
    column->addWidget(message);
    // Together with the stretch at the top, this centres the content vertically when the
    // placeholder is taller than it needs.
    column->addStretch(1);
}

void SnapshotPreviewPlaceholderWidget::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The outline is 1 wide and centred on its path, so an inset of half a point keeps it whole
    // inside the widget.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    painter.fillPath(path, qColor(ViewColor::textBackground));
    painter.setPen(QPen(qColor(ViewTint{ViewColor::secondary, 0.12}), 1));
    painter.drawPath(path);
    QFrame::paintEvent(event);
}

SnapshotPreviewSectionWidget::SnapshotPreviewSectionWidget(std::shared_ptr<AppModel> model,
                                                           MainExecutor& mainExecutor, Pasteboard& pasteboard,
                                                           QWidget* parent)
    : QGroupBox(parent), model_(std::move(model)), pasteboard_(pasteboard), state_(mainExecutor) {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(14);

    // The toolbar: the title block and the buttons in a row (12 apart on either side of a spacer of
    // at least 12) when that fits, else the buttons below the title block.
    toolbar_ = new screen::RowOrColumn(36, 12);
    auto* titleBlock = new QWidget;
    auto* titleColumn = new QVBoxLayout(titleBlock);
    titleColumn->setContentsMargins(0, 0, 0, 0);
    titleColumn->setSpacing(9);
    auto* title = new QHBoxLayout;
    auto* titleIcon = new QLabel;
    titleIcon->setPixmap(systemIcon(SnapshotPreviewToolbar::titleSystemImage).pixmap(16, 16));
    title->addWidget(titleIcon);
    title->addWidget(makeViewLabel(qText(SnapshotPreviewToolbar::title), TextStyle::headline));
    title->addStretch(1);
    titleColumn->addLayout(title);
    capsules_ = new screen::RowOrColumn(8, 6);
    titleColumn->addWidget(capsules_);
    toolbar_->addWidget(titleBlock, 1);
    auto* controls = new QWidget;
    controls->setObjectName(QStringLiteral("SnapshotPreviewControls"));
    // The buttons keep their natural width, and the title block takes the remaining room in the
    // row.
    controls->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto* controlRow = new QHBoxLayout(controls);
    controlRow->setContentsMargins(0, 0, 0, 0);
    controlRow->setSpacing(8);
    // Both buttons start without text or icon; the first render fills them in.
    copyButton_ = new QPushButton;
    expandButton_ = new QPushButton;
    controlRow->addWidget(copyButton_);
    controlRow->addWidget(expandButton_);
    toolbar_->addWidget(controls, 0, Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(toolbar_);

    contentSlot_ = new QVBoxLayout;
    contentSlot_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(contentSlot_);
    noticeRow_ = new QWidget;
    auto* noticeLayout = new QHBoxLayout(noticeRow_);
    noticeLayout->setContentsMargins(0, 0, 0, 0);
    auto* noticeIcon = new QLabel;
    noticeIcon->setPixmap(systemIcon("info.circle").pixmap(12, 12));
    noticeLayout->addWidget(noticeIcon, 0, Qt::AlignTop);
    notice_ = makeViewLabel({}, TextStyle::caption, ViewColor::secondary, true);
    noticeLayout->addWidget(notice_, 1);
    column->addWidget(noticeRow_);

    // The input is read from the model at the moment of the click, so the copy reflects the
    // current preview and not the one present when the button was made.
    connect(copyButton_, &QPushButton::clicked, this,
            [this] { state_.copyPreviewText(snapshotPreviewSectionInput(*model_), pasteboard_); });
    connect(expandButton_, &QPushButton::clicked, this,
            [this] { state_.toggleExpanded(snapshotPreviewSectionInput(*model_)); });
    // State changes such as expanding reach the screen through this handler, which is why the
    // click handlers do not render. It is set after the widgets are built, because render writes
    // to them.
    state_.setChangeHandler([this] { render(); });
    state_.selectedSnapshotChanged(model_->selectedSnapshotID());
    observation_ = model_->observe([this](AppModelField field) {
        switch (field) {
            case AppModelField::selectedSnapshotID:
                // The state is told first, since render reads the expansion and the copy
                // confirmation from it. If the state's change handler has already drawn the
                // result, the render that follows finds nothing new and returns.
                state_.selectedSnapshotChanged(model_->selectedSnapshotID());
                render();
                break;
            case AppModelField::snapshotsForSelection:
            case AppModelField::selectedSnapshotPreviewLines:
            case AppModelField::selectedSnapshotPreviewMode:
            case AppModelField::selectedSnapshotPreviewNotice:
            case AppModelField::selectedSnapshotPreviewIsLoading:
            case AppModelField::selectedSnapshotPreviewError:
                render();
                break;
            default:
                break;
        }
    });
    render();
}

QStringList SnapshotPreviewSectionWidget::capsuleTexts() const {
    QStringList texts;
    for (QWidget* capsule : capsules_->widgets()) {
        // Finds the label by the object name that render gives it. The result is used directly, so
        // each widget added to `capsules_` needs a label with this name.
        texts << capsule->findChild<QLabel*>(QStringLiteral("capsuleText"))->text();
    }
    return texts;
}

void SnapshotPreviewSectionWidget::render() {
    auto presentation = snapshotPreviewSectionPresentation(
        snapshotPreviewSectionInput(*model_), state_.isExpanded(), state_.copyConfirmationIsVisible());
    // Only what changed is drawn again: a refresh that publishes the same preview moves nothing.
    if (shown_ && *shown_ == presentation) {
        return;
    }
    // Both comparisons need the old presentation, so they come before `shown_` is overwritten. On
    // the first render there is none, and both parts count as changed.
    const bool toolbarChanged = !shown_ || shown_->toolbar != presentation.toolbar;
    const bool contentChanged = !shown_ || shown_->content != presentation.content;
    shown_ = std::move(presentation);
    const auto& toolbar = shown_->toolbar;

    if (toolbarChanged) {
        // The capsules are built anew because their number can vary, while the two buttons are
        // kept and only updated, so their click connections remain.
        capsules_->clear();
        for (const auto& capsule : toolbar.capsules()) {
            auto* frame =
                makeRoundedFrame(QStringLiteral("SnapshotPreviewCapsule"), {ViewColor::secondary, 0.08}, 11);
            frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);  // never narrower than its text
            auto* row = new QHBoxLayout(frame);
            row->setContentsMargins(10, 6, 10, 6);
            row->setSpacing(6);
            auto* icon = new QLabel;
            icon->setFixedWidth(14);
            icon->setPixmap(systemIcon(capsule.systemImage).pixmap(12, 12));
            row->addWidget(icon);
            auto* text = makeViewLabel(qText(capsule.text), TextStyle::caption, ViewColor::secondary);
            text->setObjectName(QStringLiteral("capsuleText"));
            row->addWidget(text);
            capsules_->addWidget(frame, 0, Qt::AlignLeft | Qt::AlignVCenter);
        }

        const auto copy = toolbar.copyButton();
        copyButton_->setText(qTitle(copy.title));
        copyButton_->setIcon(systemIcon(copy.systemImage));
        copyButton_->setEnabled(copy.isEnabled);
        const auto expand = toolbar.expandButton();
        expandButton_->setText(qTitle(expand.title));
        expandButton_->setIcon(systemIcon(expand.systemImage));
        expandButton_->setEnabled(expand.isEnabled);
    }

    if (contentChanged) {
        // The old content is removed and `content_` is replaced at once. When only the toolbar or
        // notice differs, this is skipped, so the paper keeps its selected rows.
        clearLayout(contentSlot_);
        if (const auto* paper = std::get_if<SnapshotPreviewPaperView>(&shown_->content)) {
            content_ = new SnapshotPreviewPaperWidget(*paper);
        } else {
            // Anything but a paper must be a placeholder here: `std::get` throws for another
            // alternative, so a new kind of content needs its own branch.
            content_ = new SnapshotPreviewPlaceholderWidget(
                std::get<SnapshotPreviewPlaceholderView>(shown_->content));
        }
        contentSlot_->addWidget(content_);
    }

    // Without a notice the whole row is hidden, icon included, so that it takes no space under the
    // content.
    noticeRow_->setVisible(shown_->notice.has_value());
    notice_->setText(shown_->notice ? qText(*shown_->notice) : QString());
}

}  // namespace inkvault
