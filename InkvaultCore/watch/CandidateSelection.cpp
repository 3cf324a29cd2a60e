/*
 * Narrows a watched folder down to the files worth handing on, in three steps where each can take
 * the path list of the one before. A listing yields regular files, grouping by a normalized name
 * keeps one file per document, and comparing fingerprints with the previous pass picks what is new
 * or changed. The fingerprint map is the link between passes: it is handed in and returned as a
 * new map. File properties are read anew wherever they are needed, so a file may change or vanish
 * between two steps, and an absent status is an ordinary case.
 */
#include "InkvaultCore/watch/CandidateSelection.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "InkvaultCore/model/TextClasses.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"
#include "InkvaultCore/watch/WatchPathRouter.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/SHA256.hpp"
#include "platform/SafeFileIO.hpp"

namespace inkvault {
namespace {

// The patterns here are in lower case because `normalizedCandidateKey` lower-cases the name before
// applying them. Each is built on first use and then shared.
const UnicodeRegex& parenthesizedAutoRecoveredSuffix() {
    static const UnicodeRegex expression(uR"(\(\(autorecovered-[^)]+\)\)$)");
    return expression;
}

const UnicodeRegex& autoRecoverSuffix() {
    // Separators before the word go with it, so "budget_autorecovered" becomes "budget", and a
    // name that is nothing but "autorecovery" becomes empty.
    static const UnicodeRegex expression(uR"([\s_-]*autorecover(?:y|ed)?$)");
    return expression;
}

const UnicodeRegex& recoveryPrefix() {
    static const UnicodeRegex expression(
        uR"(^(autorecovery save of|inkvault recovery of|quillstash recovery of)\s+)");
    return expression;
}

// The whitespace is required and only the last number goes: "report 2" gives "report", "report
// 2024 3" gives "report 2024", and "report2" stays as it is.
const UnicodeRegex& trailingNumber() {
    static const UnicodeRegex expression(uR"(\s+\d+$)");
    return expression;
}

bool isExcludedOfficeContainerFolder(const std::filesystem::path& folder) {
    // The table is in lower case and compared as whole names, so "FontCache" is excluded while
    // "FontCache2" is entered.
    const std::string name = lowercasedInRootLocale(lastPathComponent(folder.native()));
    return std::find(excludedOfficeContainerFolderNames.begin(), excludedOfficeContainerFolderNames.end(),
                     name) != excludedOfficeContainerFolderNames.end();
}

/// The folder's direct entries, hidden ones included; nothing when it cannot be listed.
std::vector<std::filesystem::path> entriesOrNothing(const std::filesystem::path& folder,
                                                    const FileManager& fileManager) {
    try {
        return fileManager.contentsOfDirectory(folder, false);
    } catch (const std::exception&) {
        // One subfolder that cannot be listed must not end the scan of its siblings.
        return {};
    }
}

void append(std::vector<std::filesystem::path>& to, const std::vector<std::filesystem::path>& items) {
    to.insert(to.end(), items.begin(), items.end());
}

/// The shortest decimal text that reads back as the same number, always with a fraction part.
std::string decimalWithFraction(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    // A whole number of seconds comes out without a point, so 1700000000 becomes "1700000000.0".
    if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

/// Appends up to `count` bytes of the file from `offset` to the hash; fewer at its end.
void hashRange(RegularFileReader& reader, std::uint64_t offset, std::uint64_t count, SHA256& hasher) {
    std::array<std::uint8_t, 16 * 1024> buffer{};
    while (count > 0) {
        // The minimum is taken in 64 bits, so the cast only ever sees a value of at most 16384.
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
        const std::size_t read = reader.readAt(offset, std::span(buffer.data(), wanted));
        // The end came before `count` bytes, which is normal for a short file and also ends the
        // loop if the file shrank.
        if (read == 0) {
            return;
        }
        hasher.update(std::span<const std::uint8_t>(buffer.data(), read));
        offset += read;
        count -= read;
    }
}

/// The SHA-256 of the file's first and last `fingerprintSampleBytes` (the whole file when it is no
/// longer than both), whatever the file's size.
SHA256Digest sampledContentDigest(const std::filesystem::path& location, const FileManager& fileManager) {
    auto reader = RegularFileReader::open(location, fileManager);
    // A negative size would turn into a huge unsigned one, so it counts as 0.
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(reader.status().size, 0));
    const auto sample = static_cast<std::uint64_t>(fingerprintSampleBytes);
    SHA256 hasher;
    if (size <= 2 * sample) {
        // Asks for the full 131072 bytes instead of `size`; `hashRange` stops at the end of the
        // file. Reading both samples separately would hash some bytes twice in a file this short.
        hashRange(reader, 0, 2 * sample, hasher);
    } else {
        hashRange(reader, 0, sample, hasher);
        // For a size of 200000 the two ranges are bytes 0 to 65535 and 134464 to 199999. The bytes
        // between them are not hashed, so a change there shows only in the other fields of the
        // fingerprint.
        hashRange(reader, size - sample, sample, hasher);
    }
    return hasher.finalize();
}

}  // namespace

std::vector<std::filesystem::path> urls(const std::vector<std::filesystem::path>& locations,
                                        CandidateResourceFlag withResourceFlag) {
    std::vector<std::filesystem::path> kept;
    for (const auto& location : locations) {
        const auto status = itemStatus(location);
        // An entry can disappear between the listing and this read.
        if (!status) {
            continue;
        }
        const bool flag = withResourceFlag == CandidateResourceFlag::isRegularFile
                              ? status->isRegularFile()
                              : status->kind == FileStatus::Kind::directory;
        if (flag) {
            kept.push_back(location);
        }
    }
    return kept;
}

std::vector<std::filesystem::path> regularFileURLs(const std::vector<std::filesystem::path>& locations) {
    return urls(locations, CandidateResourceFlag::isRegularFile);
}

std::vector<std::filesystem::path> deduplicatedByStandardizedPath(
    const std::vector<std::filesystem::path>& locations) {
    std::unordered_set<std::string> seen;
    std::vector<std::filesystem::path> kept;
    for (const auto& location : locations) {
        // The standardized text serves only for the comparison; the location is kept in its
        // original spelling, which later serves as its key in the fingerprint map.
        if (seen.insert(standardizedPath(location.native())).second) {
            kept.push_back(location);
        }
    }
    return kept;
}

std::vector<std::filesystem::path> scanOfficeContainerCandidates(const std::filesystem::path& in,
                                                                 const FileManager& fileManager) {
    // Not wrapped in `entriesOrNothing`, so a failure on the top folder reaches the caller and is
    // not mistaken for an empty folder.
    const auto entries = fileManager.contentsOfDirectory(in, false);
    std::vector<std::filesystem::path> files = regularFileURLs(entries);
    // Links to folders are not reported as directories, so the walk does not follow them and
    // cannot run in a circle.
    for (const auto& folder : urls(entries, CandidateResourceFlag::isDirectory)) {
        if (isExcludedOfficeContainerFolder(folder)) {
            continue;
        }
        const auto folderEntries = entriesOrNothing(folder, fileManager);
        append(files, regularFileURLs(folderEntries));
        // This is the deepest level: "a/b/file.xlsb" below the scanned folder is found,
        // "a/b/c/file.xlsb" is not.
        for (const auto& subfolder : urls(folderEntries, CandidateResourceFlag::isDirectory)) {
            if (!isExcludedOfficeContainerFolder(subfolder)) {
                append(files, regularFileURLs(entriesOrNothing(subfolder, fileManager)));
            }
        }
    }
    files = deduplicatedByStandardizedPath(files);
    sortedByPath(files);
    return files;
}

std::vector<std::filesystem::path> listCandidateEntries(const std::filesystem::path& folder,
                                                        RecoverySourceType sourceType,
                                                        const FileManager& fileManager) {
    switch (sourceType) {
        case RecoverySourceType::excelAutoRecoveryFixed:
        case RecoverySourceType::powerPointAutoRecoveryFixed:
            return scanOfficeContainerCandidates(folder, fileManager);
        case RecoverySourceType::wordAutoRecoverySuggested:
        case RecoverySourceType::customFolder:
            break;
    }
    return regularFileURLs(fileManager.contentsOfDirectory(folder, true));
}

std::string normalizedCandidateKey(const std::filesystem::path& location) {
    // The extension goes before decoding, so a dot that was written as "%2E" is not taken for the
    // start of an extension.
    const std::string name = deletingPathExtension(lastPathComponent(location.native()));
    const std::string decoded = percentDecoded(name).value_or(name);
    std::u16string key = lowercasedInRootLocale(utf16String(trimmingWhitespaceAndNewlines(decoded)));
    // The order matters: "budget-autorecover((autorecovered-31))" first loses the part in
    // parentheses, which brings "-autorecover" to the end where the next pattern can match it.
    // "Budget%20Q1((AutoRecovered-31)).xlsx" ends up as "budget q1".
    key = parenthesizedAutoRecoveredSuffix().replacingAllMatches(key, {});
    key = autoRecoverSuffix().replacingAllMatches(key, {});
    key = recoveryPrefix().replacingAllMatches(key, {});
    return utf8String(key);
}

std::strong_ordering compareCandidatePreference(const std::filesystem::path& a,
                                                const std::filesystem::path& b) {
    const auto statusA = itemStatus(a);
    const auto statusB = itemStatus(b);
    // An unreadable date is the earliest of all dates.
    if (statusA.has_value() != statusB.has_value()) {
        return statusA ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    // Past the check above, both statuses are present or both are absent, so testing `statusA`
    // also covers the access to `statusB`.
    if (statusA && statusA->modificationDate != statusB->modificationDate) {
        return statusA->modificationDate < statusB->modificationDate ? std::strong_ordering::less
                                                                     : std::strong_ordering::greater;
    }
    const std::int64_t sizeA = statusA ? statusA->size : 0;
    const std::int64_t sizeB = statusB ? statusB->size : 0;
    if (sizeA != sizeB) {
        return sizeA <=> sizeB;
    }
    // Only identical path texts compare equal, so a tie in date and size between two different
    // files still has a definite winner, whatever order they were listed in.
    return a.native() <=> b.native();
}

std::vector<std::filesystem::path> selectRecoveryCandidates(
    const std::vector<std::filesystem::path>& locations, RecoverySourceType sourceType) {
    static const CandidateClassifier classifier;
    return selectRecoveryCandidates(locations, sourceType, classifier);
}

// Works in two passes. The first collects the keys of all eligible files, because whether "Name 2"
// joins "Name" depends on a file that may come later in the list; the second assigns groups and
// keeps the best member of each.
std::vector<std::filesystem::path> selectRecoveryCandidates(
    const std::vector<std::filesystem::path>& locations, RecoverySourceType sourceType,
    const CandidateClassifier& classifier) {
    std::vector<std::pair<std::filesystem::path, std::string>> eligible;
    std::unordered_set<std::string> keys;
    for (const auto& location : locations) {
        // Files dropped here add no key, so an ineligible "Report" does not draw "Report 2" into
        // its group.
        if (classifier.isInkvaultManagedArtifact(location) ||
            !classifier.isLikelyRecoveryFile(location, sourceType)) {
            continue;
        }
        std::string key = normalizedCandidateKey(location);
        keys.insert(key);
        eligible.emplace_back(location, std::move(key));
    }

    std::vector<std::string> groupOrder;
    std::unordered_map<std::string, std::filesystem::path> preferred;
    for (auto& [location, key] : eligible) {
        const std::u16string unicodeKey = utf16String(key);
        const std::u16string shortened = trailingNumber().removingFirstMatch(unicodeKey);
        std::string groupKey = key;
        if (shortened != unicodeKey) {
            // With the keys "report" and "report 2" both files land in group "report". With only
            // "report 2" and "report 3" they stay two documents, since the number may belong to
            // the name. One number is removed at most, so "report 2 3" can join "report 2" but not
            // "report" directly.
            if (std::string shortenedKey = utf8String(shortened); keys.contains(shortenedKey)) {
                groupKey = std::move(shortenedKey);
            }
        }
        // Leaves an existing entry untouched and returns it, so the present favourite can be
        // compared with the newcomer.
        const auto [member, inserted] = preferred.try_emplace(groupKey, location);
        if (inserted) {
            groupOrder.push_back(groupKey);
        } else if (compareCandidatePreference(member->second, location) == std::strong_ordering::less) {
            member->second = location;
        }
    }

    std::vector<std::filesystem::path> selected;
    selected.reserve(groupOrder.size());
    for (const auto& groupKey : groupOrder) {
        selected.push_back(preferred.at(groupKey));
    }
    sortedByPath(selected);
    return selected;
}

bool shouldSeedInitialBaseline(const RecoverySource& source) {
    switch (source.sourceType) {
        case RecoverySourceType::excelAutoRecoveryFixed:
        case RecoverySourceType::powerPointAutoRecoveryFixed:
            // Without an earlier snapshot the files already in the folder count as work to do, not
            // as a baseline.
            return source.lastSnapshotAt.has_value();
        case RecoverySourceType::wordAutoRecoverySuggested:
        case RecoverySourceType::customFolder:
            break;
    }
    return true;
}

std::optional<std::string> candidateFingerprint(const std::filesystem::path& location,
                                                const FileManager& fileManager) {
    const auto status = itemStatus(location, fileManager);
    if (!status) {
        return std::nullopt;
    }
    // The field order and number format are part of the comparison: after a change to either,
    // stored fingerprints no longer match and the files count as changed. A result looks like
    // "1700000000.5|2048|1700000000.5|131|" followed by 16 hexadecimal digits.
    std::string fingerprint = decimalWithFraction(status->modificationDate.timeIntervalSince1970());
    fingerprint += '|';
    fingerprint += std::to_string(status->size);
    fingerprint += '|';
    fingerprint += decimalWithFraction(status->statusChangeDate.timeIntervalSince1970());
    fingerprint += '|';
    fingerprint += std::to_string(status->inode);
    try {
        // Only a regular file reached without following a link is read.
        const SHA256Digest digest = sampledContentDigest(location, fileManager);
        // Added only after the digest succeeded, so a failed read leaves no trailing separator. A
        // file that becomes readable or unreadable thereby changes its fingerprint too.
        fingerprint += '|';
        fingerprint.append(hexDigest(digest), 0, 16);
    } catch (const std::exception&) {
        // Unreadable content leaves the fields before it.
    }
    return fingerprint;
}

CandidateFingerprints fingerprintsRetained(const CandidateFingerprints& fingerprints,
                                           const std::set<std::string>& forPaths) {
    CandidateFingerprints retained;
    for (const auto& [path, fingerprint] : fingerprints) {
        // A file that goes away loses its entry, so it counts as new if it returns under the same
        // path.
        if (forPaths.contains(path)) {
            retained.emplace(path, fingerprint);
        }
    }
    return retained;
}

CandidatesToProcess candidatesToProcess(const std::vector<std::filesystem::path>& candidates,
                                        const CandidateFingerprints& previousFingerprints,
                                        bool isBaselinePass, std::optional<Date> referenceDate) {
    std::set<std::string> paths;
    for (const auto& candidate : candidates) {
        paths.insert(candidate.native());
    }
    CandidatesToProcess result{{}, fingerprintsRetained(previousFingerprints, paths)};
    // Refers into `result`, so the updates below go straight into the returned map.
    auto& fingerprints = result.fingerprints;
    for (const auto& candidate : candidates) {
        const std::string& path = candidate.native();
        const auto fingerprint = candidateFingerprint(candidate);
        if (isBaselinePass) {
            if (fingerprint) {
                fingerprints[path] = *fingerprint;
            } else {
                // An older fingerprint must not survive a failed read, or a later pass could take
                // the file for unchanged.
                fingerprints.erase(path);
            }
            if (referenceDate) {
                const auto status = itemStatus(candidate);
                // A file dated exactly at the reference date is recorded but not handed on.
                if (status && status->modificationDate > *referenceDate) {
                    result.candidates.push_back(candidate);
                }
            }
            continue;
        }
        if (!fingerprint) {
            result.candidates.push_back(candidate);
            // With no entry left, the file is handed on in every pass while its properties cannot
            // be read, and once more when they can.
            fingerprints.erase(path);
            continue;
        }
        const auto previous = fingerprints.find(path);
        if (previous == fingerprints.end() || previous->second != *fingerprint) {
            result.candidates.push_back(candidate);
        }
        // Recorded before the caller has dealt with the candidate, so a later pass starting from
        // this map does not offer the same state again.
        fingerprints[path] = *fingerprint;
    }
    sortedByPath(result.candidates);
    return result;
}

}  // namespace inkvault
