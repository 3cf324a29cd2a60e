/*
 * Tests how recovery candidates are told apart by file name and by the marker that Inkvault puts
 * on its own files. One classifier has an injected lookup that reports no marker and counts its
 * calls, which isolates the name rules; a default one reads the marker from real files in a
 * temporary directory. The counts also prove the order of the checks, since a name that fails its
 * tests must not cause a lookup. Free functions are compared with the methods of the same name.
 */
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/CandidateClassifier.hpp"
#include "platform/ExtendedAttributes.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::TemporaryDirectory;
using testing::writeFile;

// The name tests build paths under this folder but create no files there, so their expected
// answers rest on the last path component.
const std::filesystem::path folder = "/Users/someone/Recovery";

/// A classifier that sees no marker on any file and counts its lookups.
struct CountingClassifier {
    // Must stay declared before the classifier: members are initialised in declaration order, and
    // the lookup captures this pointer. Sharing the map lets the callback count through its own
    // copy even when the struct is const.
    std::shared_ptr<std::map<std::string, int>> lookups = std::make_shared<std::map<std::string, int>>();
    CandidateClassifier classifier{[lookups = lookups](const std::filesystem::path& fileURL) {
        // Counts are kept by file name without the folder, so two paths with the same last
        // component would add to one count.
        ++(*lookups)[fileURL.filename().string()];
        return false;
    }};

    int lookupsOf(const std::string& name) const {
        // Searching instead of indexing means that asking about a name without lookups gives 0 and
        // adds no entry to the map.
        const auto found = lookups->find(name);
        return found == lookups->end() ? 0 : found->second;
    }
};

TEST(CandidateClassifierTest, NamesBySourceType) {
    using enum RecoverySourceType;
    struct Case {
        const char* name;
        // Also the expected answer for customFolder, which the loop checks against this same
        // column.
        bool word;
        bool excel;
        bool powerPoint;
    };
    const Case cases[] = {
        // Never candidates.
        {".DS_Store", false, false, false},
        {"~$Report.docx", false, false, false},
        {".~ar3C1B.xar", false, false, false},
        {"Inkvault Recovery of Report.asd", false, false, false},
        {"QUILLSTASH RECOVERY OF Book1.xlsb", false, false, false},
        {"Template.dotx", false, false, false},
        {"Letter.DOTM", false, false, false},
        {"AutoRecovery save of Normal", false, false, false},
        // Word.
        {"AutoRecovery save of Report.asd", true, false, false},
        {"Word Work File L_12.tmp", true, false, false},
        {"~WRD0003.tmp", true, false, false},
        {"~wrl0001.tmp", true, false, false},
        {"Report.docx", true, false, false},
        {"Report.DOC", true, false, false},
        {"Report.wbk", true, false, false},
        {"Report.docm", true, false, false},
        {"Disaster Recovery Plan.pdf", true, false, false},
        {"AutoRecovery save of Report", true, true, true},
        {"Notes.txt", false, false, false},
        // Excel.
        {"~ar3C1B.xar", false, true, false},
        {"~ar3C1B.tmp", true, true, false},
        {"~ar3C1B", false, false, false},
        {"~ar3C1B.xlsb", false, true, false},
        {"Book1 (AutoRecovered).xlsb", true, true, false},
        {"AutoRecovery save of Book1", true, true, true},
        {"Book1.xlsx", false, false, false},
        {"recovery notes.txt", true, false, false},
        {"Recovery of Q3.XLTM", true, true, false},
        // PowerPoint.
        {"~ppt12AB.tmp", true, false, true},
        {"~ppt12AB.pptx", false, false, true},
        {"~ppt12AB", false, false, false},
        {"Deck (AutoRecovered).pptx", true, false, true},
        {"Deck (Recovered).PPSM", false, false, false},
        {"Deck Recovery.PPSM", true, false, true},
        {"Deck.pptx", false, false, false},
        // Letter case beyond ASCII: "İ" lower-cases to "i̇", so this name holds no "recovery".
        {"RECOVERY İ.xar", true, true, false},
        {"RECOVERİ.xar", false, false, false},
    };
    // One counter serves the whole table, so a name listed twice would double its count and break
    // the last check in the loop.
    const CountingClassifier counting;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto url = folder / c.name;
        const auto& classifier = counting.classifier;
        EXPECT_EQ(classifier.isLikelyWordRecoveryFile(url), c.word);
        EXPECT_EQ(classifier.isLikelyExcelRecoveryFile(url), c.excel);
        EXPECT_EQ(classifier.isLikelyPowerPointRecoveryFile(url), c.powerPoint);
        EXPECT_EQ(classifier.isLikelyRecoveryFile(url, wordAutoRecoverySuggested), c.word);
        EXPECT_EQ(classifier.isLikelyRecoveryFile(url, customFolder), c.word);
        EXPECT_EQ(classifier.isLikelyRecoveryFile(url, excelAutoRecoveryFixed), c.excel);
        EXPECT_EQ(classifier.isLikelyRecoveryFile(url, powerPointAutoRecoveryFixed), c.powerPoint);
        // The free functions give the same answers.
        EXPECT_EQ(isLikelyRecoveryFile(url, wordAutoRecoverySuggested), c.word);
        EXPECT_EQ(isLikelyRecoveryFile(url, excelAutoRecoveryFixed), c.excel);
        EXPECT_EQ(isLikelyRecoveryFile(url, powerPointAutoRecoveryFixed), c.powerPoint);
        // Seven tests above made one lookup each for a name that passes its name tests.
        const int accepted = 3 * c.word + 2 * c.excel + 2 * c.powerPoint;
        // Word is asked three times, Excel and PowerPoint twice each. A name that suits all three
        // gives 3 + 2 + 2 = 7, and "~ar3C1B.tmp", which suits Word and Excel, gives 5. The free
        // functions take no injected lookup, so they add nothing here.
        EXPECT_EQ(counting.lookupsOf(c.name), accepted);
    }
}

