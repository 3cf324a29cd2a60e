#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "InkvaultCore/model/RuntimeHang.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "platform/Date.hpp"
#include "platform/ProcessEnding.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The two processes whose heartbeats others watch.
enum class RuntimeRole { broker, helper };

/// What ending a hung process came to.
struct HungProcessEnding {
    RuntimeRole role = RuntimeRole::broker;
    std::int64_t pid = 0;
    /// The age of its heartbeat when it was read again right before the signal.
    Seconds heartbeatAge{0};
    ProcessEndingOutcome outcome = ProcessEndingOutcome::notSignalled;

    bool ended() const {
        return outcome == ProcessEndingOutcome::terminated || outcome == ProcessEndingOutcome::killed;
    }
};

/// Ends a broker or a helper that hangs, so that another can be started. Whoever decided that a
/// process hangs (a `HungHeartbeatWatch` of the helper, the model's helper keep-alive or a routed
/// command-line wait) passes its pid; right before the first signal the service state and the
/// broker lock are read again, and the process is signalled only when they still say it hangs: it
/// is this user's process serving this storage root (`liveness`, the root's scoped probe), the one
/// recorded (started no later than its record), and its heartbeat is older than the role's hang
/// window. Two replacers that race thus end one process, never each other's fresh replacement,
/// which has a fresh heartbeat. A broker counts as recorded in the service state or as the holder
/// of the broker lock; a command-line run holding the lock ("cli-…") is never ended.
///
/// After ending it (SIGTERM and SIGCONT, SIGKILL after `grace`), the ended process's heartbeat is
/// cleared, with a text that says what happened, while it is still the one recorded, a broker's
/// lock is released while it still names it, and a warning health event ("broker_replaced" or
/// "helper_replaced", also written to the runtime log) tells the window and the command line.
/// Blocks for at most twice `grace`; store errors pass through.
class HungRuntimeEnder {
  public:
    HungRuntimeEnder(MetadataStore& store, std::shared_ptr<RuntimeDiagnosticsLogger> logger,
                     const ProcessLivenessProbe& liveness, const Clock& clock = SystemClock::shared(),
                     std::chrono::milliseconds grace = RuntimeHangPolicy::terminationGrace);

    /// Ends the broker `pid` when, read again now, it still hangs; nothing when it does not.
    std::optional<HungProcessEnding> endHungBroker(std::int64_t pid);
    /// Ends the helper `pid` when, read again now, it still hangs; nothing when it does not.
    std::optional<HungProcessEnding> endHungHelper(std::int64_t pid);

    /// What the service state says after a broker was ended.
    static constexpr std::string_view brokerEndedResult =
        "The broker stopped responding and was ended; another broker is starting.";
    /// What the service state says after a helper was ended.
    static constexpr std::string_view helperEndedResult =
        "The helper stopped responding and was ended; another helper is starting.";

  private:
    /// The hung broker `pid` as read now: its instance and heartbeat time, or nothing.
    struct BrokerRecord;
    std::optional<BrokerRecord> hungBroker(std::int64_t pid) const;
    std::optional<Seconds> hungHelperAge(std::int64_t pid) const;
    /// Signals `pid` when `hungAge`, read right before the signal, gives its heartbeat's age; once
    /// it has ended, `clearRecord` clears what it left recorded. Reports what happened.
    std::optional<HungProcessEnding> endIfHung(RuntimeRole role, std::int64_t pid,
                                               const std::function<std::optional<Seconds>()>& hungAge,
                                               const std::function<void()>& clearRecord);
    void report(const HungProcessEnding& ending) const;

    MetadataStore& store_;
    std::shared_ptr<RuntimeDiagnosticsLogger> logger_;
    const ProcessLivenessProbe& liveness_;
    const Clock& clock_;
    std::chrono::milliseconds grace_;
};

}  // namespace inkvault
