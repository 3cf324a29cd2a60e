#pragma once

#include <QFrame>
#include <QGroupBox>
#include <QListView>
#include <QStyledItemDelegate>
#include <memory>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/SnapshotPreviewRules.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;
class QHBoxLayout;

namespace inkvault::screen {
class RowOrColumn;
}

// The snapshot preview of the detail column as Qt widgets: the section with its toolbar, the paper
// with its lines, legend and fade, and the placeholder card.
namespace inkvault {

/// Draws one preview line: accent bar, prefix, text, row background; wraps to a limit with an
/// ellipsis when one is given.
class SnapshotPreviewLineDelegate final : public QStyledItemDelegate {
    Q_OBJECT
  public:
    explicit SnapshotPreviewLineDelegate(std::optional<int> lineLimit, QObject* parent = nullptr)
        : QStyledItemDelegate(parent), lineLimit_(lineLimit) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  private:
    std::optional<int> lineLimit_;
};

/// The sheet with the lines. Its rows are made as they scroll into view.
class SnapshotPreviewPaperWidget final : public QFrame {
    Q_OBJECT
  public:
    explicit SnapshotPreviewPaperWidget(const SnapshotPreviewPaperView& paper, QWidget* parent = nullptr);

    QListView* lineList() const { return lineList_; }
    /// The truncation note over the fade; none without the fade.
    QLabel* truncationNote() const { return note_; }
    bool hasLegend() const { return hasLegend_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    /// Makes the list exactly as tall as its rows at the current width.
    void fitHeight();
    QListView* lineList_ = nullptr;
    /// The lines' area and its bottom padding without the fade's growth.
    QVBoxLayout* area_ = nullptr;
    int bottomPadding_ = 0;
    QWidget* fade_ = nullptr;
    QLabel* note_ = nullptr;
    bool hasLegend_ = false;
    bool isExpanded_ = false;
};

/// The card shown in place of the paper.
class SnapshotPreviewPlaceholderWidget final : public QFrame {
    Q_OBJECT
  public:
    explicit SnapshotPreviewPlaceholderWidget(const SnapshotPreviewPlaceholderView& placeholder,
                                              QWidget* parent = nullptr);
    const SnapshotPreviewPlaceholderView& placeholder() const { return placeholder_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    SnapshotPreviewPlaceholderView placeholder_;
};

/// The preview section, bound to the model: it redraws whenever a field it reads is written, and
/// keeps its expanded and copy-confirmation state (reset by a new selection).
class SnapshotPreviewSectionWidget final : public QGroupBox {
    Q_OBJECT
  public:
    /// `mainExecutor` times the copy confirmation; `pasteboard` receives the copied text.
    SnapshotPreviewSectionWidget(std::shared_ptr<AppModel> model, MainExecutor& mainExecutor,
                                 Pasteboard& pasteboard, QWidget* parent = nullptr);

    QPushButton* copyButton() const { return copyButton_; }
    QPushButton* expandButton() const { return expandButton_; }
    /// The capsules' texts, in order.
    QStringList capsuleTexts() const;
    /// The paper or the placeholder.
    QWidget* content() const { return content_; }
    QLabel* notice() const { return notice_; }
    /// The toolbar (title block, then the buttons) and its capsule group: each a row when that
    /// fits its width, else a column.
    screen::RowOrColumn* toolbar() const { return toolbar_; }
    screen::RowOrColumn* capsuleGroup() const { return capsules_; }

  private:
    void render();

    std::shared_ptr<AppModel> model_;
    Pasteboard& pasteboard_;
    SnapshotPreviewSectionState state_;
    AppModel::Observation observation_;
    screen::RowOrColumn* toolbar_ = nullptr;
    screen::RowOrColumn* capsules_ = nullptr;
    QPushButton* copyButton_ = nullptr;
    QPushButton* expandButton_ = nullptr;
    QVBoxLayout* contentSlot_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* noticeRow_ = nullptr;
    QLabel* notice_ = nullptr;
    /// What is drawn now; none before the first drawing.
    std::optional<SnapshotPreviewSectionPresentation> shown_;
};

}  // namespace inkvault
