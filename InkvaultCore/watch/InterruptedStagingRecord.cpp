#include "InkvaultCore/watch/InterruptedStagingRecord.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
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

/// The fields of a line, split at its tabs.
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

/// "<source>\t<size>\t<modification seconds>\t<endings>\t<under way 0|1>\t<tries>\t<next try seconds
/// or ->\t<staged name or ->\t<escaped path>", or, as records of an earlier version were written,
/// the first five fields and the path; nothing for a line that does not read so.
std::optional<InterruptedStagingEntry> parseLine(std::string_view line) {
    const auto fields = tabFields(line);
    if (fields.size() != 6 && fields.size() != 9) {
        return std::nullopt;
    }
    const auto source = UUID::fromString(fields[0]);
    const auto size = number<std::int64_t>(fields[1]);
    const auto modified = number<double>(fields[2]);
    const auto endings = number<int>(fields[3]);
    const std::string_view path = fields.back();
    if (!source || !size || !modified || !endings || (fields[4] != "0" && fields[4] != "1") || path.empty()) {
        return std::nullopt;
    }
    InterruptedStagingEntry entry{unescaped(path),  *source,       *size, Date(*modified), *endings,
                                  fields[4] == "1", std::string(), 0,     std::nullopt};
    if (fields.size() == 9) {
        const auto tries = number<int>(fields[5]);
        const auto nextTry = fields[6] == "-" ? std::optional<double>() : number<double>(fields[6]);
        if (!tries || (fields[6] != "-" && !nextTry) || fields[7].empty()) {
            return std::nullopt;
        }
        entry.tries = *tries;
        if (nextTry) {
            entry.nextTryAt = Date(*nextTry);
        }
        entry.stagedName = fields[7] == "-" ? std::string() : unescaped(fields[7]);
    }
    return entry;
}

std::string secondsText(Date date) {
    std::array<char, 64> seconds{};
    const auto written =
        std::to_chars(seconds.data(), seconds.data() + seconds.size(), date.timeIntervalSince1970());
    return std::string(seconds.data(), written.ptr);
}

std::string formatLine(const InterruptedStagingEntry& entry) {
    return entry.sourceID.uuidString() + "\t" + std::to_string(entry.size) + "\t" +
           secondsText(entry.modificationDate) + "\t" + std::to_string(entry.endings) + "\t" +
           (entry.underWay ? "1" : "0") + "\t" + std::to_string(entry.tries) + "\t" +
           (entry.nextTryAt ? secondsText(*entry.nextTryAt) : "-") + "\t" +
           (entry.stagedName.empty() ? "-" : escaped(entry.stagedName)) + "\t" +
           escaped(entry.candidatePath) + "\n";
}

/// Whether a candidate set aside is due for a try at `now`: its time has come, or it lies further
/// ahead than any pause the policy gives (the clock was set back since).
bool isDue(const InterruptedStagingEntry& entry, Date now) {
    return !entry.nextTryAt || now >= *entry.nextTryAt ||
           Seconds(*entry.nextTryAt - now) > StagingInterruptionPolicy::maximumRetryDelay;
}

/// Writes `text` into a file made at `path` with `flags` added to write-only creation; with `synced`,
/// the file reaches the disk before it is closed. A file that could not be written whole is removed.
void writeFileWhole(const std::filesystem::path& path, const std::string& text, int flags, bool synced,
                    const FileManager& files) {
    FileDescriptor file = files.openFile(path, O_WRONLY | O_CREAT | O_NOFOLLOW | flags, 0600);
    try {
        std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        while (!rest.empty()) {
            const std::size_t written = files.writeFile(file, rest, path);
            if (written == 0) {
                throw posixError(EIO, path.string());
            }
            rest = rest.subspan(written);
        }
        if (synced) {
            files.synchronizeFile(file, path);
        }
        files.closeFile(file, path);
    } catch (...) {
        try {
            files.removeFile(path);
        } catch (const std::system_error&) {
        }
        throw;
    }
}

