#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Bytes.hpp"

// Large generated snapshots of every format the preview reads, for the tests that hold its
// output to what it was before it read files in pieces, and for benchmarks. Each document is built
// from a fixed seed, so the same name always gives the same bytes.
namespace inkvault::testing {

/// splitmix64: the same numbers on every platform and standard library.
class SeededRandom {
  public:
    explicit SeededRandom(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
    bool chance(std::size_t percent) { return below(100) < percent; }
    /// `count` bytes, appended.
    void appendBytes(Bytes& out, std::size_t count);
    /// Fills `count` bytes; no compressor can shrink them.
    void fill(std::uint8_t* bytes, std::size_t count);

  private:
    std::uint64_t state_;
};

/// A line of a few English words (letters only, single spaces) that the sanitizer keeps unchanged.
std::string cleanSentence(SeededRandom& random);

/// A Word main document ("word/document.xml") of at least `size` bytes: paragraphs of every kind
/// the preview meets (runs, breaks, tabs, entities, other scripts, controls, bytes that are not
/// UTF-8), or, `clean`, one readable line per paragraph that the sanitizer keeps unchanged.
std::string wordDocumentXML(SeededRandom& random, std::size_t size, bool clean);

struct GeneratedDocument {
    std::string name;
    Bytes bytes;
};

/// Word, PowerPoint and Excel packages (XML and binary workbooks), RTF, OLE and unknown files of
/// one to eight megabytes: readable and unreadable text, entities, breaks, repeated runs, blank
/// lines inside runs, runs and lines longer than a megabyte, damaged entries before and after the
/// text a preview keeps, and archives whose XML needs the tag passes.
std::vector<GeneratedDocument> largePreviewDocuments();

}  // namespace inkvault::testing
