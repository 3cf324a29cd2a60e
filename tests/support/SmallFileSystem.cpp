/*
 * Gives a test a tmpfs of its own, fills a disk until no byte fits, and makes test names out of
 * words. A failed mount does not throw: its error text is kept, and the destructor unmounts only
 * when that text is empty. Filling throws if the file cannot be made.
 */
#include "tests/support/SmallFileSystem.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace inkvault::testing {

MountedFileSystem::MountedFileSystem(const std::filesystem::path& where, const std::string& size)
    : where_(where) {
    std::filesystem::create_directories(where_);
    if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) != 0) {
        error_ = std::strerror(errno);
    }
}

MountedFileSystem::~MountedFileSystem() {
    if (error_.empty()) {
        ::umount2(where_.c_str(), MNT_DETACH);
    }
}

void fillUp(const std::filesystem::path& file) {
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        throw std::runtime_error("cannot make " + file.string() + ": " + std::strerror(errno));
    }
    const std::string chunk(4096, '\0');
    // A short write still returns a positive count, so this loop ends only when a write puts down
    // nothing.
    while (::write(descriptor, chunk.data(), chunk.size()) > 0) {
    }
    // The last few bytes of a block.
    while (::write(descriptor, chunk.data(), 1) > 0) {
    }
    ::close(descriptor);
}

std::string testNameOfWords(const std::string& words) {
    std::string name;
    for (const char character : words) {
        // The cast matters: `isalnum` is undefined for a negative `char`.
        if (std::isalnum(static_cast<unsigned char>(character)) != 0) {
            name += character;
        } else if (!name.empty() && name.back() != '_') {
            // In "KiB, the" the comma adds "_" and the space then adds nothing.
            name += '_';
        }
    }
    return name;
}

}  // namespace inkvault::testing
