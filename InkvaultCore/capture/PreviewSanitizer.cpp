// The sanitizer of PreviewExtractor: decides, line by line and segment by segment, which parts of
// an extracted text read as prose.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "InkvaultCore/capture/PreviewText.hpp"
#include "InkvaultCore/capture/PreviewUnicode.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"

namespace inkvault {
namespace {

using namespace preview_unicode;

// Letters from here on (IPA, combining marks and every non-Latin script) end a segment.
constexpr char32_t firstDroppedLetter = 0x0250;

// The verdict on one character: keep it, put a space in its place, or drop it and end the segment.
// `readableSegments` and `PreviewTextSink::processScalar` both act on it, so a change to the rules
// reaches both.
enum class ScalarAction { append, appendSpace, flush };

// ASCII is settled by ranges alone, without a category lookup. Beyond it the tests run from
// control characters to letters, and what no test claims ends the segment.
ScalarAction actionFor(char32_t c) {
    if (c < 0x80) {
        if (c == 0x09) {
            return ScalarAction::appendSpace;  // a control character that is white space
        }
        if (c < 0x20 || c == 0x7F) {
            // Line feeds and the like end the line before a line gets here; the rest are controls.
            return isNewline(c) ? ScalarAction::appendSpace : ScalarAction::flush;
        }
        return ScalarAction::append;
    }
    const CategoryMask category = categoryMask(generalCategory(c));
    // U+0085 is a control character and a newline, so it gives a space; the soft hyphen U+00AD is
    // a format character and ends the segment.
    if (category & (categoryMask(GeneralCategory::control) | categoryMask(GeneralCategory::format))) {
        return isWhiteSpace(c) || isNewline(c) ? ScalarAction::appendSpace : ScalarAction::flush;
    }
    // The threshold applies to letters and marks only: "é" (U+00E9) is kept, "Ж" (U+0416) ends the
    // segment.
    if (category & (categories::letter | categories::mark)) {
        return c >= firstDroppedLetter ? ScalarAction::flush : ScalarAction::append;
    }
    // Digits, punctuation and symbols are kept whatever script they belong to.
    if (category & (categories::number | categories::punctuation | categories::symbol)) {
        return ScalarAction::append;
    }
    if (isWhitespaceOrNewline(c)) {
        return ScalarAction::append;
    }
    return ScalarAction::flush;  // private use, unassigned, surrogates
}

// Any one of the three tests is enough. "one two six" passes with 3 words and 9 letters, "hello
// world" fails with 2 and 10. More words or letters never turn a pass into a fail, which the sink
// relies on. It also stops counting at 3 words and 20 letters, so higher thresholds here need
// higher caps in `segmentCharacter`.
bool readsAsProse(std::size_t words, std::size_t letters) {
    return (words >= 3 && letters >= 8) || (words >= 2 && letters >= 12) || letters >= 20;
}

}  // namespace

PreviewExtractor::SanitizedText PreviewExtractor::sanitizeText(std::string_view text) {
    // No limit, so all readable text is kept. Line breaks are not normalized: a carriage return
    // and line feed count as two breaks, with an empty line between them.
    PreviewTextSink sink(std::nullopt, false);
    sink.append(text);
    PreviewTextSink::Result result = sink.finish();
    return {std::move(result.text),
            result.omitted ? std::optional<std::string>(previewOmittedSectionsNotice) : std::nullopt};
}

std::vector<std::string> PreviewExtractor::readableSegments(std::string_view line) {
    std::vector<std::string> segments;
    std::string segment;
    std::size_t index = 0;
    while (index < line.size()) {
        const auto byte = static_cast<std::uint8_t>(line[index]);
        if (byte >= 0x20 && byte < 0x7F) {
            // Printable ASCII: letters, digits, the space, punctuation and symbols are kept.
            std::size_t end = index + 1;
            while (end < line.size() && static_cast<std::uint8_t>(line[end]) >= 0x20 &&
                   static_cast<std::uint8_t>(line[end]) < 0x7F) {
                ++end;
            }
            // Copies the whole run at once, with the same result as `actionFor` gives character by
            // character.
            segment.append(line.substr(index, end - index));
            index = end;
            continue;
        }
        const std::size_t start = index;
        const char32_t c = nextScalar(line, index);
        switch (actionFor(c)) {
            case ScalarAction::append:
                // The original bytes are copied rather than the character encoded anew.
                segment.append(line.substr(start, index - start));
                break;
            case ScalarAction::appendSpace:
                segment.push_back(' ');
                break;
            case ScalarAction::flush:
                flushSegment(segment, segments);
                break;
        }
    }
    // The end of the line ends the last segment too.
    flushSegment(segment, segments);
    return segments;
}

void PreviewExtractor::flushSegment(std::string& segment, std::vector<std::string>& segments) {
    if (segment.empty()) {
        return;
    }
    // Judged in its final form, collapsed and trimmed. The view returned by the trim points into a
    // temporary that lives until the end of this statement, so the copy must be made here.
    std::string collapsed(trimWhiteSpaceAndNewlines(collapsePatternWhiteSpace(segment)));
    if (isReadableSegment(collapsed)) {
        segments.push_back(std::move(collapsed));
    }
    segment.clear();
}

// A word is any run of characters other than white space, so in "a - b" the dash counts as a word;
// with only 2 letters the segment still fails.
bool PreviewExtractor::isReadableSegment(std::string_view segment) {
    segment = trimWhiteSpaceAndNewlines(segment);
    std::size_t letters = 0;
    std::size_t words = 0;
    bool inWord = false;
    std::size_t index = 0;
    while (index < segment.size()) {
        const char32_t c = nextScalar(segment, index);
        letters += isLetter(c);
        const bool separator =
            c < 0x80 ? c == 0x20 || (c >= 0x09 && c <= 0x0D) : textEngine().isWhiteSpace(c);
        if (separator) {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    return readsAsProse(words, letters);
}

PreviewTextSink::PreviewTextSink(std::optional<std::size_t> characterLimit, bool normalizesLineBreaks)
    : limit_(characterLimit), normalizesLineBreaks_(normalizesLineBreaks) {
    if (limit_) {
        // More than `limit` clusters need more than `limit` scalars.
        progress_.nextLimitCheck = *limit_ + 1;
        // More than `limit + 2` clusters, the bound used for a buffered segment, need at least
        // `limit + 3` scalars.
        nextSegmentCheck_ = *limit_ + 3;
    }
}

void PreviewTextSink::append(std::string_view text) {
    if (wantsText()) {
        process(text);
    }
}

// Handles one character at a time; all line and segment state is in members, so a line may be
// spread over any number of calls.
void PreviewTextSink::process(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        if (progress_.pastLimit) {
            // Only the omission notice can still change: printable ASCII is counted, not kept.
            index = countPrintableASCII(text, index);
            if (index == text.size()) {
                break;
            }
        }
        const std::size_t start = index;
        const char32_t c = nextScalar(text, index);
        processScalar(c, text.substr(start, index - start));
    }
}

// Line breaks end the line, white space is only noted, and any other character first settles the
// space before it and then goes to the segment. Noting the space until a character follows is what
// trims the line's end without going back.
void PreviewTextSink::processScalar(char32_t c, std::string_view bytes) {
    if (isNewline(c)) {
        // The line feed of a pair: its carriage return has already ended the line.
        if (c == '\n' && carriageReturnPending_) {
            carriageReturnPending_ = false;
            return;
        }
        carriageReturnPending_ = c == '\r' && normalizesLineBreaks_;
        endLine();
        return;
    }
    carriageReturnPending_ = false;
    if (isWhiteSpace(c)) {
        // Leading white space is trimmed; a run inside the line becomes one space, which changes
        // the line unless the run is one U+0020. Trailing white space is trimmed at the line's end.
        if (lineStarted_) {
            // A second space finds `spacePending_` set and makes this false; a single tab does so
            // too.
            pendingSpaceIsOne_ = !spacePending_ && c == ' ';
            spacePending_ = true;
        }
        return;
    }
    // Set for any character that is not white space, even one dropped below. It tells that raw
    // text was there, not that any was kept.
    progress_.hasContent = true;
    if (!lineStarted_) {
        startLine();
    }
    if (spacePending_) {
        lineChanged_ = lineChanged_ || !pendingSpaceIsOne_;
        // A space before the segment's first character is dropped.
        segmentSpacePending_ = segmentStarted_;
        spacePending_ = false;
    }
    switch (actionFor(c)) {
        case ScalarAction::append:
            segmentCharacter(bytes, isLetter(c));
            break;
        case ScalarAction::appendSpace:
            // A control character that is white space (other than the tab): one space.
            lineChanged_ = true;
            segmentSpacePending_ = segmentStarted_;
            break;
        case ScalarAction::flush:
            lineChanged_ = true;
            // Text of the segment that did not yet read as prose is discarded with it.
            endSegment();
            break;
    }
}

std::size_t PreviewTextSink::countPrintableASCII(std::string_view text, std::size_t index) {
    // What `processScalar` does with U+0020 to U+007E once no text is kept.
    const std::size_t start = index;
    while (index < text.size()) {
        // A segment not yet known to be readable goes through `processScalar` byte by byte, since
        // its word and letter counts still matter. As soon as it qualifies, the loop switches to
        // the quick scan.
        if (lineStarted_ && segmentReadable_) {
            // In a segment known to read as prose only a white-space run other than one space can
            // still change the line, when a character follows it.
            bool space = spacePending_;
            bool irregular = spacePending_ && !pendingSpaceIsOne_;
            bool changed = lineChanged_;
            bool character = false;
#if defined(__SSE2__)
            // Sixteen bytes at a time while they are printable and hold no two spaces in a row.
            const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
            const __m128i belowSpace = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
            const __m128i tilde = _mm_set1_epi8(static_cast<char>(0x7E ^ 0x80));
            const __m128i spaces = _mm_set1_epi8(' ');
            while (!irregular && index + 16 <= text.size()) {
                const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + index));
                const __m128i flipped = _mm_xor_si128(block, flip);
                const int outside = _mm_movemask_epi8(
                    _mm_or_si128(_mm_cmplt_epi8(flipped, belowSpace), _mm_cmpgt_epi8(flipped, tilde)));
                const auto spaceBits =
                    static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, spaces)));
                // Bit n stands for byte n, so the shift finds two spaces in a row within the
                // block, and bit 0 together with `space` finds a pair across two blocks. Such a
                // block is left to the loop below.
                if (outside != 0 || (spaceBits & (spaceBits >> 1)) != 0 || (space && (spaceBits & 1) != 0)) {
                    break;
                }
                character = character || spaceBits != 0xFFFF;
                space = (spaceBits & 0x8000) != 0;
                index += 16;
            }
