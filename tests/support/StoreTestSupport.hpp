#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace inkvault::testing {

/// Runs `work(index)` in `count` child processes that all start at the same moment (they wait for
/// one signal). Returns each child's exit status in index order; a child that throws or is killed
/// counts as a failure (status -1).
std::vector<int> runInChildProcesses(int count, const std::function<int(int)>& work);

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

/// The lines of a text file, without their line feeds.
std::vector<std::string> readLines(const std::filesystem::path& path);

}  // namespace inkvault::testing
