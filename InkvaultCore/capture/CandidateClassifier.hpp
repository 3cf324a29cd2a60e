#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "InkvaultCore/model/OfficeApplications.hpp"

namespace inkvault {

/// Extensions of Excel's recovery files, lower case.
inline constexpr std::array<std::string_view, 8> excelRecoveryExtensions{"xls", "xlsx", "xlsm", "xlsb",
                                                                         "xlt", "xltx", "xltm", "xar"};
/// Extensions of PowerPoint's recovery files, lower case.
inline constexpr std::array<std::string_view, 9> powerPointRecoveryExtensions{
    "ppt", "pptx", "pptm", "pot", "potx", "potm", "pps", "ppsx", "ppsm"};

/// Decides from a file's name whether a file in a recovery folder is a recovery candidate of the
/// folder's Office application, and recognises the recovery files this system placed there itself.
/// Names are compared after the full, locale-independent Unicode lower-case mapping. The one file
/// system access, the lookup of the managed-artifact marker, is made only for names that pass every
/// name test, and at most once per test.
class CandidateClassifier {
  public:
    /// Whether a file carries the managed-artifact marker.
    using MarkerLookup = std::function<bool(const std::filesystem::path&)>;

    /// The version recorded with every capture attempt.
    static constexpr std::string_view currentVersion = "v1";

    /// Looks the marker up with `ManagedRecoveryArtifactMarker::isMarked`.
    CandidateClassifier();
    explicit CandidateClassifier(MarkerLookup markerLookup);

    const std::string& version() const { return version_; }

    /// A name starting with "inkvault recovery of " or "quillstash recovery of ", or a file that
    /// carries the marker (whatever its value).
    bool isInkvaultManagedArtifact(const std::filesystem::path& fileURL) const;
    /// An eligible file whose name mentions "autorecover" or "recovery", starts with "~wrd" or has
    /// one of the extensions asd, wbk, tmp, doc, docx, docm.
    bool isLikelyWordRecoveryFile(const std::filesystem::path& fileURL) const;
    /// The Office rule with the prefix "~ar" and `excelRecoveryExtensions`.
    bool isLikelyExcelRecoveryFile(const std::filesystem::path& fileURL) const;
    /// The Office rule with the prefix "~ppt" and `powerPointRecoveryExtensions`.
    bool isLikelyPowerPointRecoveryFile(const std::filesystem::path& fileURL) const;
    /// The Word rule for Word and custom folders, the Excel or PowerPoint rule for their folders.
    bool isLikelyRecoveryFile(const std::filesystem::path& fileURL, RecoverySourceType sourceType) const;
    /// Excel's random recovery names: "~ar" and one or more hexadecimal digits, extension "xar",
    /// in any letter case. A name test only.
    bool isExcelRandomRecoveryName(const std::filesystem::path& fileURL) const;

  private:
    std::string version_;
    MarkerLookup markerLookup_;
};

/// The same tests with the marker looked up on the file itself.
bool isInkvaultManagedArtifact(const std::filesystem::path& fileURL);
bool isLikelyWordRecoveryFile(const std::filesystem::path& fileURL);
bool isLikelyExcelRecoveryFile(const std::filesystem::path& fileURL);
bool isLikelyPowerPointRecoveryFile(const std::filesystem::path& fileURL);
bool isLikelyRecoveryFile(const std::filesystem::path& fileURL, RecoverySourceType sourceType);
bool isExcelRandomRecoveryName(const std::filesystem::path& fileURL);

}  // namespace inkvault
