#include "InkvaultCore/watch/BrokerStagingService.hpp"

#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "InkvaultCore/capture/SnapshotIngestor.hpp"
#include "InkvaultCore/capture/StagingManager.hpp"
#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/RuntimeHang.hpp"
#include "InkvaultCore/model/StagingRoom.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "InkvaultCore/watch/CandidateSelection.hpp"
#include "InkvaultCore/watch/InterruptedStagingRecord.hpp"
#include "InkvaultCore/watch/LastStagedCopies.hpp"
#include "InkvaultCore/watch/ProtectedFolderAccessLog.hpp"
#include "platform/Cancellation.hpp"
#include "platform/Errors.hpp"
#include "platform/FileManager.hpp"
#include "platform/ISO8601.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/SafeFileIO.hpp"
#include "platform/WorkProgress.hpp"

namespace inkvault {
namespace {

bool isConfirmedAndEnabled(const RecoverySource& source) {
    return source.enabled && source.isConfirmed();
}

/// Whether a failure says that the file system has no room left (for this user).
bool isNoRoom(const std::error_code& code) {
    return code == std::errc::no_space_on_device || code.value() == EDQUOT;
}

/// "<count> <noun>", with "s" added to the noun unless the count is 1.
std::string counted(std::int64_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace

BrokerStagingService::BrokerStagingService(
    StoragePaths storagePaths, RecoverySourceRepository recoverySourceRepository,
    StagedCandidateRepository stagedCandidateRepository, BookmarkAccessManager bookmarkAccessManager,
    CandidateClassifier candidateClassifier, HealthEventRepository healthEventRepository,
    std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger, const Clock& clock, UUIDSource& uuidSource,
    const FileManager& fileManager, Sleeper& sleeper, Executor& executor, bool remembersCopies,
    std::shared_ptr<HeldDatabaseWrites> heldDatabaseWrites, Timer& timer)
    : storagePaths_(std::move(storagePaths)),
      recoverySourceRepository_(std::move(recoverySourceRepository)),
      stagedCandidateRepository_(std::move(stagedCandidateRepository)),
      bookmarkAccessManager_(std::move(bookmarkAccessManager)),
      candidateClassifier_(std::move(candidateClassifier)),
      diagnosticsLogger_(std::move(diagnosticsLogger)),
      clock_(clock),
      uuidSource_(uuidSource),
      fileManager_(fileManager),
      heldDatabaseWrites_(std::move(heldDatabaseWrites)),
      spool_(storagePaths_.stagingDirectory(), stagedCandidateRepository_, std::move(healthEventRepository),
             *heldDatabaseWrites_, diagnosticsLogger_, fileManager_, sleeper, executor),
      admission_(storagePaths_, stagedCandidateRepository_, diagnosticsLogger_, clock_, fileManager_),
      lastCopies_(storagePaths_.stagingDirectory(), fileManager_, remembersCopies),
      executor_(executor),
      timer_(timer) {
    roomLooks_->service = this;
}

BrokerStagingService::~BrokerStagingService() {
    stopRoomLooks();
    const std::lock_guard lock(roomLooks_->mutex);
    roomLooks_->service = nullptr;  // a look posted and not yet run finds no service and ends
}

void BrokerStagingService::stopQueueing() {
    stopRoomLooks();
    spool_.stopQueueing();
}

void BrokerStagingService::offerPassedOverVersionsThrough(OfferAgain offerAgain) {
    {
        const std::lock_guard lock(roomLooks_->mutex);
        roomLooks_->offerAgain = std::move(offerAgain);
    }
    lookAtRoomWhileFilesWait();
}

void BrokerStagingService::offerPassedOverVersionsThrough(const std::shared_ptr<WatchCoordinator>& watch) {
    offerPassedOverVersionsThrough(
        [watch = std::weak_ptr<WatchCoordinator>(watch)](const std::vector<std::filesystem::path>& candidates) {
            if (const auto coordinator = watch.lock()) {
                coordinator->offerCandidatesLeftForRoom(candidates);
            }
        });
}

void BrokerStagingService::lookAtRoomWhileFilesWait() {
    const std::lock_guard lock(roomLooks_->mutex);
    if (roomLooks_->scheduled || !roomLooks_->offerAgain || roomLooks_->service == nullptr ||
        !admission_.filesWait()) {
        return;
    }
    roomLooks_->scheduled = true;
    if (roomLooks_->stop.stop_requested()) {
        roomLooks_->stop = std::stop_source();
    }
    roomLooks_->lookedAt.reset();  // the first glance looks
    timer_.postAfter(StagingRoomPolicy::roomGlanceInterval, roomLooks_->stop.get_token(), executor_,
                     [looks = roomLooks_, &timer = timer_, &executor = executor_,
                      stopToken = roomLooks_->stop.get_token()] { lookAtRoom(looks, timer, executor, stopToken); });
}

void BrokerStagingService::lookAtRoom(const std::shared_ptr<RoomLooks>& looks, Timer& timer, Executor& executor,
                                      const std::stop_token& stopToken) {
    BrokerStagingService* service = nullptr;
    OfferAgain offerAgain;
    std::optional<ContinuousClock::time_point> lookedAt;
    std::uint64_t availableWhenLooked = 0;
    {
        const std::lock_guard lock(looks->mutex);
        if (stopToken.stop_requested() || looks->service == nullptr) {
            return;  // stopped: whoever stopped the looks settled `scheduled`
        }
        service = looks->service;
        offerAgain = looks->offerAgain;
        lookedAt = looks->lookedAt;
        availableWhenLooked = looks->availableWhenLooked;
        ++looks->running;
    }
    try {
        // The looks go on while files wait, whatever one of them meets.
        const auto now = timer.now();
        const auto space = service->fileManager_.fileSystemSpace(service->storagePaths_.stagingDirectory());
        const std::uint64_t available = space ? space->availableBytes : 0;
        if (!lookedAt || now - *lookedAt >= StagingRoomPolicy::roomCheckInterval || available > availableWhenLooked) {
            {
                const std::lock_guard lock(looks->mutex);
                looks->lookedAt = now;
                looks->availableWhenLooked = available;
            }
            if (const auto fitting = service->admission_.waitingFilesThatFit(service->spool_.inHand());
                offerAgain && !fitting.empty()) {
                offerAgain(fitting);
            }
        }
    } catch (const std::exception& error) {
        bool told = false;
        {
            const std::lock_guard lock(looks->mutex);
            told = std::exchange(looks->failureSaid, error.what()) == error.what();
        }
        if (!told) {
            service->warn("broker_staging_room", "A look at the room for the files that wait failed.",
                          {{"error", error.what()}});
        }
    }
    const std::lock_guard lock(looks->mutex);
    --looks->running;
    looks->ended.notify_all();
    if (stopToken.stop_requested() || looks->service == nullptr) {
        return;
    }
    if (!looks->offerAgain || !service->admission_.filesWait()) {
        looks->scheduled = false;  // the next version passed over starts them again
        return;
    }
    timer.postAfter(StagingRoomPolicy::roomGlanceInterval, stopToken, executor,
                    [looks, &timer, &executor, stopToken] { lookAtRoom(looks, timer, executor, stopToken); });
}

void BrokerStagingService::stopRoomLooks() {
    std::stop_source stop;
    {
        const std::lock_guard lock(roomLooks_->mutex);
        stop = roomLooks_->stop;
    }
    // Outside the lock: a look waiting on the timer is posted at once, and runs without it.
    stop.request_stop();
    std::unique_lock lock(roomLooks_->mutex);
    roomLooks_->ended.wait(lock, [this] { return roomLooks_->running == 0; });
    roomLooks_->scheduled = false;
}

CandidateDeferred BrokerStagingService::passOverForRoom(const std::filesystem::path& candidateURL,
                                                        StagingRoomAdmission::Offer offer) {
    admission_.passOver(candidateURL, spool_.inHand(), offer);
    if (offer == StagingRoomAdmission::Offer::watched) {
        lookAtRoomWhileFilesWait();
    }
    return CandidateDeferred(clock_.now() + StagingRoomPolicy::retryPause, /*forRoom=*/true);
}

std::filesystem::path BrokerStagingService::passedOverRecordURL() const {
    return admission_.recordURL();
}

std::filesystem::path BrokerStagingService::interruptedCopiesRecordURL() const {
    return storagePaths_.stagingDirectory() / InterruptedStagingRecord::fileName;
}

std::optional<std::filesystem::path> BrokerStagingService::recoveryFileOfStagedCopy(
    const std::filesystem::path& stagedCopy) const {
    std::string name = stagedCopy.filename().native();
    if (name.ends_with(".partial")) {
        name.resize(name.size() - std::string_view(".partial").size());
    }
    try {
        for (const auto& entry :
             InterruptedStagingRecord(interruptedCopiesRecordURL(), fileManager_).load()) {
            if (entry.underWay && entry.stagedName == name) {
                return std::filesystem::path(entry.candidatePath);
            }
        }
    } catch (const std::exception&) {
        // Unreadable: the staged copy is all that can be named.
    }
    return std::nullopt;
}

InterruptedStagingRecord::Begun BrokerStagingService::beginNotedCopy(
    const std::filesystem::path& candidateURL, const UUID& sourceID, const std::string& stagedName,
    bool tryNow) {
    const auto status = itemStatus(candidateURL, fileManager_);
    if (!status) {
        return {};  // the copy reports what became of the file
    }
    try {
        return InterruptedStagingRecord(interruptedCopiesRecordURL(), fileManager_)
            .beginCopy(candidateURL, sourceID, status->size, status->modificationDate, stagedName,
                       clock_.now(), tryNow);
    } catch (const std::exception& error) {
        // Without the note the copy still runs; only a broker ended during it goes uncounted.
        warn("broker_staging_interruptions",
             "A copy into the staging folder could not be noted as under way.",
             {{"candidate_path", candidateURL.native()}, {"error", error.what()}});
        return {};
    }
}

void BrokerStagingService::endNotedCopy(const std::filesystem::path& candidateURL, bool succeeded) {
    try {
        InterruptedStagingRecord(interruptedCopiesRecordURL(), fileManager_).endCopy(candidateURL, succeeded);
    } catch (const std::exception& error) {
        warn("broker_staging_interruptions",
             "A finished copy into the staging folder could not be noted as ended.",
             {{"candidate_path", candidateURL.native()}, {"error", error.what()}});
    }
}

namespace {

/// "5 minutes", "1 hour 20 minutes", "4 hours".
std::string durationText(std::chrono::seconds duration) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(duration).count();
    if (minutes < 60) {
        return counted(minutes, "minute");
    }
    std::string text = counted(minutes / 60, "hour");
    if (minutes % 60 != 0) {
        text += ' ';
        text += counted(minutes % 60, "minute");
    }
    return text;
}

/// Whether the file at `path` is still the one noted: same size and modification time.
bool isSameFile(const std::filesystem::path& path, const InterruptedStagingEntry& entry,
                const FileManager& files) {
    const auto status = itemStatus(path, files);
    return status && status->size == entry.size && status->modificationDate == entry.modificationDate;
}

}  // namespace

InterruptedCopyFate BrokerStagingService::settleEndedCopy(const InterruptedStagingEntry& entry,
                                                          const std::set<std::string>& stagedInHand) {
    // The name comes from a file of the storage root: only a queue file name forms a path in it.
    if (entry.stagedName.empty() || !SnapshotIngestor::isStagingQueueFileName(entry.stagedName)) {
        return InterruptedCopyFate::cutShort;
    }
    const std::filesystem::path stagedURL = storagePaths_.stagingDirectory() / entry.stagedName;
    const RuntimeDiagnosticsLogger::Details details{{"candidate_path", entry.candidatePath},
                                                    {"source_id", entry.sourceID.uuidString()},
                                                    {"staged_relative_path", entry.stagedName}};
    const auto failed = [&](const std::exception& error) {
        auto told = details;
        told.emplace("error", error.what());
        return told;
    };
    try {
        if (stagedInHand.contains(entry.stagedName) ||
            stagedCandidateRepository_.namesStagedFile(entry.stagedName)) {
            return InterruptedCopyFate::finished;  // kept in hand or queued before its broker ended
        }
    } catch (const std::exception& error) {
        // Whether a row names it is not known: it stays with its note, for the next broker.
        warn("broker_staging_interruptions",
             "A copy that an ended broker left under way could not be looked up in the queue; it stays for "
             "the next broker.",
             failed(error));
        return InterruptedCopyFate::stillInHand;
    }
    const auto staged = itemStatus(stagedURL, fileManager_);
    if (!staged || !staged->isRegularFile()) {
        return InterruptedCopyFate::cutShort;
    }
    // Only a complete copy, verified against its file and synced, gets the queue's name, so this
    // one is a version in hand, whatever its recovery file has become since (a changed file is
    // a new version, copied as such). The note tells the file's size and modification time
    // from right before the copy: they are the copy's own when its size agrees.
    const bool sameAsNoted = staged->size == entry.size;
    StagedCandidate row;
    row.id = uuidSource_.next();
    row.sourceID = entry.sourceID;
    row.originalDisplayPath = entry.candidatePath;
    row.stagedRelativePath = entry.stagedName;
    row.observedSize = staged->size;
    row.observedMtime = sameAsNoted ? std::optional<Date>(entry.modificationDate) : std::nullopt;
    row.status = StagedCandidateStatus::staged;
    row.attemptCount = 0;
    row.stagedAt = clock_.now();
    row.updatedAt = clock_.now();
    const bool unchangedSince = sameAsNoted && isSameFile(entry.candidatePath, entry, fileManager_);
    try {
        switch (spool_.queueOrKeepInHand(row)) {
            case StagedRowSpool::Queued::inserted:
                log("broker_staging_interruptions",
                    unchangedSince
                        ? "A copy that an ended broker had finished in the staging folder was queued: "
                          "its recovery file is unchanged since."
                        : "A copy that an ended broker had finished in the staging folder was queued: "
                          "its recovery file changed or is gone since, and its new version is copied "
                          "as such.",
                    details);
                return InterruptedCopyFate::finished;
            case StagedRowSpool::Queued::inHand:
                log("broker_staging_interruptions",
                    "A copy that an ended broker had finished in the staging folder is kept in hand: the "
                    "database is held, and its row is queued once it takes it.",
                    details);
                return InterruptedCopyFate::finished;
            case StagedRowSpool::Queued::notKept:
                // Noted as under way still: the next broker settles it again.
                return InterruptedCopyFate::stillInHand;
        }
    } catch (const std::exception& error) {
        if (!unchangedSince) {
            // The version's only copy: it stays with its note, for the next broker.
            warn("broker_staging_interruptions",
                 "A copy that an ended broker had finished could not be queued; it is the only copy of its "
                 "version and stays for the next broker.",
                 failed(error));
            return InterruptedCopyFate::stillInHand;
        }
        // Its recovery file still holds the version: the copy is taken out, and what the ended broker
        // remembered of it forgotten, so the watch's first pass copies the version again.
        try {
            fileManager_.removeFile(stagedURL);
        } catch (const std::system_error& removal) {
            if (removal.code() != std::errc::no_such_file_or_directory) {
                warn("broker_staging_interruptions",
                     "A copy that an ended broker had finished could be neither queued nor taken "
                     "out; it stays for the next broker.",
                     failed(removal));
                return InterruptedCopyFate::stillInHand;
            }
        }
        forgetCopyOf(entry.candidatePath, entry.stagedName);
        warn("broker_staging_interruptions",
             "A copy that an ended broker had finished could not be queued: it is taken out of the staging "
             "folder, and its recovery file, unchanged since, is copied again.",
             failed(error));
        return InterruptedCopyFate::finished;
    }
    return InterruptedCopyFate::stillInHand;
}

bool BrokerStagingService::wasSwept(const std::string& stagedName) const {
    const std::lock_guard lock(sweptMutex_);
    return sweptCopies_.contains(stagedName);
}

void BrokerStagingService::forgetCopyOf(const std::filesystem::path& candidateURL,
                                        const std::string& stagedName) {
    if (const auto last = lastCopies_.last(candidateURL);
        last && last->row.stagedRelativePath == stagedName) {
        forgetCopy(candidateURL, std::nullopt);
    }
}

void BrokerStagingService::reportInterruption(const InterruptedStagingEntry& entry) {
    const bool setAside = StagingInterruptionPolicy::isSetAside(entry.endings);
    RuntimeDiagnosticsLogger::Details details{
        {"candidate_path", entry.candidatePath},
        {"endings", std::to_string(entry.endings)},
        {"stall_limit_seconds",
         std::to_string(StagingInterruptionPolicy::stallLimit(entry.endings).count())}};
    if (setAside && entry.nextTryAt) {
        details.emplace("next_try_at", formatISO8601(*entry.nextTryAt));
    }
    log("broker_staging_interruptions",
        setAside
            ? "A copy into the staging folder was cut short by the ending of its broker again; the file is "
              "set aside until its next try."
            : "A copy into the staging folder was cut short by the ending of its broker; the next copy of "
              "the file may wait longer on the disk.",
        details);
    if (!setAside) {
        return;
    }
    // Its next try was set to this pause from now when its ending was counted.
    const auto delay = StagingInterruptionPolicy::retryDelay(entry.tries);
    appendHealthEvent(entry.sourceID, "staging_set_aside", HealthSeverity::warning,
                      lastPathComponent(entry.candidatePath) + " is set aside: the broker was ended " +
                          std::to_string(entry.endings) +
                          " times while it copied this file into the staging folder (the disk may be too "
                          "slow or failing). It is tried again in " +
                          durationText(delay) +
                          ", at once when its folder is scanned, and as a new version once it changes; the "
                          "other files go on being captured.");
}

void BrokerStagingService::recoverInterruptedCopies() {
    if (recoveredInterruptedCopies_.exchange(true)) {
        return;
    }
    // A shortage of room that an ended broker told goes on until this one copies again.
    admission_.resumeToldShortage();
    // What an ended broker kept in hand was copied before the copies it left under way.
    spool_.queueRowsLeftInHand();
    try {
        // A copy whose row an ended broker kept in hand before it could take back its note: the
        // row is its record, and the copy is not handed on a second time.
        const std::set<std::string> stagedInHand = spool_.stagedNamesInHand();
        const auto endedNow =
            InterruptedStagingRecord(interruptedCopiesRecordURL(), fileManager_)
                .countInterruptedCopies(
                    clock_.now(), [&](const auto& entry) { return settleEndedCopy(entry, stagedInHand); },
                    [this](const auto& entry) {
                        return isSameFile(entry.candidatePath, entry, fileManager_);
                    });
        for (const auto& entry : endedNow) {
            reportInterruption(entry);
        }
    } catch (const std::exception& error) {
        warn("broker_staging_interruptions",
             "The copies that an ended broker left under way could not be counted.",
             {{"error", error.what()}});
    }
    removeUnfinishedCopies();
    sweepCopiesWithoutRow();
}

void BrokerStagingService::sweepCopiesWithoutRow() {
    const std::filesystem::path& folder = storagePaths_.stagingDirectory();
    std::vector<std::string> names;
    try {
        for (const auto& item : fileManager_.contentsOfDirectory(folder, /*skipsHiddenFiles=*/true)) {
            std::string name = lastPathComponent(item.native());
            if (const auto status = itemStatus(item, fileManager_);
                status && status->isRegularFile() && SnapshotIngestor::isStagingQueueFileName(name)) {
                names.push_back(std::move(name));
            }
        }
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::no_such_file_or_directory) {
            warn("broker_staging_refused", "The staging folder could not be listed for copies without a row.",
                 {{"error", error.what()}});
        }
        return;
    }
    if (names.empty()) {
        return;
    }
    // Read in the order a copy's name moves on (its note under way, its row in hand, its row in the
    // queue, each written before the one before it is taken back), so a copy that another process
    // makes meanwhile is found in one of them.
    std::set<std::string> named;
    try {
        for (const auto& entry :
             InterruptedStagingRecord(interruptedCopiesRecordURL(), fileManager_).load()) {
            if (entry.underWay) {
                named.insert(entry.stagedName);
            }
        }
        named.merge(spool_.stagedNamesInHand());
        const MetadataStore::WaitLimit brief(HeldDatabaseWrites::briefWait);
        for (auto& name : stagedCandidateRepository_.namedStagedFiles(names)) {
            named.insert(std::move(name));
        }
    } catch (const std::exception& error) {
        warn("broker_staging_refused",
             "The copies in the staging folder could not be told from those without a row; none is "
             "taken out now.",
             {{"error", error.what()}});
        return;
    }
    std::vector<std::string> removed;
    for (const auto& name : names) {
        if (named.contains(name)) {
            continue;
        }
        try {
            fileManager_.removeFile(folder / name);
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::no_such_file_or_directory) {
                warn("broker_staging_refused",
                     "A copy in the staging folder without a row could not be taken out.",
                     {{"error", error.what()}, {"staged_relative_path", name}});
                continue;
            }
        }
        removed.push_back(name);
    }
    if (removed.empty()) {
        return;
    }
    std::string list;
    {
        const std::lock_guard lock(sweptMutex_);
        for (const auto& name : removed) {
            sweptCopies_.insert(name);
            list += (list.empty() ? "" : ", ") + name;
        }
    }
    warn("broker_staging_refused",
         "Took out the copies in the staging folder that no row names (an ended broker could not write "
         "their rows); their versions are copied again when they are offered.",
         {{"removed_count", std::to_string(removed.size())}, {"removed_files", list}});
}

