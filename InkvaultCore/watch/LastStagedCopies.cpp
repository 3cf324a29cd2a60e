#include "InkvaultCore/watch/LastStagedCopies.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>

#include "InkvaultCore/watch/StagingRecordFiles.hpp"
#include "platform/SafeFileIO.hpp"
#include "platform/WorkProgress.hpp"

namespace inkvault {

using namespace stagingRecords;

namespace {

/// The step of the times of a file system that keeps whole seconds at most (FAT's).
constexpr std::chrono::seconds wholeSecondsGrain{2};

/// FNV-1a, 64 bits: enough to tell a damaged or torn line from one this program wrote.
std::uint64_t checksum(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string checksumText(std::string_view body) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    std::uint64_t hash = checksum(body);
    for (int at = 15; at >= 0; --at) {
        text[static_cast<std::size_t>(at)] = digits[hash & 0xf];
        hash >>= 4;
    }
    return text;
}

/// "<checksum of the rest>\t<rest>\n".
std::string sealedLine(const std::string& body) {
    return checksumText(body) + "\t" + body + "\n";
}

/// "+\t<escaped path>\t<began>\t<size>\t<modification seconds>\t<status change seconds>\t<device>\t
/// <inode>\t<content digest or ->\t<row line without its line break>": a copy remembered.
std::string copyLine(const std::string& path, const LastStagedCopies::Copy& copy) {
    std::string row = formatRowLine(copy.row);
    row.pop_back();
    return sealedLine("+\t" + escaped(path) + "\t" + secondsText(copy.began) + "\t" +
                      std::to_string(copy.copied.size) + "\t" + secondsText(copy.copied.modificationDate) +
                      "\t" + secondsText(copy.copied.statusChangeDate) + "\t" +
                      std::to_string(copy.copied.device) + "\t" + std::to_string(copy.copied.inode) + "\t" +
                      (copy.content ? hexDigest(*copy.content) : "-") + "\t" + row);
}

/// "-\t<escaped path>": a file forgotten.
std::string forgetLine(const std::string& path) {
    return sealedLine("-\t" + escaped(path));
}

std::optional<SHA256Digest> parseDigest(std::string_view text) {
    if (!isHexDigest(text)) {
        return std::nullopt;
    }
    SHA256Digest digest{};
    for (std::size_t at = 0; at < digest.size(); ++at) {
        const auto byte = text.substr(at * 2, 2);
        std::from_chars(byte.data(), byte.data() + 2, digest[at], 16);
    }
    return digest;
}

/// A line of the journal: the file it is about, and its copy (none when the file is forgotten).
struct JournalLine {
    std::string path;
    std::optional<LastStagedCopies::Copy> copy;
};

std::optional<JournalLine> parseLine(std::string_view line) {
    const auto tab = line.find('\t');
    if (tab != 16) {
        return std::nullopt;
    }
    const std::string_view body = line.substr(tab + 1);
    if (line.substr(0, tab) != checksumText(body)) {
        return std::nullopt;
    }
    std::string_view rest = body;
    std::array<std::string_view, 9> fields{};
    std::size_t count = 0;
    for (; count < fields.size(); ++count) {
        const auto end = rest.find('\t');
        fields[count] = rest.substr(0, end);
        if (end == std::string_view::npos) {
            rest = {};
            ++count;
            break;
        }
        rest.remove_prefix(end + 1);
    }
    if (count == 2 && fields[0] == "-" && !fields[1].empty()) {
        return JournalLine{unescaped(fields[1]), std::nullopt};
    }
    if (count != fields.size() || fields[0] != "+" || fields[1].empty() || rest.empty()) {
        return std::nullopt;
    }
    const auto began = number<double>(fields[2]);
    const auto size = number<std::int64_t>(fields[3]);
    const auto modified = number<double>(fields[4]);
    const auto changed = number<double>(fields[5]);
    const auto device = number<std::uint64_t>(fields[6]);
    const auto inode = number<std::uint64_t>(fields[7]);
    const auto content = fields[8] == "-" ? std::optional<SHA256Digest>() : parseDigest(fields[8]);
    auto row = parseRowLine(rest);
    if (!began || !size || !modified || !changed || !device || !inode || (fields[8] != "-" && !content) ||
        !row) {
        return std::nullopt;
    }
    LastStagedCopies::Copy copy;
    copy.copied.kind = FileStatus::Kind::regularFile;
    copy.copied.size = *size;
    copy.copied.modificationDate = Date(*modified);
    copy.copied.statusChangeDate = Date(*changed);
    copy.copied.device = *device;
    copy.copied.inode = *inode;
    copy.began = Date(*began);
    copy.content = content;
    copy.row = std::move(*row);
    return JournalLine{unescaped(fields[1]), std::move(copy)};
}

/// What the journal keeps of a file's status: its kind, size, times and identity.
FileStatus keptStatus(const FileStatus& status) {
    FileStatus kept;
    kept.kind = status.kind;
    kept.size = status.size;
    kept.modificationDate = status.modificationDate;
    kept.statusChangeDate = status.statusChangeDate;
    kept.device = status.device;
    kept.inode = status.inode;
    return kept;
}

}  // namespace

std::chrono::nanoseconds fileTimeGrain(const FileStatus& status,
                                       std::optional<std::chrono::nanoseconds> fileSystemGrain) {
    const auto whole = [](Date date) {
        const double seconds = date.timeIntervalSince1970();
        return std::floor(seconds) == seconds;
    };
    std::chrono::nanoseconds grain = fileSystemGrain.value_or(wholeSecondsGrain);
    if (whole(status.modificationDate) && whole(status.statusChangeDate)) {
        grain = std::max<std::chrono::nanoseconds>(grain, wholeSecondsGrain);
    }
    return grain;
}

CopiedVersion compareWithCopy(const LastStagedCopies::Copy& copy, const FileStatus& now,
                              std::chrono::nanoseconds grain) {
    if (!isSameUnchangedFile(copy.copied, now)) {
        return CopiedVersion::other;
    }
    // A write after the copy began stamps times no more than the grain before it.
    const bool older = Seconds(copy.began - now.modificationDate) > grain &&
                       Seconds(copy.began - now.statusChangeDate) > grain;
    return older ? CopiedVersion::same : CopiedVersion::sameStatus;
}

LastStagedCopies::LastStagedCopies(std::filesystem::path stagingFolder, const FileManager& files, bool keep)
    : stagingFolder_(std::move(stagingFolder)),
      recordURL_(stagingFolder_ / fileName),
      files_(files),
      keep_(keep) {}

void LastStagedCopies::loadOnce() const {
    if (loaded_) {
        return;
    }
    loaded_ = true;
    std::size_t lines = 0;
    bool damaged = false;
    std::string pending;
    const auto take = [&](std::string_view line) {
        lines += 1;
        if (auto parsed = parseLine(line)) {
            if (parsed->copy) {
                copies_.insert_or_assign(std::move(parsed->path), std::move(*parsed->copy));
            } else {
                copies_.erase(parsed->path);
            }
        } else {
            // Whichever file it was about, it may have replaced what a line before it said.
            copies_.clear();
            damaged = true;
        }
    };
    try {
        auto reader = RegularFileReader::open(recordURL_, files_);
        reader.readToEnd([&](std::span<const std::uint8_t> chunk) {
            std::string_view text(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
                if (pending.empty()) {
                    take(text.substr(0, end));
                } else {
                    pending.append(text.substr(0, end));
                    take(pending);
                    pending.clear();
                }
                text.remove_prefix(end + 1);
            }
            pending.append(text);
        });
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::no_such_file_or_directory) {
            // Unreadable: nothing is known, and the next write replaces it.
            copies_.clear();
            rewriteDue_ = true;
            throw;
        }
    }
    if (!pending.empty()) {
        take(pending);  // torn: its line break was never written
    }
    lines_ = lines;
    linesAfterRewrite_ = copies_.size();
    rewriteDue_ = rewriteDue_ || damaged;
}

