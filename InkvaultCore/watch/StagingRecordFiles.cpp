/*
 * Turns rows into small text records on the disk and back. `formatRowLine` joins eight
 * tab-separated fields with the two paths escaped, and `replaceRecord` or `writeNewRecord` puts
 * text in place through a temporary ".new" file. The way back is `recordLines`, which cuts a
 * record into lines, then `parseRowLine`, which checks and undoes the fields. The two directions
 * must change together, or records already on the disk no longer read as rows.
 */
#include "InkvaultCore/watch/StagingRecordFiles.hpp"

#include <span>

#include <fcntl.h>

#include "platform/SafeFileIO.hpp"

namespace inkvault::stagingRecords {

// "%" is escaped as well, or a name that really holds "%09" would come back with a tab: it is
// written as "%2509" and reads back as "%09".
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '%') {
            out += "%25";
        } else if (c == '\t') {
            out += "%09";
        } else if (c == '\n') {
            out += "%0A";
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Only the three codes that `escaped` writes are undone, and only when both characters
        // after the "%" are there; any other "%" is kept as it stands.
        if (text[at] == '%' && at + 2 < text.size()) {
            const auto code = text.substr(at + 1, 2);
            if (code == "25" || code == "09" || code == "0A") {
                out += code == "25" ? '%' : code == "09" ? '\t' : '\n';
                at += 2;
                continue;
            }
        }
        out += text[at];
    }
    return out;
}

// The fields are views into the caller's text, which must outlive them. Empty fields are kept, so
// "a\t" gives "a" and "", and an empty line gives one empty field.
std::vector<std::string_view> tabFields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(tab + 1);
    }
}

std::string secondsText(Date date) {
    std::array<char, 64> seconds{};
    const auto written =
        std::to_chars(seconds.data(), seconds.data() + seconds.size(), date.timeIntervalSince1970());
    // `to_chars` writes no terminating zero, so the length comes from the end pointer it returns.
    return std::string(seconds.data(), written.ptr);
}

void writeFileWhole(const std::filesystem::path& path, const std::string& text, int flags, bool synced,
                    const FileManager& files) {
    // Opened outside the `try`: when O_EXCL refuses because the file exists, that file belongs to
    // someone else and must not be removed by the clean-up below.
    FileDescriptor file = files.openFile(path, O_WRONLY | O_CREAT | O_NOFOLLOW | flags, 0600);
    try {
        writeEveryByte(files, file,
                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), path);
        if (synced) {
            files.synchronizeFile(file, path);
        }
        files.closeFile(file, path);
    } catch (...) {
        try {
            // A failure to remove is swallowed so that the caller gets the error that stopped the
            // write.
            files.removeFile(path);
        } catch (const std::system_error&) {
        }
        throw;
    }
}

void replaceRecord(const std::filesystem::path& url, const std::string& text, const FileManager& files) {
    if (text.empty()) {
        try {
            files.removeFile(url);
        } catch (const std::system_error& error) {
            // A record that is already gone is the result wanted, so clearing twice is no error.
            if (error.code() != std::errc::no_such_file_or_directory) {
                throw;
            }
        }
        return;
    }
    std::filesystem::path temporary = url;
    temporary += ".new";
    // O_TRUNC lets a ".new" file left by an earlier run be overwritten, where O_EXCL would refuse
    // it.
    writeFileWhole(temporary, text, O_TRUNC, /*synced=*/false, files);
    files.replaceItem(temporary, url);
}

void writeNewRecord(const std::filesystem::path& url, const std::string& text, const FileManager& files) {
    std::filesystem::path temporary = url;
    temporary += ".new";
    writeFileWhole(temporary, text, O_EXCL, /*synced=*/true, files);
    try {
        // The text is synced before the file takes its final name, so that name never stands for a
        // half-written record.
        moveItemWithoutReplacing(temporary, url, files);
    } catch (...) {
        try {
            files.removeFile(temporary);
        } catch (const std::system_error&) {
        }
        throw;
    }
}

std::vector<std::string> recordLines(const std::filesystem::path& url, const FileManager& files) {
    Bytes bytes;
    try {
        bytes = RegularFileReader::open(url, files).readAll(recordSizeLimit);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            return {};
        }
        throw;
    }
    std::vector<std::string> lines;
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        // Text that ends in a line break gives no extra empty line: "a\nb\n" gives "a" and "b". A
        // last line without its break is still returned.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

std::string formatRowLine(const StagedCandidate& row) {
    return row.id.uuidString() + "\t" + row.sourceID.uuidString() + "\t" + std::to_string(row.observedSize) +
           "\t" + (row.observedMtime ? secondsText(*row.observedMtime) : "-") + "\t" +
           secondsText(row.stagedAt) + "\t" + secondsText(row.updatedAt) + "\t" +
           escaped(row.stagedRelativePath) + "\t" + escaped(row.originalDisplayPath) + "\n";
}

// Takes the line without its line break, as `recordLines` gives it. One bad field refuses the
// whole row, so no caller sees a half-filled one.
std::optional<StagedCandidate> parseRowLine(std::string_view line) {
    const auto fields = tabFields(line);
    if (fields.size() != 8) {
        return std::nullopt;
    }
    const auto id = UUID::fromString(fields[0]);
    const auto source = UUID::fromString(fields[1]);
    const auto size = number<std::int64_t>(fields[2]);
    // "-" and an unreadable number both leave this empty; the check below tells them apart by the
    // field's text, so only the unreadable one refuses the row.
    const auto modified = fields[3] == "-" ? std::optional<double>() : number<double>(fields[3]);
    const auto stagedAt = number<double>(fields[4]);
    const auto updatedAt = number<double>(fields[5]);
    if (!id || !source || !size || (fields[3] != "-" && !modified) || !stagedAt || !updatedAt ||
        fields[6].empty() || fields[7].empty()) {
        return std::nullopt;
    }
    StagedCandidate row;
    row.id = *id;
    row.sourceID = *source;
    row.originalDisplayPath = unescaped(fields[7]);
    row.stagedRelativePath = unescaped(fields[6]);
    row.observedSize = *size;
    if (modified) {
        row.observedMtime = Date(*modified);
    }
    // Status and attempt count are not in the line; a row in hand has only these values.
    row.status = StagedCandidateStatus::staged;
    row.attemptCount = 0;
    row.stagedAt = Date(*stagedAt);
    row.updatedAt = Date(*updatedAt);
    return row;
}

}  // namespace inkvault::stagingRecords
