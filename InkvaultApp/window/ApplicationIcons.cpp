#include "InkvaultApp/window/ApplicationIcons.hpp"

#include <QFile>
#include <map>
#include <string>

namespace inkvault {

namespace {

/// The freedesktop icons that stand for the symbols the screens name.
const std::map<std::string, QString, std::less<>>& symbolNames() {
    static const std::map<std::string, QString, std::less<>> names{
        {"waveform.path.ecg", "utilities-system-monitor"},
        {"folder.badge.gearshape", "folder"},
        {"doc.text.fill", "x-office-document"},
        {"tablecells.fill", "x-office-spreadsheet"},
        {"play.rectangle.fill", "x-office-presentation"},
        {"gearshape", "preferences-system"},
        {"info.circle.fill", "dialog-information"},
        {"info.circle", "dialog-information"},
        {"doc.text.magnifyingglass", "edit-find"},
        {"photo", "image-x-generic"},
        {"checkmark", "object-select"},
        {"doc.on.doc", "edit-copy"},
        {"chevron.down", "go-down"},
        {"chevron.up", "go-up"},
        {"chevron.right", "go-next"},
        {"trash", "edit-delete"},
        {"clock", "appointment-soon"},
        {"doc.plaintext", "text-x-generic"},
        {"text.alignleft", "format-justify-left"},
        // The icon theme names no hourglass, no added-and-removed sign and nothing that tells "none
        // chosen yet" from the thing itself (a clock, a document, a folder): the program's own, so
        // that each meaning keeps a drawing of its own.
        {"hourglass", "inkvault-hourglass"},
        {"plus.forwardslash.minus", "inkvault-text-changes"},
        {"clock.badge.questionmark", "inkvault-clock-questionmark"},
        {"doc.richtext", "inkvault-document-questionmark"},
        {"folder.badge.questionmark", "inkvault-folder-questionmark"},
    };
    return names;
}

}  // namespace

QIcon applicationIcon() {
    return themedIcon(
        QString::fromLatin1(applicationIconName.data(), static_cast<int>(applicationIconName.size())));
}

QString freedesktopIconName(std::string_view symbol) {
    const auto found = symbolNames().find(symbol);
    return found == symbolNames().end() ? QString() : found->second;
}

std::vector<std::string_view> knownSymbols() {
    std::vector<std::string_view> symbols;
    for (const auto& [symbol, name] : symbolNames()) {
        symbols.push_back(symbol);
    }
    return symbols;
}

QIcon bundledIcon(const QString& freedesktopName) {
    const QString file = QStringLiteral(":/inkvault/icons/") + freedesktopName + QStringLiteral(".svg");
    if (freedesktopName.isEmpty() || !QFile::exists(file)) {
        return {};
    }
    return QIcon(file);
}

QIcon themedIcon(const QString& freedesktopName) {
    if (freedesktopName.isEmpty()) {
        return {};
    }
    return QIcon::fromTheme(freedesktopName, bundledIcon(freedesktopName));
}

}  // namespace inkvault
