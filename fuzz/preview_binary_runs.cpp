// The UTF-16 and ASCII run scanners and the labelled binary text, on any bytes.

#include "InkvaultCore/capture/PreviewExtractor.hpp"

#include "fuzz/FuzzSupport.hpp"

using namespace inkvault;
using fuzzing::require;

namespace {

bool isPrintable(char c) {
    return c == 9 || c == 10 || c == 13 || (c >= 32 && c <= 126);
}

void requireRuns(const std::vector<std::string>& runs, std::size_t minimum, std::size_t limit) {
    std::size_t total = 0;
    for (const auto& run : runs) {
        require(run.size() >= minimum);
        for (const char c : run) {
            require(isPrintable(c));
        }
        total += run.size();
    }
    require(total <= limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    requireRuns(PreviewExtractor::utf16TextRuns(bytes, 4), 4, size);
    requireRuns(PreviewExtractor::asciiTextRuns(bytes, 4), 4, size);
    const std::string text = PreviewExtractor::extractBinaryText(bytes);
    require(text.size() <= 2 * size);
    const std::string labelled = PreviewExtractor::labeledBinaryText(bytes, "Label");
    require(labelled.empty() || labelled.starts_with("Label: "));
    return 0;
}
