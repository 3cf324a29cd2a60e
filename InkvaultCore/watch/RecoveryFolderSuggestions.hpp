#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/FileManager.hpp"
#include "platform/UserHome.hpp"

namespace inkvault {

/// A folder proposed to the user, with the sentence that explains it.
struct SuggestedRecoverySource {
    std::filesystem::path url;
    std::string explanation;

    bool operator==(const SuggestedRecoverySource&) const = default;
};

/// The recommended Word AutoRecover folder and the test for folders that Word or Office manage.
class RecommendedRecoveryFolderGuide {
  public:
    RecommendedRecoveryFolderGuide() : RecommendedRecoveryFolderGuide(UserHome::system()) {}
    /// `userHome` must outlive the guide.
    explicit RecommendedRecoveryFolderGuide(const UserHome& userHome) : userHome_(&userHome) {}

    /// "WordAutorecovery" in the Documents folder of the account's home (not created here).
    std::filesystem::path recommendedLocation(const FileManager& fileManager) const;

    /// "Use <path> as Word's AutoRecover location so Word and Quillstash stay pointed at the same folder."
    std::string explanation(const std::filesystem::path& url) const;

    /// True for folders inside Word's container or the shared Office group container.
    bool isLegacyWordManagedLocation(const std::filesystem::path& url) const;

    /// The account's home, standardized; the file manager's home when the account has none.
    std::filesystem::path realHomeDirectoryURL(const FileManager& fileManager) const;

  private:
    const UserHome* userHome_;
};

/// Looks for an existing Office AutoRecovery folder to propose.
class RecoverySourceSuggestionFinder {
  public:
    RecoverySourceSuggestionFinder() : RecoverySourceSuggestionFinder(UserHome::system()) {}
    /// `userHome` must outlive the finder.
    explicit RecoverySourceSuggestionFinder(const UserHome& userHome) : userHome_(&userHome) {}

    /// The first of the standard Word and Office AutoRecovery folders that exists below the home
    /// folder, else a folder named like one found in the shared Office container; nothing otherwise.
    std::optional<SuggestedRecoverySource> suggestedLocation(const FileManager& fileManager) const;

    /// The first folder whose name contains "autorecovery" (in any letter case) at most four levels
    /// below `root`, skipping hidden items.
    static std::optional<std::filesystem::path> findAutoRecoveryStyleFolder(const std::filesystem::path& root,
                                                                            const FileManager& fileManager);

  private:
    const UserHome* userHome_;
};

}  // namespace inkvault
