#include "tests/window/ScreenTestSupport.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <algorithm>

#include <gtest/gtest.h>

namespace inkvault::test {

bool isShownWithin(const QWidget* widget, const QWidget* root) {
    for (const QWidget* current = widget; current; current = current->parentWidget()) {
        if (current->isHidden()) {
            return false;
        }
        if (current == root) {
            return true;
        }
    }
    return true;
}

std::vector<std::string> shownLabelTexts(const QWidget* root) {
    std::vector<std::string> texts;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (isShownWithin(label, root)) {
            texts.push_back(label->text().toStdString());
        }
    }
    return texts;
}

bool showsLabel(const QWidget* root, std::string_view text) {
    const auto texts = shownLabelTexts(root);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

int buttonCount(const QWidget* root, std::string_view title) {
    const auto buttons = root->findChildren<QAbstractButton*>();
    return static_cast<int>(std::count_if(buttons.begin(), buttons.end(), [&](const QAbstractButton* button) {
        return button->text().toStdString() == title;
    }));
}

QAbstractButton* button(const QWidget* root, std::string_view title) {
    QAbstractButton* found = nullptr;
    int count = 0;
    for (QAbstractButton* candidate : root->findChildren<QAbstractButton*>()) {
        if (candidate->text().toStdString() == title) {
            found = candidate;
            ++count;
        }
    }
    EXPECT_EQ(count, 1) << "buttons titled \"" << title << "\"";
    return count == 1 ? found : nullptr;
}

void settleWidgets() {
    for (int turn = 0; turn < 5; ++turn) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void showAtSize(QWidget* root, int width, int height) {
    root->resize(width, height);
    root->show();
    settleWidgets();
}

}  // namespace inkvault::test
