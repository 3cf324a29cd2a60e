/*
 * Supports tests with scoped changes to the machine (a temporary folder, an environment variable)
 * and with helpers for files, file times, hashes and polling. The two scoped classes make their
 * change in the constructor and undo it in the destructor, so an object must outlive the code that
 * relies on it. The environment belongs to the whole process, so a scoped variable is also seen by
 * other threads while it lasts.
 */
#include "tests/support/TestSupport.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/SHA256.hpp"

namespace inkvault::testing {

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "inkvault-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and `pattern` holds the
    // real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    // Resolves symbolic links in the temporary path, so tests can compare it with paths that were
    // resolved elsewhere.
    path_ = std::filesystem::canonical(pattern);
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    // Folders left read-only by a test must not keep their contents from being removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links, so the link check keeps a folder outside this tree from
        // having its permissions changed. The change comes before the increment, which opens the
        // folder to descend into it.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name,
                                                     const std::optional<std::string>& value)
    : name_(std::move(name)) {
    // Copied before the change below, since setenv and unsetenv may invalidate the pointer that
    // getenv returns.
    if (const char* current = std::getenv(name_.c_str())) {
        previous_ = current;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
    // A variable that was set but empty comes back as empty, not as unset.
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

void writeFile(const std::filesystem::path& path, std::string_view contents) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!stream) {
        throw std::runtime_error("could not write " + path.string());
    }
}

void writeFile(const std::filesystem::path& path, const Bytes& contents) {
    writeFile(path, std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()));
}

// A file that cannot be opened gives an empty string, not an exception.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

void setModificationTime(const std::filesystem::path& file, double secondsSince1970) {
    // Rounding down keeps the nanoseconds from going negative before 1970: -1.25 becomes -2
    // seconds plus 750,000,000 nanoseconds.
    const double whole = std::floor(secondsSince1970);
    const timespec time{static_cast<time_t>(whole),
                        static_cast<long>(std::llround((secondsSince1970 - whole) * 1e9))};
    const timespec times[2] = {time, time};
    if (::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::system_error(errno, std::generic_category(), file.string());
    }
}

std::string sha256Hex(std::string_view text) {
    return hexDigest(SHA256::hash(bytesOf(text)));
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // Looked at only after the condition failed, so the condition runs at least once even with
        // a timeout of zero.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace inkvault::testing
