#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "InkvaultCore/capture/ByteSource.hpp"
#include "InkvaultCore/capture/ZipArchive.hpp"
#include "InkvaultCore/model/TextClasses.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"
#include "InkvaultCore/service/RestoreService.hpp"
#include "platform/Errors.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/SafeFileIO.hpp"

namespace inkvault {
namespace {

constexpr std::string_view wordRecoverySourceKind = "wordRecoveryFile";
constexpr std::string_view recoveryFilePrefix = "Quillstash Recovery of ";
constexpr std::string_view excelTemporaryBaseReplacement = "Recovered Snapshot";
constexpr std::string_view powerPointAutoRecoverSuffix = "_autorecover";
constexpr std::size_t powerPointTagLength = 8;

// The entry names are read from the central directory alone; no entry's sizes or data are read,
// so their ZIP64 placeholders do not matter.
constexpr ZIPDirectoryLimits entryNameLimits{
    .maximumEntryCount = 2048,
    .maximumNameLength = 1024,
    .maximumExtraFieldLength = 4096,
    .maximumCommentLength = 4096,
    .refusesZIP64EntryFields = false,
};

OfficeRecoveryZIPEntryNameException exceptionFor(ZIPFault fault) {
    // A walk of the directory meets no fault of compression.
    return OfficeRecoveryZIPEntryNameException(
        errorNamedAs(fault, OfficeRecoveryZIPEntryNameError::malformedArchive));
}

/// The entry names of the archive's central directory, in order.
std::vector<std::string> zipEntryNames(const ByteSource& archive) {
    std::vector<std::string> names;
    translatingZIPFaults(
        [&] {
            walkZIPCentralDirectory(archive, entryNameLimits, [&](const ZIPDirectoryEntry& entry) {
                names.emplace_back(entry.name);
                return true;
            });
        },
        exceptionFor);
    return names;
}

bool isASCIILetterOrDigit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

/// True for Excel's own temporary names: "~ar" followed by one or more of A-Z, a-z, 0-9, "_", "-".
bool isExcelTemporaryBaseName(std::string_view baseName) {
    return baseName.size() > 3 && baseName.starts_with("~ar") &&
           std::all_of(baseName.begin() + 3, baseName.end(),
                       [](char c) { return isASCIILetterOrDigit(c) || c == '_' || c == '-'; });
}

/// Whether `text` ends with `suffix` (lower-case ASCII) in any letter case. No character outside
/// ASCII lower-cases to one of the suffix's letters, so this is the full Unicode comparison.
bool endsWithIgnoringASCIICase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char expected, char c) {
                          return expected == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
                      });
}

}  // namespace

std::filesystem::path RestoreService::restoreSnapshotForOfficeRecovery(const SnapshotRecord& snapshot,
                                                                       const std::filesystem::path& into,
                                                                       std::stop_token stopToken) {
    const std::optional<OfficeRecoveryApplication> application = fromSnapshotSourceKind(snapshot.sourceKind);
    if (!application) {
        throw error(notOfficeRecoverySnapshot);
    }
    const std::filesystem::path blobURL = verifiedBlobURL(snapshot, stopToken);
    fileManager_.createDirectory(into, true);
    const std::filesystem::path destination =
        uniqueDestinationURL(into, officeRecoveryFileName(snapshot, *application, blobURL, fileManager_), fileManager_);
    // The bytes go to "<name>.partial" first and are renamed without replacing, so the recovery
    // folder never shows a partial file under the final name and no item there is ever replaced.
    copyFileDurably(blobURL, destination, fileManager_, std::move(stopToken));
    ManagedRecoveryArtifactMarker::mark(destination, fileManager_);
    // PowerPoint's file would also get the hidden flag (`shouldHideRecoveredArtifact`), best
    // effort. Linux file systems have no such flag: only a leading "." hides an item, and the name
    // is the one PowerPoint looks for, so the file stays visible.
    fileManager_.setModificationDateToNow(destination);
    return destination;
}

