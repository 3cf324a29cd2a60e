#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "InkvaultCore/model/Broker.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "platform/Bookmark.hpp"
#include "platform/Bytes.hpp"
#include "platform/FileManager.hpp"
#include "platform/SecurityScope.hpp"

namespace inkvault {

/// The folder location of a source's display path, as a file URL gives it: absolute (a relative
/// path is taken from the current folder), without a trailing "/", otherwise unchanged (not
/// standardized).
std::filesystem::path recoveryFolderURL(const std::string& displayPath);

/// What a source records when its folder's access cannot be acquired.
inline constexpr const char* permissionDeniedMessage =
    "Quillstash could not access this recovery folder. Reauthorize it from Watched Locations.";

/// Security-scoped access started on a folder. Born active; `stop()`, or dropping the last
/// reference, ends it, and the platform's stop runs exactly once.
class SecurityScopedAccess {
  public:
    /// Starts access on `url`; nothing (and nothing to stop) when the platform refuses.
    static std::shared_ptr<SecurityScopedAccess> start(const std::filesystem::path& url,
                                                       SecurityScopeRegistry& scopes);

    ~SecurityScopedAccess();
    SecurityScopedAccess(const SecurityScopedAccess&) = delete;
    SecurityScopedAccess& operator=(const SecurityScopedAccess&) = delete;

    const std::filesystem::path& url() const { return url_; }
    bool isSecurityScoped() const { return true; }
    bool isActive() const { return isActive_.load(); }

    /// Stops the access when it is still active; otherwise does nothing.
    void stop();

  private:
    SecurityScopedAccess(std::filesystem::path url, SecurityScopeRegistry& scopes);

    std::filesystem::path url_;
    SecurityScopeRegistry& scopes_;
    std::atomic<bool> isActive_{true};
};

/// A folder ready for use: its location and, when it was reached through a bookmark, the started
/// access, which the receiver stops when its work with the folder ends (or keeps while it needs it).
struct ResolvedRecoverySourceAccess {
    std::filesystem::path url;
    std::shared_ptr<SecurityScopedAccess> securityScopedAccess;
};

/// Turns a recovery source into a folder the process may read now: resolves its bookmark or its
/// display path, starts and hands out security-scoped access, and validates the folder. Holds no
/// state of its own; diagnostic lines ("[diag] …") go to the system log, subsystem
/// "dev.inkvault.diag", category "bookmark". Never writes to the database.
class BookmarkAccessManager {
  public:
    enum class ResolutionKind {
        /// From the source's bookmark: reading it needs a started security scope.
        securityScopedBookmark,
        /// From the source's display path: no scope is started.
        directPath,
    };

    struct ResolvedLocation {
        std::filesystem::path url;
        ResolutionKind kind;

        bool operator==(const ResolvedLocation&) const = default;
    };

    /// Over the real file system, bookmarks and security scopes.
    BookmarkAccessManager();
    /// Over the given layers, which must outlive the manager and every access it hands out.
    BookmarkAccessManager(const FileManager& fileManager, const BookmarkProvider& bookmarks,
                          SecurityScopeRegistry& scopes);

    /// Bookmark data of the folder (standardized first); throws the bookmark layer's error.
    Bytes createBookmarkData(const std::filesystem::path& url) const;
    /// Bookmark data of the folder, or nothing when the bookmark layer refuses.
    std::optional<Bytes> bookmarkData(const std::filesystem::path& url) const;

    /// The location of the source's folder (see `resolveLocation`), or nothing.
    std::optional<std::filesystem::path> resolveURL(const RecoverySource& source) const;

    /// The source's folder with security-scoped access started when it was reached through its
    /// bookmark; nothing when it cannot be resolved or the scope does not start. `reason` names why
    /// the caller needs the folder; it changes nothing here (callers record it themselves).
    std::optional<ResolvedRecoverySourceAccess> acquireAccess(
        const RecoverySource& source, std::optional<ProtectedFolderAccessReason> reason = std::nullopt) const;

    /// The standardized folder, with a started access when `requiresSecurityScope`; nothing when the
    /// scope does not start.
    std::optional<ResolvedRecoverySourceAccess> acquireDirectAccess(const std::filesystem::path& url,
                                                                    bool requiresSecurityScope) const;

    /// Whether the source's folder is usable. With no `resolvedURL` the source is resolved first.
    RecoverySourceValidation validate(const RecoverySource& source,
                                      const std::optional<std::filesystem::path>& resolvedURL,
                                      const FileManager& fileManager) const;

    /// Resolution: a readable folder inside the user's Documents folder by its path; else the
    /// bookmark unless it fails or is stale, with the path as the fallback when it names a readable
    /// folder; without a bookmark, the path (nothing inside the application containers when it is
    /// not a readable folder).
    std::optional<ResolvedLocation> resolveLocation(const RecoverySource& source) const;

    /// True for the Documents folder of the user's home and everything below it.
    bool isInsideUserDocuments(const std::filesystem::path& url) const;
    /// True for a path containing "/Library/Containers/" or "/Library/Group Containers/".
    static bool isInsideAppContainers(const std::filesystem::path& url);

  private:
    std::optional<ResolvedLocation> resolveDirectPath(const std::filesystem::path& url) const;

    const FileManager* fileManager_;
    const BookmarkProvider* bookmarks_;
    SecurityScopeRegistry* scopes_;
};

}  // namespace inkvault