std::optional<LastStagedCopies::Copy> LastStagedCopies::last(const std::filesystem::path& candidate) const {
    if (!keep_) {
        return std::nullopt;
    }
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

std::optional<LastStagedCopies::Copy> LastStagedCopies::copyOfCurrentVersion(
    const std::filesystem::path& candidate) const {
    auto copy = last(candidate);
    if (!copy) {
        return std::nullopt;
    }
    const auto now = itemStatus(candidate, files_);
    if (!now) {
        return std::nullopt;
    }
    switch (compareWithCopy(*copy, *now, fileTimeGrain(*now, files_.fileTimeGrain(candidate)))) {
        case CopiedVersion::other:
            return std::nullopt;
        case CopiedVersion::same:
            return copy;
        case CopiedVersion::sameStatus:
            break;
    }
    if (!copy->content) {
        return std::nullopt;
    }
    try {
        const auto digest = sha256OfFile(candidate, files_);
        if (digest.byteSize == copy->copied.size && digest.digest == *copy->content) {
            return copy;
        }
    } catch (const std::exception&) {
        // Unreadable now: it is copied, and the copy tells what became of it.
    }
    return std::nullopt;
}

void LastStagedCopies::remember(const std::filesystem::path& candidate, const Copy& copy) {
    if (!keep_) {
        return;
    }
    Copy kept = copy;
    kept.copied = keptStatus(copy.copied);
    kept.content.reset();
    const auto grain = fileTimeGrain(kept.copied, files_.fileTimeGrain(candidate));
    if (compareWithCopy(kept, kept.copied, grain) == CopiedVersion::sameStatus) {
        // Only its content will tell a rewrite in the same step of the file's times from it.
        try {
            const auto digest = sha256OfFile(stagingFolder_ / copy.row.stagedRelativePath, files_);
            if (digest.byteSize == kept.copied.size) {
                kept.content = digest.digest;
            }
        } catch (const std::exception&) {
            // Without its digest, the copy never counts for its file again.
        }
    }
    put(candidate, kept, /*durable=*/false);
}

void LastStagedCopies::restore(const std::filesystem::path& candidate, const std::optional<Copy>& earlier) {
    if (!keep_) {
        return;
    }
    put(candidate, earlier, /*durable=*/true);
}

void LastStagedCopies::put(const std::filesystem::path& candidate, const std::optional<Copy>& copy,
                           bool durable) {
    std::unique_lock lock(mutex_);
    try {
        loadOnce();
    } catch (const std::system_error&) {
        // What it held is written over.
    }
    const std::string& path = candidate.native();
    if (copy) {
        copies_.insert_or_assign(path, *copy);
    } else {
        copies_.erase(path);
    }
    const bool due = rewriteDue_ || lines_ + 1 >= 2 * linesAfterRewrite_ + compactionSlack;
    if (!due || compacting_) {
        // Appended also to a damaged journal: a damaged line forgets only the lines before it.
        append(copy ? copyLine(path, *copy) : forgetLine(path), durable);
        return;
    }
    // The files are looked at without the lock (they may lie on a slow share), while the other
    // copies go on appending; the rewrite then holds what the memory holds by its end.
    compacting_ = true;
    struct Looked {
        std::string path;
        FileStatus copied;
        UUID row;
    };
    std::vector<Looked> looked;
    std::vector<std::size_t> changed;
    try {
        looked.reserve(copies_.size());
        for (const auto& [kept, remembered] : copies_) {
            looked.push_back({kept, remembered.copied, remembered.row.id});
        }
        lock.unlock();
        for (std::size_t at = 0; at < looked.size(); ++at) {
            // A file gone, replaced or changed is never the version of its copy again.
            const auto now = itemStatus(looked[at].path, files_);
            noteWorkProgress();
            if (!now || !isSameUnchangedFile(looked[at].copied, *now)) {
                changed.push_back(at);
            }
        }
        lock.lock();
    } catch (...) {
        if (!lock.owns_lock()) {
            lock.lock();
        }
        compacting_ = false;
        throw;
    }
    compacting_ = false;
    for (const auto at : changed) {
        const auto found = copies_.find(looked[at].path);
        if (found != copies_.end() && found->second.row.id == looked[at].row) {
            copies_.erase(found);  // not remembered anew meanwhile
        }
    }
    rewrite();
}

void LastStagedCopies::append(const std::string& line, bool durable) {
    try {
        FileDescriptor file = files_.openFile(recordURL_, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        writeEveryByte(files_, file,
                       std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()),
                       recordURL_);
        if (durable) {
            files_.synchronizeFile(file, recordURL_);
        }
        files_.closeFile(file, recordURL_);
    } catch (...) {
        // Part of the line may be there: the next write replaces the journal whole.
        rewriteDue_ = true;
        throw;
    }
    lines_ += 1;
}

void LastStagedCopies::rewrite() {
    std::string text;
    for (const auto& [path, copy] : copies_) {
        text += copyLine(path, copy);
    }
    std::filesystem::path temporary = recordURL_;
    temporary += ".new";
    try {
        writeFileWhole(temporary, text, O_TRUNC, /*synced=*/true, files_);
        try {
            files_.replaceItem(temporary, recordURL_);
        } catch (...) {
            try {
                files_.removeFile(temporary);
            } catch (const std::system_error&) {
            }
            throw;
        }
        syncDirectory(stagingFolder_, files_);
    } catch (...) {
        rewriteDue_ = true;
        throw;
    }
    rewriteDue_ = false;
    lines_ = copies_.size();
    linesAfterRewrite_ = lines_;
}

}  // namespace inkvault
