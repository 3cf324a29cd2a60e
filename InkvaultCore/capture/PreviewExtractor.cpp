/*
 * Turns a snapshot blob into a preview: it picks a source format from the leading bytes and, for a
 * ZIP archive, the entry names, then lets the matching format writer stream its text into one
 * limited sink. What the sink holds afterwards decides between a text, an empty and an unreadable
 * preview. Writers may add notices on the way, and these are joined with the ones added here into
 * a single string. Archive failures and errors of the preview domain become an unreadable preview,
 * while other exceptions reach the caller.
 */
#include "InkvaultCore/capture/PreviewExtractor.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "InkvaultCore/capture/FileSignatures.hpp"
#include "InkvaultCore/capture/PreviewFormats.hpp"
#include "InkvaultCore/capture/PreviewText.hpp"
#include "InkvaultCore/capture/PreviewUnicode.hpp"
#include "platform/Errors.hpp"

namespace inkvault {
namespace {

constexpr std::string_view couldNotGenerateNotice =
    "Quillstash could not generate a preview for this snapshot.";
constexpr std::string_view noReliableTextNotice =
    "Quillstash could not extract a reliable text preview for this snapshot.";

constexpr std::array<std::uint8_t, 5> rtfSignature{'{', '\\', 'r', 't', 'f'};

}  // namespace

// Only the address of `clock` is kept, so the clock must outlive the extractor.
PreviewExtractor::PreviewExtractor(int characterLimit, const Clock& clock)
    : characterLimit_(characterLimit), clock_(&clock) {
    // Zero is accepted. A negative limit would wrap to a huge one when generatePreview casts it to
    // std::size_t.
    if (characterLimit < 0) {
        throw std::invalid_argument("A preview's character limit must not be negative.");
    }
}

SnapshotPreview PreviewExtractor::generatePreview(const UUID& snapshotID,
                                                  std::span<const std::uint8_t> blobData) const {
    return generatePreview(snapshotID, MemoryByteSource(blobData));
}

SnapshotPreview PreviewExtractor::generatePreview(const UUID& snapshotID, const ByteSource& blob) const {
    SnapshotPreview preview;
    preview.snapshotID = snapshotID;
    preview.generatorVersion = std::string(generatorVersion);
    preview.sourceFormat = detectSourceFormat(blob);

    // Fills in the shared `preview` and returns a copy of it, so the time is taken when the
    // outcome is known, not when the work begins.
    const auto finish = [&](SnapshotPreviewKind kind, std::optional<std::string> text,
                            std::optional<std::string> notice) {
        preview.kind = kind;
        preview.plainText = std::move(text);
        preview.notice = std::move(notice);
        preview.generatedAt = clock_->now();
        return preview;
    };

    // The extracted text goes to the sanitizer as it is read, its line breaks normalised (CR LF and
    // then CR to LF) on the way; its trimming at both ends changes no line the sanitizer keeps.
    const auto limit = static_cast<std::size_t>(characterLimit_);
    PreviewTextSink text(limit, true);
    std::vector<std::string> notices;
    try {
        switch (preview.sourceFormat) {
            case SnapshotPreviewSourceFormat::docx:
                preview_formats::writeWordText(blob, text);
                break;
            case SnapshotPreviewSourceFormat::pptx:
                preview_formats::writePowerPointText(blob, notices, text);
                break;
            case SnapshotPreviewSourceFormat::xlsx:
                preview_formats::writeExcelText(blob, notices, text);
                break;
            case SnapshotPreviewSourceFormat::rtf:
                preview_formats::writeRTFText(blob, text);
                break;
            case SnapshotPreviewSourceFormat::ole:
            case SnapshotPreviewSourceFormat::unknown:
                preview_formats::writeBinaryText(blob, text, std::nullopt);
                break;
        }
    } catch (const PreviewArchiveFailure&) {
        // Text and notices gathered before the failure are dropped; the preview carries this one
        // notice.
        return finish(SnapshotPreviewKind::unreadable, std::nullopt, std::string(couldNotGenerateNotice));
    } catch (const DomainError& error) {
        if (error.domain() != previewErrorDomain) {
            throw;
        }
        return finish(SnapshotPreviewKind::unreadable, std::nullopt, std::string(couldNotGenerateNotice));
    }

    // Asked before finish() to tell two outcomes apart: a blob that gave no content is empty,
    // while one whose content the sanitizer removed entirely is unreadable.
    if (!text.hasContent()) {
        return finish(SnapshotPreviewKind::empty, std::nullopt, joinNotices(notices));
    }
    PreviewTextSink::Result sanitized = text.finish();
    if (sanitized.omitted) {
        notices.emplace_back(previewOmittedSectionsNotice);
    }
    if (sanitized.text.empty()) {
        notices.emplace_back(noReliableTextNotice);
        return finish(SnapshotPreviewKind::unreadable, std::nullopt, joinNotices(notices));
    }

    std::string cleaned = std::move(sanitized.text);
    // The cut falls between grapheme clusters, so a character built from several code points is
    // not split. Without a value the text stays whole.
    if (const auto prefixEnd = preview_unicode::graphemeClusterPrefixEnd(cleaned, limit)) {
        // Trimming after the cut can leave less than the limit: with a limit of 5, "abcd efgh" is
        // cut to "abcd " and ends as "abcd", and the notice still says 5. The new string is built
        // before the assignment, as the view points into `cleaned` itself.
        cleaned = std::string(
            preview_unicode::trimWhiteSpaceAndNewlines(std::string_view(cleaned).substr(0, *prefixEnd)));
        notices.push_back("Preview truncated to the first " + std::to_string(characterLimit_) +
                          " characters.");
    }
    return finish(SnapshotPreviewKind::text, std::move(cleaned), joinNotices(notices));
}

SnapshotPreviewSourceFormat PreviewExtractor::detectSourceFormat(std::span<const std::uint8_t> blob) {
    return detectSourceFormat(MemoryByteSource(blob));
}

SnapshotPreviewSourceFormat PreviewExtractor::detectSourceFormat(const ByteSource& blob) {
    Bytes buffer;
    // The later ZIP and RTF checks use these same few bytes, so a signature longer than the
    // compound file's could not match here.
    const auto head = blob.readUpTo(0, compoundFileSignature.size(), buffer);
    if (startsWith(head, compoundFileSignature)) {
        return SnapshotPreviewSourceFormat::ole;
    }
    if (isZIPArchive(head)) {
        std::vector<std::string> names;
        try {
            names = PreviewArchiveReader::zipEntryNames(blob);
        } catch (const PreviewArchiveFailure&) {
            // An archive whose names cannot be read still counts as docx, so generatePreview gives
            // it to the Word writer and not to the binary scan.
            return SnapshotPreviewSourceFormat::docx;
        }
        const auto anyName = [&](auto predicate) {
            return std::any_of(names.begin(), names.end(), predicate);
        };
        // The order settles mixed archives: one holding both "word/document.xml" and
        // "xl/workbook.xml" is docx. Names are compared case-sensitively.
        if (anyName([](const std::string& name) { return name == "word/document.xml"; })) {
            return SnapshotPreviewSourceFormat::docx;
        }
        if (anyName([](const std::string& name) { return name.starts_with("ppt/"); })) {
            return SnapshotPreviewSourceFormat::pptx;
        }
        if (anyName([](const std::string& name) { return name.starts_with("xl/"); })) {
            return SnapshotPreviewSourceFormat::xlsx;
        }
        // A ZIP archive with none of these names is also treated as docx.
        return SnapshotPreviewSourceFormat::docx;
    }
    if (startsWith(head, rtfSignature)) {
        return SnapshotPreviewSourceFormat::rtf;
    }
    return SnapshotPreviewSourceFormat::unknown;
}

// Keeps the first of equal notices in their order, compared after trimming: "A. ", "", "A." and
// "B." give "A. B.". Gives no value when nothing but blank notices came in.
std::optional<std::string> PreviewExtractor::joinNotices(const std::vector<std::string>& notices) {
    // These views point into `notices`; text is copied only when the result is joined.
    std::vector<std::string_view> taken;
    for (const auto& notice : notices) {
        const std::string_view trimmed = preview_unicode::trimWhiteSpaceAndNewlines(notice);
        if (!trimmed.empty() && std::find(taken.begin(), taken.end(), trimmed) == taken.end()) {
            taken.push_back(trimmed);
        }
    }
    if (taken.empty()) {
        return std::nullopt;
    }
    std::string joined(taken.front());
    for (std::size_t i = 1; i < taken.size(); ++i) {
        joined += ' ';
        joined += taken[i];
    }
    return joined;
}

}  // namespace inkvault
