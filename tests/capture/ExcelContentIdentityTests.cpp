/*
 * Tests how a name for a document is drawn from the UTF-16LE text inside a binary buffer. The
 * first test covers the splitting of bytes into readable runs, the second the choice of the first
 * run that can serve as an identity. Both build their input by joining text and raw bytes, with a
 * separator that keeps neighbouring texts from merging into one run.
 */
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/ExcelContentIdentity.hpp"
#include "tests/support/ZipWriter.hpp"

namespace inkvault {
namespace {

using testing::utf16LittleEndian;

/// The pieces joined; a text piece is written as UTF-16LE, a byte piece as it stands.
struct Piece {
    Bytes bytes;
    Piece(const char* text) : bytes(utf16LittleEndian(text)) {}  // NOLINT: implicit on purpose
    // A braced list of numbers selects this constructor, so raw bytes and text can be mixed in one
    // call, as in {{0xFF}, "Hello"}.
    Piece(std::initializer_list<std::uint8_t> raw) : bytes(raw) {}
};

Bytes buffer(std::initializer_list<Piece> pieces) {
    Bytes result;
    // Nothing is padded between pieces, so a piece with an odd number of bytes shifts all that
    // follow to the other alignment.
    for (const auto& piece : pieces) {
        result.insert(result.end(), piece.bytes.begin(), piece.bytes.end());
    }
    return result;
}

// A unit that is not readable text and that, read at the other alignment, is not readable either.
const Piece separator{0x00, 0x00, 0x01, 0x00};

TEST(ExcelContentIdentityTest, FindsReadableUTF16Runs) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<std::string> runs;
    };
    const Case cases[] = {
        {"three units are too few", buffer({"ABC"}), {}},
        {"four units make a run", buffer({"ABCD"}), {"ABCD"}},
        {"a CJK unit ends a run", buffer({"ABCD", {0x2D, 0x4E}, "EFGH"}), {"ABCD", "EFGH"}},
        {"a tab ends a run", buffer({"ABCD\tEFGH"}), {"ABCD", "EFGH"}},
        {"Latin-1 letters belong to runs", buffer({"Café Noël"}), {"Café Noël"}},
        {"runs at odd offsets are found", buffer({{0xFF}, "Hello"}), {"Hello"}},
        {"an odd trailing byte is ignored", buffer({"Hello", {0x41}}), {"Hello"}},
        {"nothing readable", Bytes{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, {}},
        {"empty", Bytes{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Four units are the minimum, and both alignments are searched. In FF 48 00 65 00 ... the
        // units read from offset 0 are 0x48FF, 0x6500 and so on, which are not readable; from
        // offset 1 they spell "Hello".
        EXPECT_EQ(utf16LittleEndianTextRuns(c.bytes), c.runs);
    }
}

TEST(ExcelContentIdentityTest, TakesTheFirstRunThatCanNameADocument) {
    struct Case {
        const char* name;
        Bytes bytes;
        // Empty when no run qualifies. In the first row a label, a seed, a date and the
        // five-character "Total" are passed over, and "Quarterly budget" wins over the later text
        // once its spaces are trimmed.
        std::optional<std::string> identity;
    };
    const Case cases[] = {
        {"labels, dates and short texts are skipped",
         buffer({"Cycle 3", separator, "seed 42", separator, "12/05/2024 10:31", separator, "Total",
                 separator, "  Quarterly budget  ", separator, "Later text"}),
         "Quarterly budget"},
        {"the skip prefixes ignore letter case",
         buffer({"UNSAVED Book 1", separator, "Post Excel-owned save unsaved Book", separator, "CYCLE-7 done",
                 separator, "Revenue plan"}),
         "Revenue plan"},
        {"a run starting like a label is kept", buffer({"Seeding plan"}), "Seeding plan"},
        {"numeric characters beyond ASCII are noise too",
         buffer({"\u00b2\u00b3 \u00bd-1.5/7:0", separator, "Überblick"}), "Überblick"},
        {"no-break spaces are trimmed", buffer({"\u00a0Budget 2024\u00a0"}), "Budget 2024"},
        {"six characters are enough after trimming", buffer({"  Sales1  "}), "Sales1"},
        {"five are not", buffer({"  Sales  "}), std::nullopt},
        {"a version number with a letter names a document", buffer({"v1.2.3"}), "v1.2.3"},
        {"only noise", buffer({"2024-05-12", separator, "10:31:00", separator, "1.2.3.4"}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(excelContentIdentity(c.bytes), c.identity);
    }
}

}  // namespace
}  // namespace inkvault
