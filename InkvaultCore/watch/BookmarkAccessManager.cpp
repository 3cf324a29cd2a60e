/*
 * Finds the folder behind a recovery source and, where a bookmark led to it, holds a security
 * scope open for the caller. resolveLocation picks the location and notes whether it came from the
 * bookmark or the display path; acquireAccess starts a scope for the first kind only and returns
 * it with the folder. validate then judges the folder and starts no scope itself, so a caller with
 * a bookmarked folder acquires access first and passes in the URL it got, as the broker's scan
 * does.
 */
#include "InkvaultCore/watch/BookmarkAccessManager.hpp"

#include <exception>
#include <string>

#include "platform/Errors.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/SystemLog.hpp"

namespace inkvault {
namespace {

const SystemLogger& bookmarkLog() {
    static const SystemLogger logger(std::string(diagnosticsLogSubsystem), "bookmark");
    return logger;
}

const char* text(bool value) {
    return value ? "true" : "false";
}

std::filesystem::path standardized(const std::filesystem::path& url) {
    return std::filesystem::path(standardizedPath(url.native()));
}

}  // namespace

std::filesystem::path recoveryFolderURL(const std::string& displayPath) {
    std::filesystem::path path(displayPath);
    // If the current folder cannot be determined, the path stays relative instead of failing.
    if (!path.is_absolute()) {
        std::error_code ignored;
        const auto absolute = std::filesystem::absolute(path, ignored);
        if (!ignored) {
            path = absolute;
        }
    }
    std::string text = path.native();
    // "/a/b//" becomes "/a/b", while the root "/" keeps its only slash.
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return std::filesystem::path(text);
}

std::shared_ptr<SecurityScopedAccess> SecurityScopedAccess::start(const std::filesystem::path& url,
                                                                  SecurityScopeRegistry& scopes) {
    // The object is created only after the platform has granted access, so the stop in its
    // destructor always has a start to match.
    if (!scopes.startAccessing(url)) {
        return nullptr;
    }
    // The constructor is private, which std::make_shared could not reach.
    return std::shared_ptr<SecurityScopedAccess>(new SecurityScopedAccess(url, scopes));
}

SecurityScopedAccess::SecurityScopedAccess(std::filesystem::path url, SecurityScopeRegistry& scopes)
    : url_(std::move(url)), scopes_(scopes) {}

SecurityScopedAccess::~SecurityScopedAccess() {
    stop();
}

void SecurityScopedAccess::stop() {
    // The exchange lets just one caller see true, so repeated or concurrent stops, and the
    // destructor after an explicit stop, do not end the scope twice.
    if (isActive_.exchange(false)) {
        scopes_.stopAccessing(url_);
    }
}

BookmarkAccessManager::BookmarkAccessManager()
    : BookmarkAccessManager(FileManager::defaultManager(), BookmarkProvider::system(),
                            SecurityScopeRegistry::shared()) {}

// The layers are kept as pointers, not references, so that a manager can still be assigned.
BookmarkAccessManager::BookmarkAccessManager(const FileManager& fileManager,
                                             const BookmarkProvider& bookmarks, SecurityScopeRegistry& scopes)
    : fileManager_(&fileManager), bookmarks_(&bookmarks), scopes_(&scopes) {}

Bytes BookmarkAccessManager::createBookmarkData(const std::filesystem::path& url) const {
    return bookmarks_->createBookmarkData(standardized(url));
}

std::optional<Bytes> BookmarkAccessManager::bookmarkData(const std::filesystem::path& url) const {
    try {
        return createBookmarkData(url);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Drops the resolution kind and starts no scope: a caller that must read a bookmarked folder needs
// acquireAccess instead.
std::optional<std::filesystem::path> BookmarkAccessManager::resolveURL(const RecoverySource& source) const {
    if (auto location = resolveLocation(source)) {
        return std::move(location->url);
    }
    return std::nullopt;
}

std::optional<BookmarkAccessManager::ResolvedLocation> BookmarkAccessManager::resolveDirectPath(
    const std::filesystem::path& url) const {
    const auto path = standardized(url);
    bool isDirectory = false;
    // A plain file or an unreadable folder counts as unresolved, which lets resolveLocation go on
    // to its next choice.
    if (fileManager_->fileExists(path, &isDirectory) && isDirectory && fileManager_->isReadableFile(path)) {
        return ResolvedLocation{path, ResolutionKind::directPath};
    }
    return std::nullopt;
}

bool BookmarkAccessManager::isInsideUserDocuments(const std::filesystem::path& url) const {
    const std::string documents = appendingPathComponent(
        standardizedPath(fileManager_->homeDirectoryForCurrentUser().native()), "Documents");
    const std::string path = standardizedPath(url.native());
    // The added "/" keeps siblings out: with "/Users/x/Documents", the path "/Users/x/Documents/a"
    // matches but "/Users/x/DocumentsOld" does not.
    return path == documents || path.starts_with(documents + "/");
}

bool BookmarkAccessManager::isInsideAppContainers(const std::filesystem::path& url) {
    const std::string path = standardizedPath(url.native());
    return path.find("/Library/Containers/") != std::string::npos ||
           path.find("/Library/Group Containers/") != std::string::npos;
}

std::optional<BookmarkAccessManager::ResolvedLocation> BookmarkAccessManager::resolveLocation(
    const RecoverySource& source) const {
    const std::filesystem::path url = recoveryFolderURL(source.displayPath);
    const std::string id = source.id.uuidString();

    // A readable folder here wins over the bookmark, which is then not even resolved, and
    // acquireAccess starts no scope for it.
    if (isInsideUserDocuments(url)) {
        if (auto direct = resolveDirectPath(url)) {
            return direct;
        }
    }

    if (source.bookmarkData) {
        std::optional<BookmarkResolution> resolution;
        try {
            // A failure of any type is logged and leaves the resolution empty, so the source still
            // gets its chance through the display path below.
            resolution = bookmarks_->resolveBookmarkData(*source.bookmarkData);
        } catch (...) {
            bookmarkLog().error("[diag] resolveURL: bookmark RESOLVE FAILED source=" + id +
                                " path=" + source.displayPath +
                                " error=" + localizedDescription(std::current_exception()));
        }
        // A stale bookmark is dropped even though it resolved to a URL; only the display path can
        // still succeed.
        if (resolution && resolution->isStale) {
            bookmarkLog().error("[diag] resolveURL: bookmark STALE source=" + id +
                                " path=" + source.displayPath);
        } else if (resolution) {
            bookmarkLog().standard("[diag] resolveURL: bookmark OK source=" + id +
                                   " resolved=" + resolution->url.native());
            // Returned without a readability check, because reading this folder needs the scope
            // that acquireAccess has yet to start.
            return ResolvedLocation{resolution->url, ResolutionKind::securityScopedBookmark};
        }
        auto fallback = resolveDirectPath(url);
        if (fallback) {
            bookmarkLog().standard("[diag] resolveURL: direct path fallback OK source=" + id +
                                   " path=" + url.native());
        }
        // With a bookmark on record, an unreadable display path ends in nothing; it never reaches
        // the unchecked path returned at the end.
        return fallback;
    }

    if (auto direct = resolveDirectPath(url)) {
        return direct;
    }
    if (isInsideAppContainers(url)) {
        return std::nullopt;
    }
    // The path is handed on although it is missing or unreadable, so that validate can tell
    // "missing_folder" from "permission_denied"; returning nothing would always read as a
    // permission problem.
    return ResolvedLocation{url, ResolutionKind::directPath};
}

std::optional<ResolvedRecoverySourceAccess> BookmarkAccessManager::acquireAccess(
    const RecoverySource& source, std::optional<ProtectedFolderAccessReason> /*reason*/) const {
    const std::string id = source.id.uuidString();
    const auto location = resolveLocation(source);
    if (!location) {
        bookmarkLog().error("[diag] acquireAccess: resolveURL nil source=" + id + " path=" +
                            source.displayPath + " hasBookmark=" + text(source.bookmarkData.has_value()));
        return std::nullopt;
    }
    // For a direct path the access stays null, and that is a success: callers tell failure by the
    // empty optional, not by a null access.
    const bool requiresScope = location->kind == ResolutionKind::securityScopedBookmark;
    std::shared_ptr<SecurityScopedAccess> access;
    if (requiresScope) {
        access = SecurityScopedAccess::start(location->url, *scopes_);
        if (!access) {
            bookmarkLog().error(
                "[diag] acquireAccess: startAccessingSecurityScopedResource RETURNED FALSE source=" + id +
                " resolved=" + location->url.native() + " requiresScope=true");
            return std::nullopt;
        }
    }
    bookmarkLog().standard("[diag] acquireAccess: OK source=" + id + " resolved=" + location->url.native() +
                           " requiresScope=" + text(requiresScope));
    return ResolvedRecoverySourceAccess{location->url, std::move(access)};
}

// Does not check that the folder exists or can be read; only a refused scope makes it return
// nothing.
std::optional<ResolvedRecoverySourceAccess> BookmarkAccessManager::acquireDirectAccess(
    const std::filesystem::path& url, bool requiresSecurityScope) const {
    const auto path = standardized(url);
    if (!requiresSecurityScope) {
        return ResolvedRecoverySourceAccess{path, nullptr};
    }
    auto access = SecurityScopedAccess::start(path, *scopes_);
    if (!access) {
        return std::nullopt;
    }
    return ResolvedRecoverySourceAccess{path, std::move(access)};
}

// The folder checks use the file manager passed in, while a source without a resolvedURL is
// resolved through the manager's own.
RecoverySourceValidation BookmarkAccessManager::validate(
    const RecoverySource& source, const std::optional<std::filesystem::path>& resolvedURL,
    const FileManager& fileManager) const {
    RecoverySourceValidation validation{source.id, RecoverySourceStatus::paused, std::nullopt, std::nullopt,
                                        std::nullopt};
    // A disabled source is reported as paused before its bookmark or folder is touched.
    if (!source.enabled) {
        return validation;
    }
    const auto url = resolvedURL ? resolvedURL : resolveURL(source);
    if (!url) {
        validation.status = RecoverySourceStatus::needsPermission;
        validation.errorCode = "permission_denied";
        validation.errorMessage = "Quillstash needs you to reauthorize this recovery folder.";
        return validation;
    }
    bool isDirectory = false;
    // Existence is tested before readability, so a missing folder is not reported as a permission
    // problem. A plain file at the path counts as missing too.
    if (!fileManager.fileExists(*url, &isDirectory) || !isDirectory) {
        validation.status = RecoverySourceStatus::needsAttention;
        validation.errorCode = "missing_folder";
        validation.errorMessage = "The recovery folder path is no longer available.";
        return validation;
    }
    if (fileManager.isReadableFile(*url)) {
        validation.status = RecoverySourceStatus::ready;
        // Only the ready result carries the URL; in the others it stays empty, so check the status
        // before dereferencing it.
        validation.resolvedURL = url;
        return validation;
    }
    validation.status = RecoverySourceStatus::needsPermission;
    validation.errorCode = "permission_denied";
    validation.errorMessage = "The app can no longer read this recovery folder.";
    return validation;
}

}  // namespace inkvault