void BrokerStagingService::removeUnfinishedCopies() {
    std::vector<std::string> removed;
    try {
        for (const auto& item :
             fileManager_.contentsOfDirectory(storagePaths_.stagingDirectory(), /*skipsHiddenFiles=*/true)) {
            const std::string name = lastPathComponent(item.native());
            if (!name.ends_with(".partial")) {
                continue;
            }
            try {
                fileManager_.removeFile(item);
                removed.push_back(name);
            } catch (const std::system_error& error) {
                warn("broker_staging_interruptions",
                     "An unfinished copy in the staging folder could not be removed.",
                     {{"path", item.native()}, {"error", error.what()}});
            }
        }
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::no_such_file_or_directory && diagnosticsLogger_) {
            diagnosticsLogger_->append("broker_staging_interruptions", HealthSeverity::warning,
                                       "The staging folder could not be listed for unfinished copies.",
                                       {{"error", error.what()}});
        }
    }
    if (!removed.empty()) {
        std::string names;
        for (const auto& name : removed) {
            names += (names.empty() ? "" : ", ") + name;
        }
        log("broker_staging_interruptions",
            "Removed the unfinished copies that an ended broker left in the staging folder.",
            {{"removed_count", std::to_string(removed.size())}, {"removed_files", names}});
    }
}

