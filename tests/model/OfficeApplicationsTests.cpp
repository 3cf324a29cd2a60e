/*
 * Checks the text tables of the Office recovery enums, the way back from a snapshot kind to its
 * application, and the extended attribute that marks recovered files. Each table is first handed
 * to expectRawValues, which needs one row per case in the order of allCases(), and its rows then
 * drive the lookups for the single cases. The marker tests use real files in temporary
 * directories, so they need a file system that supports extended attributes.
 */
#include <gtest/gtest.h>

#include "InkvaultCore/model/OfficeApplications.hpp"
#include "platform/ExtendedAttributes.hpp"
#include "tests/model/RecordTestSupport.hpp"

namespace inkvault {
namespace {

TEST(RecoverySourceTypeTest, TableOfTexts) {
    struct Row {
        RecoverySourceType type;
        const char* raw;
        const char* display;
        const char* kind;
        bool fixed;
    };
    using enum RecoverySourceType;
    // Both folder types share the kind wordRecoveryFile, so a kind cannot be turned back into a
    // single source type.
    const Row rows[] = {
        {wordAutoRecoverySuggested, "wordAutoRecoverySuggested", "Legacy Folder", "wordRecoveryFile", false},
        {customFolder, "customFolder", "Custom Folder", "wordRecoveryFile", false},
        {excelAutoRecoveryFixed, "excelAutoRecoveryFixed", "Excel AutoRecovery", "excelRecoveryFile", true},
        {powerPointAutoRecoveryFixed, "powerPointAutoRecoveryFixed", "PowerPoint AutoRecovery",
         "powerPointRecoveryFile", true},
    };
    testing::expectRawValues(rows, &Row::type, &Row::raw);
    for (const auto& row : rows) {
        EXPECT_EQ(displayName(row.type), row.display);
        EXPECT_EQ(snapshotSourceKind(row.type), row.kind);
        EXPECT_EQ(isFixedOfficeRecoveryLocation(row.type), row.fixed);
    }
    // Matching is case-sensitive, and failure looks different on the two paths: the plain lookup
    // returns an empty optional, while JSON decoding throws.
    EXPECT_FALSE(fromRawValue<RecoverySourceType>("CustomFolder"));
    EXPECT_THROW(nlohmann::json("customfolder").get<RecoverySourceType>(), JSONDecodingError);
}

TEST(OfficeRecoveryApplicationTest, TableOfTexts) {
    struct Row {
        OfficeRecoveryApplication application;
        const char* raw;
        const char* display;
        const char* shortDisplay;
        const char* folder;
        OfficeRecoveryHandoffMode handoff;
        bool hidden;
        std::vector<std::string_view> bundleIdentifiers;
    };
    using enum OfficeRecoveryApplication;
    using enum OfficeRecoveryHandoffMode;
    // PowerPoint differs from the other two in its last columns: the application is merely
    // launched, the artifact is hidden, and two spellings of the bundle identifier are expected.
    // Vectors compare element by element, so the order of those spellings counts.
    const Row rows[] = {
        {word, "word", "Microsoft Word", "Word", "Word's recovery folder", openArtifactDirectly, false,
         {"com.microsoft.Word"}},
        {excel, "excel", "Microsoft Excel", "Excel", "Excel's recovery folder", openArtifactDirectly, false,
         {"com.microsoft.Excel"}},
        {powerPoint, "powerPoint", "Microsoft PowerPoint", "PowerPoint", "PowerPoint's recovery folder",
         launchApplicationOnly, true, {"com.microsoft.Powerpoint", "com.Microsoft.Powerpoint"}},
    };
    testing::expectRawValues(rows, &Row::application, &Row::raw);
    for (const auto& row : rows) {
        EXPECT_EQ(displayName(row.application), row.display);
        EXPECT_EQ(shortDisplayName(row.application), row.shortDisplay);
        EXPECT_EQ(recoveryFolderDescription(row.application), row.folder);
        EXPECT_EQ(recoveryHandoffMode(row.application), row.handoff) << row.raw;
        EXPECT_EQ(shouldHideRecoveredArtifact(row.application), row.hidden) << row.raw;
        EXPECT_EQ(bundleIdentifiers(row.application), row.bundleIdentifiers) << row.raw;
    }
    // Near misses in letter case, plus the empty text, which must not fall back to some default
    // application.
    for (const char* text : {"Word", "powerpoint", "PowerPoint", ""}) {
        EXPECT_FALSE(fromRawValue<OfficeRecoveryApplication>(text)) << text;
        EXPECT_THROW(nlohmann::json(text).get<OfficeRecoveryApplication>(), JSONDecodingError) << text;
    }

    struct ModeRow {
        OfficeRecoveryHandoffMode mode;
        const char* raw;
    };
    const ModeRow modes[] = {{openArtifactDirectly, "openArtifactDirectly"},
                             {launchApplicationOnly, "launchApplicationOnly"}};
    testing::expectRawValues(modes, &ModeRow::mode, &ModeRow::raw);
    EXPECT_FALSE(fromRawValue<OfficeRecoveryHandoffMode>("LaunchApplicationOnly"));
}

TEST(OfficeRecoveryApplicationTest, FromSnapshotSourceKind) {
    // PowerPoint is reached with a capital or a small p in the middle, yet a capital first letter
    // matches nothing. The lookup therefore accepts two exact spellings and does not ignore case;
    // unknown and empty kinds give no application.
    const std::pair<const char*, std::optional<OfficeRecoveryApplication>> cases[] = {
        {"wordRecoveryFile", OfficeRecoveryApplication::word},
        {"excelRecoveryFile", OfficeRecoveryApplication::excel},
        {"powerPointRecoveryFile", OfficeRecoveryApplication::powerPoint},
        {"powerpointRecoveryFile", OfficeRecoveryApplication::powerPoint},
        {"WordRecoveryFile", std::nullopt},
        {"PowerPointRecoveryFile", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [kind, expected] : cases) {
        EXPECT_EQ(fromSnapshotSourceKind(kind), expected) << kind;
    }
    // Chains both mappings: each folder type becomes a snapshot kind, and that kind must lead to
    // Word.
    for (auto type : {RecoverySourceType::wordAutoRecoverySuggested, RecoverySourceType::customFolder}) {
        EXPECT_EQ(fromSnapshotSourceKind(snapshotSourceKind(type)), OfficeRecoveryApplication::word);
    }
}

TEST(ManagedRecoveryArtifactMarkerTest, MarksWithTheSingleByteOne) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "Budget.asd";
    testing::writeFile(file, "bytes");
    // Checked before marking, so the true result further down has to come from mark().
    EXPECT_FALSE(ManagedRecoveryArtifactMarker::isMarked(file));
    ManagedRecoveryArtifactMarker::mark(file);
    EXPECT_TRUE(ManagedRecoveryArtifactMarker::isMarked(file));
    // Reads the attribute by its literal name, so renaming the constant fails here; files marked
    // under the old name would no longer be recognized. The value is the character '1', byte 0x31,
    // and not the number 1.
    EXPECT_EQ(xattr::get(file, "com.quillstash.managedRecoveryArtifact"), Bytes{'1'});
}

TEST(ManagedRecoveryArtifactMarkerTest, AnyValueCountsAsMarked) {
    testing::TemporaryDirectory folder;
    // Presence of the attribute decides, not its content. Even an empty value or '0' counts as
    // marked, so a file cannot be unmarked by writing '0'.
    for (const Bytes& value : {Bytes{}, Bytes{'0'}, bytesOf("yes")}) {
        const auto file = folder / "file";
        testing::writeFile(file, "bytes");
        xattr::set(file, ManagedRecoveryArtifactMarker::attributeName, value);
        EXPECT_TRUE(ManagedRecoveryArtifactMarker::isMarked(file));
        // The attribute goes away with the file, so the next value starts on an unmarked one.
        std::filesystem::remove(file);
    }
}

TEST(ManagedRecoveryArtifactMarkerTest, MissingFile) {
    testing::TemporaryDirectory folder;
    // Asking about a missing file is not an error, while marking one throws.
    EXPECT_FALSE(ManagedRecoveryArtifactMarker::isMarked(folder / "missing"));
    try {
        ManagedRecoveryArtifactMarker::mark(folder / "missing");
        // Without this line the test would pass if mark() returned quietly.
        FAIL() << "expected ENOENT";
    } catch (const std::system_error& error) {
        // Two error codes are equal when both number and category agree, so the error has to
        // arrive in the generic category.
        EXPECT_EQ(error.code(), std::error_code(ENOENT, std::generic_category()));
    }
}

TEST(ManagedRecoveryArtifactMarkerTest, FollowsSymbolicLinks) {
    testing::TemporaryDirectory folder;
    testing::writeFile(folder / "target", "bytes");
    std::filesystem::create_symlink(folder / "target", folder / "link");
    // Marks through the link but reads from the target: the attribute has to land on the file the
    // link points to, not on the link itself.
    ManagedRecoveryArtifactMarker::mark(folder / "link");
    EXPECT_TRUE(ManagedRecoveryArtifactMarker::isMarked(folder / "target"));
}

}  // namespace
}  // namespace inkvault
