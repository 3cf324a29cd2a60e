#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Where the preview's format extractors write the text they find, piece by piece: either a plain
// collector (the raw text of one extractor) or the sanitizer that makes the preview of it while it
// comes, and that tells the extractors once more text can no longer change the preview.
namespace inkvault {

/// The sanitizer's notice, when it dropped or changed anything.
inline constexpr std::string_view previewOmittedSectionsNotice =
    "Preview omitted unreadable sections from this snapshot.";

/// What the sanitizer knows of the text written so far besides the text itself.
struct PreviewTextProgress {
    std::size_t textScalars = 0;
    std::size_t nextLimitCheck = 0;
    std::size_t keptLines = 0;
    std::size_t blankLinesApplied = 0;
    bool omitted = false;
    bool pastLimit = false;
    bool blankLinePending = false;
    bool hasContent = false;
    bool partHasContent = false;
};

/// A place in the text written so far, at the start of a line, to which the writing can return.
struct PreviewTextMark {
    std::size_t textSize = 0;
    PreviewTextProgress progress;
};

class PreviewTextOutput {
  public:
    virtual ~PreviewTextOutput() = default;

    /// Appends text: UTF-8 that ends at a whole character (bytes that are not UTF-8 count as
    /// U+FFFD each).
    virtual void append(std::string_view text) = 0;

    /// A part of the text, trimmed of white space and newlines at both ends; a part that is not
    /// empty then is set apart from the text before it by one line feed. Excel's parts, and the runs
    /// of binary text, are written as such parts.
    virtual void beginTrimmedPart() = 0;
    virtual void endTrimmedPart() = 0;

    /// False once more text cannot change the result: extractors then stop making text (though they
    /// go on reading what could still fail).
    virtual bool wantsText() const = 0;

    /// Whether repeating a run of binary text could change the result: only then must a repeat be
    /// found and taken back.
    virtual bool needsRepeatsRemoved() const = 0;

    /// Whether the text holds a character other than white space and newlines.
    virtual bool hasContent() const = 0;

    /// Marks the text at the start of a line (between parts), and takes back everything written
    /// since; whether that writing changed what a repeat of it would change.
    virtual PreviewTextMark mark() const = 0;
    virtual void restore(const PreviewTextMark& mark) = 0;
    virtual bool affectedSince(const PreviewTextMark& mark) const = 0;
};

/// The text exactly as written, parts trimmed and joined.
class PreviewTextCollector final : public PreviewTextOutput {
  public:
    void append(std::string_view text) override { text_ += text; }
    void beginTrimmedPart() override;
    void endTrimmedPart() override;
    bool wantsText() const override { return true; }
    bool needsRepeatsRemoved() const override { return true; }
    bool hasContent() const override;
    PreviewTextMark mark() const override;
    void restore(const PreviewTextMark& mark) override;
    bool affectedSince(const PreviewTextMark& mark) const override;

    std::string& text() { return text_; }

  private:
    std::string text_;
    std::size_t partStart_ = 0;
};

/// The sanitizer, fed as the text comes: it normalises line breaks (CR LF and CR to LF, when asked
/// to), keeps what reads as prose line by line and segment by segment, and holds no more of the
/// cleaned text than the character limit needs (none is unlimited). Lines of any length are read
/// without holding them.
class PreviewTextSink final : public PreviewTextOutput {
  public:
    PreviewTextSink(std::optional<std::size_t> characterLimit, bool normalizesLineBreaks);

    void append(std::string_view text) override;
    void beginTrimmedPart() override;
    void endTrimmedPart() override;
    /// False once the omission notice is certain and the cleaned text holds more than the limit.
    bool wantsText() const override { return !(progress_.omitted && progress_.pastLimit); }
    bool needsRepeatsRemoved() const override { return !progress_.pastLimit; }
    bool hasContent() const override { return progress_.hasContent; }
    PreviewTextMark mark() const override;
    void restore(const PreviewTextMark& mark) override;
    bool affectedSince(const PreviewTextMark& mark) const override;

    struct Result {
        /// The cleaned text, cut anywhere after the limit's characters.
        std::string text;
        bool omitted = false;
    };
    /// Ends the text.
    Result finish();

  private:
    void process(std::string_view text);
    void processScalar(char32_t c, std::string_view bytes);
    /// Past the limit: takes the printable ASCII from `index` on; where it stops.
    std::size_t countPrintableASCII(std::string_view text, std::size_t index);
    void startLine();
    void endLine();
    void endSegment();
    void segmentCharacter(std::string_view bytes, bool letter);
    void startReadableSegment();
    void appendCleaned(std::string_view text);
    void bufferSegmentText(std::string_view text);

    std::optional<std::size_t> limit_;
    bool normalizesLineBreaks_;

    // The cleaned text and what decides its end.
    std::string text_;
    PreviewTextProgress progress_;

    // The part: blank lines count only between lines of content of one part.
    bool partBlankPending_ = false;

    // A CR that a LF after it joins, in the next piece perhaps.
    bool carriageReturnPending_ = false;

    // The line: its trimmed form is compared with its cleaned form.
    bool lineStarted_ = false;
    bool lineChanged_ = false;
    bool lineKept_ = false;
    bool spacePending_ = false;       // white space after the line's last character so far
    bool pendingSpaceIsOne_ = false;  // ... and it is one U+0020

    // The segment being built (characters between dropped ones).
    bool segmentStarted_ = false;
    bool segmentSpacePending_ = false;
    bool segmentReadable_ = false;
    std::size_t segmentLetters_ = 0;
    std::size_t segmentWords_ = 0;
    std::string segmentText_;  // its cleaned text while it is not known to be readable
    std::size_t segmentScalars_ = 0;
    std::size_t nextSegmentCheck_ = 0;
    bool segmentTextFull_ = false;
};

}  // namespace inkvault
