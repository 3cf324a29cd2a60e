// The ZIP walk that every reader shares, on any bytes: the central directory with and without the
// ZIP64 test of entries, each entry's local header and data, read whole and in small pieces. The
// pieces must change nothing: the same entries, the same bytes, the same fault.

#include <optional>
#include <string>
#include <vector>

#include "InkvaultCore/capture/ByteSource.hpp"
#include "InkvaultCore/capture/ZipArchive.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"

#include "fuzz/FuzzSupport.hpp"

using namespace inkvault;
using fuzzing::require;

namespace {

constexpr std::uint64_t outputLimit = 1'000'000;

struct Entry {
    std::string name;
    ZIPDirectoryEntry header;
    std::optional<ZIPFault> dataFault;
    Bytes data;
};

struct Walk {
    std::optional<ZIPFault> fault;
    std::vector<Entry> entries;

    bool operator==(const Walk& other) const {
        if (fault != other.fault || entries.size() != other.entries.size()) {
            return false;
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry& a = entries[i];
            const Entry& b = other.entries[i];
            if (a.name != b.name || a.dataFault != b.dataFault || a.data != b.data ||
                a.header.compressionMethod != b.header.compressionMethod ||
                a.header.compressedSize != b.header.compressedSize ||
                a.header.uncompressedSize != b.header.uncompressedSize ||
                a.header.localHeaderOffset != b.header.localHeaderOffset) {
                return false;
            }
        }
        return true;
    }
};

Walk walk(const ByteSource& archive, const ZIPDirectoryLimits& limits) {
    Walk result;
    try {
        walkZIPCentralDirectory(archive, limits, [&](const ZIPDirectoryEntry& header) {
            require(isValidUTF8(header.name) && header.name.size() <= limits.maximumNameLength);
            require(result.entries.size() < limits.maximumEntryCount);
            result.entries.push_back({std::string(header.name), header, std::nullopt, {}});
            result.entries.back().header.name = {};
            return true;
        });
    } catch (const ZIPFaultError& error) {
        result.fault = error.fault();
    }
    for (Entry& entry : result.entries) {
        try {
            readZIPEntryData(archive, entry.header.localHeaderOffset, entry.header.compressionMethod,
                             entry.header.compressedSize, entry.header.uncompressedSize, ZIPLocalHeaderLimits{},
                             outputLimit, appendingTo(entry.data));
            require(entry.data.size() <= std::max<std::uint64_t>(outputLimit, entry.header.compressedSize));
        } catch (const ZIPFaultError& error) {
            entry.dataFault = error.fault();
        }
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::size_t pieceSize = size > 0 ? data[size - 1] % 13 + 1 : 1;
    for (const bool refusesZIP64 : {true, false}) {
        ZIPDirectoryLimits limits;
        limits.refusesZIP64EntryFields = refusesZIP64;
        const Walk whole = walk(MemoryByteSource(bytes), limits);
        require(walk(MemoryByteSource(bytes, pieceSize), limits) == whole);
    }

    // A visit that stops early sees a prefix of the entries, and no fault of the headers after it.
    std::size_t visited = 0;
    try {
        walkZIPCentralDirectory(MemoryByteSource(bytes), ZIPDirectoryLimits{},
                                [&](const ZIPDirectoryEntry&) { return ++visited < 2; });
        require(visited <= 2);
    } catch (const ZIPFaultError&) {
        require(visited < 2);
    }
    return 0;
}
