// The UTF-16 and ASCII run scanners, the binary text and the sanitizer, on any bytes: each must
// give exactly what the plain loops they replaced give (tests/capture/BinaryTextReference.hpp).

#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "tests/capture/BinaryTextReference.hpp"

#include "fuzz/FuzzSupport.hpp"

using namespace inkvault;
using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace reference = binary_text_reference;
    const std::span<const std::uint8_t> bytes(data, size);
    // The minimum the preview uses, and one chosen by the first byte, so short and long
    // minimums are explored too.
    for (const std::size_t minimum : {std::size_t{4}, size > 0 ? std::size_t{data[0]} % 70 : 0}) {
        require(PreviewExtractor::utf16TextRuns(bytes, minimum) == reference::utf16TextRuns(bytes, minimum));
        require(PreviewExtractor::asciiTextRuns(bytes, minimum) == reference::asciiTextRuns(bytes, minimum));
    }

    const std::string text = PreviewExtractor::extractBinaryText(bytes);
    require(text == reference::extractBinaryText(bytes));
    require(PreviewExtractor::sanitizeText(text) == reference::sanitizeText(text));
    const std::string decoded = preview_unicode::decodeUTF8Lossy(bytes);
    require(PreviewExtractor::sanitizeText(decoded) == reference::sanitizeText(decoded));

    const std::string labelled = PreviewExtractor::labeledBinaryText(bytes, "Label");
    require(labelled.empty() || labelled.starts_with("Label: "));
    return 0;
}
