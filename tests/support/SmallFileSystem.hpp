#pragma once

#include <filesystem>
#include <string>

namespace inkvault::testing {

/// A small file system (tmpfs) of the test's own mounted at `where`, unmounted when it goes.
/// Mounting needs root: where it fails, `error()` says why and the test skips what needs it.
class MountedFileSystem {
  public:
    /// `size` as tmpfs takes it ("4m", "16m").
    explicit MountedFileSystem(const std::filesystem::path& where, const std::string& size = "4m");
    ~MountedFileSystem();
    MountedFileSystem(const MountedFileSystem&) = delete;
    MountedFileSystem& operator=(const MountedFileSystem&) = delete;

    /// Why it could not be mounted; empty when it is.
    const std::string& error() const { return error_; }

  private:
    std::filesystem::path where_;
    std::string error_;
};

/// Fills the file system of `file`'s folder to its last byte with `file`.
void fillUp(const std::filesystem::path& file);

/// A name for a row of a test table made of its words: each run of other characters one
/// underscore ("868 KiB, the database open" -> "868_KiB_the_database_open").
std::string testNameOfWords(const std::string& words);

}  // namespace inkvault::testing
