#include "InkvaultApp/app/SnapshotPreviewLines.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>

#include "InkvaultCore/capture/PreviewUnicode.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"

namespace inkvault {
namespace {

namespace pu = preview_unicode;

/// Folds lines into comparison keys in the locale that is current when it is made.
///
/// Case folding is defined character by character, and so is lower-casing once text is folded (the
/// only rule of the root locale that looks at context, the final sigma, applies to a capital sigma,
/// which folding has removed). So is decomposition, except that combining marks of non-zero
/// combining class are put in canonical order across characters. A line is therefore folded one
/// character at a time, each distinct character once per folder, and only a line in which such a
/// mark remains after the accents are removed is folded whole.
class LineKeyFolder {
  public:
    LineKeyFolder() {
        // Only the Turkic languages fold letter case their own way (dotted and dotless i).
        const std::string language = textEngine().defaultLanguage();
        turkic_ = language == "tr" || language == "az";
    }

    std::string key(std::string_view line) {
        std::string folded;
        folded.reserve(line.size());
        bool needsReordering = false;
        for (std::size_t index = 0; index < line.size();) {
            const auto byte = static_cast<unsigned char>(line[index]);
            if (byte < 0x80 && !(turkic_ && byte == 'I')) {
                folded.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a')
                                                            : line[index]);
                ++index;
                continue;
            }
            const CharacterFolding& character = characterFolding(pu::nextScalar(line, index));
            folded += character.text;
            needsReordering = needsReordering || character.hasOrderedMark;
        }
        if (needsReordering) {
            folded = utf8String(foldedWhole(utf16String(line)));
        }
        const std::string collapsed = pu::collapsePatternWhiteSpace(folded);
        return std::string(pu::trimWhiteSpaceAndNewlines(collapsed));
    }

  private:
    struct CharacterFolding {
        std::string text;
        /// True when the folded text holds a combining mark of non-zero combining class.
        bool hasOrderedMark = false;
    };

    const CharacterFolding& characterFolding(char32_t c) {
        const auto found = characters_.find(c);
        if (found != characters_.end()) {
            return found->second;
        }
        std::u16string character;
        appendUTF16(character, c);
        const std::u16string text = foldedWhole(character);
        CharacterFolding folding{utf8String(text), false};
        for (std::size_t index = 0; index < text.size();) {
            const char32_t d = codePointAt(text, index);
            index += utf16Length(d);
            folding.hasOrderedMark = folding.hasOrderedMark || textEngine().combiningClass(d) != 0;
        }
        return characters_.emplace(c, std::move(folding)).first->second;
    }

    /// Letter case folded, lower-cased, accents removed: decomposed without its non-spacing marks,
    /// so canonically equivalent texts give the same result.
    std::u16string foldedWhole(std::u16string_view text) const {
        const std::u16string decomposed = nfdNormalized(lowercasedInRootLocale(caseFolded(text, turkic_)));
        std::u16string withoutMarks;
        for (std::size_t index = 0; index < decomposed.size();) {
            const char32_t c = codePointAt(decomposed, index);
            index += utf16Length(c);
            if (generalCategory(c) != GeneralCategory::nonSpacingMark) {
                appendUTF16(withoutMarks, c);
            }
        }
        return withoutMarks;
    }