#endif
            for (; index < text.size(); ++index) {
                const auto byte = static_cast<std::uint8_t>(text[index]);
                if (byte == ' ') {
                    irregular = irregular || space;
                    space = true;
                } else if (byte > 0x20 && byte < 0x7F) {
                    // An irregular run counts as a change only when a character follows; at the
                    // end of the line it is merely trimmed.
                    changed = changed || irregular;
                    space = false;
                    irregular = false;
                    character = true;
                } else {
                    break;
                }
            }
            // Hands the state back as `processScalar` would have left it, so the next character
            // can be handled there.
            spacePending_ = space;
            pendingSpaceIsOne_ = space && !irregular;
            lineChanged_ = changed;
            if (character) {
                segmentSpacePending_ = false;
            }
            break;
        }
        const auto byte = static_cast<std::uint8_t>(text[index]);
        if (byte < 0x20 || byte > 0x7E) {
            break;
        }
        processScalar(byte, text.substr(index, 1));
        ++index;
    }
    if (index > start) {
        carriageReturnPending_ = false;
    }
    return index;
}

// Applies a blank line only now that a line with content follows, so blank lines at the end of a
// part leave no trace. At the very start of the text none is set, but the counter still records it
// for `affectedSince`.
void PreviewTextSink::startLine() {
    lineStarted_ = true;
    if (partBlankPending_) {
        progress_.blankLinePending = !text_.empty();
        ++progress_.blankLinesApplied;
        partBlankPending_ = false;
    }
    progress_.partHasContent = true;
}

