#include "InkvaultCore/capture/PreviewExtractor.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "InkvaultCore/capture/FileSignatures.hpp"
#include "InkvaultCore/capture/PreviewUnicode.hpp"
#include "platform/Errors.hpp"

namespace inkvault {
namespace {

constexpr std::string_view couldNotGenerateNotice =
    "Quillstash could not generate a preview for this snapshot.";
constexpr std::string_view noReliableTextNotice =
    "Quillstash could not extract a reliable text preview for this snapshot.";

constexpr std::array<std::uint8_t, 5> rtfSignature{'{', '\\', 'r', 't', 'f'};

// CR LF to LF, then every other CR to LF; the text only shrinks, so it is rewritten in place.
void normalizeLineBreaks(std::string& text) {
    std::size_t read = text.find('\r');
    if (read == std::string::npos) {
        return;
    }
    std::size_t write = read;
    for (; read < text.size(); ++read) {
        if (text[read] == '\r') {
            text[write++] = '\n';
            if (read + 1 < text.size() && text[read + 1] == '\n') {
                ++read;
            }
        } else {
            text[write++] = text[read];
        }
    }
    text.resize(write);
}

}  // namespace

PreviewExtractor::PreviewExtractor(int characterLimit, const Clock& clock)
    : characterLimit_(characterLimit), clock_(&clock) {
    if (characterLimit < 0) {
        throw std::invalid_argument("A preview's character limit must not be negative.");
    }
}

SnapshotPreview PreviewExtractor::generatePreview(const UUID& snapshotID,
                                                  std::span<const std::uint8_t> blobData) const {
    SnapshotPreview preview;
    preview.snapshotID = snapshotID;
    preview.generatorVersion = std::string(generatorVersion);
    preview.sourceFormat = detectSourceFormat(blobData);

    const auto finish = [&](SnapshotPreviewKind kind, std::optional<std::string> text,
                            std::optional<std::string> notice) {
        preview.kind = kind;
        preview.plainText = std::move(text);
        preview.notice = std::move(notice);
        preview.generatedAt = clock_->now();
        return preview;
    };

    std::vector<std::string> notices;
    std::string extracted;
    try {
        switch (preview.sourceFormat) {
            case SnapshotPreviewSourceFormat::docx:
                extracted = extractWordText(blobData);
                break;
            case SnapshotPreviewSourceFormat::pptx:
                extracted = extractPowerPointText(blobData, notices);
                break;
            case SnapshotPreviewSourceFormat::xlsx:
                extracted = extractExcelText(blobData, notices);
                break;
            case SnapshotPreviewSourceFormat::rtf:
                extracted = extractRTFText(blobData);
                break;
            case SnapshotPreviewSourceFormat::ole:
            case SnapshotPreviewSourceFormat::unknown:
                extracted = extractBinaryText(blobData);
                break;
        }
    } catch (const PreviewArchiveFailure&) {
        return finish(SnapshotPreviewKind::unreadable, std::nullopt, std::string(couldNotGenerateNotice));
    } catch (const DomainError& error) {
        if (error.domain() != previewErrorDomain) {
            throw;
        }
        return finish(SnapshotPreviewKind::unreadable, std::nullopt, std::string(couldNotGenerateNotice));
    }

    normalizeLineBreaks(extracted);
    const std::string_view trimmed = preview_unicode::trimWhiteSpaceAndNewlines(extracted);
    if (trimmed.empty()) {
        return finish(SnapshotPreviewKind::empty, std::nullopt, joinNotices(notices));
    }

    SanitizedText sanitized = sanitizeTextWithin(trimmed, static_cast<std::size_t>(characterLimit_));
    if (sanitized.notice) {
        notices.push_back(std::move(*sanitized.notice));
    }
    if (sanitized.text.empty()) {
        notices.emplace_back(noReliableTextNotice);
        return finish(SnapshotPreviewKind::unreadable, std::nullopt, joinNotices(notices));
    }

    std::string text = std::move(sanitized.text);
    if (const auto prefixEnd =
            preview_unicode::graphemeClusterPrefixEnd(text, static_cast<std::size_t>(characterLimit_))) {
        text = std::string(
            preview_unicode::trimWhiteSpaceAndNewlines(std::string_view(text).substr(0, *prefixEnd)));
        notices.push_back("Preview truncated to the first " + std::to_string(characterLimit_) +
                          " characters.");
    }
    return finish(SnapshotPreviewKind::text, std::move(text), joinNotices(notices));
}

SnapshotPreviewSourceFormat PreviewExtractor::detectSourceFormat(std::span<const std::uint8_t> blob) {
    if (startsWith(blob, compoundFileSignature)) {
        return SnapshotPreviewSourceFormat::ole;
    }
    if (isZIPArchive(blob)) {
        std::vector<std::string> names;
        try {
            names = PreviewArchiveReader::zipEntryNames(blob);
        } catch (const PreviewArchiveFailure&) {
            return SnapshotPreviewSourceFormat::docx;
        }
        const auto anyName = [&](auto predicate) {
            return std::any_of(names.begin(), names.end(), predicate);
        };
        if (anyName([](const std::string& name) { return name == "word/document.xml"; })) {
            return SnapshotPreviewSourceFormat::docx;
        }
        if (anyName([](const std::string& name) { return name.starts_with("ppt/"); })) {
            return SnapshotPreviewSourceFormat::pptx;
        }
        if (anyName([](const std::string& name) { return name.starts_with("xl/"); })) {
            return SnapshotPreviewSourceFormat::xlsx;
        }
        return SnapshotPreviewSourceFormat::docx;
    }
    if (startsWith(blob, rtfSignature)) {
        return SnapshotPreviewSourceFormat::rtf;
    }
    return SnapshotPreviewSourceFormat::unknown;
}

std::optional<std::string> PreviewExtractor::joinNotices(const std::vector<std::string>& notices) {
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