std::optional<StagedCandidate> BrokerStagingService::identicalCopy(const std::filesystem::path& candidateURL,
                                                                   bool whileWaiting) const {
    // The same file, untouched since it was copied (its status change time moves with any write,
    // and a write within the grain of its times is told by its content).
    const auto last = lastCopies_.copyOfCurrentVersion(candidateURL);
    if (!last) {
        return std::nullopt;
    }
    if (whileWaiting) {
        // The helper removes a staged file once its snapshot is committed, or once its row has
        // failed for good.
        const auto staged =
            itemStatus(storagePaths_.stagingDirectory() / last->row.stagedRelativePath, fileManager_);
        if (!staged || !staged->isRegularFile()) {
            return std::nullopt;
        }
    }
    return last->row;
}

std::optional<LastStagedCopies::Copy> BrokerStagingService::rememberCopy(
    const std::filesystem::path& candidateURL, const FileStatus& copied, Date began,
    const StagedCandidate& row) {
    auto earlier = lastCopies_.last(candidateURL);
    try {
        lastCopies_.remember(candidateURL, LastStagedCopies::Copy{copied, began, std::nullopt, row});
    } catch (const std::exception& error) {
        warn("broker_staging_identical_copy",
             "The copy just staged could not be remembered; an unchanged file may be copied once more.",
             {{"candidate_path", candidateURL.native()}, {"error", error.what()}});
    }
    return earlier;
}

