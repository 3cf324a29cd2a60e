#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/watch/BookmarkAccessManager.hpp"
#include "platform/Bytes.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The recovery sources: the folders watched, their access and their manual scan. Like every
/// interface of this folder, each operation blocks until it is done and throws what the core
/// throws; the front ends call them off their main thread.
class SourceCatalog {
  public:
    virtual ~SourceCatalog() = default;

    /// Oldest first.
    virtual std::vector<RecoverySource> listSources() = 0;
    virtual std::optional<RecoverySource> source(const UUID& id) = 0;
    virtual bool hasConfirmedSource() = 0;
    /// A new enabled, paused source for the folder (as given), saved.
    virtual RecoverySource createSource(const std::filesystem::path& url,
                                        const std::optional<Bytes>& bookmarkData,
                                        RecoverySourceType sourceType, bool isUserConfirmedDefault) = 0;
    /// Points the source at the folder; false when no source has that identifier (nothing saved).
    virtual bool replaceSource(const UUID& id, const std::filesystem::path& url,
                               const std::optional<Bytes>& bookmarkData, RecoverySourceType sourceType,
                               bool isUserConfirmedDefault) = 0;
    virtual void removeSource(const UUID& sourceID) = 0;
    /// Sets the source's enabled flag and its status to paused; an unknown identifier is ignored.
    virtual void setSourceEnabled(const UUID& sourceID, bool enabled) = 0;
    /// Stages the source's current recovery files in this process; a stop request ends the scan
    /// with `CancellationError`.
    virtual BrokerScanResult scanSourceNow(const UUID& sourceID, std::stop_token stopToken = {}) = 0;
    /// Bookmark data of the folder; throws why it cannot be made.
    virtual Bytes createBookmarkData(const std::filesystem::path& folder) = 0;
    /// The source's folder with its access started (the caller stops it); nothing when it cannot
    /// be reached.
    virtual std::optional<ResolvedRecoverySourceAccess> acquireAccess(const RecoverySource& source) = 0;
    /// Runs `use` with the folder the source's access resolved to, while that access is held; none
    /// when the folder cannot be reached.
    virtual std::optional<bool> withSourceFolderAccess(
        const RecoverySource& source, const std::function<bool(const std::filesystem::path&)>& use) = 0;
    /// The recommended Word AutoRecover folder, not standardized.
    virtual std::filesystem::path recommendedRecoveryFolder() = 0;
    /// Why the folder is recommended: "Use <folder> as Word's AutoRecover location so Word and
    /// Quillstash stay pointed at the same folder."
    virtual std::string recommendedRecoveryFolderExplanation(const std::filesystem::path& folder) = 0;
};

}  // namespace inkvault
