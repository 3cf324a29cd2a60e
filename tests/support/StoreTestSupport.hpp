#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <sys/types.h>

namespace inkvault::testing {

/// Runs `work(index)` in `count` child processes that all start at the same moment (they wait for
/// one signal). Returns each child's exit status in index order; a child that throws or is killed
/// counts as a failure (status -1).
std::vector<int> runInChildProcesses(int count, const std::function<int(int)>& work);

/// A child process forked now that runs `work` and talks with the test in lines of text through two
/// pipes, so that each side can wait for the other in the middle of its work. Fork it before the
/// test opens its own connections to the database (a child must not inherit open SQLite
/// connections). The child's exit status is what `work` returns (2 when it throws); a child still
/// running when the object goes is killed.
class ForkedChild {
  public:
    /// One side's ends of the pipes.
    class Channel {
      public:
        Channel(int readEnd, int writeEnd) : readEnd_(readEnd), writeEnd_(writeEnd) {}
        void send(const std::string& line) const;
        /// The next line, or none when none came within `timeout` or the other side closed.
        std::optional<std::string> receive(
            std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

      private:
        int readEnd_;
        int writeEnd_;
    };

    explicit ForkedChild(const std::function<int(const Channel&)>& work);
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    const Channel& channel() const { return channel_; }
    /// Waits for the child to end: its exit status, -1 when a signal ended it.
    int wait();

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    int readEnd_ = -1;
    int writeEnd_ = -1;
    Channel channel_{-1, -1};
};

/// A raw connection to a database file, bypassing the store: for fixtures of older databases and
/// for a second writer.
class RawDatabase {
  public:
    explicit RawDatabase(const std::filesystem::path& path);
    ~RawDatabase();
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    /// Runs a script; throws when it fails.
    void exec(const std::string& script);
    /// The first column of every row of a query, as text ("NULL" for NULL).
    std::vector<std::string> column(const std::string& sql);
    std::string scalar(const std::string& sql);
    /// Every row of `table` as its columns' SQL literals joined by "|" ('text', 1, 2.5, NULL,
    /// X'00'), sorted by the first column: shows the stored values with their storage classes.
    std::vector<std::string> dump(const std::string& table, const std::vector<std::string>& columns);

  private:
    sqlite3* db_ = nullptr;
};

/// The versions of a storage root's database queued more than once (one file's same size and time,
/// as "<path> <size>"), and the contents held by more than one snapshot ("snapshot <hash>").
std::vector<std::string> versionsRecordedTwice(RawDatabase& database);

/// The lines of a text file, without their line feeds.
std::vector<std::string> readLines(const std::filesystem::path& path);

}  // namespace inkvault::testing