    bool turkic_ = false;
    std::unordered_map<char32_t, CharacterFolding> characters_;
};

/// A symbol that no current line has: it matches nothing.
constexpr std::uint32_t absentSymbol = std::numeric_limits<std::uint32_t>::max();

/// Lines as numbers: two lines get the same number exactly when their keys are equal. The keys of
/// the current lines are numbered from 0; a previous line whose key no current line has is
/// `absentSymbol`.
struct LineSymbols {
    std::vector<std::uint32_t> previous;
    std::vector<std::uint32_t> current;
    std::uint32_t count = 0;
};

LineSymbols lineSymbols(std::span<const std::string> previous, std::span<const std::string> current) {
    LineKeyFolder folder;
    LineSymbols symbols;
    std::unordered_map<std::string, std::uint32_t> numbers;
    numbers.reserve(current.size());
    symbols.current.reserve(current.size());
    for (const auto& line : current) {
        const auto [entry, inserted] = numbers.try_emplace(folder.key(line), symbols.count);
        symbols.count += inserted ? 1 : 0;
        symbols.current.push_back(entry->second);
    }
    symbols.previous.reserve(previous.size());
    for (const auto& line : previous) {
        const auto entry = numbers.find(folder.key(line));
        symbols.previous.push_back(entry == numbers.end() ? absentSymbol : entry->second);
    }
    return symbols;
}

/// The lengths L[i][j] of the longest common subsequences of previous[i...] and current[j...] for
/// every i and j, one bit per cell. Row r holds the last r previous symbols against the current
/// symbols read from the end: bit t is 0 exactly when the subsequence grows by one as the
/// (t+1)-th current symbol from the end joins. Each row comes from the one before in a few word
/// operations per 64 symbols (the bit-parallel method of Allison and Dix, in Hyyrö's form), so the
/// table costs (n+1)·m bits and n·m/64 steps, and answers exactly what the whole integer table
/// would.
class SuffixCommonSubsequenceTable {
  public:
    SuffixCommonSubsequenceTable(std::span<const std::uint32_t> previous,
                                 std::span<const std::uint32_t> current, std::uint32_t symbolCount)
        : previousCount_(previous.size()),
          currentCount_(current.size()),
          words_((current.size() + 63) / 64),
          rows_(std::make_unique_for_overwrite<std::uint64_t[]>((previous.size() + 1) * words_)) {
        std::fill_n(rows_.get(), words_, ~std::uint64_t{0});  // no previous symbol: no common subsequence
        // The bit positions of every symbol, grouped by symbol (bit t stands for current[m-1-t]).
        std::vector<std::uint32_t> groupStart(std::size_t{symbolCount} + 1, 0);
        for (const auto symbol : current) {
            ++groupStart[symbol + 1];
        }
        std::partial_sum(groupStart.begin(), groupStart.end(), groupStart.begin());
        std::vector<std::uint32_t> positions(currentCount_);
        std::vector<std::uint32_t> fill(groupStart.begin(), groupStart.end() - 1);
        for (std::size_t t = 0; t < currentCount_; ++t) {
            positions[fill[current[currentCount_ - 1 - t]]++] = static_cast<std::uint32_t>(t);
        }

        std::vector<std::uint64_t> matches(words_, 0);
        for (std::size_t r = 0; r < previousCount_; ++r) {
            const std::uint64_t* row = &rows_[r * words_];
            std::uint64_t* next = &rows_[(r + 1) * words_];
            const std::uint32_t symbol = previous[previousCount_ - 1 - r];
            if (symbol == absentSymbol) {
                std::copy(row, row + words_, next);
                continue;
            }
            const auto occurrences =
                std::span(positions).subspan(groupStart[symbol], groupStart[symbol + 1] - groupStart[symbol]);
            for (const auto t : occurrences) {
                matches[t / 64] |= std::uint64_t{1} << (t % 64);
            }
            // next = (row + (row & matches)) | (row & ~matches), the sum carried across words.
            std::uint64_t carry = 0;
            for (std::size_t w = 0; w < words_; ++w) {
                const std::uint64_t value = row[w];
                const std::uint64_t sum = value + (value & matches[w]);
                const std::uint64_t total = sum + carry;
                carry = (sum < value || total < sum) ? 1 : 0;
                next[w] = total | (value & ~matches[w]);
            }
            for (const auto t : occurrences) {
                matches[t / 64] = 0;
            }
        }
    }

    /// L[i][j], for i ≤ n and j ≤ m.
    std::size_t length(std::size_t i, std::size_t j) const {
        // The zero bits among the first m-j bits of row n-i.
        const std::uint64_t* row = &rows_[(previousCount_ - i) * words_];
        const std::size_t bits = currentCount_ - j;
        std::size_t ones = 0;
        std::size_t w = 0;
        for (; w < bits / 64; ++w) {
            ones += static_cast<std::size_t>(std::popcount(row[w]));
        }
        if (bits % 64 != 0) {
            ones += static_cast<std::size_t>(std::popcount(row[w] & ((std::uint64_t{1} << (bits % 64)) - 1)));
        }
        return bits - ones;
    }

