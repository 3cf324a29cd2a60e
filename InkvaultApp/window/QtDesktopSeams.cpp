/*
 * Carries out the application's window, folder panel, clipboard, alert, file reveal and sleep/wake
 * requests with Qt widgets and D-Bus. Window requests name a widget by an id made from its
 * address, which is looked up among the windows still alive before anything is done to it. Hiding
 * the application records the windows it took away, and unhiding consumes that record. Folder
 * panels and alerts block their caller in a nested event loop until they close. Sleep and wake
 * arrive as one D-Bus signal and go out to the subscribed handlers under a lock, and a
 * subscription removes its handler when it is destroyed.
 */
#include "InkvaultApp/window/QtDesktopSeams.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <algorithm>

#include "InkvaultApp/window/FolderPanelDialog.hpp"

namespace inkvault {

namespace {

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// MARK: Windows.

void QtApplicationWindows::add(QWidget* window) {
    windows_.emplace_back(window);
}

// A destroyed widget leaves a null QPointer behind in `windows_`, so the entries are filtered on
// every call. The order of adding is kept, which `activateApplication` relies on for its choice.
std::vector<QWidget*> QtApplicationWindows::liveWindows() const {
    std::vector<QWidget*> live;
    for (const auto& window : windows_) {
        if (window) {
            live.push_back(window.data());
        }
    }
    return live;
}

// The id is the widget's address as a number. `find` compares it with live windows and never turns
// it back into a pointer, so an id whose window is gone is not dereferenced.
ApplicationWindow QtApplicationWindows::describe(const QWidget& window) {
    const auto windowFacts = facts(window);
    return ApplicationWindow{reinterpret_cast<std::uintptr_t>(&window), windowFacts.isPanel,
                             windowFacts.canBecomeMainWindow, windowFacts.level};
}

// Any QDialog counts as a panel, and only a Qt::Tool window cannot become the main window. The
// level is 3 for a stay-on-top window and 0 otherwise. Qt reports a minimized window as visible
// too, which is why both states are passed on.
WindowFacts QtApplicationWindows::facts(const QWidget& window) {
    const auto flags = window.windowFlags();
    const bool isPanel = qobject_cast<const QDialog*>(&window) != nullptr;
    const bool isTool = window.windowType() == Qt::Tool;
    const int level = flags.testFlag(Qt::WindowStaysOnTopHint) ? 3 : 0;
    return WindowFacts{isPanel, !isTool, level, window.isVisible(), window.isMinimized()};
}

std::vector<ApplicationWindow> QtApplicationWindows::windows() const {
    std::vector<ApplicationWindow> described;
    for (const QWidget* window : liveWindows()) {
        described.push_back(describe(*window));
    }
    return described;
}

std::vector<WindowFacts> QtApplicationWindows::windowFacts() const {
    std::vector<WindowFacts> all;
    for (const QWidget* window : liveWindows()) {
        all.push_back(facts(*window));
    }
    return all;
}

// Returns null for a window that was destroyed or never added; `orderOut` and
// `makeKeyAndOrderFront` then do nothing.
QWidget* QtApplicationWindows::find(const ApplicationWindow& window) const {
    for (QWidget* candidate : liveWindows()) {
        if (reinterpret_cast<std::uintptr_t>(candidate) == window.id) {
            return candidate;
        }
    }
    return nullptr;
}

void QtApplicationWindows::takeOffScreen(QWidget& window) const {
    if (keepsWindowsReachable_) {
        window.showMinimized();
    } else {
        window.hide();
    }
}

void QtApplicationWindows::orderOut(const ApplicationWindow& window) {
    if (QWidget* widget = find(window)) {
        takeOffScreen(*widget);
    }
}

void QtApplicationWindows::makeKeyAndOrderFront(const ApplicationWindow& window) {
    if (QWidget* widget = find(window)) {
        // `show()` would leave a minimized window minimized, so that state has to be cleared with
        // `showNormal()`.
        if (widget->isMinimized()) {
            widget->showNormal();
        } else {
            widget->show();
        }
        widget->raise();
        widget->activateWindow();
    }
}

// Windows that are already hidden or minimized are not recorded, so `unhideApplication` does not
// bring up one the user had put away. The handler is told even when no window was on screen.
void QtApplicationWindows::hideApplication() {
    hiddenByApplication_.clear();
    for (QWidget* window : liveWindows()) {
        if (window->isVisible() && !window->isMinimized()) {
            hiddenByApplication_.emplace_back(window);
            takeOffScreen(*window);
        }
    }
    if (visibilityHandler_) {
        visibilityHandler_(false);
    }
}

void QtApplicationWindows::unhideApplication() {
    // The record is emptied before any window is shown, so a second call finds nothing and does
    // not notify the handler again. Windows destroyed in the meantime are skipped below.
    const auto hidden = std::exchange(hiddenByApplication_, {});
    for (const auto& window : hidden) {
        if (window) {
            window->showNormal();
        }
    }
    if (!hidden.empty() && visibilityHandler_) {
        visibilityHandler_(true);
    }
}

// Prefers the window Qt holds as active, which may be a dialog that was never added here.
// Otherwise the first visible window in order of adding is raised; hidden windows stay hidden.
void QtApplicationWindows::activateApplication() {
    QWidget* active = QApplication::activeWindow();
    if (!active) {
        for (QWidget* window : liveWindows()) {
            if (window->isVisible()) {
                active = window;
                break;
            }
        }
    }
    if (active) {
        active->raise();
        active->activateWindow();
    }
}

// MARK: Panels, clipboard and alerts.

std::optional<std::filesystem::path> QtFolderPicker::chooseFolder(const FolderPanel& panel) {
    FolderPanelDialog dialog(panel, QApplication::activeWindow());
    dialog.exec();
    return dialog.chosenFolder();
}

void QtPasteboard::setString(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(qt(text));
}

// Returns an index into `alert.buttons`. The box may lay its buttons out in another order than
// they were added, so the answer is found by button pointer and not by position.
std::size_t QtAlerts::show(const AlertContent& alert) {
    QMessageBox box(QApplication::activeWindow());
    switch (alert.style) {
        case AlertContent::Style::informational:
            box.setIcon(QMessageBox::Information);
            break;
        case AlertContent::Style::warning:
            box.setIcon(QMessageBox::Warning);
            break;
        case AlertContent::Style::critical:
            box.setIcon(QMessageBox::Critical);
            break;
    }
    box.setWindowModality(Qt::ApplicationModal);
    box.setText(qt(alert.messageText));
    box.setInformativeText(qt(alert.informativeText));
    std::vector<QPushButton*> buttons;
    for (std::size_t index = 0; index < alert.buttons.size(); ++index) {
        // An empty `cancelButton` equals no index, so every button then gets the accept role and
        // no escape button is set.
        const bool cancels = alert.cancelButton == index;
        buttons.push_back(box.addButton(qt(alert.buttons[index]),
                                        cancels ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
        if (cancels) {
            box.setEscapeButton(buttons.back());  // Escape and the window's close button
        }
    }
    // Without a stated default the first button is used; the range check covers an alert with no
    // buttons or an index past the end.
    const std::size_t defaultIndex = alert.defaultButton.value_or(0);
    if (defaultIndex < buttons.size()) {
        box.setDefaultButton(buttons[defaultIndex]);
    }
    box.exec();
    const auto clicked = std::find(buttons.begin(), buttons.end(), box.clickedButton());
    // The box was closed by something other than one of these buttons, for example the OK button
    // QMessageBox adds when it was given none. The cancel index answers then, or 0 without one.
    if (clicked == buttons.end()) {
        return alert.cancelButton.value_or(0);
    }
    return static_cast<std::size_t>(clicked - buttons.begin());
}

// MARK: Reveal through the file manager.

bool FileManagerRevealWorkspace::selectFile(const std::filesystem::path& file) const {
    // An error reply, a timeout after 5000 ms or a missing session bus all lead to the wrapped
    // workspace. The call blocks its thread while it waits.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        QDBusMessage call =
            QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                           "org.freedesktop.FileManager1", "ShowItems");
        // A file URI needs an absolute path, and full encoding escapes characters such as a space,
        // which becomes %20.
        const QString uri =
            QUrl::fromLocalFile(QString::fromStdString(std::filesystem::absolute(file).string()))
                .toString(QUrl::FullyEncoded);
        call << QStringList{uri} << QString();
        const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
        if (reply.type() == QDBusMessage::ReplyMessage) {
            return true;
        }
    }
    return desktop_.selectFile(file);
}

// MARK: Sleep and wake.

class LogindPowerEvents::LogindSubscription final : public PowerEventSource::Subscription {
  public:
    LogindSubscription(LogindPowerEvents& source, std::uint64_t identifier)
        : source_(source), identifier_(identifier) {}
    // Holds its source by reference, so the source must outlive the subscription.
    ~LogindSubscription() override { source_.remove(identifier_); }

