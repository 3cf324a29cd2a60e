#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/watch/PassedOverVersionsRecord.hpp"
#include "InkvaultCore/watch/StagedRowSpool.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

/// Which copies into `Staging` the storage volume has room for (`StagingRoomPolicy`): while rows
/// are in hand, a copy that would leave less than the floor free is not made; its version is
/// passed over, counted once, told once per shortage in the runtime log ("broker_staging_room") and
/// in `PassedOverVersionsRecord` for the command line's status and the doctor; copying goes on, told
/// so, once room is back or the rows have gone in and been captured. A copy let through counts as
/// under way until its `Reservation` ends. Thread-safe. Every file operation goes through the
/// given file manager.
class StagingRoomAdmission {
  public:
    StagingRoomAdmission(StoragePaths storagePaths, StagedCandidateRepository stagedCandidateRepository,
                         std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger, const Clock& clock,
                         const FileManager& fileManager);
    StagingRoomAdmission(const StagingRoomAdmission&) = delete;
    StagingRoomAdmission& operator=(const StagingRoomAdmission&) = delete;

    /// The room of a copy let through, counted as under way while it lives.
    class Reservation {
      public:
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&&) = delete;
        ~Reservation();

      private:
        friend class StagingRoomAdmission;
        Reservation(StagingRoomAdmission& admission, std::uint64_t bytes);

        StagingRoomAdmission* admission_;
        std::uint64_t bytes_;
    };

    /// Whether a copy of the candidate leaves the storage volume the room `StagingRoomPolicy` keeps
    /// while rows are in hand (`inHand`, as the spool knows them): its reservation when it does;
    /// nothing when its version is passed over (counted, recorded and told once per shortage).
    std::optional<Reservation> admit(const std::filesystem::path& candidateURL,
                                     const StagedRowSpool::InHand& inHand);

    /// At a broker's first pass: a shortage that an ended broker told goes on until this one
    /// copies again. A record that cannot be read is logged.
    void resumeToldShortage();

    /// Where the versions passed over for room are told.
    std::filesystem::path recordURL() const;

  private:
    /// Ends a shortage of room, when one was told: copying goes on. `roomMutex_` must be held.
    void endShortage(std::size_t rowsWaiting);
    void log(std::string_view category, std::string_view message,
             const RuntimeDiagnosticsLogger::Details& details);
    void warn(std::string_view category, std::string_view message,
              const RuntimeDiagnosticsLogger::Details& details);

    const StoragePaths storagePaths_;
    const StagedCandidateRepository stagedCandidateRepository_;
    const std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
    const Clock& clock_;
    const FileManager& fileManager_;

    /// Orders the room checks of copies that start at once; taken alone.
    std::mutex roomMutex_;
    /// The bytes of the copies being made that a room check let through.
    std::uint64_t bytesUnderWay_ = 0;  // guarded by roomMutex_
    /// The versions passed over for room since copying last went on, and what was told of them.
    std::optional<PassedOverVersions> passedOver_;  // guarded by roomMutex_
    std::set<std::string> passedOverVersions_;      // guarded by roomMutex_
    /// The size of the last version passed over of each file, for the room it needs once it may be
    /// copied.
    std::map<std::string, std::uint64_t> passedOverSizes_;  // guarded by roomMutex_
};

}  // namespace inkvault
