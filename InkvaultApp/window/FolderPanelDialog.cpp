/*
 * Embeds Qt's file chooser in a dialog, below a message. The constructor sets the chooser up from
 * the panel's request, the chooser's finish closes the dialog with the same result, and the chosen
 * folder is then read back from the chooser.
 */
#include "InkvaultApp/window/FolderPanelDialog.hpp"

#include <QFileDialog>
#include <QLabel>
#include <QVBoxLayout>

#include "InkvaultApp/window/WindowStyle.hpp"

namespace inkvault {

namespace {

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

FolderPanelDialog::FolderPanelDialog(const FolderPanel& panel, QWidget* parent)
    : QDialog(parent), message_(makeLabel(qt(panel.message), TextStyle::body)), chooser_(new QFileDialog) {
    setWindowTitle(qt(panel.prompt));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 12, 0, 0);
    column->setSpacing(4);
    message_->setVisible(!panel.message.empty());
    column->addWidget(message_);

    // The toolkit's own chooser, as a part of this panel rather than a window of its own.
    chooser_->setWindowFlags(Qt::Widget);
    // A native dialog could not be embedded. This must also come before the margins are read
    // below, as the chooser's layout belongs to Qt's own version.
    chooser_->setOption(QFileDialog::DontUseNativeDialog, true);
    // The message stands in line with the chooser's own rows below it.
    const QMargins inset = chooser_->layout() ? chooser_->layout()->contentsMargins() : QMargins(9, 9, 9, 9);
    message_->setContentsMargins(inset.left(), 0, inset.right(), 0);
    chooser_->setFileMode(QFileDialog::Directory);
    chooser_->setOption(QFileDialog::ShowDirsOnly, true);
    // Read-only mode is what withholds folder creation, so the flag is inverted.
    chooser_->setOption(QFileDialog::ReadOnly, !panel.canCreateDirectories);
    chooser_->setLabelText(QFileDialog::Accept, qt(panel.prompt));
    if (panel.directory) {
        chooser_->setDirectory(QString::fromStdString(panel.directory->string()));
    }
    column->addWidget(chooser_, 1);
    // Accepting and cancelling both arrive here with their result code, which chosenFolder()
    // checks later.
    connect(chooser_, &QFileDialog::finished, this, &QDialog::done);
    setSizeGripEnabled(true);
    resize(760, 520);
}

std::optional<std::filesystem::path> FolderPanelDialog::chosenFolder() const {
    // The result is also not Accepted before the panel has closed, so asking early gives no
    // folder.
    if (result() != QDialog::Accepted || chooser_->selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return std::filesystem::path(chooser_->selectedFiles().constFirst().toStdString());
}

}  // namespace inkvault
