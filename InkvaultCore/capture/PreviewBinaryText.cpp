// The binary text of PreviewExtractor: runs of printable characters in bytes of no known format
// (OLE files, blobs of unknown format, the binary parts of Excel packages). Blobs run to many
// megabytes of mostly unprintable bytes, so the scanners classify 64 bytes at a time and look
// only at the places where a run can start. They read a file window by window: a run that goes on
// past a window is handed over in pieces, and a place that the window's end leaves undecided is
// read again with the next window.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "InkvaultCore/capture/PreviewFormats.hpp"
#include "InkvaultCore/capture/PreviewText.hpp"

namespace inkvault {
namespace {

constexpr std::size_t minimumRunLength = 4;
constexpr std::size_t blockSize = 64;

/// Bytes 9, 10, 13 and 32 to 126.
constexpr std::array<bool, 256> printableBytes = [] {
    std::array<bool, 256> table{};
    for (std::size_t byte = 32; byte <= 126; ++byte) {
        table[byte] = true;
    }
    table[9] = table[10] = table[13] = true;
    return table;
}();

bool isPrintable(std::uint8_t byte) {
    return printableBytes[byte];
}

/// Bit k is set when `bytes[k]` is printable, for `count` bytes (at most 64); higher bits are clear.
std::uint64_t printableMask(const std::uint8_t* bytes, std::size_t count) {
#if defined(__SSE2__)
    if (count == blockSize) {
        std::uint64_t mask = 0;
        for (int part = 0; part < 4; ++part) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
            // With the top bit flipped, the unsigned range 32…126 is the signed range -96…-2.
            const __m128i flipped = _mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80)));
            const __m128i visible = _mm_and_si128(_mm_cmpgt_epi8(flipped, _mm_set1_epi8(-97)),
                                                  _mm_cmplt_epi8(flipped, _mm_set1_epi8(-1)));
            const __m128i controls = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(9)), _mm_cmpeq_epi8(v, _mm_set1_epi8(10))),
                _mm_cmpeq_epi8(v, _mm_set1_epi8(13)));
            const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(visible, controls)));
            mask |= static_cast<std::uint64_t>(bits & 0xFFFF) << (16 * part);
        }
        return mask;
    }
#endif
    std::uint64_t mask = 0;
    for (std::size_t k = 0; k < count; ++k) {
        mask |= static_cast<std::uint64_t>(isPrintable(bytes[k])) << k;
    }
    return mask;
}

/// Bit k is set when `bytes[k]` is zero, for `count` bytes (at most 64); higher bits are clear.
std::uint64_t zeroMask(const std::uint8_t* bytes, std::size_t count) {
#if defined(__SSE2__)
    if (count == blockSize) {
        std::uint64_t mask = 0;
        for (int part = 0; part < 4; ++part) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
            const auto bits =
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
            mask |= static_cast<std::uint64_t>(bits & 0xFFFF) << (16 * part);
        }
        return mask;
    }
#endif
    std::uint64_t mask = 0;
    for (std::size_t k = 0; k < count; ++k) {
        mask |= static_cast<std::uint64_t>(bytes[k] == 0) << k;
    }
    return mask;
}

/// Where a scan of a window stopped: the place to go on from, and whether the run that starts there
/// reaches the window's end (so that the bytes after the window decide it).
struct ScanStop {
    std::size_t resume;
    bool open;
};

