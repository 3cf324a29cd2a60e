/*
 * Finds the user's download folder, or nothing when there is no usable one. The folder named in
 * the user's directory configuration comes first, and "Downloads" under the home folder stands in
 * when no name is obtained. Either candidate must differ from the home folder and exist as a
 * directory.
 */
#include "platform/DownloadFolder.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <system_error>

#include <fcntl.h>

namespace inkvault {
namespace {

/// The text of a small file, read through the file manager; no value when it cannot be read.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, const FileManager& fileManager) {
    constexpr std::size_t limit = 64 * 1024;
    try {
        FileDescriptor file = fileManager.openFile(path, O_RDONLY | O_NOCTTY);
        std::string text;
        std::array<std::uint8_t, 4096> buffer{};
        // The size is tested before each read, so a longer file is cut, not refused, and the text
        // can exceed the limit by at most 4095 bytes.
        while (text.size() < limit) {
            const std::size_t count = fileManager.readFile(file, buffer, path);
            if (count == 0) {
                break;
            }
            text.append(reinterpret_cast<const char*>(buffer.data()), count);
        }
        fileManager.closeFile(file, path);
        return text;
    } catch (const std::system_error&) {
        // An unreadable configuration counts as none, so the caller goes on to the default folder.
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::filesystem::path> userDownloadDirectory(const UserHome& userHome,
                                                           const FileManager& fileManager) {
    const auto home = userHome.realHomeDirectory();
    if (!home) {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> named;
    if (const auto configHome = configHomeDirectory(userHome)) {
        if (const auto configuration = readSmallFile(*configHome / "user-dirs.dirs", fileManager)) {
            named = userDirectoryFromConfiguration(*configuration, "XDG_DOWNLOAD_DIR", *home);
        }
    }
    const std::filesystem::path folder = named.value_or(*home / "Downloads");
    const auto sameFolder = [](const std::filesystem::path& left, const std::filesystem::path& right) {
        // Appending an empty part ends both paths in a separator, so "/home/u" and "/home/u/"
        // compare equal.
        return (left / "").lexically_normal() == (right / "").lexically_normal();
    };
    if (sameFolder(folder, *home)) {
        return std::nullopt;  // pointing a user folder at the home folder switches it off
    }
    bool isDirectory = false;
    if (!fileManager.fileExists(folder, &isDirectory) || !isDirectory) {
        return std::nullopt;
    }
    return folder;
}

}  // namespace inkvault
