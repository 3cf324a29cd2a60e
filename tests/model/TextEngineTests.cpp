// The text module's door and the answers the core gives without it, checked against ICU itself.
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "InkvaultCore/model/TextEngine.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"

namespace inkvault {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// Returns the message of the expected load error. If loading succeeds, the failure is recorded
// here and the empty result makes the caller's matcher fail as well. Only std::runtime_error is
// caught; an exception of another type leaves the helper and ends the test.
std::string loadFailure(const std::filesystem::path& module) {
    try {
        loadTextEngine(module);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    ADD_FAILURE() << "loading " << module << " did not fail";
    return {};
}

TEST(TextModuleTest, IsFoundBesideTheCoreLibraryAndLoadedOnce) {
    const std::filesystem::path module = textModulePath();
    EXPECT_EQ(module.filename(), textModuleFileName);
    EXPECT_TRUE(std::filesystem::exists(module)) << module;
    // Compares addresses, so both calls must hand out the same engine object. C++ does not fix
    // which argument is evaluated first, so this has to hold whichever call comes first.
    EXPECT_EQ(&loadTextEngine(module), &textEngine());
}

TEST(TextModuleTest, AModuleThatCannotBeLoadedFailsWithTheLoadersReason) {
    const std::filesystem::path folder = textModulePath().parent_path();
    // The file name is the real one and only the folder is absent, so the error is about the path.
    // The message must carry both that path and the system's reason.
    const std::filesystem::path missing = folder / "missing" / textModuleFileName;
    EXPECT_THAT(loadFailure(missing),
                AllOf(HasSubstr("The text module cannot be loaded: "), HasSubstr(missing.string()),
                      HasSubstr("No such file or directory")));
    // A library that loads but is not the module: the core library itself has no entry.
    EXPECT_THAT(loadFailure(folder / "libInkvaultCore.so"),
                AllOf(HasSubstr("The text module cannot be loaded: "), HasSubstr(textModuleEntryName)));
}

TEST(TextModuleTest, ThreadsMeasureAndFormatAtOnceWithTheirOwnAnswers) {
    // The module's iterators and formatters are shared by every thread: each call must still measure
    // its own text and format its own date while other threads do the same.
    const TextEngine& engine = textEngine();
    struct Case {
        std::string text;
        std::size_t clusters;
        double date;
    };
    // Clusters differ from code points here: the second text has four code points but two
    // clusters, and the woman, joiner and laptop count as one cluster before the exclamation mark.
    const std::vector<Case> cases{
        {"abc", 3, 0}, {"e\u0301e\u0301", 2, 86400}, {"\U0001F469\u200D\U0001F4BB!", 2, 1.7e9}, {"", 0, 1e9}};
    // The reference dates are made on one thread before the others start, so they cannot be
    // affected by the concurrency under test.
    std::vector<std::string> expectedDates;
    for (const auto& entry : cases) {
        expectedDates.push_back(engine.formattedDateBySkeleton(entry.date, "yMMMd"));
        // An empty date would let a formatter that yields nothing on all threads pass the
        // comparison.
        ASSERT_FALSE(expectedDates.back().empty());
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t) {
        // The thread number is captured by value, because the loop changes t while the thread
        // runs. The captured references stay valid because every thread is joined before the test
        // ends.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // Shifts the case by the thread number so that neighbouring threads work on
                // different texts at the same time. Thread 3 in round 2 takes case 5 % 4 = 1, and
                // over 200 rounds a thread meets each case 50 times.
                const std::size_t k = (t + static_cast<std::size_t>(round)) % cases.size();
                if (engine.graphemeClusterCount(cases[k].text) != cases[k].clusters ||
                    engine.formattedDateBySkeleton(cases[k].date, "yMMMd") != expectedDates[k]) {
                    ++wrong;
                }
            }
        });
    }
    // Joining comes before the count is read, so no increment can be missed. Destroying a thread
    // that is still joinable would end the program.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

std::u16string icuLowercased(const std::u16string& text) {
    icu::UnicodeString unicode(text.data(), static_cast<int32_t>(text.size()));
    unicode.toLower(icu::Locale::getRoot());
    return {unicode.getBuffer(), static_cast<std::size_t>(unicode.length())};
}