/// Replaces the record at `url` whole with `text` through a temporary file beside it, or removes it
/// when `text` is empty.
void replaceRecord(const std::filesystem::path& url, const std::string& text, const FileManager& files) {
    if (text.empty()) {
        try {
            files.removeFile(url);
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::no_such_file_or_directory) {
                throw;
            }
        }
        return;
    }
    std::filesystem::path temporary = url;
    temporary += ".new";
    writeFileWhole(temporary, text, O_TRUNC, /*synced=*/false, files);
    files.replaceItem(temporary, url);
}

/// Makes the record `url` holding `text`, which survives a power cut once the call returns: written
/// under a temporary name, synced, renamed without replacing and the folder synced. EEXIST when a
/// record or a temporary file of that name is there already.
void writeNewRecord(const std::filesystem::path& url, const std::string& text, const FileManager& files) {
    std::filesystem::path temporary = url;
    temporary += ".new";
    writeFileWhole(temporary, text, O_EXCL, /*synced=*/true, files);
    try {
        moveItemWithoutReplacing(temporary, url, files);
    } catch (...) {
        try {
            files.removeFile(temporary);
        } catch (const std::system_error&) {
        }
        throw;
    }
}

/// The lines of a record of at most `recordSizeLimit` bytes; none when there is no record.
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
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

/// "<row>\t<source>\t<size>\t<modification seconds or ->\t<staged at>\t<updated at>\t<escaped
/// staged name>\t<escaped path>"; a row in hand is always waiting (`staged`) and never claimed.
std::string formatRowLine(const StagedCandidate& row) {
    return row.id.uuidString() + "\t" + row.sourceID.uuidString() + "\t" + std::to_string(row.observedSize) +
           "\t" + (row.observedMtime ? secondsText(*row.observedMtime) : "-") + "\t" +
           secondsText(row.stagedAt) + "\t" + secondsText(row.updatedAt) + "\t" +
           escaped(row.stagedRelativePath) + "\t" + escaped(row.originalDisplayPath) + "\n";
}

std::optional<StagedCandidate> parseRowLine(std::string_view line) {
    const auto fields = tabFields(line);
    if (fields.size() != 8) {
        return std::nullopt;
    }
    const auto id = UUID::fromString(fields[0]);
    const auto source = UUID::fromString(fields[1]);
    const auto size = number<std::int64_t>(fields[2]);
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
    row.status = StagedCandidateStatus::staged;
    row.attemptCount = 0;
    row.stagedAt = Date(*stagedAt);
    row.updatedAt = Date(*updatedAt);
    return row;
}

}  // namespace

InterruptedStagingRecord::InterruptedStagingRecord(std::filesystem::path recordURL, const FileManager& files)
    : recordURL_(std::move(recordURL)), files_(files) {}

std::vector<InterruptedStagingEntry> InterruptedStagingRecord::load() const {
    std::vector<InterruptedStagingEntry> entries;
    for (const auto& line : recordLines(recordURL_, files_)) {
        if (auto entry = parseLine(line)) {
            entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

void InterruptedStagingRecord::save(const std::vector<InterruptedStagingEntry>& entries) const {
    std::string text;
    for (const auto& entry : entries) {
        text += formatLine(entry);
    }
    replaceRecord(recordURL_, text, files_);
}

InterruptedStagingRecord::Begun InterruptedStagingRecord::beginCopy(const std::filesystem::path& candidate,
                                                                    const UUID& sourceID, std::int64_t size,
                                                                    Date modificationDate,
                                                                    const std::string& stagedName, Date now,
                                                                    bool tryNow) {
    const std::lock_guard lock(recordMutex);
    auto entries = load();
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const auto& entry) { return entry.candidatePath == candidate.native(); });
    if (found != entries.end() && (found->size != size || found->modificationDate != modificationDate)) {
        entries.erase(found);  // another version of the file: it starts afresh
        found = entries.end();
    }
    if (found == entries.end()) {
        entries.push_back(InterruptedStagingEntry{candidate.native(), sourceID, size, modificationDate, 0,
                                                  true, stagedName, 0, std::nullopt});
        save(entries);
        return Begun{};
    }
    if (StagingInterruptionPolicy::isSetAside(found->endings)) {
        if (!tryNow && !isDue(*found, now)) {
            return Begun{found->endings, found->nextTryAt};
        }
        // A try: whatever becomes of it, the next one waits longer.
        found->tries += 1;
        found->nextTryAt = now + StagingInterruptionPolicy::retryDelay(found->tries);
    }
    found->underWay = true;
    found->stagedName = stagedName;
    save(entries);
    return Begun{found->endings, std::nullopt};
}

void InterruptedStagingRecord::endCopy(const std::filesystem::path& candidate, bool succeeded) {
    const std::lock_guard lock(recordMutex);
    auto entries = load();
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) {
        return entry.candidatePath == candidate.native();
    });
    if (found == entries.end() || !found->underWay) {
        return;
    }
    if (succeeded || found->endings == 0) {
        entries.erase(found);
    } else {
        found->underWay = false;
        found->stagedName.clear();
    }
    save(entries);
}

