#include "InkvaultApp/cli/CLITerminalFolderPicker.hpp"

#include <cerrno>
#include <string>
#include <string_view>

namespace inkvault {

namespace {

void writeAll(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(descriptor, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // Nobody reads the question: the answer decides all the same.
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

/// One line without its line feed (and a carriage return before it); nothing at the end of the
/// input before any character. Reads one byte at a time, so nothing after the line is consumed.
std::optional<std::string> readLine(int descriptor) {
    std::string line;
    bool readAny = false;
    for (;;) {
        char c = 0;
        const ssize_t count = ::read(descriptor, &c, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        readAny = true;
        if (c == '\n') {
            break;
        }
        line += c;
    }
    if (!readAny) {
        return std::nullopt;
    }
    if (line.ends_with('\r')) {
        line.pop_back();
    }
    return line;
}

}  // namespace

std::optional<std::filesystem::path> CLITerminalFolderPicker::chooseFolder(const FolderPanel& panel) {
    writeAll(outputDescriptor_, panel.message + "\n" + panel.prompt + ": ");
    const auto answer = readLine(inputDescriptor_);
    if (!answer || answer->empty()) {
        return std::nullopt;
    }
    std::error_code error;
    auto folder = std::filesystem::absolute(*answer, error);
    return error ? std::filesystem::path(*answer) : folder;
}

}  // namespace inkvault
