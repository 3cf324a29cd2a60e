#pragma once

#include <filesystem>
#include <optional>

#include <unistd.h>

#include "InkvaultApp/app/UserInteraction.hpp"

namespace inkvault {

/// The command line's folder panel under `--interactive`: the panel's message and prompt on the
/// terminal, and the folder read as one line. An empty line or the end of the input cancels; a
/// relative path is taken from the current folder. Standard output carries the command's JSON, so
/// the question goes to standard error.
class CLITerminalFolderPicker final : public FolderPicker {
  public:
    explicit CLITerminalFolderPicker(int inputDescriptor = STDIN_FILENO, int outputDescriptor = STDERR_FILENO)
        : inputDescriptor_(inputDescriptor), outputDescriptor_(outputDescriptor) {}

    std::optional<std::filesystem::path> chooseFolder(const FolderPanel& panel) override;

  private:
    int inputDescriptor_;
    int outputDescriptor_;
};

}  // namespace inkvault
