#include <gtest/gtest.h>

#include "InkvaultCore/model/OfficeApplications.hpp"
#include "platform/ExtendedAttributes.hpp"
#include "tests/support/TestSupport.hpp"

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
    const Row rows[] = {
        {wordAutoRecoverySuggested, "wordAutoRecoverySuggested", "Legacy Folder", "wordRecoveryFile", false},
        {customFolder, "customFolder", "Custom Folder", "wordRecoveryFile", false},
        {excelAutoRecoveryFixed, "excelAutoRecoveryFixed", "Excel AutoRecovery", "excelRecoveryFile", true},
        {powerPointAutoRecoveryFixed, "powerPointAutoRecoveryFixed", "PowerPoint AutoRecovery",
         "powerPointRecoveryFile", true},
    };
    ASSERT_EQ(allCases<RecoverySourceType>().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(allCases<RecoverySourceType>()[i], row.type);
        EXPECT_EQ(rawValue(row.type), row.raw);
        EXPECT_EQ(fromRawValue<RecoverySourceType>(row.raw), row.type);
        EXPECT_EQ(displayName(row.type), row.display);
        EXPECT_EQ(snapshotSourceKind(row.type), row.kind);
        EXPECT_EQ(isFixedOfficeRecoveryLocation(row.type), row.fixed);
    }
    EXPECT_FALSE(fromRawValue<RecoverySourceType>("CustomFolder"));
    EXPECT_THROW(nlohmann::json("customfolder").get<RecoverySourceType>(), JSONDecodingError);
}

TEST(OfficeRecoveryApplicationTest, TableOfTexts) {
    using enum OfficeRecoveryApplication;
    EXPECT_EQ(allCases<OfficeRecoveryApplication>(), (std::array{word, excel, powerPoint}));
    EXPECT_EQ(rawValue(powerPoint), "powerPoint");
    EXPECT_EQ(displayName(word), "Microsoft Word");
    EXPECT_EQ(displayName(excel), "Microsoft Excel");
    EXPECT_EQ(displayName(powerPoint), "Microsoft PowerPoint");
    EXPECT_EQ(recoveryFolderDescription(word), "Word's recovery folder");
    EXPECT_EQ(recoveryFolderDescription(excel), "Excel's recovery folder");
    EXPECT_EQ(recoveryFolderDescription(powerPoint), "PowerPoint's recovery folder");
    EXPECT_EQ(recoveryHandoffMode(word), OfficeRecoveryHandoffMode::openArtifactDirectly);
    EXPECT_EQ(recoveryHandoffMode(excel), OfficeRecoveryHandoffMode::openArtifactDirectly);
    EXPECT_EQ(recoveryHandoffMode(powerPoint), OfficeRecoveryHandoffMode::launchApplicationOnly);
    EXPECT_FALSE(shouldHideRecoveredArtifact(word));
    EXPECT_TRUE(shouldHideRecoveredArtifact(powerPoint));
    EXPECT_EQ(bundleIdentifiers(word), std::vector<std::string_view>{"com.microsoft.Word"});
    EXPECT_EQ(bundleIdentifiers(powerPoint),
              (std::vector<std::string_view>{"com.microsoft.Powerpoint", "com.Microsoft.Powerpoint"}));
    EXPECT_EQ(rawValue(OfficeRecoveryHandoffMode::launchApplicationOnly), "launchApplicationOnly");
}

TEST(OfficeRecoveryApplicationTest, FromSnapshotSourceKind) {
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
    for (auto type : {RecoverySourceType::wordAutoRecoverySuggested, RecoverySourceType::customFolder}) {
        EXPECT_EQ(fromSnapshotSourceKind(snapshotSourceKind(type)), OfficeRecoveryApplication::word);
    }
}

TEST(ManagedRecoveryArtifactMarkerTest, MarksWithTheSingleByteOne) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "Budget.asd";
    testing::writeFile(file, "bytes");
    EXPECT_FALSE(ManagedRecoveryArtifactMarker::isMarked(file));
    ManagedRecoveryArtifactMarker::mark(file);
    EXPECT_TRUE(ManagedRecoveryArtifactMarker::isMarked(file));
    EXPECT_EQ(xattr::get(file, "com.quillstash.managedRecoveryArtifact"), Bytes{'1'});
}

TEST(ManagedRecoveryArtifactMarkerTest, AnyValueCountsAsMarked) {
    testing::TemporaryDirectory folder;
    for (const Bytes& value : {Bytes{}, Bytes{'0'}, bytesOf("yes")}) {
        const auto file = folder / "file";
        testing::writeFile(file, "bytes");
        xattr::set(file, ManagedRecoveryArtifactMarker::attributeName, value);
        EXPECT_TRUE(ManagedRecoveryArtifactMarker::isMarked(file));
        std::filesystem::remove(file);
    }
}

TEST(ManagedRecoveryArtifactMarkerTest, MissingFile) {
    testing::TemporaryDirectory folder;
    EXPECT_FALSE(ManagedRecoveryArtifactMarker::isMarked(folder / "missing"));
    try {
        ManagedRecoveryArtifactMarker::mark(folder / "missing");
        FAIL() << "expected ENOENT";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::error_code(ENOENT, std::generic_category()));
    }
}

TEST(ManagedRecoveryArtifactMarkerTest, FollowsSymbolicLinks) {
    testing::TemporaryDirectory folder;
    testing::writeFile(folder / "target", "bytes");
    std::filesystem::create_symlink(folder / "target", folder / "link");
    ManagedRecoveryArtifactMarker::mark(folder / "link");
    EXPECT_TRUE(ManagedRecoveryArtifactMarker::isMarked(folder / "target"));
}

}  // namespace
}  // namespace inkvault
