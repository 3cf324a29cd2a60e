#include "InkvaultCore/watch/StagingRoomAdmission.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "InkvaultCore/model/StagingRoom.hpp"
#include "platform/SafeFileIO.hpp"

namespace inkvault {

StagingRoomAdmission::StagingRoomAdmission(StoragePaths storagePaths,
                                           StagedCandidateRepository stagedCandidateRepository,
                                           std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
                                           const Clock& clock, const FileManager& fileManager)
    : storagePaths_(std::move(storagePaths)),
      stagedCandidateRepository_(std::move(stagedCandidateRepository)),
      diagnosticsLogger_(std::move(diagnosticsLogger)),
      clock_(clock),
      fileManager_(fileManager) {}

StagingRoomAdmission::Reservation::Reservation(StagingRoomAdmission& admission, std::uint64_t bytes)
    : admission_(&admission), bytes_(bytes) {}

StagingRoomAdmission::Reservation::Reservation(Reservation&& other) noexcept
    : admission_(std::exchange(other.admission_, nullptr)), bytes_(other.bytes_) {}

StagingRoomAdmission::Reservation::~Reservation() {
    if (admission_ != nullptr) {
        const std::lock_guard lock(admission_->roomMutex_);
        admission_->bytesUnderWay_ -= bytes_;
    }
}

std::filesystem::path StagingRoomAdmission::recordURL() const {
    return storagePaths_.stagingDirectory() / PassedOverVersionsRecord::fileName;
}

void StagingRoomAdmission::resumeToldShortage() {
    try {
        if (auto told = PassedOverVersionsRecord(storagePaths_.stagingDirectory(), fileManager_).load();
            told && !told->resumedAt) {
            const std::lock_guard lock(roomMutex_);
            passedOver_ = std::move(told);
        }
    } catch (const std::exception& error) {
        warn("broker_staging_room", "The versions passed over for room could not be read.",
             {{"error", error.what()}});
    }
}

std::optional<StagingRoomAdmission::Reservation> StagingRoomAdmission::admit(
    const std::filesystem::path& candidateURL, const StagedRowSpool::InHand& inHand) {
    std::size_t rowsWaiting = inHand.rows;
    // The newest version of each file copied or passed over while rows wait must find room once
    // they have gone in: one version of each file's last size is kept free for it.
    std::map<std::string, std::uint64_t> newestSizes = inHand.newestCopyBytes;
    bool shortage = false;
    {
        const std::lock_guard lock(roomMutex_);
        shortage = passedOver_ && !passedOver_->resumedAt;
        for (const auto& [path, size] : passedOverSizes_) {
            newestSizes.insert_or_assign(path, size);
        }
    }
    std::uint64_t reserved = 0;
    for (const auto& [path, size] : newestSizes) {
        reserved += size;
    }
    const auto status = itemStatus(candidateURL, fileManager_);
    const std::uint64_t size = status && status->size > 0 ? static_cast<std::uint64_t>(status->size) : 0;
    std::optional<FileSystemSpace> space;
    std::uint64_t journalBytes = StagingRoomPolicy::journalLimit;
    if (rowsWaiting > 0 || shortage) {
        // The rows queued and not yet captured need their room as much as those in hand: their
        // capture writes to the database too. A read, which waits for no writer.
        try {
            rowsWaiting += static_cast<std::size_t>(
                std::max<std::int64_t>(0, stagedCandidateRepository_.uncapturedCount()));
        } catch (const std::exception&) {
            // Not known: the rows in hand alone count.
        }
        space = fileManager_.fileSystemSpace(storagePaths_.stagingDirectory());
        std::filesystem::path journal = storagePaths_.metadataDatabaseURL();
        journal += "-wal";
        const auto journalStatus = itemStatus(journal, fileManager_);
        journalBytes =
            journalStatus ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, journalStatus->size)) : 0;
    }
    const std::lock_guard lock(roomMutex_);
    // Without rows waiting, or when the room cannot be told, the copy is made as always.
    const StagingRoomPolicy::Needs needs{space ? space->totalBytes : 0, rowsWaiting, reserved, journalBytes};
    if (!space || StagingRoomPolicy::leavesRoom(needs, space->availableBytes, size, bytesUnderWay_)) {
        if (passedOver_ && !passedOver_->resumedAt) {
            endShortage(rowsWaiting);
        }
        bytesUnderWay_ += size;
        return Reservation(*this, size);
    }
    // Passed over: counted once per version (a later offer of the same one is the same version).
    const Date now = clock_.now();
    const std::string version = candidateURL.native() + "\t" + std::to_string(size) + "\t" +
                                std::to_string(status ? status->modificationDate.timeIntervalSince1970() : 0);
    const bool startsShortage = !passedOver_ || passedOver_->resumedAt;
    if (startsShortage) {
        passedOver_ = PassedOverVersions{};
        passedOver_->firstPassedOverAt = now;
        passedOverVersions_.clear();
        passedOverSizes_.clear();
    }
    passedOverSizes_.insert_or_assign(candidateURL.native(), size);
    const std::uint64_t floor = StagingRoomPolicy::floor(needs);
    if (!passedOverVersions_.insert(version).second) {
        return std::nullopt;
    }
    passedOver_->count += 1;
    passedOver_->lastPassedOverAt = now;
    passedOver_->lastCandidatePath = candidateURL.native();
    passedOver_->availableBytes = space->availableBytes;
    passedOver_->floorBytes = floor;
    try {
        PassedOverVersionsRecord(storagePaths_.stagingDirectory(), fileManager_).save(*passedOver_);
    } catch (const std::exception& error) {
        if (startsShortage) {
            warn("broker_staging_room", "The versions passed over for room could not be recorded.",
                 {{"error", error.what()}});
        }
    }
    if (startsShortage) {
        warn("broker_staging_room",
             "The storage volume has too little room while the database is held and rows wait: new versions "
             "are passed over, not copied, until room is back or the rows have gone in; the newest version "
             "of each file is captured then.",
             {{"available_bytes", std::to_string(space->availableBytes)},
              {"candidate_path", candidateURL.native()},
              {"copy_bytes", std::to_string(size)},
              {"floor_bytes", std::to_string(floor)},
              {"rows_waiting", std::to_string(rowsWaiting)}});
    }
    return std::nullopt;
}

void StagingRoomAdmission::endShortage(std::size_t rowsWaiting) {
    passedOver_->resumedAt = clock_.now();
    passedOverSizes_.clear();
    try {
        PassedOverVersionsRecord(storagePaths_.stagingDirectory(), fileManager_).save(*passedOver_);
    } catch (const std::exception& error) {
        warn("broker_staging_room", "The end of the versions passed over for room could not be recorded.",
             {{"error", error.what()}});
    }
    log("broker_staging_room",
        rowsWaiting == 0
            ? "The rows kept while the database was held have been captured: copying goes on, and "
              "the newest version of each file passed over is captured now."
            : "The storage volume has room again: copying goes on, and the newest version of each "
              "file passed over is captured now.",
        {{"passed_over_count", std::to_string(passedOver_->count)}});
}

void StagingRoomAdmission::warn(std::string_view category, std::string_view message,
                                const RuntimeDiagnosticsLogger::Details& details) {
    if (diagnosticsLogger_) {
        diagnosticsLogger_->append(category, HealthSeverity::warning, message, details);
    }
}

void StagingRoomAdmission::log(std::string_view category, std::string_view message,
                               const RuntimeDiagnosticsLogger::Details& details) {
    if (diagnosticsLogger_) {
        diagnosticsLogger_->append(category, HealthSeverity::info, message, details);
    }
}

}  // namespace inkvault