std::vector<InterruptedStagingEntry> InterruptedStagingRecord::countInterruptedCopies(
    Date now, const std::function<InterruptedCopyFate(const InterruptedStagingEntry&)>& fate,
    const std::function<bool(const InterruptedStagingEntry&)>& sameFile) {
    const std::lock_guard lock(recordMutex);
    const auto entries = load();
    std::vector<InterruptedStagingEntry> kept;
    std::vector<InterruptedStagingEntry> counted;
    for (auto entry : entries) {
        const auto ended = entry.underWay ? fate(entry) : InterruptedCopyFate::cutShort;
        if (entry.underWay && ended == InterruptedCopyFate::finished) {
            continue;
        }
        if (entry.underWay && ended == InterruptedCopyFate::stillInHand) {
            kept.push_back(std::move(entry));
            continue;
        }
        if (!sameFile(entry)) {
            continue;  // gone, or another version, which starts afresh
        }
        if (entry.underWay) {
            entry.underWay = false;
            entry.stagedName.clear();
            ++entry.endings;
            if (StagingInterruptionPolicy::isSetAside(entry.endings)) {
                entry.nextTryAt = now + StagingInterruptionPolicy::retryDelay(entry.tries);
            }
            counted.push_back(entry);
        }
        kept.push_back(std::move(entry));
    }
    if (kept != entries) {
        save(kept);
    }
    return counted;
}

bool StagedRowsInHand::isRecordName(std::string_view name) {
    if (!name.starts_with(recordPrefix)) {
        return false;
    }
    const auto sequence = name.substr(recordPrefix.size());
    return sequence.size() == 20 &&
           std::all_of(sequence.begin(), sequence.end(), [](char c) { return c >= '0' && c <= '9'; });
}

StagedRowsInHand::StagedRowsInHand(std::filesystem::path stagingFolder, const FileManager& files)
    : folder_(std::move(stagingFolder)), files_(files) {}

std::vector<std::string> StagedRowsInHand::recordNames() const {
    std::vector<std::string> names;
    try {
        for (const auto& item : files_.contentsOfDirectory(folder_, /*skipsHiddenFiles=*/false)) {
            if (std::string name = item.filename().string(); isRecordName(name)) {
                names.push_back(std::move(name));
            }
        }
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            return {};
        }
        throw;
    }
    // The sequences have one width: their names sort in copy order.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<StagedRowsInHand::Entry> StagedRowsInHand::load() const {
    std::vector<Entry> entries;
    for (auto& name : recordNames()) {
        std::vector<std::string> lines;
        try {
            lines = recordLines(folder_ / name, files_);
        } catch (const std::system_error& error) {
            if (error.code() == std::errc::no_such_file_or_directory) {
                continue;  // queued and taken out meanwhile
            }
            throw;
        }
        if (lines.size() == 1) {
            if (auto row = parseRowLine(lines[0])) {
                entries.push_back(Entry{std::move(name), std::move(*row)});
            }
        }
    }
    return entries;
}