/// Calls `emit(start, end)` for every maximal run of printable bytes `[start, end)` from `from` on
/// that is at least `minimumLength` (and at least one) bytes long, in order of position, until it
/// returns false. With `complete` false, bytes may follow the span: a printable stretch that reaches
/// its end is not emitted but returned as open.
template <class Emit>
ScanStop scanASCIIRuns(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t minimumLength,
                       bool complete, Emit&& emit) {
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    minimumLength = std::max<std::size_t>(minimumLength, 1);
    // A run long enough begins with `window` (at most 4) printable bytes, so runs shorter than
    // that are never visited: the first place at or after the end of the previous run where
    // `window` printable bytes begin is the start of the next run to look at.
    const auto window = static_cast<unsigned>(std::min<std::size_t>(minimumLength, 4));
    const auto maskAt = [&](std::size_t start) {
        return start < size ? printableMask(data + start, std::min(blockSize, size - start)) : 0;
    };

    std::size_t position = from;  // every run before it has been handled
    std::size_t block = from - from % blockSize;
    std::uint64_t mask = maskAt(block);
    while (block < size) {
        const std::uint64_t next = maskAt(block + blockSize);
        std::uint64_t starts = mask;
        for (unsigned shift = 1; shift < window; ++shift) {
            starts &= (mask >> shift) | (next << (blockSize - shift));
        }
        if (position > block) {
            starts &= ~std::uint64_t{0} << (position - block);
        }
        while (starts != 0) {
            const std::size_t start = block + static_cast<std::size_t>(std::countr_zero(starts));
            // The run ends at the first unprintable byte (or the end of the data).
            std::size_t end = 0;
            std::size_t endBlock = block;
            std::uint64_t endMask = mask;
            auto bit = static_cast<unsigned>(start - block);
            for (;;) {
                const std::uint64_t stops = ~endMask & (~std::uint64_t{0} << bit);
                if (stops != 0) {
                    end = endBlock + static_cast<std::size_t>(std::countr_zero(stops));
                    break;
                }
                endBlock += blockSize;
                if (endBlock >= size) {
                    end = size;
                    break;
                }
                endMask = endBlock == block + blockSize ? next : maskAt(endBlock);
                bit = 0;
            }
            end = std::min(end, size);
            if (end == size && !complete) {
                return {start, true};
            }
            if (end - start >= minimumLength && !emit(start, end)) {
                return {std::min(end + 1, size), false};
            }
            position = end + 1;
            if (position >= block + blockSize) {
                break;
            }
            starts &= ~std::uint64_t{0} << (position - block);
        }
        if (position >= block + 2 * blockSize) {
            block = position - position % blockSize;  // past a run that spanned whole blocks
            mask = maskAt(block);
        } else {
            block += blockSize;
            mask = next;
        }
    }
    if (!complete) {
        // A printable tail too short to show a start may begin a run that the next bytes complete.
        std::size_t tail = size;
        while (tail > position && size - tail < window && isPrintable(data[tail - 1])) {
            --tail;
        }
        if (tail < size) {
            return {tail, true};
        }
    }
    return {size, false};
}

/// Calls `emit(start, end)` for every run of accepted UTF-16 little-endian units (a printable low
/// byte and a zero high byte) at `start`, `start + 2`, … before `end`, at least `minimumLength`
/// (and at least one) units long, from `from` on, until it returns false. A scan that finds a
/// shorter run moves on by one byte, so both alignments are searched; since a scan from a unit that
/// is not accepted finds nothing, only the places where an accepted unit starts are visited. With
/// `complete` false, bytes may follow the span: a place whose run reaches the span's end (or whose
/// unit the end cuts) is returned as open.
template <class Emit>
ScanStop scanUTF16Runs(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t minimumLength,
                       bool complete, Emit&& emit) {
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    minimumLength = std::max<std::size_t>(minimumLength, 1);
    const auto countAt = [&](std::size_t start) { return std::min(blockSize, size - start); };

    std::size_t position = from;  // every place before it has been scanned
    std::size_t block = from - from % blockSize;
    while (block < size) {
        // Bit k: a printable byte at block + k and a zero byte after it.
        const std::uint64_t nextZero =
            block + blockSize < size ? static_cast<std::uint64_t>(data[block + blockSize] == 0) : 0;
        std::uint64_t starts =
            printableMask(data + block, countAt(block)) &
            ((zeroMask(data + block, countAt(block)) >> 1) | (nextZero << (blockSize - 1)));
        if (position > block) {
            starts &= ~std::uint64_t{0} << (position - block);
        }
        while (starts != 0) {
            const std::size_t start = block + static_cast<std::size_t>(std::countr_zero(starts));
            std::size_t unit = start + 2;
            while (unit + 1 < size && data[unit + 1] == 0 && isPrintable(data[unit])) {
                unit += 2;
            }
            if (unit + 1 >= size && !complete) {
                return {start, true};
            }
            if ((unit - start) / 2 >= minimumLength) {
                if (!emit(start, unit)) {
                    return {unit, false};
                }
                position = unit;
            } else {
                position = start + 1;
            }
            if (position >= block + blockSize) {
                break;
            }
            starts &= ~std::uint64_t{0} << (position - block);
        }
        // Past a run that spanned whole blocks, go on from the block that holds `position`.
        block = position >= block + 2 * blockSize ? position - position % blockSize : block + blockSize;
    }
    if (!complete && size > 0 && size - 1 >= position && isPrintable(data[size - 1])) {
        return {size - 1, true};  // a unit the span's end cuts
    }
    return {size, false};
}

