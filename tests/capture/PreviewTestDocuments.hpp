/*
 * Builds the Word and slide markup for preview tests in memory. Paragraph strings become one
 * document part, which is zipped with a content-types stub, while a slide comes back as bare XML
 * for the caller to pack.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/ZipWriter.hpp"

// Small Office packages for the preview tests: only the parts the extractor reads.
namespace inkvault::testing {

inline std::string wordParagraphs(const std::vector<std::string>& paragraphs) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
    for (const auto& paragraph : paragraphs) {
        // The text goes in as raw XML, so a paragraph holding an ampersand or a less-than sign
        // must arrive already escaped.
        xml += "<w:p><w:r><w:t xml:space=\"preserve\">" + paragraph + "</w:t></w:r></w:p>";
    }
    return xml + "</w:body></w:document>";
}

inline Bytes wordPackage(const std::vector<std::string>& paragraphs) {
    ZipWriter zip;
    zip.add("[Content_Types].xml", "<Types/>");
    zip.add("word/document.xml", wordParagraphs(paragraphs));
    return zip.build();
}

inline std::string slideXML(std::string_view text) {
    return "<p:sld><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>" + std::string(text) +
           "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

}  // namespace inkvault::testing
