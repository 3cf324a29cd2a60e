/*
 * Decides whether a copy may start by weighing it against the free space of the staging volume,
 * and keeps the account of those refused. `admit` measures the volume and the queue without the
 * lock, then under `roomMutex_` settles the waiting list, weighs the copy and either reserves its
 * bytes or passes the version over. A `Reservation` keeps its bytes counted until it is destroyed,
 * so copies that start together see each other. The waiting list, the copies under way and the
 * account change only under that lock, and the account is saved after they change.
 */
#include "InkvaultCore/watch/StagingRoomAdmission.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "InkvaultCore/store/HeldDatabaseWrites.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/SafeFileIO.hpp"

namespace inkvault {
namespace {

constexpr std::string_view logCategory = "broker_staging_room";

// A missing file or a size that is not positive counts as 0, so a negative size never turns into a
// huge unsigned one.
std::uint64_t bytesOf(const std::optional<FileStatus>& status) {
    return status && status->size > 0 ? static_cast<std::uint64_t>(status->size) : 0;
}

}  // namespace

// The clock and the file manager are kept by reference and must outlive this object.
StagingRoomAdmission::StagingRoomAdmission(StoragePaths storagePaths,
                                           StagedCandidateRepository stagedCandidateRepository,
                                           std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
                                           const Clock& clock, const FileManager& fileManager)
    : storagePaths_(std::move(storagePaths)),
      stagedCandidateRepository_(std::move(stagedCandidateRepository)),
      diagnosticsLogger_(std::move(diagnosticsLogger)),
      clock_(clock),
      fileManager_(fileManager) {}

// Adds nothing to the sums itself; `reserve` does that first, and the destructor takes it back.
StagingRoomAdmission::Reservation::Reservation(StagingRoomAdmission& admission, std::uint64_t bytes)
    : admission_(&admission), bytes_(bytes) {}

// The source is left without an admission, so the bytes are given back once, by the last holder.
StagingRoomAdmission::Reservation::Reservation(Reservation&& other) noexcept
    : admission_(std::exchange(other.admission_, nullptr)), bytes_(other.bytes_) {}

// A moved-from reservation must return before the lock: `admit` destroys one while it holds
// `roomMutex_`, which cannot be taken twice. A live one must be destroyed without that lock held,
// and before the admission itself.
StagingRoomAdmission::Reservation::~Reservation() {
    if (admission_ == nullptr) {
        return;
    }
    const std::lock_guard lock(admission_->roomMutex_);
    admission_->bytesUnderWay_ -= bytes_;
    // Erases one element by iterator. Erasing by value would drop every copy of that size: with
    // two copies of 500 bytes under way, the end of one must leave the other counted.
    admission_->copiesUnderWay_.erase(admission_->copiesUnderWay_.find(bytes_));
}

std::filesystem::path StagingRoomAdmission::recordURL() const {
    return storagePaths_.stagingDirectory() / PassedOverVersionsRecord::fileName;
}

void StagingRoomAdmission::resumeToldShortage() {
    try {
        if (auto told = PassedOverVersionsRecord(storagePaths_.stagingDirectory(), fileManager_).load();
            told && !told->resumedAt) {
            // `waiting_` is not restored, since the record holds only the account. With
            // `passedOver_` set and not resumed, the next version passed over adds to this
            // shortage and gives no second warning.
            const std::lock_guard lock(roomMutex_);
            // Copied before the move below, so that `saveAccount` writes only once something
            // differs from what is on the disk.
            savedAccount_ = told;
            passedOver_ = std::move(told);
        }
    } catch (const std::exception& error) {
        warn("The versions passed over for room could not be read.", {{"error", error.what()}});
    }
}

// Must be called without `roomMutex_`, which it takes itself for a moment. The database and file
// reads stay outside the lock, so a slow disk does not hold up other checks, and the callers must
// allow for a list that changed meanwhile.
StagingRoomAdmission::Measure StagingRoomAdmission::measure(const StagedRowSpool::InHand& inHand) {
    Measure room;
    room.rowsWaiting = inHand.rows;
    room.largestWaitingBytes = inHand.largestCopyBytes;
    room.newestInHandBytes = inHand.newestCopyBytes;
    for (const auto& [file, newest] : room.newestInHandBytes) {
        room.newestInHandTotal += newest;
    }
    try {
        // The rows queued and not yet captured need their room as much as those in hand: their
        // capture writes to the database too. A read, which waits for no writer; one that holds the
        // database for itself is not waited for long.
        const MetadataStore::WaitLimit brief(HeldDatabaseWrites::briefWait);
        const auto queued = stagedCandidateRepository_.uncaptured();
        room.rowsWaiting += static_cast<std::size_t>(std::max<std::int64_t>(0, queued.count));
        room.largestWaitingBytes =
            std::max(room.largestWaitingBytes,
                     static_cast<std::uint64_t>(std::max<std::int64_t>(0, queued.largestObservedSize)));
    } catch (const std::exception&) {
        // Not known: the rows in hand alone count.
    }
    room.space = fileManager_.fileSystemSpace(storagePaths_.stagingDirectory());
    std::filesystem::path journal = storagePaths_.metadataDatabaseURL();
    // `+=` appends to the file name itself, where `/=` would make a path below the database. A
    // journal that is not there counts as 0 bytes.
    journal += "-wal";
    room.journalBytes = bytesOf(itemStatus(journal, fileManager_));
    std::vector<std::string> waitingPaths;
    {
        // Only the paths are copied under the lock; the files are looked at after it is released.
        const std::lock_guard lock(roomMutex_);
        for (const auto& file : waiting_) {
            waitingPaths.push_back(file.path);
        }
    }
    for (const auto& path : waitingPaths) {
        const auto status = itemStatus(path, fileManager_);
        // An entry holding nothing means gone, which includes a path that is no longer a regular
        // file; an empty file holds 0 and still waits.
        room.waitingNow.insert_or_assign(path, status && status->isRegularFile()
                                                   ? std::optional<std::uint64_t>(bytesOf(status))
                                                   : std::nullopt);
    }
    return room;
}

// Each path may be added at most once to the same `Together`, or its copy in hand would be
// replaced twice. Example: with 300 bytes in hand for this file, a copy of 500 adds 500 and
// replaces 300, so the newest versions grow by 200. For another file, while rows are in hand, they
// grow by the whole 500.
StagingRoomAdmission::Together StagingRoomAdmission::adding(const Measure& room, Together together,
                                                           const std::string& path, std::uint64_t bytes) {
    together.copies += 1;
    together.bytes += bytes;
    together.largestBytes = std::max(together.largestBytes, bytes);
    // While rows are in hand the copy goes in hand too, as its file's last copy there.
    if (const auto inHand = room.newestInHandBytes.find(path); inHand != room.newestInHandBytes.end()) {
        together.newestReplaced += inHand->second;
        together.newestAdded += bytes;
    } else if (!room.newestInHandBytes.empty()) {
        together.newestAdded += bytes;
    }
    return together;
}

StagingRoomPolicy::Needs StagingRoomAdmission::needsOf(const Measure& room, const Together& together) const {
    StagingRoomPolicy::Needs needs;
    needs.volumeBytes = room.space ? room.space->totalBytes : 0;
    // Each copy under way or weighed here will leave a row waiting for its capture, so it counts
    // as one already.
    needs.rowsWaiting = room.rowsWaiting + copiesUnderWay_.size() + together.copies;
    needs.journalBytes = room.journalBytes;
    needs.largestCopyBytes = std::max(room.largestWaitingBytes, together.largestBytes);
    if (!copiesUnderWay_.empty()) {
        // The multiset is sorted, so its last element is the largest copy under way.
        needs.largestCopyBytes = std::max(needs.largestCopyBytes, *copiesUnderWay_.rbegin());
    }
    // Cannot fall below zero: what is replaced is part of the total, as each file is taken out at
    // most once.
    needs.newestVersionBytes = room.newestInHandTotal - together.newestReplaced + together.newestAdded;
    return needs;
}

bool StagingRoomAdmission::fits(const Measure& room, const Together& together) const {
    // When the room cannot be told, the copy is made as always.
    return !room.space || StagingRoomPolicy::leavesRoom(needsOf(room, together), room.space->availableBytes,
                                                        together.bytes, bytesUnderWay_);
}

// Example, taking the floor as fixed with 350 bytes to spare above it: A (900) and B (100) wait,
// and C (200) is offered. A does not fit and is skipped, B fits, and B with C makes 300, so C fits
// in its turn. A C of 300 would fit alone but not beside B, and is passed over for its turn.
StagingRoomAdmission::Turn StagingRoomAdmission::turnOf(const Measure& room, const std::string& path,
                                                        std::uint64_t bytes) const {
    Turn turn;
    turn.fitsAlone = fits(room, adding(room, Together{}, path, bytes));
    if (!turn.fitsAlone) {
        return turn;
    }
    // The files waiting ahead of it that fit, each beside those before it that fit: one that does
    // not fit holds nobody back.
    for (const auto& file : waiting_) {
        // Stops at the file itself, so only those before it count as ahead. A file that is not on
        // the list has all of it ahead.
        if (file.path == path) {
            break;
        }
        if (auto with = adding(room, turn.ahead, file.path, file.bytes); fits(room, with)) {
            turn.ahead = with;
            turn.filesAhead += 1;
        }
    }
    turn.fitsInTurn = fits(room, adding(room, turn.ahead, path, bytes));
    return turn;
}

// The sum and the set must change together, as the destructor undoes both. A copy of 0 bytes is
// entered too, since it still counts as a row to come.
StagingRoomAdmission::Reservation StagingRoomAdmission::reserve(std::uint64_t bytes) {
    bytesUnderWay_ += bytes;
    copiesUnderWay_.insert(bytes);
    return Reservation(*this, bytes);
}

std::optional<StagingRoomAdmission::Reservation> StagingRoomAdmission::admit(
    const std::filesystem::path& candidateURL, const StagedRowSpool::InHand& inHand, Offer offer) {
    const auto status = itemStatus(candidateURL, fileManager_);
    const std::uint64_t bytes = bytesOf(status);
    // Measured before the lock is taken, since `measure` locks the same mutex.
    const Measure room = measure(inHand);
    const std::string path = candidateURL.native();
    const Date now = clock_.now();

    const std::lock_guard lock(roomMutex_);
    // Has to come before the search below: it replaces the list, which would leave an iterator
    // into it dangling.
    settleWaiting(room, now, path);
    const auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                                      [&](const WaitingFile& file) { return file.path == path; });
    // A scan copies what fits now, beside the order of the files waiting.
    Turn turn;
    if (offer == Offer::scan) {
        turn.fitsAlone = fits(room, adding(room, Together{}, path, bytes));
        turn.fitsInTurn = turn.fitsAlone;
    } else {
        turn = turnOf(room, path, bytes);
    }
    if (!turn.fitsInTurn) {
        passOverVersion(candidateURL, status, room, turn, offer);
        return std::nullopt;
    }
    // Reserved under the same lock as the check, so that two copies starting at once cannot both
    // be given the same room.
    auto reservation = reserve(bytes);
    if (waiting != waiting_.end()) {
        // A scan's copy takes its file off the list as well, since the newest version is then
        // being copied either way.
        waiting_.erase(waiting);
        log("The newest version of a file passed over for room is copied now.",
            {{"candidate_path", path},
             {"copy_bytes", std::to_string(bytes)},
             {"files_waiting", std::to_string(waiting_.size())}});
    }
    // Runs after every copy let through, not only a waiting file's: a shortage started by a scan
    // leaves nobody waiting, and ends here with the next copy that fits.
    endShortageWhenNoneWaits();
    saveAccount();
    return reservation;
}

