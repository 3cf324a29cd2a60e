/*
 * Pulls readable text out of raw bytes and cleans up text line by line, giving slow but simple
 * results to compare against. For binary input, two scanners collect zero-padded and plain ASCII
 * runs, which are then trimmed, stripped of duplicates and joined with newlines. For text input,
 * each line goes through PreviewExtractor::readableSegments, so that step is shared with the
 * production class rather than checked independently. The functions keep no state between calls.
 */
#pragma once

// The binary-text scanners and the sanitizer's line loop as they stood before they were rewritten
// for speed: plain loops that follow the rules step by step. The tests and the
// `preview_binary_runs` fuzz target compare the production code with them, byte for byte.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "InkvaultCore/capture/PreviewUnicode.hpp"

namespace inkvault::binary_text_reference {

// Tab, line feed and carriage return count as printable, so one run can span several lines.
inline bool isPrintableASCII(std::uint8_t byte) {
    return byte == 9 || byte == 10 || byte == 13 || (byte >= 32 && byte <= 126);
}

// Finds little-endian UTF-16 text limited to printable ASCII: a printable byte followed by a zero
// byte. The minimum length counts characters, not bytes.
inline std::vector<std::string> utf16TextRuns(std::span<const std::uint8_t> bytes,
                                              std::size_t minimumLength) {
    std::vector<std::string> runs;
    std::size_t position = 0;
    while (position + 1 < bytes.size()) {
        std::size_t unit = position;
        while (unit + 1 < bytes.size() && bytes[unit + 1] == 0 && isPrintableASCII(bytes[unit])) {
            unit += 2;
        }
        const std::size_t length = (unit - position) / 2;
        // The test for a length above zero matters when the minimum is 0: an empty run would leave
        // position where it is and the loop would never end.
        if (length >= minimumLength && length > 0) {
            std::string run;
            for (std::size_t k = position; k < unit; k += 2) {
                run.push_back(static_cast<char>(bytes[k]));
            }
            runs.push_back(std::move(run));
            position = unit;
        } else {
            // Moves one byte, not two, so runs at odd offsets are found too. In 01 54 00 65 00 the
            // text starts at offset 1.
            position += 1;
        }
    }
    return runs;
}

inline std::vector<std::string> asciiTextRuns(std::span<const std::uint8_t> bytes,
                                              std::size_t minimumLength) {
    std::vector<std::string> runs;
    std::size_t start = 0;
    // Goes one step past the last byte so that a run reaching the end of the input is closed like
    // the others.
    for (std::size_t index = 0; index <= bytes.size(); ++index) {
        if (index < bytes.size() && isPrintableASCII(bytes[index])) {
            continue;
        }
        if (index - start >= minimumLength && index > start) {
            runs.emplace_back(reinterpret_cast<const char*>(bytes.data() + start), index - start);
        }
        // The next run can start only after the byte that ended this one. At the following index
        // the difference is 0, so the unsigned subtraction never wraps.
        start = index + 1;
    }
    return runs;
}

// UTF-16 runs come before ASCII runs, whatever their offsets. The minimum of 4 applies before
// trimming, so two spaces followed by "ab" pass and come out as "ab".
inline std::string extractBinaryText(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> runs = utf16TextRuns(bytes, 4);
    std::vector<std::string> asciiRuns = asciiTextRuns(bytes, 4);
    runs.insert(runs.end(), asciiRuns.begin(), asciiRuns.end());
    std::vector<std::string> taken;
    // Holds views rather than copies, so the strings in runs must not move or change while this
    // set is in use.
    std::unordered_set<std::string_view> seen;
    for (const auto& run : runs) {
        const std::string_view trimmed = preview_unicode::trimWhiteSpaceAndNewlines(run);
        // Duplicates are judged after trimming, and the first occurrence keeps its place.
        if (!trimmed.empty() && seen.insert(trimmed).second) {
            taken.emplace_back(trimmed);
        }
    }
    std::string joined;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        if (i > 0) {
            joined += '\n';
        }
        joined += taken[i];
    }
    return joined;
}

/// `PreviewExtractor::sanitizeText`: every line through the segment rules.
inline PreviewExtractor::SanitizedText sanitizeText(std::string_view text) {
    using namespace preview_unicode;
    const auto cleanedLine = [](const std::vector<std::string>& segments) {
        std::string joined;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (i > 0) {
                joined += ' ';
            }
            joined += segments[i];
        }
        return std::string(trimWhiteSpaceAndNewlines(collapsePatternWhiteSpace(joined)));
    };
    PreviewExtractor::SanitizedText result;
    std::string& out = result.text;
    bool omitted = false;
    bool blankLinePending = false;
    std::size_t lineStart = 0;
    // Runs at least once, even for empty text, and leaves only after handling the last line, which
    // may have no line break.
    for (;;) {
        std::size_t lineEnd = lineStart;
        std::size_t newline = 0;
        while (lineEnd < text.size() && (newline = newlineLengthAt(text, lineEnd)) == 0) {
            ++lineEnd;
        }
        const std::string_view line = trimWhiteSpace(text.substr(lineStart, lineEnd - lineStart));
        if (line.empty()) {
            // Blank lines are only remembered here and written before the next kept line. Leading
            // and trailing ones therefore vanish, and several in a row shrink to one: "a\n\n\nb"
            // becomes "a\n\nb".
            blankLinePending = !out.empty();
        } else {
            const auto segments = PreviewExtractor::readableSegments(line);
            const std::string cleaned = segments.empty() ? std::string() : cleanedLine(segments);
            if (cleaned.empty()) {
                // blankLinePending is left alone, so a blank line seen before a dropped line still
                // separates the kept ones.
                omitted = true;
            } else {
                // Compared with the already trimmed line, so whitespace removed from the ends does
                // not trigger the notice, but a change inside the line does.
                omitted = omitted || cleaned != line;
                if (!out.empty()) {
                    out += blankLinePending ? "\n\n" : "\n";
                }
                blankLinePending = false;
                out += cleaned;
            }
        }
        if (lineEnd >= text.size()) {
            break;
        }
        // Skips the whole line break, whose length newlineLengthAt reported.
        lineStart = lineEnd + newline;
    }
    if (omitted) {
        result.notice = "Preview omitted unreadable sections from this snapshot.";
    }
    return result;
}

}  // namespace inkvault::binary_text_reference
