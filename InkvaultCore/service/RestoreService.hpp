#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultCore/capture/BlobStore.hpp"
#include "InkvaultCore/model/EnumTable.hpp"
#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/model/OfficeApplications.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/Date.hpp"
#include "platform/Errors.hpp"
#include "platform/FileManager.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// Why the entry names of a ZIP archive could not be read for an Office recovery file's name.
enum class OfficeRecoveryZIPEntryNameError { malformedArchive, unsupportedZIP64, entryTooLarge };

constexpr auto enumCases(OfficeRecoveryZIPEntryNameError) {
    using enum OfficeRecoveryZIPEntryNameError;
    return std::to_array<EnumCase<OfficeRecoveryZIPEntryNameError>>({
        {malformedArchive, "malformedArchive"},
        {unsupportedZIP64, "unsupportedZIP64"},
        {entryTooLarge, "entryTooLarge"},
    });
}

/// The exception that carries an `OfficeRecoveryZIPEntryNameError`; its text is the case's raw value.
class OfficeRecoveryZIPEntryNameException : public std::runtime_error {
  public:
    explicit OfficeRecoveryZIPEntryNameException(OfficeRecoveryZIPEntryNameError error)
        : std::runtime_error(std::string(rawValue(error))), error_(error) {}

    OfficeRecoveryZIPEntryNameError error() const { return error_; }

  private:
    OfficeRecoveryZIPEntryNameError error_;
};

/// Turns a stored snapshot back into an ordinary file: the blob is verified against its content
/// hash and copied, under a new name, into a folder the caller chose. Neither the user's document
/// nor the blob store is ever changed, and callers keep their own operation record around a
/// restore. Only a blob file found damaged (missing, or with other content than its hash) is
/// recorded here, when the service has a health event repository: a
/// "snapshot_integrity_failed" event (mirrored into the runtime log) and a "restore" log entry with
/// the details, since nothing else would ever tell of it.
///
/// Its own failures are `DomainError`s of `errorDomain` with the codes below; errors of the
/// metadata store and of the file system pass through unchanged. It keeps no state beyond its
/// collaborators, so any thread may call it; only the blob lookup waits on the store. Every file
/// operation goes through its file manager.
///
/// The verification and the copy read the blob in chunks and check their `std::stop_token` before
/// each one: a stop request ends a restore with `CancellationError`, and a copy that stops removes
/// its temporary file, so no part of a copy is left in the destination folder.
class RestoreService {
  public:
    static constexpr std::string_view errorDomain = "Inkvault.Restore";
    enum ErrorCode : int {
        blobRowMissing = 1,
        blobNotPresent = 2,
        blobFileMissing = 3,
        integrityMismatch = 4,
        unknownWordFormat = 5,
        notWordRecoverySnapshot = 7,
        notOfficeRecoverySnapshot = 8,
    };

    static constexpr std::string_view integrityFailedEventType = BlobStore::integrityFailedEventType;

    /// `fileManager`, `clock` and `uuidSource` must outlive the service. With `healthEventRepository`
    /// (and `diagnosticsLogger` for the details) damaged blob files are recorded; `clock` and
    /// `uuidSource` stamp and name those events.
    RestoreService(StoragePaths storagePaths, HistoryRepository historyRepository, BlobStore blobStore,
                   const FileManager& fileManager = FileManager::defaultManager(),
                   std::optional<HealthEventRepository> healthEventRepository = std::nullopt,
                   std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger = nullptr,
                   const Clock& clock = SystemClock::shared(),
                   UUIDSource& uuidSource = RandomUUIDSource::shared());

    /// The service's own failure of `code`, with its user-facing message.
    static DomainError error(ErrorCode code);

    /// "Restore as Copy": verifies the snapshot's blob, creates `into` (with missing parents) and
    /// copies the blob there under `restoredCopyFileName`, made unique by `uniqueDestinationURL`.
    /// Returns the copy's location. A failed lookup or verification creates no folder; the copy
    /// never replaces an item, also one that appears at the chosen name meanwhile (EEXIST).
    std::filesystem::path restoreSnapshotCopy(const SnapshotRecord& snapshot,
                                              const std::filesystem::path& into,
                                              std::stop_token stopToken = {});

    /// Writes the snapshot into an Office application's recovery folder as a file the application
    /// treats as one of its own recovery files, and returns its location. The application comes
    /// from the snapshot's source kind (code 8 for none, before anything is read or written); the
    /// blob is verified, `into` created (with missing parents), and the blob copied under
    /// `officeRecoveryFileName`, made unique by `uniqueDestinationURL`, through a temporary name
    /// and a rename that never replaces an item. The file then gets the managed-artifact marker,
    /// so the watchers never capture it and the artifact cleanup finds it, and the current time as
    /// its modification date. A failure of the marker or of the date is thrown and leaves the copy
    /// in place (unmarked, or marked without the new date).
    std::filesystem::path restoreSnapshotForOfficeRecovery(const SnapshotRecord& snapshot,
                                                           const std::filesystem::path& into,
                                                           std::stop_token stopToken = {});
    /// `restoreSnapshotForOfficeRecovery` for Word recovery snapshots only: any other source kind
    /// fails with code 7 before anything is read or written.
    std::filesystem::path restoreSnapshotForWordRecovery(const SnapshotRecord& snapshot,
                                                         const std::filesystem::path& into,
                                                         std::stop_token stopToken = {});

