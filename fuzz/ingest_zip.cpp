// The ingest-side ZIP reader and the Excel content identity, on any bytes: the entry lookup that the
// binding engine makes, raw inflate, and the text runs and identity of what they return.

#include "InkvaultCore/capture/ExcelContentIdentity.hpp"
#include "InkvaultCore/capture/IngestZIPEntryReader.hpp"
#include "InkvaultCore/capture/ZipEndOfCentralDirectory.hpp"

#include "fuzz/FuzzSupport.hpp"

using namespace inkvault;
using fuzzing::require;

namespace {

void requireIdentity(std::span<const std::uint8_t> bytes) {
    for (const auto& run : utf16LittleEndianTextRuns(bytes)) {
        fuzzing::requireValidUTF8(run);
    }
    if (const auto identity = excelContentIdentity(bytes)) {
        fuzzing::requireValidUTF8(*identity);
        require(!identity->empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> blob(data, size);
    if (const auto end = findEndOfCentralDirectory(blob)) {
        require(*end + endOfCentralDirectoryRecordSize <= size);
    }
    try {
        if (const auto sharedStrings = zipEntryData("xl/sharedStrings.bin", blob)) {
            require(static_cast<std::int64_t>(sharedStrings->size()) <= IngestZIPLimits::maxInflatedSize);
            requireIdentity(*sharedStrings);
        }
    } catch (const IngestZIPEntryException&) {
    }
    try {
        const Bytes inflated = inflateZIPEntry(blob, 0);
        require(static_cast<std::int64_t>(inflated.size()) <= IngestZIPLimits::maxInflatedSize);
    } catch (const IngestZIPEntryException&) {
    }
    requireIdentity(blob);
    return 0;
}
