// The binary text of PreviewExtractor: runs of printable characters in bytes of no known format
// (OLE files, blobs of unknown format, the binary parts of Excel packages). Blobs run to many
// megabytes of mostly unprintable bytes, so the scanners classify 64 bytes at a time and look
// only at the places where a run can start; the runs are deduplicated without copying them.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "InkvaultCore/capture/PreviewExtractor.hpp"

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

/// Calls `emit(start, end)` for every maximal run of printable bytes `[start, end)` that is at
/// least `minimumLength` (and at least one) bytes long, in order of position.
template <class Emit>
void forEachASCIIRun(std::span<const std::uint8_t> bytes, std::size_t minimumLength, Emit&& emit) {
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

    std::size_t position = 0;  // every run before it has been handled
    std::size_t block = 0;
    std::uint64_t mask = maskAt(0);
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
            auto from = static_cast<unsigned>(start - block);
            for (;;) {
                const std::uint64_t stops = ~endMask & (~std::uint64_t{0} << from);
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
                from = 0;
            }
            if (end - start >= minimumLength) {
                emit(start, end);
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
}

/// Calls `emit(start, end)` for every run of accepted UTF-16 little-endian units (a printable low
/// byte and a zero high byte) at `start`, `start + 2`, … before `end`, at least `minimumLength`
/// (and at least one) units long. A scan that finds a shorter run moves on by one byte, so both
/// alignments are searched; since a scan from a unit that is not accepted finds nothing, only the
/// places where an accepted unit starts are visited.
template <class Emit>
void forEachUTF16Run(std::span<const std::uint8_t> bytes, std::size_t minimumLength, Emit&& emit) {
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    minimumLength = std::max<std::size_t>(minimumLength, 1);
    const auto countAt = [&](std::size_t start) { return std::min(blockSize, size - start); };

    std::size_t position = 0;  // every place before it has been scanned
    std::size_t block = 0;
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
            if ((unit - start) / 2 >= minimumLength) {
                emit(start, unit);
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

/// A 64-bit hash of a short text: two overlapping loads for up to 16 bytes, whole words beyond.
std::uint64_t hashText(std::string_view text) {
    constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15ULL;
    const auto mix = [](std::uint64_t value) {
        value ^= value >> 32;
        value *= 0xD6E8FEB86659FD93ULL;
        return value ^ (value >> 32);
    };
    const auto load = [](const char* at, std::size_t count) {
        std::uint64_t word = 0;
        std::memcpy(&word, at, count);
        return word;
    };
    const char* data = text.data();
    const std::size_t size = text.size();
    std::uint64_t hash = size * multiplier;
    if (size >= 8) {
        std::size_t at = 0;
        for (; at + 8 < size; at += 8) {
            hash = mix(hash ^ load(data + at, 8)) * multiplier;
        }
        return mix(hash ^ load(data + size - 8, 8));
    }
    if (size >= 4) {
        return mix(hash ^ (load(data, 4) << 32 | load(data + size - 4, 4)));
    }
    const std::uint64_t bytes = static_cast<std::uint8_t>(data[0]) |
                                static_cast<std::uint64_t>(static_cast<std::uint8_t>(data[size / 2])) << 8 |
                                static_cast<std::uint64_t>(static_cast<std::uint8_t>(data[size - 1])) << 16;
    return mix(hash ^ bytes);
}

/// The runs of the binary text joined by line feeds: each trimmed of white space and line breaks
/// (within a run, the bytes 9, 10, 13 and 32), empty ones dropped and each text taken once. The
/// set of texts taken refers to their copies in the joined text, so nothing else is copied;
/// `Offset` holds any position in it (and so any count of texts).
///
/// Texts that stay valid until `finish` (views of the scanned bytes) may be passed to `takeLater`:
/// their slots are fetched from memory while the scan goes on, and they are taken in order a few
/// texts later. The set of a large blob is far larger than the processor's caches.
template <class Offset>
class DistinctLines {
  public:
    /// `expectedTexts`: how many texts the set is sized for before it grows.
    explicit DistinctLines(std::size_t expectedTexts)
        : slotCount_(std::bit_ceil(std::max<std::size_t>(2 * expectedTexts, 256))) {
        entries_.reserve(expectedTexts);
    }

    void take(std::string_view run) {
        flushPending();
        if (const auto text = trimmed(run); !text.empty()) {
            insert(text, hashText(text));
        }
    }

    void takeLater(std::string_view run) {
        const std::string_view text = trimmed(run);
        if (text.empty()) {
            return;
        }
        if (pendingCount_ == pending_.size()) {
            const Pending& oldest = pending_[pendingFirst_];
            insert(oldest.text, oldest.hash);
            pendingFirst_ = (pendingFirst_ + 1) % pending_.size();
            --pendingCount_;
        }
        const std::uint64_t hash = hashText(text);
        __builtin_prefetch(&slots_[static_cast<std::size_t>(hash) & (slotCount_ - 1)]);
        pending_[(pendingFirst_ + pendingCount_) % pending_.size()] = Pending{text, hash};
        ++pendingCount_;
    }

    std::string finish() {
        flushPending();
        return std::move(joined_);
    }

  private:
    /// A taken text: its place in the joined text and its hash.
    struct Entry {
        Offset offset;
        Offset length;
        std::uint64_t hash;
    };
    /// A slot of the set: 1 + the index of its entry (0: free) and the high half of the entry's
    /// hash, so that a probe rarely looks at an entry or at the joined text.
    struct Slot {
        Offset entry;
        std::uint32_t tag;
    };
    struct Pending {
        std::string_view text;
        std::uint64_t hash = 0;
    };

    static std::string_view trimmed(std::string_view run) {
        const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        std::size_t first = 0;
        std::size_t last = run.size();
        while (first < last && isSpace(run[first])) {
            ++first;
        }
        while (last > first && isSpace(run[last - 1])) {
            --last;
        }
        return run.substr(first, last - first);
    }

    void flushPending() {
        for (; pendingCount_ > 0; --pendingCount_) {
            insert(pending_[pendingFirst_].text, pending_[pendingFirst_].hash);
            pendingFirst_ = (pendingFirst_ + 1) % pending_.size();
        }
    }

    void insert(std::string_view text, std::uint64_t hash) {
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        const std::size_t mask = slotCount_ - 1;
        std::size_t slot = static_cast<std::size_t>(hash) & mask;
        for (; slots_[slot].entry != 0; slot = (slot + 1) & mask) {
            if (slots_[slot].tag == tag) {
                const Entry& entry = entries_[slots_[slot].entry - 1];
                if (entry.hash == hash &&
                    std::string_view(joined_).substr(entry.offset, entry.length) == text) {
                    return;
                }
            }
        }
        if (!joined_.empty()) {
            joined_.push_back('\n');
        }
        entries_.push_back(
            Entry{static_cast<Offset>(joined_.size()), static_cast<Offset>(text.size()), hash});
        joined_.append(text);
        slots_[slot] = Slot{static_cast<Offset>(entries_.size()), tag};
        if (entries_.size() * 2 > slotCount_) {
            grow();
        }
    }

    struct FreeSlots {
        void operator()(Slot* slots) const { std::free(slots); }
    };
    using SlotArray = std::unique_ptr<Slot[], FreeSlots>;

    /// Free slots: all bytes zero. A large zeroed allocation is mapped lazily, so slots that are
    /// never reached take no memory.
    static SlotArray freeSlots(std::size_t count) {
        auto* slots = static_cast<Slot*>(std::calloc(count, sizeof(Slot)));
        if (slots == nullptr) {
            throw std::bad_alloc();
        }
        return SlotArray(slots);
    }

    void grow() {
        slotCount_ *= 2;
        slots_ = freeSlots(slotCount_);
        const std::size_t mask = slotCount_ - 1;
        for (std::size_t index = 0; index < entries_.size(); ++index) {
            std::size_t slot = static_cast<std::size_t>(entries_[index].hash) & mask;
            while (slots_[slot].entry != 0) {
                slot = (slot + 1) & mask;
            }
            slots_[slot] =
                Slot{static_cast<Offset>(index + 1), static_cast<std::uint32_t>(entries_[index].hash >> 32)};
        }
    }

    std::string joined_;
    std::vector<Entry> entries_;
    std::size_t slotCount_;  // a power of two, more than twice the entries
    SlotArray slots_ = freeSlots(slotCount_);
    std::array<Pending, 8> pending_{};  // a ring of texts whose slots are being fetched
    std::size_t pendingFirst_ = 0;
    std::size_t pendingCount_ = 0;
};

template <class Offset>
std::string binaryText(std::span<const std::uint8_t> bytes) {
    // Random bytes hold about one run of four printable bytes in 64 bytes: a set sized for one
    // text in 64 bytes rarely grows, and its slots cost memory only once they are taken.
    DistinctLines<Offset> lines(bytes.size() / 64);
    std::string units;
    forEachUTF16Run(bytes, minimumRunLength, [&](std::size_t start, std::size_t end) {
        units.clear();
        appendUnits(units, bytes.data(), start, end);
        lines.take(units);
    });
    forEachASCIIRun(bytes, minimumRunLength, [&](std::size_t start, std::size_t end) {
        lines.takeLater(std::string_view(reinterpret_cast<const char*>(bytes.data() + start), end - start));
    });
    return lines.finish();
}

}  // namespace

std::vector<std::string> PreviewExtractor::utf16TextRuns(std::span<const std::uint8_t> bytes,
                                                         std::size_t minimumLength) {
    std::vector<std::string> runs;
    forEachUTF16Run(bytes, minimumLength, [&](std::size_t start, std::size_t end) {
        std::string run;
        run.reserve((end - start) / 2);
        appendUnits(run, bytes.data(), start, end);
        runs.push_back(std::move(run));
    });
    return runs;
}

std::vector<std::string> PreviewExtractor::asciiTextRuns(std::span<const std::uint8_t> bytes,
                                                         std::size_t minimumLength) {
    std::vector<std::string> runs;
    forEachASCIIRun(bytes, minimumLength, [&](std::size_t start, std::size_t end) {
        runs.emplace_back(reinterpret_cast<const char*>(bytes.data() + start), end - start);
    });
    return runs;
}

std::string PreviewExtractor::extractBinaryText(std::span<const std::uint8_t> bytes) {
    // The joined text is shorter than twice the bytes (the ASCII runs and their separators fit in
    // the bytes they come from, the UTF-16 runs in half of theirs), so below 2 GiB 32-bit
    // positions suffice and keep the set small.
    if (bytes.size() < (std::size_t{1} << 31)) {
        return binaryText<std::uint32_t>(bytes);
    }
    return binaryText<std::size_t>(bytes);
}

}  // namespace inkvault
