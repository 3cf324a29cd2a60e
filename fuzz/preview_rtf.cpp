// The RTF control-word rules and the sanitizer, on any bytes.

#include "InkvaultCore/capture/PreviewExtractor.hpp"

#include "fuzz/FuzzSupport.hpp"

using namespace inkvault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = PreviewExtractor::extractRTFText({data, size});
    fuzzing::requireValidUTF8(text);
    fuzzing::require(text.find_first_of("{}") == std::string::npos);
    fuzzing::requireValidUTF8(PreviewExtractor::sanitizeText(text).text);
    return 0;
}