/// The low bytes of the units in `[start, end)`.
void appendUnits(std::string& out, const std::uint8_t* data, std::size_t start, std::size_t end) {
    const std::size_t first = out.size();
    out.resize(first + (end - start) / 2);
    char* target = out.data() + first;
    for (std::size_t k = start; k < end; k += 2) {
        *target++ = static_cast<char>(data[k]);
    }
}

bool isRunSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

enum class RunKind { utf16, ascii };

/// A run taken into the text: where its trimmed text lies in the bytes.
struct RunPlace {
    RunKind kind;
    std::uint64_t start;
    std::uint64_t end;  // the characters of a UTF-16 run are the even-offset bytes of the range

    std::uint64_t length() const { return kind == RunKind::utf16 ? (end - start) / 2 : end - start; }
};

/// The text of binary bytes written run by run: the UTF-16 runs in order of position, then the
/// ASCII runs, each a trimmed part (or, labelled, each of its lines one), every repeat of a text
/// already taken left out. A repeat matters only while the output's text can change; a run whose
/// writing changed nothing that its repeat would change (an unreadable one) needs no check either.
/// Runs are read by window: the runs taken are found again in the bytes, by position.
class BinaryTextWriter {
  public:
    BinaryTextWriter(const ByteSource& bytes, PreviewTextOutput& output,
                     std::optional<std::string_view> label)
        : bytes_(bytes), output_(output), label_(label) {}

    void write() {
        write(RunKind::utf16);
        write(RunKind::ascii);
    }

  private:
    /// Windows of at least this size let every window decide some place.
    static constexpr std::size_t minimumWindow = 64;

    void write(RunKind kind) {
        const std::size_t windowSize = std::max(bytes_.chunkSize(), minimumWindow);
        kind_ = kind;
        extending_ = false;
        std::uint64_t position = 0;
        while (position < bytes_.size() && !stopped()) {
            const auto window = bytes_.readUpTo(position, windowSize, buffer_);
            const bool last = position + window.size() == bytes_.size();
            position = scanWindow(window, position, last);
        }
    }

    /// Scans one window; the place to read the next one from.
    std::uint64_t scanWindow(std::span<const std::uint8_t> window, std::uint64_t base, bool last) {
        const std::size_t unitSize = kind_ == RunKind::utf16 ? 2 : 1;
        std::size_t from = 0;
        if (extending_) {
            // The run that the last window left open goes on with the units this one starts with.
            std::size_t end = 0;
            if (kind_ == RunKind::utf16) {
                while (end + 1 < window.size() && window[end + 1] == 0 && isPrintable(window[end])) {
                    end += 2;
                }
            } else {
                while (end < window.size() && isPrintable(window[end])) {
                    ++end;
                }
            }
            runText(window, base, 0, end);
            if (!last && end + unitSize > window.size()) {
                return base + end;
            }
            endRun();
            extending_ = false;
            if (stopped()) {
                return bytes_.size();
            }
            from = kind_ == RunKind::utf16 ? end : std::min(end + 1, window.size());
        }
        const auto emit = [&](std::size_t start, std::size_t end) {
            beginRun(base + start);
            runText(window, base, start, end);
            endRun();
            return !stopped();
        };
        const ScanStop stop = kind_ == RunKind::utf16
                                  ? scanUTF16Runs(window, from, minimumRunLength, last, emit)
                                  : scanASCIIRuns(window, from, minimumRunLength, last, emit);
        if (!stop.open) {
            return stopped() ? bytes_.size() : base + stop.resume;
        }
        // A run reaching the window's end: long enough already, it is handed over in pieces;
        // otherwise the next window decides it.
        std::size_t end = stop.resume;
        if (kind_ == RunKind::utf16) {
            while (end + 1 < window.size()) {
                end += 2;
            }
        } else {
            end = window.size();
        }
        if ((end - stop.resume) / unitSize < minimumRunLength) {
            return base + stop.resume;
        }
        beginRun(base + stop.resume);
        runText(window, base, stop.resume, end);
        extending_ = true;
        return base + end;
    }

