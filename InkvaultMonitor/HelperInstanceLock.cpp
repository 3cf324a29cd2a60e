#include "InkvaultMonitor/HelperInstanceLock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

#include "platform/Errors.hpp"

namespace inkvault {

std::optional<HelperInstanceLock> HelperInstanceLock::tryAcquire(const std::filesystem::path& lockFile) {
    int descriptor;
    do {
        descriptor = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        throw posixError(errno, "cannot open the helper lock " + lockFile.string());
    }
    FileDescriptor owned(descriptor);
    int result;
    do {
        result = ::flock(owned.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (errno == EWOULDBLOCK) {
            return std::nullopt;
        }
        throw posixError(errno, "cannot lock the helper lock " + lockFile.string());
    }
    return HelperInstanceLock(std::move(owned));
}

}  // namespace inkvault
