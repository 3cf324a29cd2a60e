// The whole generation: detection, every extractor, the sanitizer and the truncation.

#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "InkvaultCore/capture/PreviewUnicode.hpp"

#include "fuzz/FuzzSupport.hpp"

using namespace inkvault;
using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ManualClock clock;
    // A small limit makes truncation, and the cluster rules behind it, part of most runs.
    for (const int limit : {12000, 17}) {
        const PreviewExtractor extractor(limit, clock);
        const auto preview = extractor.generatePreview(UUID(), {data, size});
        require(preview.generatorVersion == "v4");
        if (preview.kind == SnapshotPreviewKind::text) {
            require(preview.plainText.has_value());
            fuzzing::requireValidUTF8(*preview.plainText);
            require(!preview_unicode::graphemeClusterPrefixEnd(*preview.plainText,
                                                               static_cast<std::size_t>(limit)));
        } else {
            require(!preview.plainText);
        }
        if (preview.kind == SnapshotPreviewKind::unreadable) {
            require(preview.notice.has_value());
        }
    }
    return 0;
}