bool StagingRoomAdmission::filesWait() const {
    const std::lock_guard lock(roomMutex_);
    return !waiting_.empty();
}

// Reserves nothing: a file returned here still has to pass `admit`, which measures again and may
// refuse it if the room has gone.
std::vector<std::filesystem::path> StagingRoomAdmission::waitingFilesThatFit(
    const StagedRowSpool::InHand& inHand) {
    const Measure room = measure(inHand);
    const std::lock_guard lock(roomMutex_);
    settleWaiting(room, clock_.now(), std::string());
    // In order, each beside those before it that fit: what `turnOf` finds for each of them.
    std::vector<std::filesystem::path> fitting;
    Together ahead;
    for (const auto& file : waiting_) {
        // `ahead` grows only by files that fit, so a large one is left out without using up room
        // for the smaller ones behind it.
        if (auto with = adding(room, ahead, file.path, file.bytes); fits(room, with)) {
            ahead = with;
            fitting.emplace_back(file.path);
        }
    }
    return fitting;
}

void StagingRoomAdmission::passOver(const std::filesystem::path& candidateURL,
                                    const StagedRowSpool::InHand& inHand, Offer offer) {
    const auto status = itemStatus(candidateURL, fileManager_);
    const Measure room = measure(inHand);
    const std::lock_guard lock(roomMutex_);
    // The empty `Turn` has `fitsAlone` false, so the version is told as passed over for room, not
    // for its turn.
    passOverVersion(candidateURL, status, room, Turn{}, offer);
}

