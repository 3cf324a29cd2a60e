/*
 * Remembers, across broker restarts, which copies into the staging folder were cut short, using a
 * tab-separated text record with one line per candidate. A copy is bracketed by `beginCopy`, which
 * saves a note before it returns, and `endCopy`, which takes the note back; a note found by
 * `countInterruptedCopies` at the next start therefore belongs to a copy that never reached its
 * end. Each of the three loads the whole record, changes the entries in memory and saves them
 * whole, under one mutex shared by all instances.
 */
#include "InkvaultCore/watch/InterruptedStagingRecord.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "InkvaultCore/model/RuntimeHang.hpp"
#include "InkvaultCore/watch/StagingRecordFiles.hpp"

namespace inkvault {

using namespace stagingRecords;

namespace {

/// The copies of one process note and take back their entries one at a time.
std::mutex recordMutex;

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
    // The path is last in both layouts, so `back()` finds it whether there are six fields or nine.
    const std::string_view path = fields.back();
    if (!source || !size || !modified || !endings || (fields[4] != "0" && fields[4] != "1") || path.empty()) {
        return std::nullopt;
    }
    InterruptedStagingEntry entry{unescaped(path),  *source,       *size, Date(*modified), *endings,
                                  fields[4] == "1", std::string(), 0,     std::nullopt};
    if (fields.size() == 9) {
        const auto tries = number<int>(fields[5]);
        // A "-" means no time is set, while any other text that is not a number rejects the whole
        // line.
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

std::string formatLine(const InterruptedStagingEntry& entry) {
    // Nine fields are written whatever was read, so a six-field line is converted by the next
    // save. The order must match `parseLine`, and the "-" placeholders matter because it rejects
    // an empty staged name.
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
    // If the longest pause were one hour, a next try noted for 12:00 would be due at 10:00, being
    // two hours ahead, but not at 11:30. An entry without a time is due at once.
    return !entry.nextTryAt || now >= *entry.nextTryAt ||
           Seconds(*entry.nextTryAt - now) > StagingInterruptionPolicy::maximumRetryDelay;
}

}  // namespace

InterruptedStagingRecord::InterruptedStagingRecord(std::filesystem::path recordURL, const FileManager& files)
    : recordURL_(std::move(recordURL)), files_(files) {}

std::vector<InterruptedStagingEntry> InterruptedStagingRecord::load() const {
    std::vector<InterruptedStagingEntry> entries;
    // Takes no lock, since the methods below call it while holding the mutex, which is not
    // recursive. Lines that do not parse are skipped and so vanish from the file at the next save.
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
        // The erase invalidated `found`; pointing it at the new end leads into the branch for an
        // unknown candidate.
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
            // Returns before any save, so the entry stays not under way and its count of tries
            // does not grow.
            return Begun{found->endings, found->nextTryAt};
        }
        // A try: whatever becomes of it, the next one waits longer.
        found->tries += 1;
        // Uses the count already raised: the first try takes `tries` from 0 to 1 and sets the
        // pause to `retryDelay(1)`. A try forced by `tryNow` counts too.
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
    // Without a note under way there is nothing to take back, so a repeated call changes nothing.
    if (found == entries.end() || !found->underWay) {
        return;
    }
    // A failed copy that ended normally is not counted as an ending. With earlier endings, the
    // entry keeps them along with its tries and next time.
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
    // Held while `fate` and `sameFile` run, so neither may call `beginCopy` or `endCopy` on any
    // record: that would deadlock.
    const std::lock_guard lock(recordMutex);
    const auto entries = load();
    std::vector<InterruptedStagingEntry> kept;
    std::vector<InterruptedStagingEntry> counted;
    // Taken by value so that `entries` stays as loaded for the comparison at the end.
    for (auto entry : entries) {
        // `fate` is asked only about copies under way; for other entries the value is a filler,
        // and the tests below check `underWay` as well.
        const auto ended = entry.underWay ? fate(entry) : InterruptedCopyFate::cutShort;
        if (entry.underWay && ended == InterruptedCopyFate::finished) {
            continue;
        }
        if (entry.underWay && ended == InterruptedCopyFate::stillInHand) {
            kept.push_back(std::move(entry));
            continue;
        }
        // Comes after `fate`, so a cut-short copy of a changed file has had its side effects but
        // is neither counted nor returned.
        if (!sameFile(entry)) {
            continue;  // gone, or another version, which starts afresh
        }
        if (entry.underWay) {
            entry.underWay = false;
            entry.stagedName.clear();
            ++entry.endings;
            if (StagingInterruptionPolicy::isSetAside(entry.endings)) {
                // The pause starts afresh from this start: a candidate set aside just now has 0
                // tries and waits `retryDelay(0)`, one cut short during its first try waits
                // `retryDelay(1)`.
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

}  // namespace inkvault
