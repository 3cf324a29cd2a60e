// XML to text (the stream, fed in pieces, against the passes that define it), the entity decoder and
// the sanitizer, on any bytes.

#include <array>

#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "InkvaultCore/capture/PreviewText.hpp"
#include "InkvaultCore/capture/PreviewUnicode.hpp"
#include "InkvaultCore/capture/PreviewXMLText.hpp"

#include "fuzz/FuzzSupport.hpp"

using namespace inkvault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::array<std::string_view, 3> blockEnds{"</w:p>", "</a:p>", "</row>"};
    static constexpr std::array<std::string_view, 3> breaks{"w:br", "w:tab", "a:br"};
    const std::span<const std::uint8_t> xml(data, size);

    // The stream must give the passes' text, whatever pieces the bytes come in.
    const std::string text = PreviewExtractor::xmlText(xml, blockEnds, breaks);
    const std::string decoded = preview_unicode::decodeUTF8Lossy(xml);
    fuzzing::require(text == decodeXMLEntities(preview_xml::replaceTagsByPasses(decoded, blockEnds, breaks)));
    const std::size_t pieceSize = size > 0 ? data[0] % 7 + 1 : 1;
    PreviewTextCollector pieces;
    preview_xml::XMLTextStream stream(blockEnds, breaks, pieces);
    for (std::size_t at = 0; at < size; at += pieceSize) {
        stream.feed(xml.subspan(at, std::min(pieceSize, size - at)));
    }
    stream.finish();
    fuzzing::require(pieces.text() == text);

    fuzzing::requireValidUTF8(text);
    fuzzing::requireValidUTF8(decodeXMLEntities(text));

    const auto sanitized = PreviewExtractor::sanitizeText(text);
    fuzzing::requireValidUTF8(sanitized.text);
    fuzzing::require(sanitized.text.size() <= text.size());
    return 0;
}
