#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "InkvaultCore/model/StagedCandidate.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/SHA256.hpp"

namespace inkvault {

/// The last copy the broker made of each recovery file: the file's status while it was copied (its
/// size, times and identity), when the copy began, and the row of the copy. A stable candidate that
/// is still that version is not copied again, whatever became of its copy since (in hand, queued,
/// ingested) and whichever broker made it, so that each version is recorded once: the next broker
/// after one that ended knows what it copied, and a second stabilization of the version that just
/// landed copies nothing.
///
/// A file is still the version copied when it is the same file with the same size and times
/// (`isSameUnchangedFile`) and those times are older than the copy's beginning by more than their
/// grain (`compareWithCopy`): a file system whose times are whole seconds keeps the status of a
/// same-size rewrite in the same second, so a copy made within the grain of the file's times is
/// remembered with the digest of its content, and such a file is the version copied only while its
/// content is that one.
///
/// Kept in the staging folder (`fileName`, hidden) as a journal: each copy remembered appends one
/// line, each copy put back one line that is synced before the call returns (losing it would take a
/// version whose row never reached the queue for one copied), so a copy costs the same whatever
/// the number of files remembered. Each line carries a checksum; a damaged or torn line, which may
/// have replaced any earlier one, makes every line before it forgotten (their files are copied
/// again, and the ingestor drops an identical repeat), never an earlier copy trusted. The journal is
/// read once, then kept in memory, and rewritten whole (synced, through a temporary file) at the
/// first write after a damaged read or a failed append, and once it holds twice the lines it held
/// after its last rewrite and `compactionSlack` more: then it keeps only the files that still have
/// the status they were copied with (a file gone, replaced or changed is never that copy again;
/// they are looked at without holding up the other copies), so the files gone never make it grow
/// without bound and the rewrites cost a constant amortised per copy. Losing unsynced lines to a power cut
/// costs a second copy of a version, never a version.
///
/// Only the broker that holds the storage root's broker watch lock stages, so one process writes
/// it at a time, and the next broker reads what the last one wrote. Thread-safe. Every file
/// operation goes through the given file manager, and its errors reach the caller.
class LastStagedCopies {
  public:
    /// A memory that does not `keep` remembers no copy and touches no file (for weighing what the
    /// memory costs).
    LastStagedCopies(std::filesystem::path stagingFolder, const FileManager& files, bool keep = true);
    LastStagedCopies(const LastStagedCopies&) = delete;
    LastStagedCopies& operator=(const LastStagedCopies&) = delete;

    /// The name of the record in the staging folder.
    static constexpr const char* fileName = ".last-copies";
    /// Lines beyond twice those of the last rewrite before the journal is rewritten.
    static constexpr std::size_t compactionSlack = 1024;

    /// A copy made: the status its file had while it was copied, when the copy began (wall clock),
    /// the digest of the bytes copied when it was taken, and its row.
    struct Copy {
        FileStatus copied;
        Date began;
        std::optional<SHA256Digest> content;
        StagedCandidate row;

        bool operator==(const Copy&) const = default;
    };

    /// The last copy made of the file at `candidate`, whatever the file is now; nothing when none is
    /// known (or the record cannot be read: then a copy is made, as for a file never copied).
    std::optional<Copy> last(const std::filesystem::path& candidate) const;
    /// The last copy made of the file at `candidate` while the file is still the version it holds
    /// (`compareWithCopy`, with the grain of the file's times, `fileTimeGrain`; its content hashed
    /// when only that tells). Nothing otherwise, also when the file or the record cannot be read.
    std::optional<Copy> copyOfCurrentVersion(const std::filesystem::path& candidate) const;
    /// Remembers `copy` as the last one of the file at `candidate` and writes it. A copy made within
    /// the grain of its file's times is remembered with the digest of its staged file (in the
    /// staging folder, `copy.row.stagedRelativePath`), or, when that cannot be read, as a copy that
    /// never counts for the file again. What is kept in memory changes also when the write fails
    /// (which is thrown).
    void remember(const std::filesystem::path& candidate, const Copy& copy);
    /// Puts back `earlier` (as `last` gave it) as the last copy of the file, or forgets the file
    /// when there was none, and writes that durably.
    void restore(const std::filesystem::path& candidate, const std::optional<Copy>& earlier);

  private:
    /// Makes `copy` the last copy of the file, or forgets the file without one, and writes it; with
    /// `durable`, synced.
    void put(const std::filesystem::path& candidate, const std::optional<Copy>& copy, bool durable);
    /// Reads the journal unless it was read; `mutex_` must be held.
    void loadOnce() const;
    /// Appends one line; `mutex_` must be held.
    void append(const std::string& line, bool durable);
    /// Rewrites the journal whole with the copies in memory; `mutex_` must be held.
    void rewrite();

    std::filesystem::path stagingFolder_;
    std::filesystem::path recordURL_;
    const FileManager& files_;
    const bool keep_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;                           // guarded by mutex_
    mutable std::unordered_map<std::string, Copy> copies_;  // guarded by mutex_
    /// The lines in the journal, and those it held after its last rewrite (or when it was read).
    mutable std::size_t lines_ = 0;              // guarded by mutex_
    mutable std::size_t linesAfterRewrite_ = 0;  // guarded by mutex_
    /// The journal must be rewritten before a line is appended: it was damaged, could not be read,
    /// or an append failed (and may have left part of its line).
    mutable bool rewriteDue_ = false;  // guarded by mutex_
    /// A put looks at the files remembered, without the lock, before it rewrites the journal.
    bool compacting_ = false;  // guarded by mutex_
};

/// What a file whose status is `now` is, as against the last copy made of it.
enum class CopiedVersion {
    /// Another file, or another version of it: it is to be copied.
    other,
    /// The version copied: the same file with the same size and times, both times older than the
    /// copy's beginning by more than their grain, so that any write since would have moved them.
    same,
    /// The same file with the same size and times, but a time within the grain of the copy's
    /// beginning: a rewrite in the same step of the file system's times keeps them, so only its
    /// content tells.
    sameStatus,
};

/// The grain of a file's times: the one of its file system (`FileManager::fileTimeGrain`), and
/// at least two seconds when both times carry no fraction of a second (a file system that keeps
/// whole seconds, whatever its type tells) or the file system's grain cannot be told.
std::chrono::nanoseconds fileTimeGrain(const FileStatus& status,
                                       std::optional<std::chrono::nanoseconds> fileSystemGrain);

/// Whether the file whose status is `now` is still the version in `copy` (see `CopiedVersion`),
/// its times' grain being `grain`.
CopiedVersion compareWithCopy(const LastStagedCopies::Copy& copy, const FileStatus& now,
                              std::chrono::nanoseconds grain);

}  // namespace inkvault
