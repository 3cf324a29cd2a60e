#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "InkvaultCore/model/StagedCandidate.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

/// The last copy the broker made of each recovery file: the file's status while it was copied (its
/// size, times and identity) and the row of the copy. A stable candidate that is still that very file
/// is not copied again, whatever became of its copy since (in hand, queued, ingested) and whichever
/// broker made it, so that each version is recorded once: the next broker after one that ended
/// knows what it copied, and a second stabilization of the version that just landed copies nothing.
///
/// Kept in one small file in the staging folder (`fileName`, hidden), replaced whole through a
/// temporary file (unsynced: losing it to a power cut costs a second copy of a version, which the
/// ingestor drops as a repeat, never a version). Read once, then kept in memory; every `remember`
/// and `restore` writes it again, leaving out the files that are gone. Only the broker that holds
/// the storage root's broker watch lock stages, so one process writes it. Thread-safe. Every file
/// operation goes through the given file manager, and its errors reach the caller.
class LastStagedCopies {
  public:
    LastStagedCopies(std::filesystem::path stagingFolder, const FileManager& files);
    LastStagedCopies(const LastStagedCopies&) = delete;
    LastStagedCopies& operator=(const LastStagedCopies&) = delete;

    /// The name of the record in the staging folder.
    static constexpr const char* fileName = ".last-copies";

    /// A copy made: the status its file had while it was copied, and its row.
    struct Copy {
        FileStatus copied;
        StagedCandidate row;

        bool operator==(const Copy&) const = default;
    };

    /// The last copy made of the file at `candidate`; nothing when none is known (or the record
    /// cannot be read: then a copy is made, as for a file never copied).
    std::optional<Copy> last(const std::filesystem::path& candidate) const;
    /// Remembers `copy` as the last one of the file at `candidate` and writes the record; what is
    /// kept in memory changes also when the write fails (which is thrown).
    void remember(const std::filesystem::path& candidate, const Copy& copy);
    /// Puts back `earlier` (as `last` gave it) as the last copy of the file, or forgets the file
    /// when there was none, and writes the record.
    void restore(const std::filesystem::path& candidate, const std::optional<Copy>& earlier);

  private:
    /// Makes `copy` the last copy of the file, or forgets the file without one, and writes the record.
    void put(const std::filesystem::path& candidate, const std::optional<Copy>& copy);
    /// Reads the record unless it was read; `mutex_` must be held.
    void loadOnce() const;
    /// Writes the record, leaving out the files that are gone; `mutex_` must be held.
    void save();

    std::filesystem::path recordURL_;
    const FileManager& files_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;                 // guarded by mutex_
    mutable std::map<std::string, Copy> copies_;  // guarded by mutex_
};

}  // namespace inkvault
