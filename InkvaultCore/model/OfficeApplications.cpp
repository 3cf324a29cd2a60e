/*
 * Maps recovery source types and Office applications to fixed labels, source kinds, bundle
 * identifiers and handoff choices, and marks files through an extended attribute. The two enums
 * meet in the source kind string: snapshotSourceKind turns a source type into it, and
 * fromSnapshotSourceKind turns it back into an application. The lookups keep no state, and the
 * views they return point at string literals, which stay valid for the whole run. The marker
 * functions at the end are the part that works on files.
 */
#include "InkvaultCore/model/OfficeApplications.hpp"

#include "platform/ExtendedAttributes.hpp"

namespace inkvault {

std::string_view displayName(RecoverySourceType type) {
    switch (type) {
        case RecoverySourceType::wordAutoRecoverySuggested:
            return "Legacy Folder";
        case RecoverySourceType::customFolder:
            return "Custom Folder";
        case RecoverySourceType::excelAutoRecoveryFixed:
            return "Excel AutoRecovery";
        case RecoverySourceType::powerPointAutoRecoveryFixed:
            return "PowerPoint AutoRecovery";
    }
    return {};
}

// These strings must stay equal to the ones fromSnapshotSourceKind compares with, or a snapshot
// loses its application. The source type cannot be recovered from the kind: customFolder shares
// the Word kind, so a snapshot from a custom folder resolves to Word.
std::string_view snapshotSourceKind(RecoverySourceType type) {
    switch (type) {
        case RecoverySourceType::wordAutoRecoverySuggested:
        case RecoverySourceType::customFolder:
            return "wordRecoveryFile";
        case RecoverySourceType::excelAutoRecoveryFixed:
            return "excelRecoveryFile";
        case RecoverySourceType::powerPointAutoRecoveryFixed:
            return "powerPointRecoveryFile";
    }
    return {};
}

bool isFixedOfficeRecoveryLocation(RecoverySourceType type) {
    return type == RecoverySourceType::excelAutoRecoveryFixed ||
           type == RecoverySourceType::powerPointAutoRecoveryFixed;
}

std::optional<OfficeRecoveryApplication> fromSnapshotSourceKind(std::string_view sourceKind) {
    if (sourceKind == "wordRecoveryFile") {
        return OfficeRecoveryApplication::word;
    }
    if (sourceKind == "excelRecoveryFile") {
        return OfficeRecoveryApplication::excel;
    }
    // snapshotSourceKind produces only the first spelling; the second is accepted on input alone.
    if (sourceKind == "powerPointRecoveryFile" || sourceKind == "powerpointRecoveryFile") {
        return OfficeRecoveryApplication::powerPoint;
    }
    return std::nullopt;
}

std::string_view displayName(OfficeRecoveryApplication application) {
    switch (application) {
        case OfficeRecoveryApplication::word:
            return "Microsoft Word";
        case OfficeRecoveryApplication::excel:
            return "Microsoft Excel";
        case OfficeRecoveryApplication::powerPoint:
            return "Microsoft PowerPoint";
    }
    return {};
}

std::string_view shortDisplayName(OfficeRecoveryApplication application) {
    switch (application) {
        case OfficeRecoveryApplication::word:
            return "Word";
        case OfficeRecoveryApplication::excel:
            return "Excel";
        case OfficeRecoveryApplication::powerPoint:
            return "PowerPoint";
    }
    return {};
}

std::string recoveryFolderDescription(OfficeRecoveryApplication application) {
    // The view is copied into a std::string first because a string_view cannot be joined to a
    // literal with +.
    return std::string(shortDisplayName(application)) + "'s recovery folder";
}

// PowerPoint is launched without being given the file; recoverThroughPresentation words its queued
// and opened texts to match, so change them together.
OfficeRecoveryHandoffMode recoveryHandoffMode(OfficeRecoveryApplication application) {
    return application == OfficeRecoveryApplication::powerPoint ? OfficeRecoveryHandoffMode::launchApplicationOnly
                                                                : OfficeRecoveryHandoffMode::openArtifactDirectly;
}

bool shouldHideRecoveredArtifact(OfficeRecoveryApplication application) {
    return application == OfficeRecoveryApplication::powerPoint;
}

std::vector<std::string_view> bundleIdentifiers(OfficeRecoveryApplication application) {
    switch (application) {
        case OfficeRecoveryApplication::word:
            return {"com.microsoft.Word"};
        case OfficeRecoveryApplication::excel:
            return {"com.microsoft.Excel"};
        case OfficeRecoveryApplication::powerPoint:
            // The two entries differ only in the case of one letter, so a case-sensitive lookup
            // needs both.
            return {"com.microsoft.Powerpoint", "com.Microsoft.Powerpoint"};
    }
    return {};
}

namespace ManagedRecoveryArtifactMarker {

void mark(const std::filesystem::path& fileURL, const FileManager& fileManager) {
    fileManager.setExtendedAttribute(fileURL, attributeName, Bytes{'1'});
}

// Tests for presence only, so the byte that mark writes plays no part in the answer.
bool isMarked(const std::filesystem::path& fileURL) { return xattr::exists(fileURL, attributeName); }

}  // namespace ManagedRecoveryArtifactMarker

}  // namespace inkvault