std::string StagedRowsInHand::append(const StagedCandidate& row) {
    const std::string text = formatRowLine(row);
    // After every record there, also one that does not read as a row.
    const auto sequenceAfterRecords = [this] {
        const auto names = recordNames();
        return names.empty()
                   ? std::uint64_t(1)
                   : *number<std::uint64_t>(std::string_view(names.back()).substr(recordPrefix.size())) + 1;
    };
    for (int attempt = 1;; ++attempt) {
        std::uint64_t sequence = 0;
        {
            const std::lock_guard lock(sequenceMutex_);
            if (!nextSequence_) {
                files_.createDirectory(folder_, /*withIntermediateDirectories=*/true);
                nextSequence_ = sequenceAfterRecords();
            }
            sequence = (*nextSequence_)++;
        }
        std::array<char, 21> digits{};
        std::snprintf(digits.data(), digits.size(), "%020llu", static_cast<unsigned long long>(sequence));
        const std::string name = std::string(recordPrefix) + digits.data();
        try {
            // The copy the row names is its version's only copy: the record must outlive a power
            // cut, and never takes another's place.
            writeNewRecord(folder_ / name, text, files_);
            return name;
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::file_exists || attempt >= 100) {
                throw;
            }
            // Another writer took the sequence (or left its temporary file): go on after it.
            const std::lock_guard lock(sequenceMutex_);
            nextSequence_ = std::max(*nextSequence_, sequenceAfterRecords());
        }
    }
}

void StagedRowsInHand::remove(const std::string& recordName) const {
    try {
        files_.removeFile(folder_ / recordName);
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::no_such_file_or_directory) {
            throw;
        }
    }
}

namespace {

/// "<size>\t<modification seconds>\t<status change seconds>\t<device>\t<inode>\t<row line without its
/// line break>": a copy's status and row, in the fields of `formatRowLine` after those of the status.
std::string formatCopyLine(const LastStagedCopies::Copy& copy) {
    std::string row = formatRowLine(copy.row);
    row.pop_back();
    return std::to_string(copy.copied.size) + "\t" + secondsText(copy.copied.modificationDate) + "\t" +
           secondsText(copy.copied.statusChangeDate) + "\t" + std::to_string(copy.copied.device) + "\t" +
           std::to_string(copy.copied.inode) + "\t" + row + "\n";
}

std::optional<LastStagedCopies::Copy> parseCopyLine(std::string_view line) {
    std::string_view rest = line;
    std::array<std::string_view, 5> status{};
    for (auto& field : status) {
        const auto tab = rest.find('\t');
        if (tab == std::string_view::npos) {
            return std::nullopt;
        }
        field = rest.substr(0, tab);
        rest.remove_prefix(tab + 1);
    }
    const auto size = number<std::int64_t>(status[0]);
    const auto modified = number<double>(status[1]);
    const auto changed = number<double>(status[2]);
    const auto device = number<std::uint64_t>(status[3]);
    const auto inode = number<std::uint64_t>(status[4]);
    auto row = parseRowLine(rest);
    if (!size || !modified || !changed || !device || !inode || !row) {
        return std::nullopt;
    }
    LastStagedCopies::Copy copy;
    copy.copied.kind = FileStatus::Kind::regularFile;
    copy.copied.size = *size;
    copy.copied.modificationDate = Date(*modified);
    copy.copied.statusChangeDate = Date(*changed);
    copy.copied.device = *device;
    copy.copied.inode = *inode;
    copy.row = std::move(*row);
    return copy;
}

/// "<count>\t<first seconds>\t<last seconds>\t<available bytes>\t<floor bytes>\t<resumed seconds or
/// ->\t<escaped path>".
std::string formatPassedOver(const PassedOverVersions& versions) {
    return std::to_string(versions.count) + "\t" + secondsText(versions.firstPassedOverAt) + "\t" +
           secondsText(versions.lastPassedOverAt) + "\t" + std::to_string(versions.availableBytes) + "\t" +
           std::to_string(versions.floorBytes) + "\t" +
           (versions.resumedAt ? secondsText(*versions.resumedAt) : "-") + "\t" +
           escaped(versions.lastCandidatePath) + "\n";
}

std::optional<PassedOverVersions> parsePassedOver(std::string_view line) {
    const auto fields = tabFields(line);
    if (fields.size() != 7) {
        return std::nullopt;
    }
    const auto count = number<std::int64_t>(fields[0]);
    const auto first = number<double>(fields[1]);
    const auto last = number<double>(fields[2]);
    const auto available = number<std::uint64_t>(fields[3]);
    const auto floor = number<std::uint64_t>(fields[4]);
    const auto resumed = fields[5] == "-" ? std::optional<double>() : number<double>(fields[5]);
    if (!count || !first || !last || !available || !floor || (fields[5] != "-" && !resumed)) {
        return std::nullopt;
    }
    PassedOverVersions versions;
    versions.count = *count;
    versions.firstPassedOverAt = Date(*first);
    versions.lastPassedOverAt = Date(*last);
    versions.availableBytes = *available;
    versions.floorBytes = *floor;
    if (resumed) {
        versions.resumedAt = Date(*resumed);
    }
    versions.lastCandidatePath = unescaped(fields[6]);
    return versions;
}

}  // namespace