std::filesystem::path RestoreService::restoreSnapshotForWordRecovery(const SnapshotRecord& snapshot,
                                                                     const std::filesystem::path& into,
                                                                     std::stop_token stopToken) {
    if (snapshot.sourceKind != wordRecoverySourceKind) {
        throw error(notWordRecoverySnapshot);
    }
    return restoreSnapshotForOfficeRecovery(snapshot, into, std::move(stopToken));
}

std::string RestoreService::officeRecoveryFileName(const SnapshotRecord& snapshot,
                                                   OfficeRecoveryApplication application,
                                                   const std::filesystem::path& blobURL,
                                                   const FileManager& fileManager) {
    std::string baseName = sanitizedBaseName(snapshot.fileName);
    const std::string nameExtension = pathExtension(lastPathComponent(snapshot.fileName));
    switch (application) {
        case OfficeRecoveryApplication::word:
            return std::string(recoveryFilePrefix) + baseName + ".asd";
        case OfficeRecoveryApplication::excel: {
            const std::string declared = lowercasedInRootLocale(trimmingWhitespaceAndNewlines(nameExtension));
            std::string extension;
            if (const std::optional<std::string> kind = excelPackageExtension(blobURL, fileManager)) {
                extension = *kind;
            } else {
                extension = declared.empty() || declared == "xar" ? "xlsx" : declared;
            }
            if (declared == "xar" && isExcelTemporaryBaseName(baseName)) {
                baseName = excelTemporaryBaseReplacement;
            }
            return std::string(recoveryFilePrefix) + baseName + "." + extension;
        }
        case OfficeRecoveryApplication::powerPoint:
            return powerPointRecoveryFileName(snapshot, baseName, nameExtension);
    }
    return {};
}

std::string RestoreService::powerPointRecoveryFileName(const SnapshotRecord& snapshot,
                                                       std::string_view baseName,
                                                       std::string_view fileExtension) {
    std::string tag = snapshot.id.uuidString();
    std::erase(tag, '-');
    tag.resize(std::min(tag.size(), powerPointTagLength));
    if (!fileExtension.empty()) {
        return std::string(baseName) + "_" + tag + "." + std::string(fileExtension);
    }
    if (endsWithIgnoringASCIICase(baseName, powerPointAutoRecoverSuffix)) {
        baseName.remove_suffix(powerPointAutoRecoverSuffix.size());
    }
    return std::string(baseName) + "_" + tag + std::string(powerPointAutoRecoverSuffix);
}

std::optional<std::string> RestoreService::excelPackageExtension(const std::filesystem::path& blobURL,
                                                                 const FileManager& fileManager) {
    // Only the end of the blob and its central directory are read. The blob is opened as the
    // restore opens every blob: a symbolic link, a folder or any other item is refused.
    std::vector<std::string> names;
    try {
        auto blob = RegularFileReader::open(blobURL, fileManager);
        names = zipEntryNames(FileByteSource(blob));
    } catch (const OfficeRecoveryZIPEntryNameException&) {
        return std::nullopt;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    for (std::string& name : names) {
        name = lowercasedInRootLocale(name);
    }
    const auto contains = [&](std::string_view entry) {
        return std::find(names.begin(), names.end(), entry) != names.end();
    };
    const bool hasBinaryWorksheet = std::any_of(names.begin(), names.end(), [](const std::string& name) {
        return name.starts_with("xl/worksheets/") && name.ends_with(".bin");
    });
    if (contains("xl/workbook.bin") || hasBinaryWorksheet) {
        return "xlsb";
    }
    if (contains("xl/vbaproject.bin")) {
        return "xlsm";
    }
    if (contains("xl/workbook.xml")) {
        return "xlsx";
    }
    return std::nullopt;
}

std::vector<std::string> RestoreService::officeRecoveryZIPEntryNames(std::span<const std::uint8_t> archive) {
    return zipEntryNames(MemoryByteSource(archive));
}

}  // namespace inkvault
