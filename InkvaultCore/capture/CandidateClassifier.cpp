/*
 * Decides from a file's name, and a marker lookup, whether it is an Office recovery file worth
 * capturing. A path is first turned into a CandidateName, which lower-cases it once; then come the
 * general exclusions, the rule of the application and last the marker lookup. The class methods
 * and the free functions run the same helpers and differ only in the lookup: the object's own or
 * the shared default. The test for Excel's random names stands apart and uses neither the
 * exclusions nor the marker.
 */
#include "InkvaultCore/capture/CandidateClassifier.hpp"

#include <algorithm>

#include "InkvaultCore/model/RecoveryTitles.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {
namespace {

// Upper-case digits are not needed, because the name is lower-cased before it is compared.
constexpr std::string_view hexDigitCharacters = "0123456789abcdef";
// Compared with a lower-cased extension, so entries must be lower-case and have no dot.
constexpr std::array<std::string_view, 6> wordRecoveryExtensions{"asd", "wbk", "tmp", "doc", "docx", "docm"};
// The trailing space is part of the prefix: a name that merely starts with "inkvault recovery
// office" does not match.
constexpr std::array<std::string_view, 2> managedArtifactPrefixes{"inkvault recovery of ",
                                                                  "quillstash recovery of "};

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& set, std::string_view text) {
    return std::find(set.begin(), set.end(), text) != set.end();
}

/// The two name forms every rule works on.
struct CandidateName {
    // The constructor initializes these in the order of declaration, and each is derived from the
    // one before, so the order must stay.
    std::string original;  // the last path component as it stands
    std::string name;      // lower-cased
    std::string ext;       // the lower-cased extension, empty when there is none

    explicit CandidateName(const std::filesystem::path& fileURL)
        : original(lastPathComponent(fileURL.string())),
          name(lowercasedInRootLocale(original)),
          ext(pathExtension(name)) {}

    bool contains(std::string_view text) const { return name.find(text) != std::string::npos; }
    bool startsWith(std::string_view prefix) const { return name.starts_with(prefix); }
    bool hasManagedArtifactPrefix() const {
        return std::any_of(managedArtifactPrefixes.begin(), managedArtifactPrefixes.end(),
                           [&](std::string_view prefix) { return startsWith(prefix); });
    }
    // Both words are needed: "AutoRecover save of Plan" does not contain "recovery", and "Recovery
    // of Plan" does not contain "autorecover".
    bool mentionsRecovery() const { return contains("autorecover") || contains("recovery"); }
};

/// The eligibility tests that need no file system access: hidden and lock files, names of the
/// system's own artifacts and Word templates are never candidates.
bool isEligibleByName(const CandidateName& candidate) {
    return !candidate.startsWith(".") && !candidate.startsWith("~$") &&
           !candidate.hasManagedArtifactPrefix() && !isTemplateRecoveryPath(candidate.original);
}

// Any one of the three signs is enough, so in a Word folder a plain "Report.docx" counts by its
// extension alone.
bool matchesWordRecoveryName(const CandidateName& candidate) {
    return candidate.mentionsRecovery() || candidate.startsWith("~wrd") ||
           isOneOf(wordRecoveryExtensions, candidate.ext);
}

// Stricter than the Word rule, because an extension alone never suffices. A name that mentions
// recovery may lack an extension but may not have a foreign one; a name with only the prefix needs
// a known one. For the prefix "~ar", "~ar12.tmp" passes, while "~ar12" and "Budget.tmp" do not.
template <std::size_t N>
bool matchesOfficeRecoveryName(const CandidateName& candidate,
                               const std::array<std::string_view, N>& extensions, std::string_view prefix) {
    const bool knownExtension = isOneOf(extensions, candidate.ext) || candidate.ext == "tmp";
    if (candidate.mentionsRecovery()) {
        return knownExtension || candidate.ext.empty();
    }
    return candidate.startsWith(prefix) && knownExtension;
}

/// An application rule: the name tests first, the marker lookup last, so that the lookup is made
/// only for files that would otherwise be candidates. (Every test only rules a file out, so the
/// order does not change any result.)
template <class NameRule>
bool isRecoveryCandidate(const std::filesystem::path& fileURL,
                         const CandidateClassifier::MarkerLookup& markerLookup, NameRule&& nameRule) {
    const CandidateName candidate(fileURL);
    return isEligibleByName(candidate) && nameRule(candidate) && !markerLookup(fileURL);
}

// Either sign is enough, so the marker also identifies an artifact whose name lacks the prefix.
// When the prefix matches, the lookup is not made.
bool isManagedArtifact(const std::filesystem::path& fileURL,
                       const CandidateClassifier::MarkerLookup& markerLookup) {
    return CandidateName(fileURL).hasManagedArtifactPrefix() || markerLookup(fileURL);
}

bool isWord(const std::filesystem::path& fileURL, const CandidateClassifier::MarkerLookup& markerLookup) {
    return isRecoveryCandidate(fileURL, markerLookup, matchesWordRecoveryName);
}

