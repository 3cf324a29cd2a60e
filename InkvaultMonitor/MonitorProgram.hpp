#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "InkvaultCore/model/RuntimeHang.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"

namespace inkvault {

/// The helper's timers and batch sizes.
namespace HelperSchedule {

/// How often the heartbeat is recorded, also while an ingest that moves on runs: far inside
/// `RuntimeHangPolicy::helperHangWindow`, after which a live helper without a heartbeat counts as
/// hung, with room for a database that is busy for its whole busy timeout.
inline constexpr std::chrono::seconds heartbeatInterval{5};
static_assert(RuntimeHangPolicy::helperHangWindow == 6 * heartbeatInterval,
              "a helper is hung after six missed beats");
static_assert(heartbeatInterval + MetadataStore::busyTimeout < RuntimeHangPolicy::helperHangWindow,
              "a beat that waits out a busy database is still in time");
/// How often the helper decides whether to start a hidden broker (a broker records its heartbeat
/// as often as the helper does): in the heartbeat's wake-up, and as often on a stand-in's thread
/// while a heartbeat waits for the store.
inline constexpr std::chrono::seconds brokerCheckInterval{5};
static_assert(brokerCheckInterval == heartbeatInterval, "one wake-up serves the check and the heartbeat");
static_assert(RuntimeHangPolicy::brokerHangWindow + RuntimeHangPolicy::hangConfirmation +
                      brokerCheckInterval + 2 * RuntimeHangPolicy::terminationGrace <=
                  std::chrono::minutes(1),
              "a broker frozen while it holds the database is replaced within a minute");
/// Snapshots given a missing preview per idle round, so a backlog never holds up staged files for
/// long.
inline constexpr std::int64_t previewBackfillBatchSize = 5;

}  // namespace HelperSchedule

/// The helper program `InkvaultMonitor`. It takes no arguments and serves the storage root of its
/// environment (`INKVAULT_STORAGE_ROOT`, else the App Group container, else the development folder):
///
/// 1. It blocks SIGTERM and SIGINT, resolves and prepares the storage root and takes the root's
///    helper lock without waiting; when another helper holds it, it writes so to the runtime log and
///    exits with 0 without opening the database.
/// 2. It builds the framework container (it never manages its own login item). When the store cannot
///    be opened for a cause that can pass (`passingStoreOpenFailure`: no room, busy, SQLite's locking
///    protocol), it writes the cause to the runtime log once (again only when the cause changes),
///    tries again after each pause of `StoreOpenPauses` (2 s, growing to a minute; SIGTERM or SIGINT
///    ends the pause and the program at once, with 0) and goes on once it opens; meanwhile it holds
///    the helper lock with no heartbeat recorded, which is how the command line tells that it waits.
///    Any other failure ends it with 1. Then it puts back every claim
///    of the staging queue (they belong to helpers that have ended) and records its heartbeat.
/// 3. Its main thread runs one timer, every 5 s: the hidden-broker check (which also ends a broker
///    that hangs and starts another), then the heartbeat, in one wake-up. While a heartbeat waits
///    out the store's busy timeout behind a broker frozen while it holds the database, a stand-in
///    thread (`StandInTimer`) runs the check every 5 s, so the check that replaces that broker is
///    never held up; otherwise that thread sleeps. Another thread serves the staging
///    queue (`StagedQueueWorker`), woken by arrivals in `Staging`. The heartbeat is recorded only
///    while the queue's work moves on: a round that has made no progress for its stall limit (an
///    ingest held inside a system call; `StalledWorkGate`) withholds it, so that the application replaces
///    this helper.
/// 4. SIGTERM or SIGINT lets the ingest under way finish and be marked, then the heartbeat is
///    cleared and the program exits with 0. A kill -9 leaves at most one claim, which the next
///    helper puts back.
/// 5. Each timer round first compares the database file it has open with the one the path names
///    (`MetadataStore::checkDatabaseFile`). Once that file was removed or replaced, nothing more is
///    written into it (the store refuses): the helper logs it, stops as after a signal (the staged
///    files stay in `Staging`), records no heartbeat and exits with 1; a helper started later opens
///    the database the path names then, or refuses to make a new one beside stored blobs.
///
/// Exit status: 0 after a stop or when another helper serves the root; 1 when the storage root
/// cannot be prepared or the database cannot be opened for a cause that does not pass, or the
/// database was removed or replaced while it ran; 64 for arguments. Every step is written to the
/// runtime log under the categories "helper_lifecycle", "helper_queue", "helper_heartbeat",
/// "helper_broker_launch" and "helper_staging_watch".
int runMonitor(int argc, char** argv);

class RuntimeDiagnosticsLogger;

/// What the helper does with a termination signal: writes "Stopping after the ingest under way, if
/// any." to the runtime log, then asks `stop`, unless a stop was asked already. The line comes
/// first: the stop ends the helper's waits from inside `request_stop`, and its last line ("Helper
/// stopped.") may be written before that returns. Called by the signals' one waiting thread.
void stopOnTerminationSignal(std::stop_source& stop, RuntimeDiagnosticsLogger& logger, int signalNumber);

}  // namespace inkvault