    /// No more text is wanted, and no run is being weighed against the earlier ones.
    bool stopped() const { return !output_.wantsText() && !(runOpen_ && weighing_); }

    void beginRun(std::uint64_t start) {
        runOpen_ = true;
        weighing_ = output_.needsRepeatsRemoved();
        mark_ = output_.mark();
        trimmedStart_ = start;
        trimmedEnd_ = start;
        runHasText_ = false;
        lineOpen_ = false;
        if (!label_) {
            output_.beginTrimmedPart();
        }
    }

    /// The units or bytes `[start, end)` of the window at `base`.
    void runText(std::span<const std::uint8_t> window, std::uint64_t base, std::size_t start,
                 std::size_t end) {
        const std::size_t unitSize = kind_ == RunKind::utf16 ? 2 : 1;
        std::string_view text;
        if (kind_ == RunKind::utf16) {
            units_.clear();
            appendUnits(units_, window.data(), start, end);
            text = units_;
        } else {
            text = std::string_view(reinterpret_cast<const char*>(window.data() + start), end - start);
        }
        // Where the run's trimmed text starts and (so far) ends.
        const auto placeOf = [&](std::size_t k) { return base + start + k * unitSize; };
        std::size_t first = 0;
        if (!runHasText_) {
            while (first < text.size() && isRunSpace(text[first])) {
                ++first;
            }
            if (first < text.size()) {
                trimmedStart_ = placeOf(first);
                runHasText_ = true;
            }
        }
        for (std::size_t last = text.size(); last > first; --last) {
            if (!isRunSpace(text[last - 1])) {
                trimmedEnd_ = placeOf(last - 1) + unitSize;
                break;
            }
        }
        if (!output_.wantsText()) {
            return;
        }
        if (!label_) {
            output_.append(text);
            return;
        }
        // Each line of the run, trimmed, not empty, after the label.
        std::size_t index = 0;
        while (index < text.size()) {
            const char c = text[index];
            if (c == '\n' || c == '\r') {
                if (lineOpen_) {
                    output_.endTrimmedPart();
                    lineOpen_ = false;
                }
                ++index;
                continue;
            }
            if (!lineOpen_) {
                if (c == ' ' || c == '\t') {
                    ++index;
                    continue;
                }
                output_.beginTrimmedPart();
                output_.append(*label_);
                output_.append(": ");
                lineOpen_ = true;
            }
            const std::size_t lineEnd = std::min(text.find_first_of("\r\n", index), text.size());
            output_.append(text.substr(index, lineEnd - index));
            index = lineEnd;
        }
    }

    void endRun() {
        if (label_) {
            if (lineOpen_) {
                output_.endTrimmedPart();
                lineOpen_ = false;
            }
        } else {
            output_.endTrimmedPart();
        }
        runOpen_ = false;
        if (!weighing_ || !runHasText_ || !output_.affectedSince(mark_)) {
            return;
        }
        // Texts of one length are hashed only once there are two of them.
        const RunPlace run{kind_, trimmedStart_, trimmedEnd_};
        TakenRuns& sameLength = taken_[run.length()];
        if (!sameLength.hashed.empty() || sameLength.lone) {
            if (sameLength.lone) {
                sameLength.hashed.emplace(hashOf(*sameLength.lone), *sameLength.lone);
                sameLength.lone.reset();
            }
            const std::uint64_t hash = hashOf(run);
            const auto [first, last] = sameLength.hashed.equal_range(hash);
            for (auto taken = first; taken != last; ++taken) {
                if (sameText(taken->second, run)) {
                    output_.restore(mark_);
                    return;
                }
            }
            sameLength.hashed.emplace(hash, run);
        } else {
            sameLength.lone = run;
        }
    }