bool isExcel(const std::filesystem::path& fileURL, const CandidateClassifier::MarkerLookup& markerLookup) {
    return isRecoveryCandidate(fileURL, markerLookup, [](const CandidateName& candidate) {
        return matchesOfficeRecoveryName(candidate, excelRecoveryExtensions, "~ar");
    });
}

bool isPowerPoint(const std::filesystem::path& fileURL,
                  const CandidateClassifier::MarkerLookup& markerLookup) {
    return isRecoveryCandidate(fileURL, markerLookup, [](const CandidateName& candidate) {
        return matchesOfficeRecoveryName(candidate, powerPointRecoveryExtensions, "~ppt");
    });
}

bool isForSourceType(const std::filesystem::path& fileURL, RecoverySourceType sourceType,
                     const CandidateClassifier::MarkerLookup& markerLookup) {
    switch (sourceType) {
        case RecoverySourceType::wordAutoRecoverySuggested:
        // Custom folders follow the Word rule, so a file named "~ar12.xar" there is not a
        // candidate.
        case RecoverySourceType::customFolder:
            return isWord(fileURL, markerLookup);
        case RecoverySourceType::excelAutoRecoveryFixed:
            return isExcel(fileURL, markerLookup);
        case RecoverySourceType::powerPointAutoRecoveryFixed:
            return isPowerPoint(fileURL, markerLookup);
    }
    return false;
}

bool isRandomExcelName(const std::filesystem::path& fileURL) {
    const CandidateName candidate(fileURL);
    if (candidate.ext != "xar") {
        return false;
    }
    const std::string baseName = deletingPathExtension(candidate.name);
    // The length test rejects "~ar.xar", since all_of below is true for an empty range.
    // "~ar3C1B.xar" is reduced to "3c1b" and passes; "~arch.xar" fails at the "h".
    if (!baseName.starts_with("~ar") || baseName.size() == 3) {
        return false;
    }
    return std::all_of(baseName.begin() + 3, baseName.end(),
                       [](char c) { return hexDigitCharacters.find(c) != std::string_view::npos; });
}

const CandidateClassifier::MarkerLookup& defaultMarkerLookup() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid, and concurrent first calls are safe under the language's rules for local statics.
    static const CandidateClassifier::MarkerLookup lookup = [](const std::filesystem::path& fileURL) {
        return ManagedRecoveryArtifactMarker::isMarked(fileURL);
    };
    return lookup;
}

}  // namespace

CandidateClassifier::CandidateClassifier() : CandidateClassifier(defaultMarkerLookup()) {}

// A caller can supply its own lookup, which then replaces the default in every method of this
// object that checks markers.
CandidateClassifier::CandidateClassifier(MarkerLookup markerLookup)
    : version_(currentVersion), markerLookup_(std::move(markerLookup)) {}

bool CandidateClassifier::isInkvaultManagedArtifact(const std::filesystem::path& fileURL) const {
    return isManagedArtifact(fileURL, markerLookup_);
}

bool CandidateClassifier::isLikelyWordRecoveryFile(const std::filesystem::path& fileURL) const {
    return isWord(fileURL, markerLookup_);
}

bool CandidateClassifier::isLikelyExcelRecoveryFile(const std::filesystem::path& fileURL) const {
    return isExcel(fileURL, markerLookup_);
}

bool CandidateClassifier::isLikelyPowerPointRecoveryFile(const std::filesystem::path& fileURL) const {
    return isPowerPoint(fileURL, markerLookup_);
}

// The source type alone selects the rule; the folder part of the path plays no role in the name
// tests.
bool CandidateClassifier::isLikelyRecoveryFile(const std::filesystem::path& fileURL,
                                               RecoverySourceType sourceType) const {
    return isForSourceType(fileURL, sourceType, markerLookup_);
}

// Looks at the name only, so a true result does not mean the file is a candidate: a marked file
// can match too.
bool CandidateClassifier::isExcelRandomRecoveryName(const std::filesystem::path& fileURL) const {
    return isRandomExcelName(fileURL);
}

// The free functions give the answers of a default-constructed classifier without needing an
// object.
bool isInkvaultManagedArtifact(const std::filesystem::path& fileURL) {
    return isManagedArtifact(fileURL, defaultMarkerLookup());
}

bool isLikelyWordRecoveryFile(const std::filesystem::path& fileURL) {
    return isWord(fileURL, defaultMarkerLookup());
}

bool isLikelyExcelRecoveryFile(const std::filesystem::path& fileURL) {
    return isExcel(fileURL, defaultMarkerLookup());
}

bool isLikelyPowerPointRecoveryFile(const std::filesystem::path& fileURL) {
    return isPowerPoint(fileURL, defaultMarkerLookup());
}

bool isLikelyRecoveryFile(const std::filesystem::path& fileURL, RecoverySourceType sourceType) {
    return isForSourceType(fileURL, sourceType, defaultMarkerLookup());
}

// The binding engine calls this form to decide whether a workbook's content has to be read.
bool isExcelRandomRecoveryName(const std::filesystem::path& fileURL) {
    return isRandomExcelName(fileURL);
}

}  // namespace inkvault
