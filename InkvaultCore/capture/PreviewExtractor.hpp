#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultCore/capture/ByteSource.hpp"
#include "InkvaultCore/capture/PreviewArchiveReader.hpp"
#include "InkvaultCore/model/History.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The error domain of the format extractors ("Inkvault.Preview"): code 1, a Word package without
/// its main document; 2, an Excel package without readable text; 3, a PowerPoint package without
/// readable text. Raised and caught inside the extractor.
inline constexpr std::string_view previewErrorDomain = "Inkvault.Preview";

/// Turns the bytes of one snapshot (a Word, Excel or PowerPoint recovery file) into a bounded
/// plain-text preview. Generation never fails: a file that cannot be read gives an `unreadable`
/// preview with a notice. Holds no mutable state and may be used from any thread. Every scan is
/// bounds-checked and every loop advances or stops, so hostile input costs time in proportion to
/// its size and memory within the reader's limits, never in proportion to the blob.
///
/// The archive operations (`centralDirectoryEntries`, `zipEntryNames`, `entryData`,
/// `readEntryData`, `inflateEntry`) and `ZIPCentralDirectoryEntry` are the extractor's own ZIP
/// reader, kept in `PreviewArchiveReader`.
class PreviewExtractor : public PreviewArchiveReader {
  public:
    /// The version of the generation rules, written into every preview.
    static constexpr std::string_view generatorVersion = "v4";

    /// `characterLimit` counts user-perceived characters (extended grapheme clusters) and must not be
    /// negative. `clock` stamps the previews and must outlive the extractor.
    explicit PreviewExtractor(int characterLimit, const Clock& clock = SystemClock::shared());

    int characterLimit() const { return characterLimit_; }

    SnapshotPreview generatePreview(const UUID& snapshotID, std::span<const std::uint8_t> blobData) const;

    /// The same preview of bytes read piece by piece (a blob's file): it reads no further than the
    /// preview can still change, and holds no more than a piece and the text it keeps. Read failures
    /// are thrown.
    SnapshotPreview generatePreview(const UUID& snapshotID, const ByteSource& blob) const;

    static SnapshotPreviewSourceFormat detectSourceFormat(std::span<const std::uint8_t> blob);
    static SnapshotPreviewSourceFormat detectSourceFormat(const ByteSource& blob);

    /// Trims each notice, drops empty ones and repeats, and joins the rest with one space.
    static std::optional<std::string> joinNotices(const std::vector<std::string>& notices);

    // Text of each format. The archive-based extractors throw `PreviewArchiveFailure` or a
    // `DomainError` of `previewErrorDomain`; the others do not fail.

    static std::string extractWordText(std::span<const std::uint8_t> blob);
    static std::string extractPowerPointText(std::span<const std::uint8_t> blob,
                                             std::vector<std::string>& notices);
    static std::string extractExcelText(std::span<const std::uint8_t> blob,
                                        std::vector<std::string>& notices);
    static std::string extractRTFText(std::span<const std::uint8_t> blob);
    static std::string extractBinaryText(std::span<const std::uint8_t> bytes);

    /// XML to text by tag replacement: break elements and block ends become line breaks, every other
    /// tag one space, then entities are decoded.
    static std::string xmlText(std::span<const std::uint8_t> xml,
                               std::span<const std::string_view> blockEndTags,
                               std::span<const std::string_view> breakTags);

    /// The binary text split into lines, each prefixed with `label` and ": ".
    static std::string labeledBinaryText(std::span<const std::uint8_t> bytes, std::string_view label);

    /// Runs of at least `minimumLength` printable ASCII characters stored as UTF-16 little-endian
    /// units, at both byte alignments, in order of position.
    static std::vector<std::string> utf16TextRuns(std::span<const std::uint8_t> bytes,
                                                  std::size_t minimumLength);

    /// Runs of at least `minimumLength` printable ASCII bytes, in order of position.
    static std::vector<std::string> asciiTextRuns(std::span<const std::uint8_t> bytes,
                                                  std::size_t minimumLength);

    /// The order of entry names: runs of decimal digits compare by value, everything else byte by
    /// byte ("slide9.xml" before "slide10.xml").
    static bool numericOrderLess(std::string_view lhs, std::string_view rhs);

    // The sanitizer: keeps, line by line and segment by segment, what reads as prose.

    struct SanitizedText {
        std::string text;
        std::optional<std::string> notice;

        bool operator==(const SanitizedText&) const = default;
    };

    static SanitizedText sanitizeText(std::string_view text);
    static std::vector<std::string> readableSegments(std::string_view line);
    /// Ends the segment being built: appends it to `segments` when readable, and empties it.
    static void flushSegment(std::string& segment, std::vector<std::string>& segments);
    static bool isReadableSegment(std::string_view segment);

  private:
    int characterLimit_;
    const Clock* clock_;
};

/// Replaces the five predefined XML entities and numeric character references; anything else,
/// such as an "&" without a following ";", stays as it is.
std::string decodeXMLEntities(std::string_view text);

/// The text of one entity name ("amp", "#x41", "#65"); none for any other name.
std::optional<std::string> decodeXMLEntity(std::string_view name);

}  // namespace inkvault