void PreviewTextSink::endLine() {
    if (lineStarted_) {
        endSegment();
        // A line with content counts as partly omitted when nothing of it was kept or when what
        // was kept differs from the original.
        if (!lineKept_ || lineChanged_) {
            progress_.omitted = true;
        }
    } else if (progress_.partHasContent) {
        // A flag, not a count: several empty lines in a row become one blank line.
        partBlankPending_ = true;
    }
    lineStarted_ = false;
    lineChanged_ = false;
    lineKept_ = false;
    spacePending_ = false;
}

// Readable text has already been written by now, so only text that never qualified is dropped with
// the buffer.
void PreviewTextSink::endSegment() {
    segmentStarted_ = false;
    segmentSpacePending_ = false;
    segmentReadable_ = false;
    segmentLetters_ = 0;
    segmentWords_ = 0;
    segmentText_.clear();
    segmentScalars_ = 0;
    nextSegmentCheck_ = limit_ ? *limit_ + 3 : 0;
    segmentTextFull_ = false;
}

void PreviewTextSink::segmentCharacter(std::string_view bytes, bool letter) {
    const bool space = segmentStarted_ && segmentSpacePending_;
    // The first character of a segment and each one after a space begin a word. The counts stop at
    // the highest values `readsAsProse` asks for.
    if ((!segmentStarted_ || segmentSpacePending_) && segmentWords_ < 3) {
        ++segmentWords_;
    }
    if (letter && segmentLetters_ < 20) {
        ++segmentLetters_;
    }
    segmentStarted_ = true;
    segmentSpacePending_ = false;
    if (segmentReadable_) {
        if (space) {
            appendCleaned(" ");
        }
        appendCleaned(bytes);
        return;
    }
    if (space) {
        bufferSegmentText(" ");
    }
    bufferSegmentText(bytes);
    // The counts only grow, so a segment that reads as prose now does so at its end too.
    if (readsAsProse(segmentWords_, segmentLetters_)) {
        segmentReadable_ = true;
        startReadableSegment();
        appendCleaned(segmentText_);
        segmentText_.clear();
    }
}