std::u16string icuFolded(const std::u16string& text, bool turkic) {
    icu::UnicodeString unicode(text.data(), static_cast<int32_t>(text.size()));
    unicode.foldCase(turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
    return {unicode.getBuffer(), static_cast<std::size_t>(unicode.length())};
}

std::string icuUTF8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

std::string allASCII() {
    std::string text;
    // Starts at U+0000, so callers must go by the string's size and not stop at the first zero
    // byte.
    for (int c = 0; c < 0x80; ++c) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

/// Texts for the answers the core gives itself: every ASCII character, ASCII words in both cases
/// (the capital I that the Turkic folding maps elsewhere), and texts past ASCII that must go to ICU.
const std::vector<std::string>& sampleTexts() {
    // Some literals are split because a hexadecimal escape takes in every hexadecimal digit after
    // it: without the break, the e after \x9F would become part of the escape.
    static const std::vector<std::string> texts{
        "",
        allASCII(),
        "Budget DRAFT 2024 (AutoRecovered).docx",
        "I",
        "Caf\xC3\xA9 \xC3\x89T\xC3\x89",  // precomposed accents
        "Cafe\xCC\x81",                   // e + combining acute
        "\xC4\xB0stanbul \xC4\xB1",       // dotted capital I, dotless i
        "STRASSE Stra\xC3\x9F"
        "e \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91",  // sharp s, Greek capitals
        "\xF0\x9F\x98\x80 \xEA\xB0\x80",               // outside the BMP, Hangul
    };
    return texts;
}

TEST(TextWithoutTheModuleTest, CaseAndNormalisationEqualICUs) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns these shared instances, so they are not deleted here.
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    ASSERT_TRUE(U_SUCCESS(status));
    for (const std::string& text : sampleTexts()) {
        const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
        // The UTF-16 text comes from ICU and not from utf16String, so a conversion error shows in
        // its own check and does not spread to the ones below.
        const std::u16string utf16(unicode.getBuffer(), static_cast<std::size_t>(unicode.length()));
        EXPECT_EQ(utf16String(text), utf16) << text;
        EXPECT_EQ(lowercasedInRootLocale(utf16), icuLowercased(utf16)) << text;
        EXPECT_EQ(lowercasedInRootLocale(std::string_view(text)), utf8String(icuLowercased(utf16))) << text;
        for (const bool turkic : {false, true}) {
            EXPECT_EQ(caseFolded(utf16, turkic), icuFolded(utf16, turkic)) << text << " turkic " << turkic;
        }
        // The accent samples exercise both directions: NFD splits the precomposed letter into e
        // and U+0301, and NFC joins the pair again. The result gets a name because getBuffer
        // points into it.
        const icu::UnicodeString decomposed = nfd->normalize(unicode, status);
        EXPECT_EQ(nfdNormalized(utf16), std::u16string(decomposed.getBuffer(), decomposed.length())) << text;
        EXPECT_EQ(nfcNormalized(text), icuUTF8(nfc->normalize(unicode, status))) << text;
        ASSERT_TRUE(U_SUCCESS(status));
    }
}

TEST(TextWithoutTheModuleTest, GeneralCategoriesOfASCIIEqualICUs) {
    // Runs to U+00FF, so the Latin-1 half is compared too. The comparison is numeric, which means
    // the enumerators must keep ICU's values; a capital letter is 1, for example.
    for (UChar32 c = 0; c < 0x100; ++c) {
        EXPECT_EQ(static_cast<int>(generalCategory(static_cast<char32_t>(c))), u_charType(c))
            << "U+" << std::hex << c;
    }
}

TEST(TextWithoutTheModuleTest, UTFCodingEqualsICUs) {
    // Kept apart from the escapes it follows: written directly after \xFE, its first letters would
    // be read as hexadecimal digits.
    const std::string eightASCII = "abcdefgh";
    const std::vector<std::string> texts{
        "plain",
        "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
        "a\x80z",            // lone continuation byte
        "\xC0\xAF",          // overlong
        "\xED\xA0\x80x",     // surrogate
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xE2\x82",          // cut three-byte sequence
        "\xF0\x9F\x98",      // cut four-byte sequence
        "\xF0\x9F\x98"
        "A\xE2\x82\xAC",  // cut sequence followed by more
        "\xFF\xFE" + eightASCII,
        "\xC3\xA9\x80\x80\xC3\xA9",  // continuation bytes between characters
    };
    for (const std::string& text : texts) {
        const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
        const std::u16string utf16(unicode.getBuffer(), static_cast<std::size_t>(unicode.length()));
        EXPECT_EQ(utf16String(text), utf16) << text;
        // Compared with ICU's output and not with the input, because ill-formed bytes do not come
        // back. The text a, 0x80, z returns as a, EF BF BD, z.
        EXPECT_EQ(utf8String(utf16), icuUTF8(unicode)) << text;

        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        const auto length = static_cast<int32_t>(text.size());
        // Advances by ICU's step, not by the tested one, so one wrong length does not shift the
        // positions checked after it.
        for (int32_t index = 0; index < length;) {
            int32_t next = index;
            UChar32 c = 0;
            U8_NEXT(bytes, next, length, c);
            const DecodedScalar scalar = decodeUTF8(text, static_cast<std::size_t>(index));
            // A negative value marks an ill-formed sequence. Both sides are reduced to -1, since
            // only the sign has to agree.
            EXPECT_EQ(scalar.value < 0 ? -1 : scalar.value, c < 0 ? -1 : c) << text << " at " << index;
            // The length is compared for ill-formed input too: the cut sequence E2 82 is a single
            // error of two bytes.
            EXPECT_EQ(scalar.length, static_cast<std::size_t>(next - index)) << text << " at " << index;
            index = next;
        }
        // Tries every end position, including those inside a character. Ending after C3 A9 gives a
        // character of length 2, while ending between the two bytes gives an error.
        for (int32_t end = length; end > 0; --end) {
            int32_t previous = end;
            UChar32 c = 0;
            U8_PREV(bytes, 0, previous, c);
            const DecodedScalar scalar = decodeUTF8Backward(text, 0, static_cast<std::size_t>(end));
            EXPECT_EQ(scalar.value < 0 ? -1 : scalar.value, c < 0 ? -1 : c) << text << " before " << end;
            // For an ill-formed sequence only the error itself is compared, not how many bytes it
            // covers.
            if (c >= 0) {
                EXPECT_EQ(scalar.length, static_cast<std::size_t>(end - previous))
                    << text << " before " << end;
            }
        }
    }
    // Unpaired surrogates in UTF-16 become U+FFFD in UTF-8, as ICU writes them.
    const std::u16string unpaired{u'a', 0xD800, u'b', 0xDC00};
    EXPECT_EQ(utf8String(unpaired), icuUTF8(icu::UnicodeString(unpaired.data(), 4)));
}

}  // namespace
}  // namespace inkvault