TEST(CandidateClassifierTest, TheMarkerIsReadOnlyForNamesThatPassEveryNameTest) {
    using enum RecoverySourceType;
    const CountingClassifier counting;
    for (const char* name :
         {".DS_Store", "~$Report.docx", "Inkvault Recovery of Report.asd", "Template.dotx",
          "AutoRecovery save of Normal", "Notes.txt", "Book1.xlsx", "Deck.pptx", "~ar3C1B"}) {
        for (const auto type : allCases<RecoverySourceType>()) {
            // The answer is ignored; what counts is that no source type leads to a lookup for
            // these names.
            counting.classifier.isLikelyRecoveryFile(folder / name, type);
        }
        counting.classifier.isExcelRandomRecoveryName(folder / name);
        EXPECT_EQ(counting.lookupsOf(name), 0) << name;
    }
    // The name prefix alone settles this one, in any letter case, so the count stays at 0.
    // "Report.docx" below has no such prefix and needs exactly one lookup.
    EXPECT_TRUE(counting.classifier.isInkvaultManagedArtifact(folder / "inkvault recovery of x.docx"));
    EXPECT_EQ(counting.lookupsOf("inkvault recovery of x.docx"), 0);
    EXPECT_FALSE(counting.classifier.isInkvaultManagedArtifact(folder / "Report.docx"));
    EXPECT_EQ(counting.lookupsOf("Report.docx"), 1);
}

TEST(CandidateClassifierTest, FilesCarryingTheMarkerAreManagedArtifacts) {
    TemporaryDirectory directory;
    const auto marked = directory / "Report.docx";
    const auto markedEmpty = directory / "~ar3C1B.xar";
    const auto plain = directory / "Other.docx";
    for (const auto& file : {marked, markedEmpty, plain}) {
        writeFile(file, "x");
    }
    ManagedRecoveryArtifactMarker::mark(marked);
    // An empty value must count as marked too: the presence of the attribute decides, not its
    // content.
    xattr::set(markedEmpty, ManagedRecoveryArtifactMarker::attributeName, Bytes{});
    std::filesystem::create_symlink(marked, directory / "Link.docx");

    const CandidateClassifier classifier;
    EXPECT_EQ(classifier.version(), "v1");
    EXPECT_TRUE(classifier.isInkvaultManagedArtifact(marked));
    EXPECT_TRUE(classifier.isInkvaultManagedArtifact(markedEmpty));
    // The marker sits on the target, so this holds only if the check follows the symbolic link.
    EXPECT_TRUE(isInkvaultManagedArtifact(directory / "Link.docx"));
    EXPECT_FALSE(classifier.isInkvaultManagedArtifact(plain));
    // A file that does not exist is reported as unmarked instead of raising an error.
    EXPECT_FALSE(classifier.isInkvaultManagedArtifact(directory / "missing.docx"));

    // Both names would pass on their own, as the table above shows, so the marker is what rejects
    // them. The unmarked "Other.docx" is the control.
    EXPECT_FALSE(classifier.isLikelyWordRecoveryFile(marked));
    EXPECT_FALSE(isLikelyRecoveryFile(markedEmpty, RecoverySourceType::excelAutoRecoveryFixed));
    EXPECT_TRUE(classifier.isLikelyWordRecoveryFile(plain));
    // A name test only: the marker does not matter.
    EXPECT_TRUE(classifier.isExcelRandomRecoveryName(markedEmpty));
}

TEST(CandidateClassifierTest, ExcelRandomRecoveryNames) {
    // A match needs "~ar", at least one hexadecimal digit and ".xar", in any letter case, with
    // nothing before or after. "~ar0.xar" is the shortest form accepted here.
    const std::pair<const char*, bool> cases[] = {
        {"~ar3C1B.xar", true},   {"~AR00ff.XAR", true},   {"~ar0.xar", true},
        {"~ar.xar", false},      {"~arZ1.xar", false},    {"~ar3C1B.tmp", false},
        {"Book~ar1.xar", false}, {"~ar3C 1B.xar", false}, {"~ar3C1B.xar.tmp", false},
    };
    const CandidateClassifier classifier;
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(classifier.isExcelRandomRecoveryName(folder / name), expected) << name;
        EXPECT_EQ(isExcelRandomRecoveryName(folder / name), expected) << name;
    }
}

}  // namespace
}  // namespace inkvault
