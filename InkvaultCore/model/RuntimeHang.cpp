#include "InkvaultCore/model/RuntimeHang.hpp"

#include <algorithm>

#include "InkvaultCore/model/ServiceState.hpp"

namespace inkvault {

HungHeartbeatWatch::HungHeartbeatWatch(std::chrono::seconds window, std::chrono::seconds confirmation)
    : window_(window), confirmation_(confirmation) {}

bool HungHeartbeatWatch::observe(std::optional<std::int64_t> pid, std::optional<Date> heartbeatAt,
                                 bool processRuns, Date now) {
    const bool stale = pid && *pid >= 1 && heartbeatAt && processRuns &&
                       !RuntimeLivenessPolicy::isHeartbeatFresh(*heartbeatAt, now, window_);
    if (!stale) {
        staleSince_.reset();
        return false;
    }
    if (!staleSince_ || staleSince_->pid != *pid || staleSince_->heartbeatAt != *heartbeatAt ||
        now < staleSince_->firstSeenAt) {
        staleSince_ = StaleReading{*pid, *heartbeatAt, now};
    }
    return Seconds(now - staleSince_->firstSeenAt) >= confirmation_;
}

void HelperRelaunchBackoff::launched(Date at) {
    lastLaunchAt_ = at;
    lifeEnded_ = false;
}

void HelperRelaunchBackoff::foundDown(Date at) {
    if (lifeEnded_ || !lastLaunchAt_) {
        return;
    }
    lifeEnded_ = true;
    lastDeathAt_ = at;
    if (Seconds(at - *lastLaunchAt_) < shortLife) {
        ++consecutiveShortLives_;
    } else {
        consecutiveShortLives_ = 0;
    }
}

std::chrono::seconds HelperRelaunchBackoff::delay() const {
    if (consecutiveShortLives_ <= 1) {
        return std::chrono::seconds(0);
    }
    std::chrono::seconds delay = firstDelay;
    for (int death = 2; death < consecutiveShortLives_ && delay < maximumDelay; ++death) {
        delay *= 2;
    }
    return std::min(delay, maximumDelay);
}

bool HelperRelaunchBackoff::mayLaunch(Date now) const {
    if (!lastDeathAt_ || delay() == std::chrono::seconds(0)) {
        return true;
    }
    // A death noted in the future (the clock was set back) holds nothing back.
    return Seconds(now - *lastDeathAt_) >= delay() || now < *lastDeathAt_;
}

}  // namespace inkvault