void StagingRoomAdmission::settleWaiting(const Measure& room, Date now, const std::string& offered) {
    std::vector<WaitingFile> kept;
    for (auto& file : waiting_) {
        const auto seen = room.waitingNow.find(file.path);
        // A file missing from the measure joined the list after the paths were copied; it stays,
        // with the size it joined with. Only an entry that holds nothing means the file is gone.
        if (seen != room.waitingNow.end() && !seen->second) {
            log("A file passed over for room is gone; it no longer waits to be copied.",
                {{"candidate_path", file.path}});
            continue;
        }
        if (file.path != offered && Seconds(now - file.lastOfferedAt) > StagingRoomPolicy::offerLapse) {
            log("A file passed over for room was not offered again for a while (its folder is no longer "
                "watched); it no longer waits, and is copied when it is offered again.",
                {{"candidate_path", file.path}});
            continue;
        }
        if (seen != room.waitingNow.end()) {
            file.bytes = *seen->second;
        }
        kept.push_back(std::move(file));
    }
    // Compared before the list is replaced; moving elements out of `waiting_` does not change its
    // size.
    const bool left = kept.size() != waiting_.size();
    waiting_ = std::move(kept);
    if (left) {
        endShortageWhenNoneWaits();
        saveAccount();
    }
}

void StagingRoomAdmission::passOverVersion(const std::filesystem::path& candidateURL,
                                           const std::optional<FileStatus>& status, const Measure& room,
                                           const Turn& turn, Offer offer) {
    const std::string path = candidateURL.native();
    const std::uint64_t bytes = bytesOf(status);
    // A file already on the list is not added again, so it keeps its place. A scan adds none, as
    // nothing would offer the file again.
    if (offer == Offer::watched && std::none_of(waiting_.begin(), waiting_.end(),
                                                [&](const WaitingFile& file) { return file.path == path; })) {
        waiting_.push_back(WaitingFile{path, bytes, clock_.now()});
    }
    // Counted once per version: a later offer of the same one is the same version.
    const std::string version = path + "\t" + std::to_string(bytes) + "\t" +
                                std::to_string(status ? status->modificationDate.timeIntervalSince1970() : 0);
    const bool startsShortage = !passedOver_ || passedOver_->resumedAt;
    if (startsShortage) {
        passedOver_ = PassedOverVersions{};
        passedOver_->firstPassedOverAt = clock_.now();
        // Cleared with the account, so a version counted in an earlier shortage counts again in
        // the new one.
        passedOverVersions_.clear();
    }
    // For its turn, the floor beside the files ahead of it too.
    const bool forTurn = turn.fitsAlone;
    const Together weighed = adding(room, forTurn ? turn.ahead : Together{}, path, bytes);
    // The floor is worked out with this copy included, so the number told is the one the copy was
    // weighed against.
    const std::uint64_t floor = StagingRoomPolicy::floor(needsOf(room, weighed));
    if (passedOverVersions_.insert(version).second) {
        passedOver_->count += 1;
        // Fixed when the version is first counted: one passed over for room and later for its turn
        // does not raise the turn count.
        passedOver_->turnCount += forTurn ? 1 : 0;
    }
    // The last one told as it was weighed now, whether or not it was passed over before.
    passedOver_->lastPassedOverAt = clock_.now();
    passedOver_->lastCandidatePath = path;
    passedOver_->lastPassedOverFor = forTurn ? PassedOverFor::turn : PassedOverFor::room;
    passedOver_->availableBytes = room.space ? room.space->availableBytes : 0;
    passedOver_->copyBytes = bytes;
    passedOver_->bytesUnderWay = bytesUnderWay_;
    passedOver_->filesAhead = forTurn ? static_cast<std::int64_t>(turn.filesAhead) : 0;
    passedOver_->bytesAhead = forTurn ? turn.ahead.bytes : 0;
    passedOver_->floorBytes = floor;
    saveAccount();
    if (startsShortage) {
        warn(
            "The storage volume has too little room: new versions are passed over, not copied, and the "
            "newest version of each file passed over is copied as soon as it fits beside those of the files "
            "passed over before it.",
            {{"available_bytes", std::to_string(room.space ? room.space->availableBytes : 0)},
             {"bytes_under_way", std::to_string(bytesUnderWay_)},
             {"candidate_path", path},
             {"copy_bytes", std::to_string(bytes)},
             {"floor_bytes", std::to_string(floor)},
             {"passed_over_for", std::string(rawValue(passedOver_->lastPassedOverFor))},
             {"rows_waiting", std::to_string(room.rowsWaiting)}});
    }
}