  private:
    std::size_t previousCount_;
    std::size_t currentCount_;
    std::size_t words_;
    std::unique_ptr<std::uint64_t[]> rows_;
};

}  // namespace

SnapshotPreviewLine makeSnapshotPreviewLine(std::string text, SnapshotPreviewLineKind kind) {
    thread_local std::mt19937_64 generator = [] {
        const auto seed = UUID::random().bytes();
        std::seed_seq sequence(seed.begin(), seed.end());
        return std::mt19937_64(sequence);
    }();
    UUID::Bytes bytes;
    for (std::size_t half = 0; half < 2; ++half) {
        const std::uint64_t value = generator();
        for (std::size_t k = 0; k < 8; ++k) {
            bytes[half * 8 + k] = static_cast<std::uint8_t>(value >> (8 * k));
        }
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return {UUID(bytes), std::move(text), kind};
}

std::vector<std::string> snapshotPreviewLines(const std::optional<std::string>& text) {
    std::vector<std::string> lines;
    if (!text) {
        return lines;
    }
    const std::string_view whole = *text;
    std::size_t start = 0;
    const auto take = [&](std::size_t end) {
        const std::string_view line = pu::trimWhiteSpaceAndNewlines(whole.substr(start, end - start));
        if (!line.empty()) {
            lines.emplace_back(line);
        }
    };
    // Every separator ends a piece, so a carriage return and line feed leave an empty piece
    // between them (dropped like every other empty piece).
    for (std::size_t index = 0; index < whole.size();) {
        // Separators start with U+000A to U+000D, or with the lead byte of U+0085 or U+2028/U+2029.
        const auto byte = static_cast<unsigned char>(whole[index]);
        if ((byte < 0x0A || byte > 0x0D) && byte != 0xC2 && byte != 0xE2) {
            ++index;
            continue;
        }
        const std::size_t separator = pu::newlineLengthAt(whole, index);
        if (separator == 0) {
            ++index;
            continue;
        }
        take(index);
        index += separator;
        start = index;
    }
    take(whole.size());
    return lines;
}

std::string snapshotPreviewLineComparisonKey(std::string_view line) {
    return LineKeyFolder().key(line);
}

std::vector<SnapshotPreviewLine> diffSnapshotPreviewLines(std::span<const std::string> previous,
                                                          std::span<const std::string> current) {
    const LineSymbols symbols = lineSymbols(previous, current);
    std::span<const std::uint32_t> p = symbols.previous;
    std::span<const std::uint32_t> c = symbols.current;
    // The walk matches a common beginning line by line before anything else can happen, and the
    // table entries it reads afterwards depend only on what follows: leave that beginning out.
    const std::size_t offset =
        static_cast<std::size_t>(std::mismatch(p.begin(), p.end(), c.begin(), c.end()).first - p.begin());
    p = p.subspan(offset);
    c = c.subspan(offset);

    std::optional<SuffixCommonSubsequenceTable> table;
    if (!p.empty() && !c.empty()) {
        table.emplace(p, c, symbols.count);
    }
    std::vector<SnapshotPreviewLine> lines;
    const auto emit = [&](const std::string& text, SnapshotPreviewLineKind kind) {
        lines.push_back(makeSnapshotPreviewLine(text, kind));
    };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < p.size() || j < c.size()) {
        if (i < p.size() && j < c.size() && p[i] == c[j]) {
            ++i;
            ++j;
        } else if (i == p.size() || (j < c.size() && table->length(i, j + 1) >= table->length(i + 1, j))) {
            emit(current[offset + j], SnapshotPreviewLineKind::added);  // on a tie the added line first
            ++j;
        } else {
            emit(previous[offset + i], SnapshotPreviewLineKind::removed);
            ++i;
        }
    }
    return lines;
}

}  // namespace inkvault