void PreviewTextSink::startReadableSegment() {
    // A later readable segment of the same line is joined to the earlier one by a space.
    if (lineKept_) {
        appendCleaned(" ");
        return;
    }
    lineKept_ = true;
    // Counted even when the text is past the limit and no longer grows, so that `affectedSince`
    // still notices the line.
    ++progress_.keptLines;
    if (!text_.empty()) {
        appendCleaned(progress_.blankLinePending ? "\n\n" : "\n");
    }
    progress_.blankLinePending = false;
}

void PreviewTextSink::appendCleaned(std::string_view text) {
    if (progress_.pastLimit) {
        return;
    }
    text_ += text;
    if (!limit_) {
        return;
    }
    progress_.textScalars += scalarCount(text);
    // Clusters are counted over the whole text, which is costly, so the next check waits until the
    // scalars have doubled. With a limit of 100 the first check comes at 101 scalars and, if that
    // is not past it, the next at 202.
    if (progress_.textScalars >= progress_.nextLimitCheck) {
        // Past the limit, later text changes neither the characters kept nor, since a line break
        // always ends a cluster, where they end.
        if (graphemeClusterPrefixEnd(text_, *limit_)) {
            progress_.pastLimit = true;
        } else {
            progress_.nextLimitCheck = progress_.textScalars * 2;
        }
    }
}

