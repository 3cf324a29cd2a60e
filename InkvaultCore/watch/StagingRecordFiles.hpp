#pragma once

#include <charconv>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "InkvaultCore/model/StagedCandidate.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"

namespace inkvault::stagingRecords {

// The text and the files of the small records the broker keeps in the staging folder: one line a
// record entry, fields split by tabs, paths escaped so that a tab or a line break in a name never
// splits a field. Every file operation goes through the given file manager, and its errors reach the
// caller.

/// A record larger than this is not one this program wrote.
constexpr std::size_t recordSizeLimit = 1024 * 1024;

/// A path in one field: "%", tab and line break written as "%25", "%09" and "%0A".
std::string escaped(std::string_view text);
std::string unescaped(std::string_view text);

/// The number `text` holds whole; nothing for any other text.
template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

/// The fields of a line, split at its tabs.
std::vector<std::string_view> tabFields(std::string_view line);

/// A time as the seconds since 1970, in the shortest text that reads back as the same number.
std::string secondsText(Date date);

/// Writes `text` into a file made at `path` with `flags` added to write-only creation; with `synced`,
/// the file reaches the disk before it is closed. A file that could not be written whole is removed.
void writeFileWhole(const std::filesystem::path& path, const std::string& text, int flags, bool synced,
                    const FileManager& files);

/// Replaces the record at `url` whole with `text` through a temporary file beside it, or removes it
/// when `text` is empty.
void replaceRecord(const std::filesystem::path& url, const std::string& text, const FileManager& files);

/// Makes the record `url` holding `text`, which survives a power cut once the call returns: written
/// under a temporary name, synced, renamed without replacing and the folder synced. EEXIST when a
/// record or a temporary file of that name is there already.
void writeNewRecord(const std::filesystem::path& url, const std::string& text, const FileManager& files);

/// The lines of a record of at most `recordSizeLimit` bytes; none when there is no record.
std::vector<std::string> recordLines(const std::filesystem::path& url, const FileManager& files);

/// "<row>\t<source>\t<size>\t<modification seconds or ->\t<staged at>\t<updated at>\t<escaped
/// staged name>\t<escaped path>"; a row in hand is always waiting (`staged`) and never claimed.
std::string formatRowLine(const StagedCandidate& row);
std::optional<StagedCandidate> parseRowLine(std::string_view line);

}  // namespace inkvault::stagingRecords
