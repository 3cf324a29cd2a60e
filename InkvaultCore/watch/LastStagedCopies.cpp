#include "InkvaultCore/watch/LastStagedCopies.hpp"

#include <array>
#include <system_error>

#include "InkvaultCore/watch/StagingRecordFiles.hpp"
#include "platform/SafeFileIO.hpp"

namespace inkvault {

using namespace stagingRecords;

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

}  // namespace inkvault
