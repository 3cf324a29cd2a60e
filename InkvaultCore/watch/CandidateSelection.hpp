#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultCore/capture/CandidateClassifier.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

/// Which files of a watched recovery folder are worth capturing: listing a source's folder,
/// dropping the system's own artifacts and every file that is not a recovery file of the folder's
/// Office application, keeping one preferred file per document, and a cheap fingerprint that tells
/// whether a file changed since the previous pass. Shared by the watch coordinator and the broker's
/// explicit scan. Nothing here writes a file, logs or keeps state.
///
/// A candidate is a file location in or below a source's folder; its path is the location's path
/// text, not standardized. File properties (regular-file and folder flags, size, content
/// modification date) are read with `lstat`, so a symbolic link is never taken for the file it
/// names, and a property that cannot be read turns into absence.

/// A boolean file property that a listing is filtered on.
enum class CandidateResourceFlag { isRegularFile, isDirectory };

/// Candidate path to fingerprint: one map per source, kept in memory by the caller between passes.
using CandidateFingerprints = std::map<std::string, std::string>;

/// Lower-case names of the folders that the walk of a fixed Excel or PowerPoint folder never enters.
inline constexpr std::array<std::string_view, 7> excludedOfficeContainerFolderNames{
    "appdata", "feedback", "fontcache", "fontpreviewcache", "graphicscache", "mipsdk", "office"};

/// The locations whose property reads as true, in input order; a location whose property cannot be
/// read is dropped.
std::vector<std::filesystem::path> urls(const std::vector<std::filesystem::path>& locations,
                                        CandidateResourceFlag withResourceFlag);

/// The regular files among the locations, in input order.
std::vector<std::filesystem::path> regularFileURLs(const std::vector<std::filesystem::path>& locations);

/// The first location of each standardized path ("." and ".." resolved), in input order.
std::vector<std::filesystem::path> deduplicatedByStandardizedPath(
    const std::vector<std::filesystem::path>& locations);

/// The regular files of a fixed Excel or PowerPoint folder and of two folder levels below it
/// (hidden files included; folders named in `excludedOfficeContainerFolderNames`, in any letter
/// case, are not entered), deduplicated and sorted by path. A subfolder that cannot be listed counts
/// as empty; throws the error of listing the folder itself.
std::vector<std::filesystem::path> scanOfficeContainerCandidates(const std::filesystem::path& in,
                                                                 const FileManager& fileManager);

/// The visible entries of a source's folder, the listing that candidates are selected from: for a
/// fixed Excel or PowerPoint folder `scanOfficeContainerCandidates`; for a Word or custom folder its
/// direct regular files, hidden files skipped, subfolders not entered. Throws the error of listing
/// the folder.
std::vector<std::filesystem::path> listCandidateEntries(const std::filesystem::path& folder,
                                                        RecoverySourceType sourceType,
                                                        const FileManager& fileManager);

/// The name of a location reduced to the document it belongs to: the last component without its
/// extension, percent-decoded when that is valid, trimmed, lower-cased, and without an
/// "((autorecovered-…))" or "autorecover(y|ed)" suffix and a recovery prefix. May be empty.
std::string normalizedCandidateKey(const std::filesystem::path& location);

/// Which of two files of one document is preferred: `less` when `a` is the less preferred. The
/// later modification date wins (an unreadable one counts as the earliest), then the larger size
/// (an unreadable one counts as 0), then the path that sorts later (byte order).
std::strong_ordering compareCandidatePreference(const std::filesystem::path& a,
                                                const std::filesystem::path& b);

/// The preferred recovery file of each document, sorted by path. The system's own artifacts and
/// names that fail the source type's recovery-name rule are dropped; "Name 2" joins the group of
/// "Name" when a file with the key "name" is present.
std::vector<std::filesystem::path> selectRecoveryCandidates(
    const std::vector<std::filesystem::path>& locations, RecoverySourceType sourceType);
std::vector<std::filesystem::path> selectRecoveryCandidates(
    const std::vector<std::filesystem::path>& locations, RecoverySourceType sourceType,
    const CandidateClassifier& classifier);

/// Whether the first pass over the source records what is already there instead of importing it:
/// false only for a fixed Excel or PowerPoint folder that has never captured a snapshot.
bool shouldSeedInitialBaseline(const RecoverySource& source);

/// How many bytes a fingerprint reads from each end of a file, so a fingerprint costs the same
/// whatever the file's size.
inline constexpr std::int64_t fingerprintSampleBytes = 64 * 1024;

/// "<modification time>|<size>|<status change time>|<inode>|<digest>": the times in seconds since
/// 1970 in the shortest decimal form that reads back (always with a fraction); the digest is the
/// first 8 bytes, in hexadecimal, of the SHA-256 of the file's first and last
/// `fingerprintSampleBytes` (the whole file when it is no longer than both). The status change time
/// moves with every write and cannot be set back, so a change that keeps the modification time and
/// size still shows; the digest field and its separator are left out when the content cannot be
/// read; nothing when the file's properties cannot be read. The same file gives the same text in
/// every process, so fingerprints may be kept in the database and compared by a later process.
std::optional<std::string> candidateFingerprint(
    const std::filesystem::path& location, const FileManager& fileManager = FileManager::defaultManager());

/// The entries of the map whose path is in the set.
CandidateFingerprints fingerprintsRetained(const CandidateFingerprints& fingerprints,
                                           const std::set<std::string>& forPaths);

/// The candidates to hand on and the source's new fingerprint map.
struct CandidatesToProcess {
    /// Sorted by path.
    std::vector<std::filesystem::path> candidates;
    CandidateFingerprints fingerprints;

    bool operator==(const CandidatesToProcess&) const = default;
};

/// Compares the selected candidates with the previous pass. A baseline pass records every
/// fingerprint and hands on only the candidates modified strictly after `referenceDate` (none
/// without one); any other pass hands on every candidate whose fingerprint is new, changed or
/// unavailable. Fingerprints of files no longer listed are dropped.
CandidatesToProcess candidatesToProcess(const std::vector<std::filesystem::path>& candidates,
                                        const CandidateFingerprints& previousFingerprints,
                                        bool isBaselinePass, std::optional<Date> referenceDate);

}  // namespace inkvault
