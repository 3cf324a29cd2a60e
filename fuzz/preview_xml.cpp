// XML to text (its one-pass form against the passes that define it), the entity decoder and the
// sanitizer, on any bytes.

#include <array>

#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "InkvaultCore/capture/PreviewUnicode.hpp"
#include "InkvaultCore/capture/PreviewXMLText.hpp"

#include "fuzz/FuzzSupport.hpp"

using namespace inkvault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::array<std::string_view, 3> blockEnds{"</w:p>", "</a:p>", "</row>"};
    static constexpr std::array<std::string_view, 3> breaks{"w:br", "w:tab", "a:br"};
    const std::span<const std::uint8_t> xml(data, size);

    // The one-pass conversion must agree with the passes that define it whenever it answers.
    const std::string decoded = preview_unicode::decodeUTF8Lossy(xml);
    if (const auto onePass = preview_xml::replaceTagsInOnePass(decoded, blockEnds, breaks)) {
        fuzzing::require(*onePass == preview_xml::replaceTagsByPasses(decoded, blockEnds, breaks));
    }

    const std::string text = PreviewExtractor::xmlText(xml, blockEnds, breaks);
    fuzzing::requireValidUTF8(text);
    fuzzing::requireValidUTF8(decodeXMLEntities(text));

    const auto sanitized = PreviewExtractor::sanitizeText(text);
    fuzzing::requireValidUTF8(sanitized.text);
    fuzzing::require(sanitized.text.size() <= text.size());
    return 0;
}
