#include "InkvaultCore/capture/ZipEndOfCentralDirectory.hpp"

namespace inkvault {

std::optional<std::size_t> findEndOfCentralDirectory(std::span<const std::uint8_t> archive) {
    if (archive.size() < endOfCentralDirectoryRecordSize) {
        return std::nullopt;
    }
    const std::size_t lowest = archive.size() > endOfCentralDirectorySearchWindow
                                   ? archive.size() - endOfCentralDirectorySearchWindow
                                   : 0;
    for (std::size_t offset = archive.size() - endOfCentralDirectoryRecordSize;; --offset) {
        const std::uint32_t value = static_cast<std::uint32_t>(archive[offset]) |
                                    static_cast<std::uint32_t>(archive[offset + 1]) << 8 |
                                    static_cast<std::uint32_t>(archive[offset + 2]) << 16 |
                                    static_cast<std::uint32_t>(archive[offset + 3]) << 24;
        if (value == endOfCentralDirectorySignature) {
            return offset;
        }
        if (offset == lowest) {
            return std::nullopt;
        }
    }
}

}  // namespace inkvault