    /// The characters of a run taken from its `offset`-th on, at most `count`.
    std::string_view runCharacters(const RunPlace& run, std::uint64_t offset, std::size_t count,
                                   std::string& text) {
        const std::size_t unitSize = run.kind == RunKind::utf16 ? 2 : 1;
        count = static_cast<std::size_t>(std::min<std::uint64_t>(count, run.length() - offset));
        const auto range = bytes_.read(run.start + offset * unitSize, count * unitSize, runBuffer_);
        if (run.kind == RunKind::ascii) {
            return {reinterpret_cast<const char*>(range.data()), range.size()};
        }
        text.clear();
        appendUnits(text, range.data(), 0, range.size());
        return text;
    }

    /// FNV-1a of the run's text.
    std::uint64_t hashOf(const RunPlace& run) {
        std::uint64_t hash = 0xCBF29CE484222325ULL;
        for (std::uint64_t offset = 0; offset < run.length(); offset += comparedPiece) {
            for (const char c : runCharacters(run, offset, comparedPiece, firstText_)) {
                hash = (hash ^ static_cast<std::uint8_t>(c)) * 0x100000001B3ULL;
            }
        }
        return hash;
    }

    bool sameText(const RunPlace& a, const RunPlace& b) {
        if (a.length() != b.length()) {
            return false;
        }
        for (std::uint64_t offset = 0; offset < a.length(); offset += comparedPiece) {
            const std::string first(runCharacters(a, offset, comparedPiece, firstText_));
            if (first != runCharacters(b, offset, comparedPiece, secondText_)) {
                return false;
            }
        }
        return true;
    }

    static constexpr std::size_t comparedPiece = 64 * 1024;

    const ByteSource& bytes_;
    PreviewTextOutput& output_;
    std::optional<std::string_view> label_;
    Bytes buffer_;
    Bytes runBuffer_;
    std::string units_;
    std::string firstText_;
    std::string secondText_;
    RunKind kind_ = RunKind::utf16;
    bool extending_ = false;

    // The run being written.
    bool runOpen_ = false;
    bool weighing_ = false;
    PreviewTextMark mark_;
    std::uint64_t trimmedStart_ = 0;
    std::uint64_t trimmedEnd_ = 0;
    bool runHasText_ = false;
    bool lineOpen_ = false;

    /// The runs taken, by the length of their texts.
    struct TakenRuns {
        std::optional<RunPlace> lone;
        std::unordered_multimap<std::uint64_t, RunPlace> hashed;
    };
    std::unordered_map<std::uint64_t, TakenRuns> taken_;
};

}  // namespace

std::vector<std::string> PreviewExtractor::utf16TextRuns(std::span<const std::uint8_t> bytes,
                                                         std::size_t minimumLength) {
    std::vector<std::string> runs;
    scanUTF16Runs(bytes, 0, minimumLength, true, [&](std::size_t start, std::size_t end) {
        std::string run;
        run.reserve((end - start) / 2);
        appendUnits(run, bytes.data(), start, end);
        runs.push_back(std::move(run));
        return true;
    });
    return runs;
}

std::vector<std::string> PreviewExtractor::asciiTextRuns(std::span<const std::uint8_t> bytes,
                                                         std::size_t minimumLength) {
    std::vector<std::string> runs;
    scanASCIIRuns(bytes, 0, minimumLength, true, [&](std::size_t start, std::size_t end) {
        runs.emplace_back(reinterpret_cast<const char*>(bytes.data() + start), end - start);
        return true;
    });
    return runs;
}

std::string PreviewExtractor::extractBinaryText(std::span<const std::uint8_t> bytes) {
    PreviewTextCollector text;
    preview_formats::writeBinaryText(MemoryByteSource(bytes), text, std::nullopt);
    return std::move(text.text());
}

std::string PreviewExtractor::labeledBinaryText(std::span<const std::uint8_t> bytes, std::string_view label) {
    PreviewTextCollector text;
    preview_formats::writeBinaryText(MemoryByteSource(bytes), text, label);
    return std::move(text.text());
}

void preview_formats::writeBinaryText(const ByteSource& bytes, PreviewTextOutput& output,
                                      std::optional<std::string_view> label) {
    BinaryTextWriter(bytes, output, label).write();
}

}  // namespace inkvault
