/*
 * Builds the window content for a failed start: a fixed heading and explanation, the failure's
 * message, and buttons that run the callbacks handed in. Everything is set up once in the
 * constructor, and nothing is redrawn later.
 */
#include "InkvaultApp/window/StartupFailureWidget.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QShortcut>
#include <QVBoxLayout>

#include "InkvaultApp/window/WindowStyle.hpp"

namespace inkvault {

// Both callbacks are moved into the click handlers and live as long as those. They must hold
// something callable, since calling an empty std::function throws std::bad_function_call.
StartupFailureWidget::StartupFailureWidget(const AppStartupFailure& failure, std::function<void()> showLogs,
                                           std::function<void()> quit, QWidget* parent)
    : QWidget(parent) {
    setMinimumSize(620, 320);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);
    layout->addWidget(
        makeLabel(QStringLiteral("Quillstash couldn't start."), TextStyle::title2, this, false, true));
    layout->addWidget(
        makeLabel(QStringLiteral("The app hit a startup problem before the normal UI could load."),
                  TextStyle::body, this, /*secondary=*/true));
    auto* message = new QLabel(QString::fromStdString(failure.message), this);
    message->setObjectName("StartupFailureMessage");
    // Plain text shows a message containing "<" or "&" as it stands instead of reading it as
    // markup.
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setFont(textFont(TextStyle::body, false, /*monospaced=*/true));
    message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The selector matches the object name set above; with a different name the label would lose
    // its background and padding.
    message->setStyleSheet(
        QStringLiteral("#StartupFailureMessage { background: %1; border-radius: 10px; padding: 12px; }")
            .arg(cssColor(palette().color(QPalette::Base))));
    layout->addWidget(message);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    // Without a logs folder showLogs_ stays null, and so does what showLogsButton() returns.
    if (failure.logsDirectoryURL) {
        showLogs_ = new QPushButton(QStringLiteral("Show Logs"), this);
        connect(showLogs_, &QPushButton::clicked, this, [showLogs = std::move(showLogs)] { showLogs(); });
        buttons->addWidget(showLogs_);
    }
    quit_ = new QPushButton(QStringLiteral("Quit"), this);
    quit_->setDefault(true);
    quit_->setAutoDefault(true);
    connect(quit_, &QPushButton::clicked, this, [quit = std::move(quit)] { quit(); });
    buttons->addWidget(quit_);
    // "Quit" is the default action: Return and Enter press it.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Qt acts on a default button only inside a QDialog, and this is a plain QWidget, so
        // shortcuts do the pressing. Return and the keypad's Enter are separate keys in Qt and
        // need one each.
        connect(new QShortcut(QKeySequence(key), this), &QShortcut::activated, quit_, &QPushButton::click);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);
    layout->addStretch(1);
}

}  // namespace inkvault
