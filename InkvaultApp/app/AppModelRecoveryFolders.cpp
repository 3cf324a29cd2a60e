/*
 * Saves a recovery folder chosen by the user and opens folders or files in Finder. Saving first
 * mints a bookmark on a background thread, then creates or replaces the source in the store, and
 * finally refreshes the model so that its published lists include the change. Published fields are
 * written in the coroutine itself, outside the background jobs, which return their results to it.
 * Revealing prefers the saved source's own access and falls back to opening the plain path.
 */
#include "InkvaultApp/app/AppModel.hpp"
#include "platform/Bookmark.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/SecurityScope.hpp"
#include "platform/SystemLog.hpp"

namespace inkvault {

namespace {

// Used for the bookmark and for both sides of the path comparison in revealFolderInFinder, so that
// two spellings of one path can match.
std::filesystem::path standardized(const std::filesystem::path& url) {
    return std::filesystem::path(standardizedPath(url.native()));
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

/// A new bookmark for the chosen folder, made from its standardized form and resolved again at once
/// as a check; both steps are written to the system log. The bookmark, or the minting failure.
struct MintedBookmark {
    // After mintBookmark returns, exactly one of the two members is set.
    std::optional<Bytes> data;
    std::optional<std::string> error;
};

MintedBookmark mintBookmark(const std::filesystem::path& url) {
    const SystemLogger log("dev.inkvault.diag", "mint");
    auto& scopes = SecurityScopeRegistry::shared();
    MintedBookmark minted;
    try {
        minted.data = BookmarkProvider::system().createBookmarkData(standardized(url));
    } catch (...) {
        // The exception is turned into text inside the handler, because std::current_exception is
        // empty once the handler has ended.
        minted.error = localizedDescription(std::current_exception());
        log.error("[diag] mint: createBookmarkData THREW path=" + url.native() + " error=" + *minted.error);
        return minted;
    }
    // This access is opened only to log whether the URL carries a scope. It is closed again only
    // if it was granted, so that starts and stops stay balanced.
    const bool urlHasScope = scopes.startAccessing(url);
    log.standard("[diag] mint: created bookmark bytes=" + std::to_string(minted.data->size()) +
                 " path=" + url.native() + " urlHasScope=" + boolText(urlHasScope));
    if (urlHasScope) {
        scopes.stopAccessing(url);
    }
    // The check only reports: a failed or stale resolve keeps the bookmark as minted.
    try {
        const auto resolved = BookmarkProvider::system().resolveBookmarkData(*minted.data);
        const bool startScope = scopes.startAccessing(resolved.url);
        log.standard(std::string("[diag] mint: in-process resolve OK stale=") + boolText(resolved.isStale) +
                     " resolved=" + resolved.url.native() + " startScope=" + boolText(startScope));
        if (startScope) {
            scopes.stopAccessing(resolved.url);
        }
    } catch (...) {
        log.error("[diag] mint: in-process resolve FAILED error=" +
                  localizedDescription(std::current_exception()));
    }
    return minted;
}

}  // namespace

// The arguments are taken by value because the coroutine uses them after suspensions, when a
// caller's own objects may be gone.
MainTask<bool> AppModel::persistRecoverySource(std::filesystem::path url, RecoverySourceType sourceType,
                                               bool isUserConfirmedDefault, std::optional<UUID> replacing) {
    auto mint = [url] { return mintBookmark(url); };
    auto minted = co_await onBackground(mint);
    // Stays empty if no bookmark could be made; the folder is then still saved, without one.
    std::optional<Bytes> bookmark;
    if (minted) {
        bookmark = std::move(minted.value().data);
        if (const auto& error = minted.value().error) {
            EventLog::LogDetails details{{"source_path", standardized(url).native()}, {"error", *error}};
            co_await appendLog("reauthorize_source", HealthSeverity::warning,
                               "App could not create a persistent bookmark for the selected recovery folder.",
                               std::move(details));
        }
    }
    // The folder is saved as the caller gave it; only the bookmark is made from its standard form.
    auto save = [core = core_, url, bookmark, sourceType, isUserConfirmedDefault, replacing] {
        // Creating a source reports success unless it throws. Replacing one can return false,
        // which is handled below as a source that no longer exists.
        if (!replacing) {
            (void)core->sources->createSource(url, bookmark, sourceType, isUserConfirmedDefault);
            return true;
        }
        return core->sources->replaceSource(*replacing, url, bookmark, sourceType, isUserConfirmedDefault);
    };
    auto saved = co_await onBackground(save);
    // A failed job is told apart from a job that returned false: the first shows the store's
    // error, the second a message that the folder is gone.
    if (!saved) {
        lastErrorMessage.set(saved.errorDescription());
        co_return false;
    }
    if (!saved.value()) {
        lastErrorMessage.set(
            "The recovery folder you wanted to update no longer exists, so nothing was saved. Add the folder "
            "again from Watched Locations.");
        co_return false;
    }
    bannerMessage.set(replacing ? "Updated recovery folder." : "Added recovery folder.");
    co_await refresh(true);
    co_return true;
}

MainTask<bool> AppModel::revealFolderInFinder(std::filesystem::path url,
                                              std::optional<RecoverySource> source) {
    // The workspace and the file manager are captured by reference and so must outlive the job;
    // the core is shared and the path and source are copied.
    auto reveal = [core = core_, &workspace = environment_.workspace, &fileManager = environment_.fileManager,
                   url, source] {
        // The saved source's own folder is opened under its access.
        if (source && standardized(std::filesystem::path(source->displayPath)) == standardized(url)) {
            const auto opened = core->sources->withSourceFolderAccess(
                *source,
                [&workspace](const std::filesystem::path& resolved) { return workspace.openURL(resolved); });
            // An empty result means the folder could not be opened this way, and the plain path is
            // tried next. A false from openURL is a real answer and is returned as it is.
            if (opened) {
                return *opened;
            }
        }
        bool isDirectory = false;
        if (!fileManager.fileExists(url, &isDirectory)) {
            return false;
        }
        // A folder is opened itself, while a file is selected instead of being opened.
        return isDirectory ? workspace.openURL(url) : workspace.selectFile(url);
    };
    auto revealed = co_await onBackground(reveal);
    // A job that failed counts as not revealed, so callers see false and no error text.
    co_return revealed&& revealed.value();
}

// Drops the bool so that a caller with no use for the outcome has a task without a result.
MainTask<> AppModel::revealIgnoringResult(std::filesystem::path url, std::optional<RecoverySource> source) {
    (void)co_await revealFolderInFinder(std::move(url), std::move(source));
}

}  // namespace inkvault
