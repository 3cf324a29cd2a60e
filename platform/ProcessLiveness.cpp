#include "platform/ProcessLiveness.hpp"

#include <cerrno>
#include <limits>

#include <signal.h>
#include <sys/types.h>

namespace inkvault {

bool isProcessAlive(std::int64_t pid) {
    if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) {
        return false;
    }
    if (::kill(static_cast<pid_t>(pid), 0) == 0) {
        return true;
    }
    return errno == EPERM;
}

const ProcessLivenessProbe& ProcessLivenessProbe::system() {
    static const ProcessLivenessProbe probe;
    return probe;
}

}  // namespace inkvault
