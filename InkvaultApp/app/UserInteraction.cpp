/*
 * Supplies the folder picker and clipboard that do nothing, for callers that need an object but
 * have no desktop.
 */
#include "InkvaultApp/app/UserInteraction.hpp"

namespace inkvault {

namespace {

class NoFolderPicker final : public FolderPicker {
  public:
    std::optional<std::filesystem::path> chooseFolder(const FolderPanel&) override { return std::nullopt; }
};

class NoPasteboard final : public Pasteboard {
  public:
    void setString(const std::string&) override {}
};

}  // namespace

FolderPicker& FolderPicker::none() {
    // Built on the first call and shared by all later ones; it holds no state.
    static NoFolderPicker picker;
    return picker;
}

Pasteboard& Pasteboard::none() {
    static NoPasteboard pasteboard;
    return pasteboard;
}

}  // namespace inkvault