void PreviewTextSink::bufferSegmentText(std::string_view text) {
    // Only the storing stops here; words and letters are still counted, so the segment can qualify
    // later.
    if (progress_.pastLimit || segmentTextFull_) {
        return;
    }
    segmentText_ += text;
    if (!limit_) {
        return;
    }
    segmentScalars_ += scalarCount(text);
    if (segmentScalars_ >= nextSegmentCheck_) {
        // Joined to the text, a segment of more than `limit + 2` clusters takes it past the limit
        // (a cluster may join the one before it), so the rest of it is not needed.
        if (graphemeClusterPrefixEnd(segmentText_, *limit_ + 2)) {
            segmentTextFull_ = true;
        } else {
            nextSegmentCheck_ = segmentScalars_ * 2;
        }
    }
}

// With no content seen in the part yet, blank lines at its beginning are ignored.
void PreviewTextSink::beginTrimmedPart() {
    if (lineStarted_) {
        endLine();
    }
    progress_.partHasContent = false;
    partBlankPending_ = false;
    carriageReturnPending_ = false;
}

// Ends the last line even without a line break and forgets the blank lines after it.
void PreviewTextSink::endTrimmedPart() {
    endLine();
    partBlankPending_ = false;
    carriageReturnPending_ = false;
}

PreviewTextMark PreviewTextSink::mark() const {
    return {text_.size(), progress_};
}

// Text is only ever appended, so cutting it to the marked size brings back the earlier text. An
// open line or segment is not part of a mark: reading resumes at the start of a line.
void PreviewTextSink::restore(const PreviewTextMark& mark) {
    text_.resize(mark.textSize);
    progress_ = mark.progress;
    partBlankPending_ = false;
    carriageReturnPending_ = false;
    endSegment();
    lineStarted_ = false;
    lineChanged_ = false;
    lineKept_ = false;
    spacePending_ = false;
}

// Compares counters rather than text sizes, since past the limit the text stays the same. A line
// that was dropped whole does not count.
bool PreviewTextSink::affectedSince(const PreviewTextMark& mark) const {
    return progress_.keptLines != mark.progress.keptLines ||
           progress_.blankLinesApplied != mark.progress.blankLinesApplied;
}

PreviewTextSink::Result PreviewTextSink::finish() {
    // The last line may lack a line break and is judged here. The text is then moved out, so the
    // sink must not be used further.
    endLine();
    partBlankPending_ = false;
    return {std::move(text_), progress_.omitted};
}

void PreviewTextCollector::beginTrimmedPart() {
    partStart_ = text_.size();
}

void PreviewTextCollector::endTrimmedPart() {
    // Copied before the cut, because the trimmed view points into `text_`. With "A" collected, a
    // part "  B " leaves "A", a line feed and "B"; an empty part leaves only "A".
    std::string part(trimWhiteSpaceAndNewlines(std::string_view(text_).substr(partStart_)));
    text_.resize(partStart_);
    if (!part.empty()) {
        if (!text_.empty()) {
            text_ += '\n';
        }
        text_ += part;
    }
}

bool PreviewTextCollector::hasContent() const {
    return !trimWhiteSpaceAndNewlines(text_).empty();
}

PreviewTextMark PreviewTextCollector::mark() const {
    // Only the size matters here; the progress keeps its default values and `restore` does not
    // read it.
    return {text_.size(), {}};
}

void PreviewTextCollector::restore(const PreviewTextMark& mark) {
    text_.resize(mark.textSize);
}

bool PreviewTextCollector::affectedSince(const PreviewTextMark& mark) const {
    return text_.size() != mark.textSize;
}

}  // namespace inkvault
