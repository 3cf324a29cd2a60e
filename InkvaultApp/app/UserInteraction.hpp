#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace inkvault {

/// What a folder panel asks: folders only, one selection.
struct FolderPanel {
    /// The confirming button's label.
    std::string prompt;
    std::string message;
    /// Where the panel starts; the toolkit's choice when none.
    std::optional<std::filesystem::path> directory;
    bool canCreateDirectories = false;

    bool operator==(const FolderPanel&) const = default;
};

/// The modal folder panel of the desktop. The shell implements it with its toolkit; a hidden broker
/// without a window has `none()`, which cancels every panel. Called on the main thread, it returns
/// when the user closed the panel.
class FolderPicker {
  public:
    virtual ~FolderPicker() = default;
    /// The chosen folder; none when the user cancelled.
    virtual std::optional<std::filesystem::path> chooseFolder(const FolderPanel& panel) = 0;

    static FolderPicker& none();
};

/// The desktop's clipboard, as plain text. Called on the main thread; `none()` keeps nothing.
class Pasteboard {
  public:
    virtual ~Pasteboard() = default;
    /// Clears the clipboard and puts the text on it.
    virtual void setString(const std::string& text) = 0;

    static Pasteboard& none();
};

}  // namespace inkvault
