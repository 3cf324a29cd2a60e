#pragma once

#include <QIcon>
#include <QString>
#include <string_view>
#include <vector>

namespace inkvault {

// The window's icons: the application's own icon and the freedesktop icons that stand for the
// symbols the screens name. Each comes from the desktop's icon theme where it has one; the program
// carries its own drawing of each (Qt resources under ":/inkvault/icons") for a desktop without.

/// The freedesktop icon name of the application, as its desktop entry and installed icon name it.
inline constexpr std::string_view applicationIconName = "dev.inkvault.app";

/// The application's icon (window, tray item and About panel): the icon theme's
/// "dev.inkvault.app" (installed beside the desktop entry), else the program's own drawing.
QIcon applicationIcon();

/// The freedesktop icon name that stands for a symbol of the screens' rules ("doc.text.fill" is
/// "x-office-document"); empty for a symbol without one.
QString freedesktopIconName(std::string_view symbol);

/// Every symbol name that `freedesktopIconName` knows.
std::vector<std::string_view> knownSymbols();

/// The program's own drawing of a freedesktop icon; a null icon when it carries none.
QIcon bundledIcon(const QString& freedesktopName);

/// The icon theme's icon of the freedesktop name, else the program's own drawing.
QIcon themedIcon(const QString& freedesktopName);

}  // namespace inkvault
