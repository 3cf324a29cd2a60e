#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace inkvault {

/// The readable UTF-16LE runs of a buffer, in order of discovery, as UTF-8: runs of at least 4 code
/// units in U+0020–U+007E or U+00A0–U+00FF, searched at both byte alignments.
std::vector<std::string> utf16LittleEndianTextRuns(std::span<const std::uint8_t> bytes);

/// The first text run of an Excel workbook's shared strings ("xl/sharedStrings.bin") that can name
/// the document: trimmed, at least 6 characters, not one of Excel's scratch labels ("cycle…",
/// "seed …", "unsaved …", "post excel-owned save unsaved …") and not only digits, blanks and the
/// punctuation of dates, times and version numbers. Its letter case is kept.
std::optional<std::string> excelContentIdentity(std::span<const std::uint8_t> sharedStrings);

}  // namespace inkvault