void BrokerStagingService::forgetCopy(const std::filesystem::path& candidateURL,
                                      const std::optional<LastStagedCopies::Copy>& earlier) {
    try {
        lastCopies_.restore(candidateURL, earlier);
    } catch (const std::exception& error) {
        warn("broker_staging_identical_copy",
             "A copy whose row could be neither queued nor kept could not be forgotten; its file is copied "
             "again once it changes.",
             {{"candidate_path", candidateURL.native()}, {"error", error.what()}});
    }
}

BrokerStagingService::StagedCopy BrokerStagingService::stageCandidate(
    const std::filesystem::path& candidateURL, const UUID& sourceID, bool tryNow,
    std::stop_token copyStopToken) {
    // A scan copies again a file whose copy has gone its way; a watched version is recorded once.
    auto identical = identicalCopy(candidateURL, /*whileWaiting=*/tryNow);
    if (identical && wasSwept(identical->stagedRelativePath)) {
        // Its copy was taken out at the start, without a row: the version was never recorded.
        forgetCopy(candidateURL, std::nullopt);
        log("broker_staging_identical_copy",
            "The last copy of a recovery file was taken out of the staging folder without its row: it is "
            "copied again.",
            {{"candidate_path", candidateURL.native()},
             {"staged_relative_path", identical->stagedRelativePath}});
        identical.reset();
    }
    if (identical) {
        log("broker_staging_identical_copy",
            tryNow ? "A recovery file is unchanged since its last copy, which still waits in the "
                     "staging folder: it is not copied again."
                   : "A recovery file is unchanged since its last copy: it is not copied again.",
            {{"candidate_path", candidateURL.native()},
             {"staged_relative_path", identical->stagedRelativePath}});
        return StagedCopy{std::move(*identical), /*copied=*/false, /*inHand=*/false};
    }
    const auto offer = tryNow ? StagingRoomAdmission::Offer::scan : StagingRoomAdmission::Offer::watched;
    const auto room = admission_.admit(candidateURL, spool_.inHand(), offer);
    if (!room) {
        if (offer == StagingRoomAdmission::Offer::watched) {
            lookAtRoomWhileFilesWait();
        }
        throw CandidateDeferred(clock_.now() + StagingRoomPolicy::retryPause, /*forRoom=*/true);
    }
    const StagingManager staging(storagePaths_, uuidSource_, fileManager_);
    const std::filesystem::path stagedURL = staging.newCopyURL(candidateURL);
    const std::string stagedName = lastPathComponent(stagedURL.native());
    const auto begun = beginNotedCopy(candidateURL, sourceID, stagedName, tryNow);
    if (begun.setAsideUntil) {
        throw CandidateDeferred(*begun.setAsideUntil);
    }
    if (begun.endings > 0) {
        // Its earlier copies were cut short: this one may wait longer on the disk before the
        // broker's heartbeat is withheld.
        allowCurrentWorkToStall(StagingInterruptionPolicy::stallLimit(begun.endings));
    }
    // The note is taken back once the row is queued or kept in hand (its record on the disk), or
    // the copy has failed and left no file: a broker ended in between leaves it under way, with
    // the staged name that tells the next broker what it left. A copy that could not be taken out
    // keeps its note (`kept`), so the next broker hands it on.
    struct NoteEnd {
        BrokerStagingService& service;
        const std::filesystem::path& candidate;
        bool succeeded = false;
        bool kept = false;
        ~NoteEnd() {
            if (!kept) {
                service.endNotedCopy(candidate, succeeded);
            }
        }
    } noteEnd{*this, candidateURL};
    FileStatus copied;
    const Date copyBegan = clock_.now();  // what its file's times are weighed against when offered again
    for (int attempt = 1;; ++attempt) {
        try {
            // Streams the candidate (opened without following a link, regular files only) into
            // "<name>.partial", syncs it, renames it without replacing and syncs the folder, so the
            // file is on the disk before its row exists; a failed or stopped copy, and one of a
            // candidate that changed meanwhile, leaves neither name behind (so the next attempt
            // may use the same name).
            copied = staging.stageCopy(candidateURL, stagedURL, copyStopToken);
            break;
        } catch (const SourceChangedDuringCopyError&) {
            if (attempt >= changedCandidateCopyAttempts) {
                throw;
            }
        } catch (const std::system_error& error) {
            if (!isNoRoom(error.code())) {
                throw;
            }
            // The file system filled up meanwhile (another program): passed over as for room.
            throw passOverForRoom(candidateURL, offer);
        }
    }
    // The row tells of the version in the copy: the size and modification time that held while it
    // was copied, whatever the file has become since.
    StagedCandidate row;
    row.id = uuidSource_.next();
    row.sourceID = sourceID;
    row.originalDisplayPath = candidateURL.native();
    row.stagedRelativePath = stagedName;
    row.observedSize = copied.size;
    row.observedMtime = copied.modificationDate;
    row.status = StagedCandidateStatus::staged;
    row.attemptCount = 0;
    row.stagedAt = clock_.now();
    row.updatedAt = clock_.now();
    // Remembered before its row is queued or kept: a broker ended in between leaves the copy noted
    // as under way, which the next broker queues, and that one copies the same version no more.
    const auto earlier = rememberCopy(candidateURL, copied, copyBegan, row);
    StagedRowSpool::Queued queued = StagedRowSpool::Queued::notKept;
    std::exception_ptr refusal;
    bool refusedForRoom = false;
    try {
        queued = spool_.queueOrKeepInHand(row);
    } catch (const MetadataStoreError& error) {
        refusal = std::current_exception();
        refusedForRoom = error.isFileSystemFull();
    } catch (const std::system_error& error) {
        refusal = std::current_exception();
        refusedForRoom = isNoRoom(error.code());
    } catch (...) {
        refusal = std::current_exception();
    }
    if (refusal || queued == StagedRowSpool::Queued::notKept) {
        // Neither queued nor kept in hand: no copy stays without its row. The copy is taken out and
        // forgotten, and its version is offered again (a refusal for room counts as passed over for
        // room); any other failure of the database reaches the caller, which offers it again too.
        forgetCopy(candidateURL, earlier);
        noteEnd.kept = !removeCopyWithoutRow(stagedURL, row, refusal);
        if (refusal && !refusedForRoom) {
            std::rethrow_exception(refusal);
        }
        if (refusedForRoom) {
            throw passOverForRoom(candidateURL, offer);
        }
        throw CandidateDeferred(clock_.now() + StagingRoomPolicy::retryPause);
    }
    noteEnd.succeeded = true;
    return StagedCopy{std::move(row), /*copied=*/true, /*inHand=*/queued == StagedRowSpool::Queued::inHand};
}

