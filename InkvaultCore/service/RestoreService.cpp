/*
 * Copies a snapshot's stored blob out to a folder as an ordinary file, after proving that the blob
 * still matches its hash. Control runs from the blob row and hash check, through a look at the
 * first bytes that settles the extension, to building a name, finding a free one and copying. The
 * order matters: the extension is read from the blob, so the check has to pass first, and the name
 * can be tested for clashes only once the extension is known. The checking, base name and clash
 * steps also serve the Office recovery restores, which build their names differently.
 */
#include "InkvaultCore/service/RestoreService.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "InkvaultCore/capture/FileSignatures.hpp"
#include "InkvaultCore/model/RecoveryTitles.hpp"
#include "InkvaultCore/model/TextClasses.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"
#include "platform/Errors.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/SHA256.hpp"
#include "platform/SafeFileIO.hpp"
#include "platform/UUID.hpp"

namespace inkvault {
namespace {

constexpr std::string_view wordRecoverySourceKind = "wordRecoveryFile";
constexpr std::string_view presentIntegrityStatus = "present";
constexpr std::string_view emptyBaseNameReplacement = "Recovered Snapshot";
// Numbering starts at 2, so 9998 numbered names are tried before uniqueDestinationURL falls back
// to a UUID.
constexpr int lastClashNumber = 9999;

/// The first bytes of a file, at most `count`.
Bytes fileHeader(const std::filesystem::path& url, std::size_t count, const FileManager& files) {
    auto reader = RegularFileReader::open(url, files);
    Bytes header(count);
    std::size_t filled = 0;
    // One read may deliver fewer bytes than asked for, so reading goes on until the header is full
    // or a read returns 0, the end of the file.
    while (filled < count) {
        const std::size_t read = reader.read(std::span(header).subspan(filled));
        if (read == 0) {
            break;
        }
        filled += read;
    }
    // A file of 3 bytes must give a 3-byte header; without the cut, the zero fill would look like
    // content to the signature tests.
    header.resize(filled);
    return header;
}

}  // namespace

RestoreService::RestoreService(StoragePaths storagePaths, HistoryRepository historyRepository,
                               BlobStore blobStore, const FileManager& fileManager,
                               std::optional<HealthEventRepository> healthEventRepository,
                               std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
                               const Clock& clock, UUIDSource& uuidSource)
    : storagePaths_(std::move(storagePaths)),
      historyRepository_(std::move(historyRepository)),
      blobStore_(std::move(blobStore)),
      fileManager_(fileManager),
      healthEventRepository_(std::move(healthEventRepository)),
      diagnosticsLogger_(std::move(diagnosticsLogger)),
      clock_(&clock),
      uuidSource_(&uuidSource) {}

DomainError RestoreService::error(ErrorCode code) {
    const auto message = [code]() -> std::string_view {
        switch (code) {
            case blobRowMissing:
                return "The stored snapshot blob could not be found.";
            case blobNotPresent:
                return "The stored snapshot blob is not marked as present.";
            case blobFileMissing:
                return "The snapshot blob file is missing from storage.";
            case integrityMismatch:
                return "The stored snapshot failed integrity verification.";
            case unknownWordFormat:
                return "Quillstash could not determine a safe Word document format for this recovery "
                       "snapshot.";
            case notWordRecoverySnapshot:
                return "Only Word recovery snapshots can be returned to Word using the configured recovery "
                       "folder.";
            case notOfficeRecoverySnapshot:
                return "Only Word, Excel, and PowerPoint recovery snapshots can be returned to their Office "
                       "recovery "
                       "folder.";
        }
        // Reached only by a value outside the enumeration, since each enumerator returns above.
        return "The snapshot could not be restored.";
    }();
    return DomainError(std::string(errorDomain), code, std::string(message));
}

std::filesystem::path RestoreService::restoreSnapshotCopy(const SnapshotRecord& snapshot,
                                                          const std::filesystem::path& into,
                                                          std::stop_token stopToken) {
    const std::filesystem::path blobURL = verifiedBlobURL(snapshot, stopToken);
    fileManager_.createDirectory(into, true);
    // For a Word recovery snapshot of unknown format this throws code 5; the folder exists by
    // then, but nothing has been copied.
    const std::optional<std::string> fileExtension = restoredFileExtension(snapshot, blobURL, fileManager_);
    const std::filesystem::path destination =
        uniqueDestinationURL(into, restoredCopyFileName(snapshot, fileExtension), fileManager_);
    copyFileDurably(blobURL, destination, fileManager_, std::move(stopToken));
    return destination;
}

std::filesystem::path RestoreService::verifiedBlobURL(const SnapshotRecord& snapshot,
                                                      std::stop_token stopToken) {
    // Held in a named local so that it lives until the function returns; a discarded result would
    // be destroyed before the lookup below runs.
    const auto interruption = historyRepository_.interruptStatementsOnStop(stopToken);
    const std::optional<BlobReference> reference = historyRepository_.blobReference(snapshot.blobSHA256);
    if (!reference) {
        throw error(blobRowMissing);
    }
    if (reference->integrityStatus != presentIntegrityStatus) {
        throw error(blobNotPresent);
    }
    // The hash names the path: a value that is not a digest names no blob file (and could name a
    // path outside the store), so it is never looked up.
    const std::filesystem::path blobURL = storagePaths_.blobURL(snapshot.blobSHA256);
    // The two row checks above stand outside this block, so codes 1 and 2 are thrown without a
    // health event.
    try {
        // The digest test must stay first: short-circuiting then keeps itemStatus away from a path
        // built from a malformed value. Both cases end as code 3.
        if (!isHexDigest(snapshot.blobSHA256) || !itemStatus(blobURL, fileManager_)) {
            throw error(blobFileMissing);
        }
        // The digests are compared as text, so the stored one has to use the same letter case that
        // hexDigest writes.
        if (hexDigest(sha256OfFile(blobURL, fileManager_, std::move(stopToken)).digest) !=
            snapshot.blobSHA256) {
            throw error(integrityMismatch);
        }
    } catch (const DomainError&) {
        // The file is missing or holds other content; an error of the file system (which may pass)
        // or a stop is only thrown.
        recordIntegrityFailure(snapshot, blobURL, std::current_exception());
        throw;
    }
    return blobURL;
}

void RestoreService::recordIntegrityFailure(const SnapshotRecord& snapshot,
                                            const std::filesystem::path& blobURL,
                                            const std::exception_ptr& failure) const {
    // The repository switches recording on as a whole: without one, the diagnostics logger gets no
    // entry either.
    if (!healthEventRepository_) {
        return;
    }
    const std::string description = localizedDescription(failure);
    // The restore's own failure comes first; neither record may replace it.
    try {
        if (diagnosticsLogger_) {
            diagnosticsLogger_->append("restore", HealthSeverity::error,
                                       "A stored snapshot's blob file is damaged.",
                                       {{"blob_path", blobURL.string()},
                                        {"error", description},
                                        {"content_hash", snapshot.blobSHA256},
                                        {"snapshot_id", snapshot.id.uuidString()}});
        }
        healthEventRepository_->append(HealthEvent{
            .id = uuidSource_->next(),
            .sourceID = snapshot.sourceID,
            .eventType = std::string(integrityFailedEventType),
            .severity = HealthSeverity::error,
            .message = "The stored snapshot of " + snapshot.fileName + " is damaged: " + description,
            .createdAt = clock_->now(),
        });
    } catch (...) {
    }
}

std::optional<std::string> RestoreService::restoredFileExtension(const SnapshotRecord& snapshot,
                                                                 const std::filesystem::path& blobURL,
                                                                 const FileManager& fileManager) {
    const Bytes header = fileHeader(blobURL, compoundFileSignature.size(), fileManager);
    const std::string nameExtension =
        lowercasedInRootLocale(pathExtension(lastPathComponent(snapshot.fileName)));
    // For Word recovery files the content alone decides: "Letter.asd" with a ZIP header becomes
    // "docx", whatever its name says.
    if (snapshot.sourceKind == wordRecoverySourceKind) {
        if (isZIPArchive(header)) {
            return "docx";
        }
        if (startsWith(header, compoundFileSignature)) {
            return "doc";
        }
        throw error(unknownWordFormat);
    }
    // The name wins over the content here, as many document formats are ZIP archives:
    // "Budget.xlsx" stays "xlsx", while a plain "Budget" with a ZIP header becomes "zip".
    if (isZIPArchive(header)) {
        return nameExtension.empty() ? "zip" : nameExtension;
    }
    if (nameExtension.empty()) {
        return std::nullopt;
    }
    return nameExtension;
}

std::string RestoreService::restoredCopyFileName(const SnapshotRecord& snapshot,
                                                 const std::optional<std::string>& fileExtension) {
    // Trimming comes before the name is split, so a trailing newline in "Notes.txt\n" cannot
    // become part of the extension.
    std::string name = sanitizedBaseName(trimmingWhitespaceAndNewlines(snapshot.fileName));
    name += " restored ";
    name += restoreTimestamp(snapshot.acceptedAt);
    if (fileExtension && !fileExtension->empty()) {
        name += '.';
        name += *fileExtension;
    }
    return name;
}

std::string RestoreService::restoreTimestamp(Date date) {
    // Years 1 to 9999 keep the four-digit pattern; times outside (or not a number) are clamped.
    constexpr double earliest = -62135596800.0;  // 0001-01-01T00:00:00Z
    constexpr double latest = 253402300799.0;    // 9999-12-31T23:59:59Z
    // Rounding down keeps times before 1970 in the right minute: -0.5 becomes -1, where a plain
    // cast would give 0.
    const double seconds = std::floor(date.timeIntervalSince1970());
    // Not-a-number is caught before the clamp, which would pass it through, and converting it to
    // an integer is undefined. It becomes 0, the epoch; infinities land on the nearer limit.
    const auto clamped =
        static_cast<std::time_t>(std::isnan(seconds) ? 0.0 : std::clamp(seconds, earliest, latest));
    std::tm local{};
    // When the local conversion fails, the time is written in UTC instead.
    if (::localtime_r(&clamped, &local) == nullptr) {
        ::gmtime_r(&clamped, &local);
    }
    std::array<char, 64> text{};  // room for any five ints, as the compiler checks
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets. Hour and minute are joined by
    // "-" because this text is added after sanitizedBaseName has replaced any ":".
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02d %02d-%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    return text.data();
}

std::string RestoreService::sanitizedBaseName(std::string_view fileName) {
    const std::string stem = deletingPathExtension(lastPathComponent(fileName));
    // Decoding follows the path split, so an escaped slash cannot cut the name: the stem "a%2Fb"
    // decodes to "a/b", and the replacement at the end makes such a slash a "-". A stem that does
    // not decode is used as it stands.
    std::string name = normalizedRecoveryDisplayTitle(percentDecoded(stem).value_or(stem));
    // Tested after the title step, which may itself leave nothing.
    if (name.empty()) {
        name = emptyBaseNameReplacement;
    }
    // A NUL would cut the name short at the file system, so it is replaced like the separators.
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == '/' || c == ':' || c == '\\' || c == '\0'; }, '-');
    return name;
}

