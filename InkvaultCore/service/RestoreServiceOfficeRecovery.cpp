#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "InkvaultCore/capture/ZipEndOfCentralDirectory.hpp"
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

// Central-directory reading.
constexpr std::uint32_t centralDirectoryHeaderSignature = 0x02014b50;
constexpr std::int64_t centralDirectoryHeaderSize = 46;
constexpr std::int64_t maxEntryCount = 2048;
constexpr std::int64_t maxNameLength = 1024;
constexpr std::int64_t maxExtraFieldLength = 4096;
constexpr std::int64_t maxCommentLength = 4096;

[[noreturn]] void fail(OfficeRecoveryZIPEntryNameError error) {
    throw OfficeRecoveryZIPEntryNameException(error);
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

std::uint16_t uint16At(std::span<const std::uint8_t> bytes, std::int64_t offset) {
    if (offset < 0 || offset + 2 > static_cast<std::int64_t>(bytes.size())) {
        fail(OfficeRecoveryZIPEntryNameError::malformedArchive);
    }
    const auto at = static_cast<std::size_t>(offset);
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t uint32At(std::span<const std::uint8_t> bytes, std::int64_t offset) {
    if (offset < 0 || offset + 4 > static_cast<std::int64_t>(bytes.size())) {
        fail(OfficeRecoveryZIPEntryNameError::malformedArchive);
    }
    const auto at = static_cast<std::size_t>(offset);
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

/// A regular file mapped read-only into memory (an empty file maps to no bytes). It is opened as
/// the restore opens every blob: a symbolic link, a folder or any other item is refused.
class MappedFile {
  public:
    static std::optional<MappedFile> open(const std::filesystem::path& path) {
        FileDescriptor descriptor(
            ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat info {};
        if (!descriptor.isOpen() || ::fstat(descriptor.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            return std::nullopt;
        }
        const auto size = static_cast<std::size_t>(info.st_size);
        if (size == 0) {
            return MappedFile(nullptr, 0);
        }
        void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor.get(), 0);
        if (address == MAP_FAILED) {
            return std::nullopt;
        }
        return MappedFile(address, size);
    }

    MappedFile(MappedFile&& other) noexcept
        : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile() {
        if (address_ != nullptr) {
            ::munmap(address_, size_);
        }
    }

    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(address_), size_};
    }

  private:
    MappedFile(void* address, std::size_t size) : address_(address), size_(size) {}

    void* address_;
    std::size_t size_;
};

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
        uniqueDestinationURL(into, officeRecoveryFileName(snapshot, *application, blobURL), fileManager_);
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
                                                   const std::filesystem::path& blobURL) {
    std::string baseName = sanitizedBaseName(snapshot.fileName);
    const std::string nameExtension = pathExtension(lastPathComponent(snapshot.fileName));
    switch (application) {
        case OfficeRecoveryApplication::word:
            return std::string(recoveryFilePrefix) + baseName + ".asd";
        case OfficeRecoveryApplication::excel: {
            const std::string declared = lowercasedInRootLocale(trimmingWhitespaceAndNewlines(nameExtension));
            std::string extension;
            if (const std::optional<std::string> kind = excelPackageExtension(blobURL)) {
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

std::optional<std::string> RestoreService::excelPackageExtension(const std::filesystem::path& blobURL) {
    const std::optional<MappedFile> blob = MappedFile::open(blobURL);
    if (!blob) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    try {
        names = officeRecoveryZIPEntryNames(blob->bytes());
    } catch (const OfficeRecoveryZIPEntryNameException&) {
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
    using enum OfficeRecoveryZIPEntryNameError;
    const auto dataSize = static_cast<std::int64_t>(archive.size());
    const std::optional<std::size_t> endRecord = findEndOfCentralDirectory(archive);
    if (!endRecord ||
        static_cast<std::int64_t>(*endRecord) + static_cast<std::int64_t>(endOfCentralDirectoryRecordSize) >
            dataSize) {
        fail(malformedArchive);
    }
    const auto end = static_cast<std::int64_t>(*endRecord);
    const std::uint16_t entryCount = uint16At(archive, end + 10);
    const std::uint32_t directorySize = uint32At(archive, end + 12);
    const std::uint32_t directoryOffset = uint32At(archive, end + 16);
    if (entryCount == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
        fail(unsupportedZIP64);
    }
    if (entryCount == 0) {
        return {};
    }
    if (entryCount > maxEntryCount) {
        fail(entryTooLarge);
    }
    // Both are below 2^32, so their sum cannot overflow.
    const std::int64_t directoryEnd = static_cast<std::int64_t>(directoryOffset) + directorySize;
    if (directoryEnd > dataSize) {
        fail(malformedArchive);
    }

    std::vector<std::string> names;
    names.reserve(entryCount);
    std::int64_t header = directoryOffset;
    for (int index = 0; index < entryCount; ++index) {
        if (header + centralDirectoryHeaderSize > directoryEnd ||
            uint32At(archive, header) != centralDirectoryHeaderSignature) {
            fail(malformedArchive);
        }
        const std::int64_t nameLength = uint16At(archive, header + 28);
        const std::int64_t extraLength = uint16At(archive, header + 30);
        const std::int64_t commentLength = uint16At(archive, header + 32);
        if (nameLength > maxNameLength || extraLength > maxExtraFieldLength ||
            commentLength > maxCommentLength) {
            fail(entryTooLarge);
        }
        const std::int64_t nameStart = header + centralDirectoryHeaderSize;
        const std::int64_t nameEnd = nameStart + nameLength;
        if (nameEnd > directoryEnd) {
            fail(malformedArchive);
        }
        const auto name =
            archive.subspan(static_cast<std::size_t>(nameStart), static_cast<std::size_t>(nameLength));
        if (!isValidUTF8(name)) {
            fail(malformedArchive);
        }
        names.emplace_back(name.begin(), name.end());
        const std::int64_t extraEnd = nameEnd + extraLength;
        const std::int64_t commentEnd = extraEnd + commentLength;
        if (extraEnd > directoryEnd || commentEnd > directoryEnd) {
            fail(malformedArchive);
        }
        header = commentEnd;
    }
    return names;
}

}  // namespace inkvault