  private:
    LogindPowerEvents& source_;
    std::uint64_t identifier_;
};

LogindPowerEvents::LogindPowerEvents() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected()) {
        // The slot is matched by its text signature, so renaming `prepareForSleep` or changing its
        // parameter must be repeated here and in the destructor.
        connected_ =
            bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                        "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
    }
}

LogindPowerEvents::~LogindPowerEvents() {
    if (connected_) {
        QDBusConnection::systemBus().disconnect("org.freedesktop.login1", "/org/freedesktop/login1",
                                                "org.freedesktop.login1.Manager", "PrepareForSleep", this,
                                                SLOT(prepareForSleep(bool)));
    }
}

std::unique_ptr<PowerEventSource::Subscription> LogindPowerEvents::subscribe(PowerEvent event,
                                                                             std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    // Identifiers count up and are not reused, so a subscription can erase no handler but its own.
    const auto identifier = nextIdentifier_++;
    handlers_.emplace(identifier, std::pair(event, std::move(handler)));
    return std::make_unique<LogindSubscription>(*this, identifier);
}

void LogindPowerEvents::remove(std::uint64_t identifier) {
    // Waits for a delivery running on another thread, so the handler cannot start after this
    // returns.
    std::lock_guard lock(mutex_);
    handlers_.erase(identifier);
}

void LogindPowerEvents::prepareForSleep(bool start) {
    const PowerEvent event = start ? PowerEvent::willSleep : PowerEvent::didWake;
    // Held while the handlers run, and not recursive: a handler must not subscribe or drop a
    // subscription itself. The map is ordered by identifier, so handlers run in the order they
    // subscribed.
    std::lock_guard lock(mutex_);
    for (const auto& [identifier, entry] : handlers_) {
        if (entry.first == event) {
            entry.second();
        }
    }
}

}  // namespace inkvault
