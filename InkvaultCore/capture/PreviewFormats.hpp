#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultCore/capture/ByteSource.hpp"
#include "InkvaultCore/capture/PreviewText.hpp"

// The format extractors of the text preview, writing the raw text of one snapshot to an output as
// they read it. The archive-based ones throw `PreviewArchiveFailure` or a `DomainError` of
// "Inkvault.Preview"; read failures of the bytes pass through. Each goes on reading what could
// still fail after the output wants no more text, and no further.
namespace inkvault::preview_formats {

void writeWordText(const ByteSource& blob, PreviewTextOutput& output);
void writePowerPointText(const ByteSource& blob, std::vector<std::string>& notices,
                         PreviewTextOutput& output);
void writeExcelText(const ByteSource& blob, std::vector<std::string>& notices, PreviewTextOutput& output);
void writeRTFText(const ByteSource& blob, PreviewTextOutput& output);
/// Runs of printable characters; with a label, each line of them after the label and ": ".
void writeBinaryText(const ByteSource& bytes, PreviewTextOutput& output,
                     std::optional<std::string_view> label);

}  // namespace inkvault::preview_formats
