// The preview's ZIP reader: the central directory, every entry and raw inflate, on any bytes.

#include "InkvaultCore/capture/PreviewArchiveReader.hpp"
#include "InkvaultCore/capture/PreviewExtractor.hpp"

#include "fuzz/FuzzSupport.hpp"

using namespace inkvault;
using fuzzing::require;

// Runs three stages on one input: the directory with its entries, raw inflate, then format
// detection. PreviewArchiveFailure is the accepted way to refuse bad bytes; a broken limit traps
// in require.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> blob(data, size);
    try {
        const auto entries = PreviewArchiveReader::centralDirectoryEntries(blob);
        require(entries.size() <= PreviewArchiveReader::maximumEntryCount);
        for (const auto& entry : entries) {
            require(entry.filename.size() <= PreviewArchiveReader::maximumNameLength);
            fuzzing::requireValidUTF8(entry.filename);
            // Caught per entry, so one unreadable entry does not keep the later ones from being
            // read.
            try {
                const Bytes bytes = PreviewArchiveReader::readEntryData(
                    blob, entry.localHeaderOffset, entry.compressionMethod, entry.compressedSize,
                    entry.uncompressedSize);
                // Measures the bytes returned, not the size the entry declares.
                require(static_cast<std::int64_t>(bytes.size()) <=
                        PreviewArchiveReader::maximumUncompressedSize);
            } catch (const PreviewArchiveFailure&) {
            }
        }
    } catch (const PreviewArchiveFailure&) {
    }
    // A separate try, so inflate also runs on input whose directory was refused.
    try {
        const Bytes inflated = PreviewArchiveReader::inflateEntry(blob, 0);
        require(static_cast<std::int64_t>(inflated.size()) <= PreviewArchiveReader::maximumUncompressedSize);
    } catch (const PreviewArchiveFailure&) {
    }
    // The result is dropped and no handler surrounds the call, so an exception here ends the run.
    PreviewExtractor::detectSourceFormat(blob);
    return 0;
}
