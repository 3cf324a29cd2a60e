/*
 * Searches backwards from an archive's end for the end record's signature. The overload for a
 * source reads just the tail into a buffer, runs the in-memory search on it and turns the hit into
 * an archive offset.
 */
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
        // Tested after the comparison and before the decrement, so `lowest` itself is searched and
        // the unsigned offset cannot wrap below 0.
        if (offset == lowest) {
            return std::nullopt;
        }
    }
}

std::optional<std::uint64_t> findEndOfCentralDirectory(const ByteSource& archive) {
    const std::uint64_t size = archive.size();
    const std::uint64_t tailStart =
        size > endOfCentralDirectorySearchWindow ? size - endOfCentralDirectorySearchWindow : 0;
    Bytes buffer;
    const auto tail = archive.read(tailStart, static_cast<std::size_t>(size - tailStart), buffer);
    const auto offset = findEndOfCentralDirectory(tail);
    if (!offset) {
        return std::nullopt;
    }
    // For a 100,000-byte archive the tail starts at 34,443, so a hit at 65,535 in the tail is
    // archive offset 99,978.
    return tailStart + *offset;
}

}  // namespace inkvault