std::filesystem::path RestoreService::uniqueDestinationURL(const std::filesystem::path& folder,
                                                           const std::string& fileName,
                                                           const FileManager& fileManager) {
    std::filesystem::path candidate = folder / fileName;
    if (!itemStatus(candidate, fileManager)) {
        return candidate;
    }
    // The number goes before the extension, so the file keeps its type: if "Report.txt" is taken,
    // "Report 2.txt" is tried, then "Report 3.txt".
    const std::string stem = deletingPathExtension(fileName);
    const std::string extension = pathExtension(fileName);
    for (int number = 2; number <= lastClashNumber; ++number) {
        std::string name = stem + " " + std::to_string(number);
        if (!extension.empty()) {
            name += '.';
            name += extension;
        }
        candidate = folder / name;
        // This shows the name free at this moment only and reserves nothing; the copy itself has
        // to refuse an item that appears later.
        if (!itemStatus(candidate, fileManager)) {
            return candidate;
        }
    }
    // A static function has no access to the service's uuidSource_, so this identifier comes from
    // UUID::random().
    return folder / (UUID::random().uuidString() + "-" + fileName);
}

bool RestoreService::isZIPArchive(std::span<const std::uint8_t> bytes) {
    // The namespace qualifier is needed: an unqualified call would find this member first and
    // recurse without end.
    return inkvault::isZIPArchive(bytes);
}

}  // namespace inkvault