bool BrokerStagingService::removeCopyWithoutRow(const std::filesystem::path& stagedURL,
                                                const StagedCandidate& row,
                                                const std::exception_ptr& refusal) {
    std::string cause = "the database was held and its row could not be kept in hand";
    if (refusal) {
        try {
            std::rethrow_exception(refusal);
        } catch (const std::exception& error) {
            cause = error.what();
        } catch (...) {
            cause = "unknown error";
        }
    }
    RuntimeDiagnosticsLogger::Details details{{"candidate_path", row.originalDisplayPath},
                                              {"error", cause},
                                              {"staged_relative_path", row.stagedRelativePath}};
    try {
        fileManager_.removeFile(stagedURL);
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::no_such_file_or_directory) {
            details.insert_or_assign("error", cause + "; " + error.what());
            warn("broker_staging_refused",
                 "The row of a staged copy could be neither queued nor kept in hand, and the copy "
                 "could not be taken out of the staging folder; it stays noted as under way, and the "
                 "next broker queues it.",
                 details);
            return false;
        }
    }
    warn("broker_staging_refused",
         "The row of a staged copy could be neither queued nor kept in hand: the copy is taken out of the "
         "staging folder, and its version is offered again.",
         details);
    return true;
}

std::optional<StagedCandidate> BrokerStagingService::stageWatchedCandidate(
    const RecoverySource& source, const std::filesystem::path& candidateURL) {
    if (!isConfirmedAndEnabled(source) || candidateClassifier_.isInkvaultManagedArtifact(candidateURL) ||
        !candidateClassifier_.isLikelyRecoveryFile(candidateURL, source.sourceType)) {
        return std::nullopt;
    }
    // The copy itself runs to its end: a change of the file that replaces this task is a new
    // version, staged as such, while this one is already being read.
    StagedCopy staged = stageCandidate(candidateURL, source.id, /*tryNow=*/false, /*copyStopToken=*/{});
    if (!staged.copied) {
        return std::move(staged.row);
    }
    // Told once its row is queued or in hand; what becomes of the event fails nothing.
    appendHealthEvent(source.id, "broker_watch_staged_candidate", HealthSeverity::info,
                      "Broker staged " + lastPathComponent(candidateURL.native()) + " for helper ingest.");
    log("broker_watch_staged_candidate",
        staged.inHand ? "Broker staged a watched recovery candidate; its row is kept in hand until the "
                        "database takes it."
                      : "Broker staged a watched recovery candidate into the shared staging queue.",
        {{"candidate_path", candidateURL.native()},
         {"source_id", source.id.uuidString()},
         {"staged_relative_path", staged.row.stagedRelativePath}});
    return std::move(staged.row);
}

