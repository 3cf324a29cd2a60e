/*
 * Runs a table of candidate names, folder types and optional content files through BindingEngine
 * and compares each whole decision with the expected one. Helpers build small zip workbooks around
 * made-up shared strings, and one builder per rule turns a title and a slug into a full decision.
 * The content files are written to a temporary folder before the table is set up, since the cases
 * hold paths into it and the engine opens them only when asked for a decision. Taken together, the
 * cases fix which rule gives way to which.
 */
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/BindingEngine.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/ZipWriter.hpp"

namespace inkvault {

// Stays outside the unnamed namespace below: GoogleTest finds it by argument-dependent lookup,
// which would not look in there, and failures would then print raw bytes.
void PrintTo(const BindingDecision& decision, std::ostream* out) {
    *out << "{title: \"" << decision.title << "\", state: " << rawValue(decision.bindingState)
         << ", key: " << decision.lineageKey.value_or("none") << ", method: " << decision.method
         << ", reason: " << decision.reasonCode
         << ", evidence: " << decision.serializedEvidence.value_or("none") << "}";
}

namespace {

using testing::TemporaryDirectory;
using testing::utf16LittleEndian;
using testing::writeFile;
using testing::ZipMethod;
using testing::ZipWriter;

// Fixed, so that lineage keys can be written out in the expectations. The text must parse, as the
// result is dereferenced unchecked.
const UUID sourceID = *UUID::fromString("5A4E3D2C-1B0A-4F9E-8D7C-6B5A49382716");
// Must follow sourceID: globals of one source file are initialized in the order of their
// definitions.
const std::string S = sourceID.uuidString();

RecoverySource sourceOfType(RecoverySourceType type) {
    RecoverySource source;
    source.id = sourceID;
    source.displayPath = "/Users/someone/Recovery";
    source.sourceType = type;
    return source;
}

/// Shared strings as Excel writes them: binary record headers around UTF-16LE texts.
Bytes sharedStrings(std::initializer_list<const char*> texts) {
    Bytes bytes{0x9F, 0x01, 0x08};
    for (const char* text : texts) {
        const Bytes encoded = utf16LittleEndian(text);
        // The same four bytes precede a text of any length, so nothing here tells a reader how
        // long the text is.
        bytes.insert(bytes.end(), {0x13, 0x00, 0x00, 0x00});
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
    return bytes;
}

// Builds an archive with a shared strings entry. A padding size of 0 leaves the padding entry out
// altogether, headers included.
Bytes workbook(const Bytes& strings, std::size_t paddingEntrySize = 0) {
    ZipWriter zip;
    if (paddingEntrySize > 0) {
        // Stored uncompressed, so that one more byte of padding makes the archive exactly one byte
        // larger.
        zip.add("xl/media/padding.bin", Bytes(paddingEntrySize, 0), ZipMethod::stored);
    }
    zip.add("[Content_Types].xml", "<Types/>");
    zip.add("xl/sharedStrings.bin", strings);
    return zip.build();
}

/// A workbook of exactly `size` bytes whose shared strings name "Quarterly budget".
Bytes workbookOfSize(std::size_t size) {
    const Bytes strings = sharedStrings({"Quarterly budget"});
    // Measured with one byte of padding, because the entry's own headers count too. If that
    // archive has 500 bytes, the overhead is 499, and a size of 1000 asks for 501 bytes of
    // padding. The size must exceed the overhead: an equal one would drop the entry, and a smaller
    // one would wrap around.
    const std::size_t overhead = workbook(strings, 1).size() - 1;
    return workbook(strings, size - overhead);
}

// The evidence repeats the method, not the reason code, under "reason": "missing_stable_name"
// gives {"reason":"missing_stable_name"}. The method is taken by reference and copied because it
// is needed twice.
BindingDecision expected(std::string title, BindingState state, std::optional<std::string> key,
                         const std::string& method, std::string reasonCode) {
    return BindingDecision{std::move(title),      state,
                           std::move(key),        method,
                           std::move(reasonCode), "{\"reason\":\"" + method + "\"}"};
}

// The key has the same form as in canonicalName, so a workbook recognized by its content and one
// recognized by its file name share a lineage if their slugs agree.
BindingDecision contentIdentity(std::string title, const std::string& slug) {
    return expected(std::move(title), BindingState::lowConfidence, S + "::autorecovery-save-of-" + slug,
                    "excel_recovery_content_identity", "excel_random_recovery_grouped_by_content");
}

BindingDecision canonicalName(std::string title, const std::string& slug) {
    return expected(std::move(title), BindingState::lowConfidence, S + "::autorecovery-save-of-" + slug,
                    "canonical_recovery_filename", "recovery_filename_grouped");
}

// The key lacks the "autorecovery-save-of-" part, so "report" found by this rule and "report"
// found by canonicalName are different lineages.
BindingDecision baseName(std::string title, const std::string& slug) {
    return expected(std::move(title), BindingState::lowConfidence, S + "::" + slug,
                    "same_source_same_basename", "low_confidence_lineage");
}

BindingDecision unbound(std::string title) {
    return expected(std::move(title), BindingState::unbound, std::nullopt, "missing_stable_name",
                    "unbound_capture");
}

// The cases show the order of the rules: the workbook's content for random names in an Excel
// folder, then a recognized recovery name, then the plain base name, and no binding if no slug is
// left.
TEST(BindingEngineTest, DecisionsByRule) {
    using enum RecoverySourceType;
    TemporaryDirectory folder;
    const auto content = [&](const char* name, const Bytes& bytes) {
        writeFile(folder / name, bytes);
        return folder / name;
    };
    // The title comes third on purpose: the engine has to pass over "Cycle 1" and the date to
    // reach it.
    const auto budget =
        content("budget.xlsb", workbook(sharedStrings({"Cycle 1", "12/05/2024", "Quarterly budget"})));
    const auto notAnArchive = content("plain.bin", bytesOf("not a zip archive at all"));
    ZipWriter workbookWithoutStrings;
    workbookWithoutStrings.add("xl/workbook.bin", Bytes{1, 2});
    const auto withoutStrings = content("nostrings.xlsb", workbookWithoutStrings.build());
    // Holds just the kinds of text that are passed over in the budget workbook, so no title
    // remains.
    const auto withoutIdentity = content("noidentity.xlsb", workbook(sharedStrings({"Cycle 1", "2024"})));
    const auto largestReadable = content("largest.xlsb", workbookOfSize(BindingEngine::maxContentSize));
    // One byte more than the largest readable file, with the same strings inside: a different
    // decision can come only from the size.
    const auto tooLarge = content("toolarge.xlsb", workbookOfSize(BindingEngine::maxContentSize + 1));
    const auto randomCandidate = content("~ar1.xar", workbook(sharedStrings({"Quarterly budget"})));
    // Points at a workbook that does yield an identity, so falling back to the file name shows
    // that the link was not followed.
    std::filesystem::create_symlink(budget, folder / "link.xar");

    struct Case {
        const char* name;
        RecoverySourceType sourceType;
        std::filesystem::path candidate;
        std::optional<std::filesystem::path> contentURL;
        BindingDecision decision;
    };
    // Some results traced: "Inkvault Recovery of Report 2.asd" loses its extension, prefix and
    // trailing number and becomes "Report". "Word Work File L_12" gets the slug
    // "word-work-file-l-12", as blanks and underscores turn into hyphens and letters into lower
    // case. "----" leaves no slug, so the capture stays unbound but keeps its title.
    const Case cases[] = {
        {"random Excel name grouped by the workbook's identity", excelAutoRecoveryFixed, "~ar3C1B.xar",
         budget, contentIdentity("Quarterly budget", "quarterly-budget")},
        {"another random name of the same workbook", excelAutoRecoveryFixed, "~AR99ff.XAR", budget,
         contentIdentity("Quarterly budget", "quarterly-budget")},
        {"the candidate itself is read without a content location", excelAutoRecoveryFixed, randomCandidate,
         std::nullopt, contentIdentity("Quarterly budget", "quarterly-budget")},
        {"content of exactly the size limit", excelAutoRecoveryFixed, "~ar3C1B.xar", largestReadable,
         contentIdentity("Quarterly budget", "quarterly-budget")},
        {"content above the size limit is not read", excelAutoRecoveryFixed, "~ar3C1B.xar", tooLarge,
         canonicalName("~ar3C1B", "ar3c1b")},
        {"content that is not an archive", excelAutoRecoveryFixed, "~ar3C1B.xar", notAnArchive,
         canonicalName("~ar3C1B", "ar3c1b")},
        {"archive without shared strings", excelAutoRecoveryFixed, "~ar3C1B.xar", withoutStrings,
         canonicalName("~ar3C1B", "ar3c1b")},
        {"shared strings without an identity", excelAutoRecoveryFixed, "~ar3C1B.xar", withoutIdentity,
         canonicalName("~ar3C1B", "ar3c1b")},
        {"missing content", excelAutoRecoveryFixed, "~ar3C1B.xar", folder / "missing.xar",
         canonicalName("~ar3C1B", "ar3c1b")},
        {"content behind a symbolic link is not followed", excelAutoRecoveryFixed, "~ar3C1B.xar",
         folder / "link.xar", canonicalName("~ar3C1B", "ar3c1b")},
        {"a workbook name that is not random", excelAutoRecoveryFixed, "Book1.xlsb", budget,
         canonicalName("Book1", "book1")},
        {"a random Excel name in a Word folder", wordAutoRecoverySuggested, "~ar3C1B.xar", budget,
         baseName("~ar3C1B", "ar3c1b")},
        {"Excel suffix removed", excelAutoRecoveryFixed, "Budget((Autorecovered-3f2a)).xlsx", std::nullopt,
         canonicalName("Budget", "budget")},
        {"Excel name without extension", excelAutoRecoveryFixed, "AutoRecovery save of Book1", std::nullopt,
         canonicalName("Book1", "book1")},
        {"PowerPoint suffix removed", powerPointAutoRecoveryFixed, "Deck AutoRecovered.pptx", std::nullopt,
         canonicalName("Deck", "deck")},
        {"Word recovery prefix", wordAutoRecoverySuggested, "AutoRecovery save of Report.asd", std::nullopt,
         canonicalName("Report", "report")},
        {"the system's own prefix", customFolder, "Inkvault Recovery of Report 2.asd", std::nullopt,
         canonicalName("Report", "report")},
        {"Word scratch file", wordAutoRecoverySuggested, "Word Work File L_12.tmp", std::nullopt,
         baseName("Word Work File L_12", "word-work-file-l-12")},
        {"AutoRecover suffixes count only in Excel and PowerPoint folders", customFolder,
         "Deck AutoRecovered.pptx", std::nullopt, baseName("Deck AutoRecovered", "deck-autorecovered")},
        {"accents fold", wordAutoRecoverySuggested, "Résumé.docx", std::nullopt,
         baseName("Résumé", "resume")},
        {"blanks around the base name are trimmed", customFolder, "  Notes \t.docx", std::nullopt,
         baseName("Notes", "notes")},
        {"a base name of blanks keeps the whole name", customFolder, "  .docx", std::nullopt,
         baseName("  .docx", "docx")},
        {"no slug", wordAutoRecoverySuggested, "----.asd", std::nullopt, unbound("----")},
        {"no slug in an Excel folder", excelAutoRecoveryFixed, "___.xlsx", std::nullopt, unbound("___")},
    };

    const BindingEngine engine;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An absolute right-hand path replaces the left one, so randomCandidate still points into
        // the temporary folder. The other names end up under a folder that need not exist, since
        // their content, if any, is given separately.
        const auto candidateURL = std::filesystem::path("/Users/someone/Recovery") / c.candidate;
        const auto decision = engine.decision(candidateURL, c.contentURL, sourceOfType(c.sourceType));
        EXPECT_EQ(decision, c.decision);
        // None of these rules may claim high confidence, whatever decision a case lists.
        EXPECT_NE(decision.bindingState, BindingState::highConfidence);
    }
}

}  // namespace
}  // namespace inkvault