// Does nothing when no shortage is open, so callers need not check. The ended account stays in
// `passedOver_` with `resumedAt` set, which makes the next version passed over start a new one.
void StagingRoomAdmission::endShortageWhenNoneWaits() {
    if (!waiting_.empty() || !passedOver_ || passedOver_->resumedAt) {
        return;
    }
    passedOver_->resumedAt = clock_.now();
    log("Every file passed over for room has had its newest version copied, or is gone: copying goes on "
        "as before.",
        {{"passed_over_count", std::to_string(passedOver_->count)}});
}

void StagingRoomAdmission::saveAccount() {
    if (!passedOver_) {
        return;
    }
    if (!passedOver_->resumedAt) {
        // Brought up to date before the comparison below, so a change in the number of waiting
        // files is enough to write the record again.
        passedOver_->filesWaiting = static_cast<std::int64_t>(waiting_.size());
    } else {
        passedOver_->filesWaiting = 0;
    }
    // `admit` comes here for each copy it lets through; without this check each one would rewrite
    // an unchanged record.
    if (savedAccount_ == passedOver_) {
        return;
    }
    try {
        PassedOverVersionsRecord(storagePaths_.stagingDirectory(), fileManager_).save(*passedOver_);
        // Set only after the save went through, so a failed write is tried again at the next call.
        savedAccount_ = passedOver_;
        accountFailureSaid_ = false;
    } catch (const std::exception& error) {
        // A failed write does not stop the copy. It is told once, and again only after a save has
        // succeeded in between.
        if (!std::exchange(accountFailureSaid_, true)) {
            warn("The versions passed over for room could not be recorded.", {{"error", error.what()}});
        }
    }
}

// The logger may be null; the message is then dropped.
void StagingRoomAdmission::warn(std::string_view message, const RuntimeDiagnosticsLogger::Details& details) {
    if (diagnosticsLogger_) {
        diagnosticsLogger_->append(logCategory, HealthSeverity::warning, message, details);
    }
}

void StagingRoomAdmission::log(std::string_view message, const RuntimeDiagnosticsLogger::Details& details) {
    if (diagnosticsLogger_) {
        diagnosticsLogger_->append(logCategory, HealthSeverity::info, message, details);
    }
}

}  // namespace inkvault