void BrokerStagingService::claimStagingWith(StagingClaim claim) {
    stagingClaim_ = std::move(claim);
}

BrokerScanResult BrokerStagingService::scanSourceNow(const UUID& sourceID, std::stop_token stopToken) {
    const auto interruption = recoverySourceRepository_.interruptStatementsOnStop(stopToken);
    const auto loaded = recoverySourceRepository_.source(sourceID);
    if (!loaded) {
        throw BrokerStagingServiceError();
    }
    const auto claim = stagingClaim_.take ? stagingClaim_.take() : nullptr;
    const RecoverySource& source = *loaded;
    if (!isConfirmedAndEnabled(source)) {
        return {};
    }
    // The scan's own writes never wait for the database; a hold is told once.
    bool heldSaid = false;

    const auto access = bookmarkAccessManager_.acquireAccess(source, ProtectedFolderAccessReason::scanSource);
    if (!access) {
        writeScanStatus(source.id, RecoverySourceStatus::needsPermission, "permission_denied",
                        permissionDeniedMessage, std::nullopt, std::nullopt, heldSaid);
        appendHealthEvent(source.id, "source_permission_denied", HealthSeverity::warning,
                          permissionDeniedMessage);
        BrokerScanResult refused;
        refused.unreadableFolder = UnreadableRecoveryFolder{RecoverySourceStatus::needsPermission,
                                                            "permission_denied", permissionDeniedMessage};
        return refused;
    }
    const ProtectedFolderAccessLease lease(*access, source.id, ProtectedFolderAccessReason::scanSource,
                                           diagnosticsLogger_.get());

    const auto validation = bookmarkAccessManager_.validate(source, access->url, fileManager_);
    if (!validation.isUsable()) {
        writeScanStatus(source.id, RecoverySourceStatus::needsAttention, validation.errorCode,
                        validation.errorMessage, std::nullopt, std::nullopt, heldSaid);
        BrokerScanResult invalid;
        invalid.unreadableFolder = UnreadableRecoveryFolder{RecoverySourceStatus::needsAttention,
                                                            validation.errorCode, validation.errorMessage};
        return invalid;
    }
    const std::filesystem::path& folder = *validation.resolvedURL;
    writeScanStatus(source.id, RecoverySourceStatus::processing, std::nullopt, std::nullopt, clock_.now(),
                    clock_.now(), heldSaid);

    BrokerScanResult result;
    try {
        result = stageFolder(source, folder, stopToken);
    } catch (const CancellationError&) {
        // Stopped by its caller, not failed: what is queued stays queued, and the source is left
        // ready. The cancellation is what the caller learns, whatever becomes of this update.
        try {
            writeScanStatus(source.id, RecoverySourceStatus::ready, std::nullopt, std::nullopt, clock_.now(),
                            std::nullopt, heldSaid);
        } catch (...) {
        }
        throw;
    }
    writeScanStatus(source.id, RecoverySourceStatus::ready, std::nullopt, std::nullopt, clock_.now(),
                    clock_.now(), heldSaid);

    const std::string directoryPath = folder.native();
    const std::string sourceText = source.id.uuidString();
    if (result.stagedCount > 0) {
        appendHealthEvent(
            source.id, "broker_scan_staged_candidates", HealthSeverity::info,
            "Broker staged " + counted(result.stagedCount, "recovery file") + " for helper ingest.");
        log("broker_scan_staged_candidates",
            "Broker staged recovery candidates into the shared staging queue.",
            {{"directory_path", directoryPath},
             {"source_id", sourceText},
             {"staged_count", std::to_string(result.stagedCount)}});
    } else if (result.managedArtifactsSkippedCount > 0) {
        appendHealthEvent(
            source.id, "broker_scan_skipped_managed_artifacts", HealthSeverity::info,
            "Broker scan skipped " +
                counted(result.managedArtifactsSkippedCount, "Quillstash-managed recovery artifact") + ".");
        log("broker_scan_skipped_managed_artifacts",
            "Broker scan skipped Quillstash-managed artifacts instead of re-importing them.",
            {{"directory_path", directoryPath},
             {"managed_artifact_count", std::to_string(result.managedArtifactsSkippedCount)},
             {"source_id", sourceText}});
    } else {
        log("broker_scan_no_candidates", "Broker scan found no candidate recovery files to stage.",
            {{"directory_path", directoryPath}, {"source_id", sourceText}});
    }
    return result;
}