LastStagedCopies::LastStagedCopies(std::filesystem::path stagingFolder, const FileManager& files)
    : recordURL_(std::move(stagingFolder) / fileName), files_(files) {}

void LastStagedCopies::loadOnce() const {
    if (loaded_) {
        return;
    }
    for (const auto& line : recordLines(recordURL_, files_)) {
        if (auto copy = parseCopyLine(line)) {
            copies_.insert_or_assign(copy->row.originalDisplayPath, std::move(*copy));
        }
    }
    loaded_ = true;
}

std::optional<LastStagedCopies::Copy> LastStagedCopies::last(const std::filesystem::path& candidate) const {
    const std::lock_guard lock(mutex_);
    try {
        loadOnce();
    } catch (const std::system_error&) {
        // Unreadable: the candidate is copied as one never copied.
    }
    const auto found = copies_.find(candidate.native());
    if (found == copies_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void LastStagedCopies::remember(const std::filesystem::path& candidate, const Copy& copy) {
    put(candidate, copy);
}

void LastStagedCopies::restore(const std::filesystem::path& candidate, const std::optional<Copy>& earlier) {
    put(candidate, earlier);
}

void LastStagedCopies::put(const std::filesystem::path& candidate, const std::optional<Copy>& copy) {
    const std::lock_guard lock(mutex_);
    try {
        loadOnce();
    } catch (const std::system_error&) {
        loaded_ = true;  // what it held is written over
    }
    if (copy) {
        copies_.insert_or_assign(candidate.native(), *copy);
    } else {
        copies_.erase(candidate.native());
    }
    save();
}

void LastStagedCopies::save() {
    // A file that is gone (or another file at its path) is no copy to know again.
    std::erase_if(copies_, [&](const auto& entry) {
        const auto now = itemStatus(entry.first, files_);
        return !now || now->device != entry.second.copied.device || now->inode != entry.second.copied.inode;
    });
    std::string text;
    for (const auto& [path, kept] : copies_) {
        text += formatCopyLine(kept);
    }
    replaceRecord(recordURL_, text, files_);
}

PassedOverVersionsRecord::PassedOverVersionsRecord(std::filesystem::path stagingFolder,
                                                   const FileManager& files)
    : recordURL_(std::move(stagingFolder) / fileName), files_(files) {}

std::optional<PassedOverVersions> PassedOverVersionsRecord::load() const {
    const auto lines = recordLines(recordURL_, files_);
    if (lines.empty()) {
        return std::nullopt;
    }
    return parsePassedOver(lines.front());
}

void PassedOverVersionsRecord::save(const PassedOverVersions& versions) const {
    replaceRecord(recordURL_, formatPassedOver(versions), files_);
}

}  // namespace inkvault
