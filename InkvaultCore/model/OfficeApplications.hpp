#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultCore/model/EnumTable.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

/// The kind of a watched recovery folder.
enum class RecoverySourceType {
    wordAutoRecoverySuggested,
    customFolder,
    excelAutoRecoveryFixed,
    powerPointAutoRecoveryFixed,
};

constexpr auto enumCases(RecoverySourceType) {
    using enum RecoverySourceType;
    return std::to_array<EnumCase<RecoverySourceType>>({
        {wordAutoRecoverySuggested, "wordAutoRecoverySuggested"},
        {customFolder, "customFolder"},
        {excelAutoRecoveryFixed, "excelAutoRecoveryFixed"},
        {powerPointAutoRecoveryFixed, "powerPointAutoRecoveryFixed"},
    });
}

std::string_view displayName(RecoverySourceType type);
/// The source kind that a snapshot taken from a source of this type carries.
std::string_view snapshotSourceKind(RecoverySourceType type);
/// True for the fixed Excel and PowerPoint AutoRecovery folders.
bool isFixedOfficeRecoveryLocation(RecoverySourceType type);

/// How a recovery file placed into an application's recovery folder is handed over.
enum class OfficeRecoveryHandoffMode { openArtifactDirectly, launchApplicationOnly };

constexpr auto enumCases(OfficeRecoveryHandoffMode) {
    using enum OfficeRecoveryHandoffMode;
    return std::to_array<EnumCase<OfficeRecoveryHandoffMode>>({
        {openArtifactDirectly, "openArtifactDirectly"},
        {launchApplicationOnly, "launchApplicationOnly"},
    });
}

/// The Office application a snapshot belongs to and can be handed back to.
enum class OfficeRecoveryApplication { word, excel, powerPoint };

constexpr auto enumCases(OfficeRecoveryApplication) {
    using enum OfficeRecoveryApplication;
    return std::to_array<EnumCase<OfficeRecoveryApplication>>({
        {word, "word"},
        {excel, "excel"},
        {powerPoint, "powerPoint"},
    });
}

/// The application of a snapshot source kind; the comparison is exact, and the all-lower-case
/// "powerpointRecoveryFile" is accepted as well. Any other kind gives no value.
std::optional<OfficeRecoveryApplication> fromSnapshotSourceKind(std::string_view sourceKind);

std::string_view displayName(OfficeRecoveryApplication application);
std::string_view shortDisplayName(OfficeRecoveryApplication application);
/// "Word's recovery folder" and so on.
std::string recoveryFolderDescription(OfficeRecoveryApplication application);
OfficeRecoveryHandoffMode recoveryHandoffMode(OfficeRecoveryApplication application);
/// Whether a recovery file placed for the application is given the hidden flag.
bool shouldHideRecoveredArtifact(OfficeRecoveryApplication application);
/// Every bundle identifier under which the application may be installed, preferred first.
std::vector<std::string_view> bundleIdentifiers(OfficeRecoveryApplication application);

/// The extended attribute that marks every recovery file the system places into an Office
/// recovery folder, so that it is never captured and can be cleaned up later.
namespace ManagedRecoveryArtifactMarker {

inline constexpr std::string_view attributeName = "com.quillstash.managedRecoveryArtifact";

/// Writes the marker (the one byte "1") on the file through `fileManager`, following a symbolic
/// link; throws the POSIX error of the failing call.
void mark(const std::filesystem::path& fileURL,
          const FileManager& fileManager = FileManager::defaultManager());

/// True when the file carries the attribute, whatever its value; false on any failure.
bool isMarked(const std::filesystem::path& fileURL);

}  // namespace ManagedRecoveryArtifactMarker

}  // namespace inkvault