BrokerScanResult BrokerStagingService::stageFolder(const RecoverySource& source,
                                                   const std::filesystem::path& folder,
                                                   const std::stop_token& stopToken) {
    const auto listed = listCandidateEntries(folder, source.sourceType, fileManager_);
    BrokerScanResult result;
    for (const auto& file : listed) {
        if (candidateClassifier_.isInkvaultManagedArtifact(file)) {
            ++result.managedArtifactsSkippedCount;
        }
    }
    const auto selected = selectRecoveryCandidates(listed, source.sourceType, candidateClassifier_);
    auto beaten = std::chrono::steady_clock::now();
    for (const auto& candidate : selected) {
        throwIfStopRequested(stopToken);
        if (stagingClaim_.beat && std::chrono::steady_clock::now() - beaten >= scanBeatInterval) {
            stagingClaim_.beat();
            beaten = std::chrono::steady_clock::now();
        }
        // A scan is asked for: a candidate set aside is tried now too.
        // Counted as staged whether its row is queued, in hand, or that of an identical copy waiting.
        try {
            (void)stageCandidate(candidate, source.id, /*tryNow=*/true, stopToken);
        } catch (const CandidateDeferred&) {
            continue;  // passed over for room, and told so
        }
        ++result.stagedCount;
    }
    return result;
}

