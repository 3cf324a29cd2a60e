#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultApp/app/AppBundleAccess.hpp"
#include "InkvaultApp/app/AppModelTypes.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "platform/FileManager.hpp"
#include "platform/UserHome.hpp"
#include "platform/Workspace.hpp"

namespace inkvault {

/// The user's real home folder as a standardized folder path: the account's home (`UserHome`),
/// else the file manager's home folder.
std::filesystem::path realHomeDirectoryURL(const FileManager& fileManager,
                                           const UserHome& userHome = UserHome::system());

/// Whether the two paths name the same folder: both standardized with their symbolic links
/// resolved, then equal, or equal without regard to letter case.
bool isSameFolder(const std::filesystem::path& first, const std::filesystem::path& second);

/// What describing the fixed locations asks of the system. Every member must outlive its use.
struct FixedOfficeLocationProbe {
    const Workspace& workspace;
    const AppBundleAccess& bundles;
    const FileManager& fileManager;
    const UserHome& userHome = UserHome::system();
};

/// One of the two AutoRecovery folders that Excel and PowerPoint keep inside their containers in
/// the user's home; the user cannot move them.
struct FixedOfficeRecoveryLocationDefinition {
    QuillstashKind kind = QuillstashKind::excel;
    /// The type a source of this location is saved with.
    RecoverySourceType sourceType = RecoverySourceType::excelAutoRecoveryFixed;
    std::string appDisplayName;
    /// Tried in order to find the installed application.
    std::vector<std::string> bundleIdentifiers;
    /// The bundle name (without ".app") looked for in "/Applications" when no identifier answers.
    std::string fallbackApplicationName;
    /// The AutoRecovery folder, relative to the real home folder.
    std::string relativeRecoveryPath;

    /// The list identity: the raw value of `sourceType`.
    std::string_view id() const { return rawValue(sourceType); }

    /// Excel, then PowerPoint; made once, never changed.
    static const std::vector<FixedOfficeRecoveryLocationDefinition>& all();

    /// The real home folder with `relativeRecoveryPath` appended, standardized.
    std::filesystem::path expectedFolderURL(const FileManager& fileManager,
                                            const UserHome& userHome = UserHome::system()) const;
    /// The installed application: the first bundle identifier the workspace knows, else the
    /// fallback bundle in "/Applications" when something exists there.
    std::optional<std::filesystem::path> installedApplicationURL(const Workspace& workspace,
                                                                 const FileManager& fileManager) const;

    bool operator==(const FixedOfficeRecoveryLocationDefinition&) const = default;
};

/// The state of one fixed location, made from the saved sources on every refresh. Everything that
/// needs the file system (the folder tests, the application lookup, the same-folder test of the
/// saved source) is worked out when the status is made, off the main thread; the texts only read
/// the fields.
struct FixedOfficeRecoveryLocationStatus {
    FixedOfficeRecoveryLocationDefinition definition;
    std::optional<std::filesystem::path> applicationURL;
    std::optional<std::string> version;
    std::optional<std::string> build;
    /// The expected folder exists and is a directory.
    bool folderExists = false;
    /// It exists, is a directory and may be read.
    bool folderIsReadable = false;
    /// The first saved source of the location's type.
    std::optional<RecoverySource> source;
    /// The first saved source of any other type whose folder is the expected folder.
    std::optional<RecoverySource> pathMatchedNonFixedSource;
    /// The expected folder when the status was made.
    std::filesystem::path expectedFolderURL;
    /// True without a source; otherwise whether the source's folder is the expected folder.
    bool sourcePathMatchesExpectedFolder = true;

    /// The status of one location for the saved sources, in the order they were listed.
    static FixedOfficeRecoveryLocationStatus make(const FixedOfficeRecoveryLocationDefinition& definition,
                                                  const std::vector<RecoverySource>& sources,
                                                  const FixedOfficeLocationProbe& probe);
    /// One status per definition, in table order.
    static std::vector<FixedOfficeRecoveryLocationStatus> makeStatuses(
        const std::vector<RecoverySource>& sources, const FixedOfficeLocationProbe& probe);

    std::string_view id() const { return definition.id(); }
    bool isApplicationInstalled() const { return applicationURL.has_value(); }
    std::string versionText() const;
    /// The application's name as a sentence names it: followed by its version (and build) when the
    /// version is known, the name alone otherwise ("Microsoft Excel is now pointed at…").
    std::string applicationNameWithVersion() const;
    std::string statusTitle() const;
    StatusColor statusColor() const;
    std::string statusDetail() const;

    bool operator==(const FixedOfficeRecoveryLocationStatus&) const = default;
};

}  // namespace inkvault