    /// The snapshot's blob file after checking its `blob_ref` row (code 1 without one, code 2 when
    /// its integrity status is not exactly "present"), that a file is there (code 3) and that its
    /// SHA-256 is the snapshot's `blobSHA256` (code 4). The file is read as an outside file: a
    /// symbolic link or any item that is not a regular file fails with the file system's error.
    /// A missing or altered file (code 3 or 4) is recorded as the class comment says before it is
    /// thrown; errors of the file system are thrown unrecorded.
    std::filesystem::path verifiedBlobURL(const SnapshotRecord& snapshot, std::stop_token stopToken = {});

    /// The copy's extension, from the blob's first 8 bytes: a Word recovery snapshot is "docx" for
    /// ZIP content and "doc" for a compound file (code 5 otherwise); any other snapshot keeps the
    /// lower-cased extension of its file name, or gets "zip" for ZIP content without one, or none.
    static std::optional<std::string> restoredFileExtension(
        const SnapshotRecord& snapshot, const std::filesystem::path& blobURL,
        const FileManager& fileManager = FileManager::defaultManager());

    /// "<base name> restored <yyyy-MM-dd HH-mm>[.<extension>]" with the capture time in the
    /// process's time zone.
    static std::string restoredCopyFileName(const SnapshotRecord& snapshot,
                                            const std::optional<std::string>& fileExtension);
    /// The capture time as "yyyy-MM-dd HH-mm" in the process's current time zone.
    static std::string restoreTimestamp(Date date);
    /// The document's name from a recovery file name: the last path component without its
    /// extension, percent-decoded when that is valid, without the Office recovery decorations,
    /// "Recovered Snapshot" when nothing is left, with "/", ":", "\" (and NUL) turned into "-".
    static std::string sanitizedBaseName(std::string_view fileName);
    /// `folder` / `fileName` when nothing is there; else the first free "<stem> <n>[.<extension>]"
    /// for n from 2 to 9999; else "<random UUID>-<fileName>" without a further test.
    static std::filesystem::path uniqueDestinationURL(
        const std::filesystem::path& folder, const std::string& fileName,
        const FileManager& fileManager = FileManager::defaultManager());

    /// The recovery file's name for the application, from the base name (`sanitizedBaseName`) B
    /// and the extension X (case kept) of the snapshot's file name:
    /// Word "Quillstash Recovery of B.asd"; Excel "Quillstash Recovery of B.<kind>" with the
    /// workbook kind of the blob (`excelPackageExtension`), else X trimmed and lower-cased, or
    /// "xlsx" for none or "xar" (when X is "xar" and B is one of Excel's temporary "~ar…" names, B
    /// becomes "Recovered Snapshot"); PowerPoint `powerPointRecoveryFileName(snapshot, B, X)`.
    static std::string officeRecoveryFileName(const SnapshotRecord& snapshot,
                                              OfficeRecoveryApplication application,
                                              const std::filesystem::path& blobURL,
                                              const FileManager& fileManager = FileManager::defaultManager());
    /// "<base>_<tag>.<extension>", or "<base>_<tag>_autorecover" without an extension (a base that
    /// already ends in "_autorecover", in any case, loses that ending first); the tag is the first
    /// 8 characters of the snapshot's identifier in upper case.
    static std::string powerPointRecoveryFileName(const SnapshotRecord& snapshot, std::string_view baseName,
                                                  std::string_view fileExtension);
    /// The kind of workbook in the blob, from its ZIP entry names (compared in lower case): "xlsb"
    /// for "xl/workbook.bin" or a "xl/worksheets/….bin" entry, else "xlsm" for
    /// "xl/vbaproject.bin", else "xlsx" for "xl/workbook.xml". No value otherwise, and none when
    /// the blob cannot be read or its directory cannot be parsed. The blob is mapped, not read.
    static std::optional<std::string> excelPackageExtension(
        const std::filesystem::path& blobURL, const FileManager& fileManager = FileManager::defaultManager());
    /// The entry names of a ZIP archive in central-directory order, read from its central
    /// directory alone (at most 2048 entries, names of at most 1024 bytes, extra fields and
    /// comments of at most 4096 bytes each; names must be UTF-8). Throws
    /// `OfficeRecoveryZIPEntryNameException`: `malformedArchive` for a missing end record, a
    /// header without its signature or anything reaching past the directory or the data;
    /// `unsupportedZIP64` for the ZIP64 placeholders in the end record; `entryTooLarge` past a
    /// limit. An archive that counts no entries has no names, whatever else its end record says.
    static std::vector<std::string> officeRecoveryZIPEntryNames(std::span<const std::uint8_t> archive);

    /// True when the bytes begin with a ZIP signature.
    static bool isZIPArchive(std::span<const std::uint8_t> bytes);

  private:
    /// Records a damaged blob file found while verifying `snapshot`; never throws.
    void recordIntegrityFailure(const SnapshotRecord& snapshot, const std::filesystem::path& blobURL,
                                const std::exception_ptr& failure) const;

    StoragePaths storagePaths_;
    HistoryRepository historyRepository_;
    // The container hands the blob store over; restores read blob files directly under the root.
    [[maybe_unused]] BlobStore blobStore_;
    const FileManager& fileManager_;
    std::optional<HealthEventRepository> healthEventRepository_;
    std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
    const Clock* clock_;
    UUIDSource* uuidSource_;
};

}  // namespace inkvault