void BrokerStagingService::writeScanStatus(const UUID& sourceID, RecoverySourceStatus status,
                                           const std::optional<std::string>& errorCode,
                                           const std::optional<std::string>& errorMessage,
                                           std::optional<Date> lastActivityAt,
                                           std::optional<Date> lastSuccessfulAccessAt, bool& scanHeldSaid) {
    const auto refused = heldDatabaseWrites_->write([&] {
        recoverySourceRepository_.updateStatus(sourceID, status, errorCode, errorMessage, lastActivityAt,
                                               std::nullopt, lastSuccessfulAccessAt);
    });
    if (refused && !std::exchange(scanHeldSaid, true)) {
        warn("broker_staging_busy",
             "The database is held: the scan goes on without recording the source's status.",
             {{"error", refused->what()}, {"source_id", sourceID.uuidString()}});
    }
}

void BrokerStagingService::appendHealthEvent(const UUID& sourceID, const std::string& eventType,
                                             HealthSeverity severity, const std::string& message) {
    spool_.appendHealthEvent(
        HealthEvent{uuidSource_.next(), sourceID, eventType, severity, message, clock_.now()});
}

void BrokerStagingService::warn(std::string_view category, std::string_view message,
                                const RuntimeDiagnosticsLogger::Details& details) {
    if (diagnosticsLogger_) {
        diagnosticsLogger_->append(category, HealthSeverity::warning, message, details);
    }
}

void BrokerStagingService::log(std::string_view category, std::string_view message,
                               const RuntimeDiagnosticsLogger::Details& details) {
    if (diagnosticsLogger_) {
        diagnosticsLogger_->append(category, HealthSeverity::info, message, details);
    }
}

}  // namespace inkvault
