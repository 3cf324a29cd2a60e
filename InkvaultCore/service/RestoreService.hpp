#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "InkvaultCore/capture/BlobStore.hpp"
#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/Date.hpp"

namespace inkvault {

/// Turns a stored snapshot back into an ordinary file: the blob is verified against its content
/// hash and copied, under a new name, into a folder the caller chose. Neither the user's document
/// nor the blob store is ever changed, and nothing is recorded or logged here: callers keep their
/// own operation record around a restore.
///
/// Its own failures are `DomainError`s of `errorDomain` with the codes below; errors of the
/// metadata store and of the file system pass through unchanged. It keeps no state beyond its
/// collaborators, so any thread may call it; only the blob lookup waits on the store.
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

    RestoreService(StoragePaths storagePaths, HistoryRepository historyRepository, BlobStore blobStore);

    /// "Restore as Copy": verifies the snapshot's blob, creates `into` (with missing parents) and
    /// copies the blob there under `restoredCopyFileName`, made unique by `uniqueDestinationURL`.
    /// Returns the copy's location. A failed lookup or verification creates no folder; the copy
    /// never replaces an item, also one that appears at the chosen name meanwhile (EEXIST).
    std::filesystem::path restoreSnapshotCopy(const SnapshotRecord& snapshot,
                                              const std::filesystem::path& into);

    /// The snapshot's blob file after checking its `blob_ref` row (code 1 without one, code 2 when
    /// its integrity status is not exactly "present"), that a file is there (code 3) and that its
    /// SHA-256 is the snapshot's `blobSHA256` (code 4). The file is read as an outside file: a
    /// symbolic link or any item that is not a regular file fails with the file system's error.
    std::filesystem::path verifiedBlobURL(const SnapshotRecord& snapshot);

    /// The copy's extension, from the blob's first 8 bytes: a Word recovery snapshot is "docx" for
    /// ZIP content and "doc" for a compound file (code 5 otherwise); any other snapshot keeps the
    /// lower-cased extension of its file name, or gets "zip" for ZIP content without one, or none.
    static std::optional<std::string> restoredFileExtension(const SnapshotRecord& snapshot,
                                                            const std::filesystem::path& blobURL);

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
    static std::filesystem::path uniqueDestinationURL(const std::filesystem::path& folder,
                                                      const std::string& fileName);
    /// True when the bytes begin with a ZIP signature.
    static bool isZIPArchive(std::span<const std::uint8_t> bytes);

  private:
    StoragePaths storagePaths_;
    HistoryRepository historyRepository_;
    // The container hands the blob store over; restores read blob files directly under the root.
    [[maybe_unused]] BlobStore blobStore_;
};

}  // namespace inkvault
