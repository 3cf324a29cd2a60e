/*
 * Binds a capture to a history by trying a chain of rules, from the most specific to the fallback.
 * Each rule helper returns a decision or nullopt, and nullopt hands the capture to the next rule,
 * so a rule that finds nothing does not end the search. Only the Excel rule reads file content;
 * the others work on the candidate's name and the source. Every result is built by makeDecision,
 * and all but the unbound one carry a lineage key and low confidence.
 */
#include "InkvaultCore/capture/BindingEngine.hpp"

#include <nlohmann/json.hpp>

#include "InkvaultCore/capture/CandidateClassifier.hpp"
#include "InkvaultCore/capture/ExcelContentIdentity.hpp"
#include "InkvaultCore/capture/IngestZIPEntryReader.hpp"
#include "InkvaultCore/model/TextClasses.hpp"
#include "InkvaultCore/model/RecoveryTitles.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/SafeFileIO.hpp"

namespace inkvault {
namespace {

constexpr std::string_view sharedStringsEntryName = "xl/sharedStrings.bin";

// The evidence repeats `method`, not `reasonCode`, so the two cannot disagree about which rule
// decided.
BindingDecision makeDecision(std::string title, BindingState state, std::optional<std::string> lineageKey,
                             std::string_view method, std::string_view reasonCode) {
    return BindingDecision{
        .title = std::move(title),
        .bindingState = state,
        .lineageKey = std::move(lineageKey),
        .method = std::string(method),
        .reasonCode = std::string(reasonCode),
        .serializedEvidence = nlohmann::json{{"reason", method}}.dump(),
    };
}

/// The name without its extension, trimmed; the whole name, untrimmed, when that leaves nothing.
std::string baseTitleOf(const std::filesystem::path& candidateURL) {
    const std::string name = lastPathComponent(candidateURL.string());
    std::string title = trimmingWhitespaceAndNewlines(deletingPathExtension(name));
    return title.empty() ? name : title;
}

std::optional<std::string> excelWorkbookIdentity(const std::filesystem::path& contentURL,
                                                 const FileManager& fileManager) {
    // A file that cannot be read or unpacked becomes "no identity" here, which lets the capture
    // still be bound by its name.
    try {
        auto reader = RegularFileReader::open(contentURL, fileManager);
        const Bytes content = reader.readAll(BindingEngine::maxContentSize);
        const auto sharedStrings = zipEntryData(sharedStringsEntryName, content);
        if (!sharedStrings) {
            return std::nullopt;
        }
        return excelContentIdentity(*sharedStrings);
    } catch (const std::system_error&) {
        return std::nullopt;
    } catch (const IngestZIPEntryException&) {
        return std::nullopt;
    }
}

std::optional<BindingDecision> excelContentIdentityDecision(
    const std::filesystem::path& candidateURL, const std::optional<std::filesystem::path>& contentURL,
    const RecoverySource& source, const FileManager& fileManager) {
    // Both tests need no file access, so content is opened only for random names in an Excel
    // folder.
    if (source.sourceType != RecoverySourceType::excelAutoRecoveryFixed ||
        !isExcelRandomRecoveryName(candidateURL)) {
        return std::nullopt;
    }
    // The name test looks at the candidate, but the bytes come from the separate content file when
    // there is one.
    const auto identity = excelWorkbookIdentity(contentURL.value_or(candidateURL), fileManager);
    if (!identity) {
        return std::nullopt;
    }
    // The identity takes the place of a title in the key, so captures of one source with different
    // random names but equal identities share a history.
    const auto canonical = RecoveryHistoryCanonicalization::canonicalize(source.id, *identity);
    if (!canonical) {
        return std::nullopt;
    }
    return makeDecision(*identity, BindingState::lowConfidence, canonical->lineageKey(),
                        "excel_recovery_content_identity", "excel_random_recovery_grouped_by_content");
}

std::optional<BindingDecision> canonicalRecoveryFilenameDecision(const std::string& baseTitle,
                                                                 const RecoverySource& source) {
    std::optional<std::string> title;
    // The prefix rule holds for every source type. A prefix with no title after it falls through
    // to the suffix rule, which only fixed Office folders get.
    if (auto normalized = normalizedRecoveryBaseTitle(baseTitle);
        normalized.hadRecoveryPrefix && !normalized.title.empty()) {
        title = std::move(normalized.title);
    } else if (isFixedOfficeRecoveryLocation(source.sourceType)) {
        title = strippedAutoRecoverTitle(baseTitle);
    }
    if (!title) {
        return std::nullopt;
    }
    const auto canonical = RecoveryHistoryCanonicalization::canonicalize(source.id, *title);
    if (!canonical) {
        return std::nullopt;
    }
    return makeDecision(*title, BindingState::lowConfidence, canonical->lineageKey(),
                        "canonical_recovery_filename", "recovery_filename_grouped");
}

}  // namespace

BindingDecision BindingEngine::decision(const std::filesystem::path& candidateURL,
                                        const std::optional<std::filesystem::path>& contentURL,
                                        const RecoverySource& source) const {
    if (auto decision = excelContentIdentityDecision(candidateURL, contentURL, source, *fileManager_)) {
        return std::move(*decision);
    }
    std::string baseTitle = baseTitleOf(candidateURL);
    if (auto decision = canonicalRecoveryFilenameDecision(baseTitle, source)) {
        return std::move(*decision);
    }
    // The slug goes into the key only; the decision keeps the readable base name as its title. It
    // is computed before `baseTitle` is moved away.
    if (const std::string slug = recoveryTitleSlug(baseTitle); !slug.empty()) {
        return makeDecision(std::move(baseTitle), BindingState::lowConfidence,
                            source.id.uuidString() + "::" + slug, "same_source_same_basename",
                            "low_confidence_lineage");
    }
    // Without a key the capture joins no history, but it still carries a title to show.
    return makeDecision(std::move(baseTitle), BindingState::unbound, std::nullopt, "missing_stable_name",
                        "unbound_capture");
}

}  // namespace inkvault
