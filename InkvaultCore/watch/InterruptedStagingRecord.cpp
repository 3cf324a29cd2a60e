#include "InkvaultCore/watch/InterruptedStagingRecord.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>

#include "InkvaultCore/model/RuntimeHang.hpp"
#include "platform/Errors.hpp"
#include "platform/SafeFileIO.hpp"

namespace inkvault {
namespace {

/// The copies of one process note and take back their entries one at a time.
std::mutex recordMutex;

/// A record larger than this is not one this program wrote.
constexpr std::size_t recordSizeLimit = 1024 * 1024;

/// A path in one field: "%", tab and line break written as "%25", "%09" and "%0A".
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

template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

/// "<source>\t<size>\t<modification seconds>\t<endings>\t<under way 0|1>\t<escaped path>"; nothing for
/// a line that does not read so.
std::optional<InterruptedStagingEntry> parseLine(std::string_view line) {
    std::vector<std::string_view> fields;
    while (fields.size() < 5) {
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos) {
            return std::nullopt;
        }
        fields.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    const auto source = UUID::fromString(fields[0]);
    const auto size = number<std::int64_t>(fields[1]);
    const auto modified = number<double>(fields[2]);
    const auto endings = number<int>(fields[3]);
    if (!source || !size || !modified || !endings || (fields[4] != "0" && fields[4] != "1") || line.empty()) {
        return std::nullopt;
    }
    return InterruptedStagingEntry{unescaped(line), *source,  *size,
                                   Date(*modified), *endings, fields[4] == "1"};
}

std::string formatLine(const InterruptedStagingEntry& entry) {
    std::array<char, 64> seconds{};
    const auto written = std::to_chars(seconds.data(), seconds.data() + seconds.size(),
                                       entry.modificationDate.timeIntervalSince1970());
    return entry.sourceID.uuidString() + "\t" + std::to_string(entry.size) + "\t" +
           std::string(seconds.data(), written.ptr) + "\t" + std::to_string(entry.endings) + "\t" +
           (entry.underWay ? "1" : "0") + "\t" + escaped(entry.candidatePath) + "\n";
}

}  // namespace

InterruptedStagingRecord::InterruptedStagingRecord(std::filesystem::path recordURL, const FileManager& files)
    : recordURL_(std::move(recordURL)), files_(files) {}

std::vector<InterruptedStagingEntry> InterruptedStagingRecord::load() const {
    Bytes bytes;
    try {
        bytes = RegularFileReader::open(recordURL_, files_).readAll(recordSizeLimit);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            return {};
        }
        throw;
    }
    std::vector<InterruptedStagingEntry> entries;
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (auto entry = parseLine(text.substr(0, end))) {
            entries.push_back(std::move(*entry));
        }
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return entries;
}

void InterruptedStagingRecord::save(const std::vector<InterruptedStagingEntry>& entries) const {
    if (entries.empty()) {
        try {
            files_.removeFile(recordURL_);
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::no_such_file_or_directory) {
                throw;
            }
        }
        return;
    }
    std::string text;
    for (const auto& entry : entries) {
        text += formatLine(entry);
    }
    std::filesystem::path temporary = recordURL_;
    temporary += ".new";
    {
        FileDescriptor file = files_.openFile(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        while (!rest.empty()) {
            const std::size_t written = files_.writeFile(file, rest, temporary);
            if (written == 0) {
                throw posixError(EIO, temporary.string());
            }
            rest = rest.subspan(written);
        }
        files_.closeFile(file, temporary);
    }
    files_.replaceItem(temporary, recordURL_);
}

int InterruptedStagingRecord::beginCopy(const std::filesystem::path& candidate, const UUID& sourceID,
                                        std::int64_t size, Date modificationDate) {
    const std::lock_guard lock(recordMutex);
    auto entries = load();
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) {
        return entry.candidatePath == candidate.native();
    });
    if (found != entries.end() && (found->size != size || found->modificationDate != modificationDate)) {
        entries.erase(found);  // another version of the file: it starts afresh
    } else if (found != entries.end()) {
        if (StagingInterruptionPolicy::isSetAside(found->endings)) {
            return found->endings;
        }
        found->underWay = true;
        save(entries);
        return found->endings;
    }
    entries.push_back(InterruptedStagingEntry{candidate.native(), sourceID, size, modificationDate, 0, true});
    save(entries);
    return 0;
}

void InterruptedStagingRecord::endCopy(const std::filesystem::path& candidate) {
    const std::lock_guard lock(recordMutex);
    auto entries = load();
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) {
        return entry.candidatePath == candidate.native();
    });
    if (found == entries.end() || !found->underWay) {
        return;
    }
    if (found->endings == 0) {
        entries.erase(found);
    } else {
        found->underWay = false;
    }
    save(entries);
}

std::vector<InterruptedStagingEntry> InterruptedStagingRecord::countInterruptedCopies() {
    const std::lock_guard lock(recordMutex);
    auto entries = load();
    std::vector<InterruptedStagingEntry> counted;
    for (auto& entry : entries) {
        if (entry.underWay) {
            entry.underWay = false;
            ++entry.endings;
            counted.push_back(entry);
        }
    }
    if (!counted.empty()) {
        save(entries);
    }
    return counted;
}

}  // namespace inkvault
