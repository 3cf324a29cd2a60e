/*
 * Exercises how a command-line run decides whether it may act as the broker, and how it waits for
 * work that a broker has been given. A lock row's holder pid and heartbeat age yield a
 * disposition, and the router then refuses, leaves the work to the holder, or takes the lock and
 * drains the queue itself. The waiting tests read operations, requests and the lock from one
 * fixture store, while a scripted sleeper changes those rows between polls. Pauses are counted
 * rather than timed, so the expected sleep counts pin down the time limits exactly. The
 * hung-broker tests alone put a real child process behind the lock, because real signals are sent
 * to it.
 */
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "InkvaultApp/cli/CLIBrokerRouting.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "platform/ProcessScope.hpp"
#include "tests/cli/CLIRouteTestSupport.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/ProgramProcess.hpp"

namespace inkvault {
namespace {

using testing::CLIActionFixture;
using testing::cliErrorOf;
using testing::ListedProcesses;
using testing::ScriptedProcessor;
using Kind = CLIBrokerLockDispositionKind;

// MARK: Disposition.

struct DispositionCase {
    // Only labels the trace and the table row; the lock is built from pid and heartbeatAge, so
    // changing this text changes no outcome.
    const char* holder;
    std::int64_t pid;
    /// Seconds before now (negative: ahead of now).
    double heartbeatAge;
    // The boundary rows come in pairs: an age of 20.0 still counts as fresh and 20.001 does not,
    // so the window includes its upper end.
    Kind expected;
};

// 100 is alive, 101 alive but another user's (the probe answers alive for EPERM), 102 gone.
const DispositionCase dispositionCases[] = {
    {"pid 0", 0, -5, Kind::ambiguous},
    {"pid 0", 0, 20.0, Kind::ambiguous},
    {"pid 0", 0, 20.001, Kind::available},
    {"pid -3", -3, 20.001, Kind::available},
    {"alive", 100, -5, Kind::healthyOther},
    {"alive", 100, 20.0, Kind::healthyOther},
    {"alive", 100, 20.001, Kind::ambiguous},
    {"EPERM", 101, -5, Kind::healthyOther},
    {"EPERM", 101, 20.0, Kind::healthyOther},
    {"EPERM", 101, 20.001, Kind::ambiguous},
    {"dead", 102, -5, Kind::ambiguous},
    {"dead", 102, 20.0, Kind::ambiguous},
    {"dead", 102, 20.001, Kind::available},
    // Further ahead than the window: written before the clock was set back, so stale.
    {"alive", 100, -20.5, Kind::ambiguous},
    {"dead", 102, -20.5, Kind::available},
};

// Two questions decide each row: does the holder run, and is its heartbeat within 20 s of now in
// either direction? Yes to both is healthyOther, no to both is available, and a split answer is
// ambiguous. For example, pid 102 at age 20.0 is gone but fresh, so ambiguous; at 20.001 it is
// available.
TEST(CLIBrokerLockDispositionTest, HolderLivenessAndHeartbeatAgeDecide) {
    const ListedProcesses liveness({100, 101});
    const Date now(1'800'000'000);
    for (const auto& row : dispositionCases) {
        SCOPED_TRACE(std::string(row.holder) + " at age " + std::to_string(row.heartbeatAge));
        // Subtracting a negative age moves the heartbeat ahead of now: -5 gives now + 5, which is
        // within the window, while -20.5 gives now + 20.5, which is outside it and therefore
        // stale.
        const BrokerLock lock{"main", row.pid, "app-1", now - 60, now - row.heartbeatAge, "2.1 (45)"};
        const auto disposition = brokerLockDisposition(lock, now, liveness);
        EXPECT_EQ(disposition.kind, row.expected);
        // The row goes with the two dispositions that are not free.
        EXPECT_EQ(disposition.lock, row.expected == Kind::available ? std::nullopt : std::optional(lock));
    }
    // Without a lock row there is no holder to judge, so the lock is free and the probe has
    // nothing to answer.
    EXPECT_EQ(brokerLockDisposition(std::nullopt, now, liveness).kind, Kind::available);
}

// The probe lists 0 and -1 as alive on purpose. If they were asked about, the stale -1 row would
// come out ambiguous instead of available. In kill(), 0 addresses the caller's process group and
// -1 every process it may signal, so an answer for them would say nothing about a single holder.
TEST(CLIBrokerLockDispositionTest, APidBelowOneIsNeverProbed) {
    const ListedProcesses liveness({0, -1});
    const Date now(1'800'000'000);
    EXPECT_EQ(brokerLockDisposition(BrokerLock{"main", 0, "x", now, now, ""}, now, liveness).kind,
              Kind::ambiguous);
    // A heartbeat 30 s old is past the 20 s window, and a pid below one counts as not running, so
    // nothing holds the lock any more.
    EXPECT_EQ(brokerLockDisposition(BrokerLock{"main", -1, "x", now, now - 30, ""}, now, liveness).kind,
              Kind::available);
    EXPECT_TRUE(liveness.asked.empty());
}

TEST(CLIBrokerLockDispositionTest, TheRealProbeSeesThisProcessAndNotAnEndedOne) {
    const Date now(1'800'000'000);
    const auto& probe = ProcessLivenessProbe::system();
    EXPECT_EQ(brokerLockDisposition(BrokerLock{"main", ::getpid(), "x", now, now - 1, ""}, now, probe).kind,
              Kind::healthyOther);
    // The child leaves through _exit, which skips exit handlers and the flushing of stdio buffers
    // copied from the test process. The parent then reaps it with waitpid, since an unreaped
    // zombie still has its pid and kill(pid, 0) would still find it.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    // A failed fork returns -1. Without this stop, waitpid would wait for any child, and the lock
    // would carry pid -1, which is available at 21 s without a probe, so the test would pass
    // without testing anything.
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(brokerLockDisposition(BrokerLock{"main", child, "x", now, now - 21, ""}, now, probe).kind,
              Kind::available);
}

// The match is on the start of the id and is case-sensitive. The result matters to the routed
// wait, which does not expect a holder of this kind to drain the queue.
TEST(CLIBrokerLockDispositionTest, CommandLineHoldersAreKnownByTheirPrefix) {
    for (const auto* instance : {"cli-scan-1", "cli-cleanups-2", "cli-broker-3"}) {
        EXPECT_TRUE(isCommandLineBrokerInstance(instance)) << instance;
    }
    // The near misses cover an empty id, a prefix in capitals, and the "cli-" text occurring later
    // in the id.
    for (const auto* instance : {"app-1", "", "CLI-broker-3", "broker-cli-"}) {
        EXPECT_FALSE(isCommandLineBrokerInstance(instance)) << instance;
    }
}

TEST(CLIAppVersionDescriptionTest, ShortVersionAndBuildOrWhatIsThere) {
    const struct {
        ApplicationBundle::InfoDictionary info;
        const char* expected;
    } cases[] = {
        {{{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "45"}}, "2.1 (45)"},
        {{{"CFBundleShortVersionString", "1.4"}}, "1.4"},
        {{{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", ""}}, "1.4"},
        {{{"CFBundleVersion", "45"}}, "45"},
        {{{"CFBundleShortVersionString", ""}}, "development"},
        {{}, "development"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(appVersionDescription(ApplicationBundle("/x.app", std::nullopt, row.info)), row.expected);
    }
}

// MARK: Holding the lock and the temporary broker.

TEST(CLIBrokerRouterTest, OwnWorkIsRefusedUnlessTheLockIsFree) {
    CLIActionFixture fixture;
    const CLIBrokerRouter router(fixture.core(), fixture.core(), fixture.environment().brokerRouting());
    // Pid 4242 counts as running in this fixture and is also the process id that the router writes
    // into its own lock. The last argument is the heartbeat's age in seconds, so 3 is fresh and
    // the lock is healthy.
    fixture.holdLock("app-1", 4242, 3);
    auto error = cliErrorOf([&] { router.holdLockForOwnWork(cliScanInstancePrefix); });
    EXPECT_EQ(error.exitCode(), CLIExitCode::busy);
    EXPECT_EQ(error.details(), (CLIError::Details{{"reason", "healthy_broker_lock"}, {"brokerPID", "4242"}}));

    fixture.holdLock("cli-scan-old", 77, 3);  // gone, but fresh
    error = cliErrorOf([&] { router.holdLockForOwnWork(cliScanInstancePrefix); });
    EXPECT_EQ(error.details(), (CLIError::Details{{"reason", "ambiguous_broker_lock"}, {"brokerPID", "77"}}));

    // The same ended holder at 21 s is past the window, so its row no longer blocks and is
    // replaced. One step earlier, at 3 s, it was still refused as ambiguous.
    fixture.holdLock("cli-scan-old", 77, 21);
    auto held = router.holdLockForOwnWork(cliScanInstancePrefix);
    ASSERT_TRUE(fixture.lock());
    EXPECT_EQ(fixture.lock()->brokerInstanceID, held.instanceID());
    EXPECT_TRUE(held.instanceID().starts_with("cli-scan-"));
    // The id is the prefix followed by the 36 characters of a UUID in text form, so two runs with
    // the same prefix still get different ids.
    EXPECT_EQ(held.instanceID().size(), std::string("cli-scan-").size() + 36);
    EXPECT_EQ(fixture.lock()->brokerPID, 4242);
    EXPECT_EQ(fixture.lock()->appVersion, "2.1 (45)");
    EXPECT_EQ(fixture.lock()->acquiredAt, fixture.root.clock.now());
    held.release();
    EXPECT_FALSE(fixture.lock());
}

TEST(CLIBrokerRouterTest, ALockWonByAnotherInstanceFirstIsLockAcquireFailedWithItsPid) {
    CLIActionFixture fixture;
    // Another instance whose process runs (this test's own): the lock of one that has ended is taken over.
    fixture.holdLock("cli-broker-other", ::getpid(), 0);
    // Acquires directly instead of going through the router, whose check of the holder would
    // refuse first with healthy_broker_lock. This reaches the refusal that a run meets when
    // another instance takes the lock between its check and its acquisition.
    const auto error = cliErrorOf([&] {
        CLIHeldBrokerLock::acquire(fixture.core(), cliBrokerInstancePrefix, 4242, "1",
                                   fixture.root.clock.now());
    });
    EXPECT_EQ(error.details(), (CLIError::Details{{"reason", "lock_acquire_failed"},
                                                  {"brokerPID", std::to_string(::getpid())}}));
    // A lost acquisition must leave the winner's row as it was.
    EXPECT_EQ(fixture.lock()->brokerInstanceID, "cli-broker-other");
}

TEST(CLIBrokerRouterTest, TheTemporaryBrokerHoldsTheLockOnlyWhileItDrains) {
    CLIActionFixture fixture;
    // Filled from inside the drain, the only moment at which the temporary lock can be observed.
    // It stays empty if the processor is never run, which the assertion after the run catches.
    std::optional<BrokerLock> lockWhileDraining;
    auto environment = fixture.environment();
    environment.makeProcessor = [&](OpenOfficeFile) {
        return std::make_shared<ScriptedProcessor>(fixture.container(), fixture.root.clock,
                                                   [&](Date) { lockWhileDraining = fixture.lock(); });
    };
    const CLIBrokerRouter router(fixture.core(), fixture.core(), environment.brokerRouting());
    router.runTemporaryBroker();
    ASSERT_TRUE(lockWhileDraining);
    EXPECT_TRUE(lockWhileDraining->brokerInstanceID.starts_with("cli-broker-"));
    EXPECT_FALSE(fixture.lock());
}

TEST(CLIBrokerRouterTest, TheTemporaryBrokerReleasesItsLockAfterAProcessorErrorAndOnlyItsOwn) {
    CLIActionFixture fixture;
    auto environment = fixture.environment();
    environment.makeProcessor = [&](OpenOfficeFile) {
        return std::make_shared<ScriptedProcessor>(fixture.container(), fixture.root.clock, [](Date) {
            throw std::runtime_error("queue unreadable");
        });
    };
    const CLIBrokerRouter failing(fixture.core(), fixture.core(), environment.brokerRouting());
    // The processor's own exception must reach the caller unchanged, and the lock must be let go
    // on that path too; otherwise later runs would find it held.
    EXPECT_THROW(failing.runTemporaryBroker(), std::runtime_error);
    EXPECT_FALSE(fixture.lock());

    // The drain outlives the lock: another instance takes it over meanwhile and keeps it.
    environment.makeProcessor = [&](OpenOfficeFile) {
        return std::make_shared<ScriptedProcessor>(fixture.container(), fixture.root.clock, [&](Date) {
            // A heartbeat written when the drain began is now 25 s old, past the 20 s window, so
            // another instance may rightly replace the row while this drain is still going.
            fixture.root.clock.advance(Seconds(25));
            fixture.holdLock("app-2", 999, 0);
            throw std::runtime_error("took too long");
        });
    };
    const CLIBrokerRouter overtaken(fixture.core(), fixture.core(), environment.brokerRouting());
    EXPECT_THROW(overtaken.runTemporaryBroker(), std::runtime_error);
    // Release goes by instance id, not by lock name. Removing whatever row is there would take the
    // lock from app-2 while it is working.
    ASSERT_TRUE(fixture.lock());
    EXPECT_EQ(fixture.lock()->brokerInstanceID, "app-2");
}

// Covers the three dispositions in turn: healthy returns without draining, ambiguous throws
// without draining, and available drains once under a temporary lock that is gone afterwards.
TEST(CLIBrokerRouterTest, RoutingQueuedWork) {
    CLIActionFixture fixture;
    int drains = 0;
    auto environment = fixture.environment();
    environment.makeProcessor = [&](OpenOfficeFile) {
        return std::make_shared<ScriptedProcessor>(fixture.container(), fixture.root.clock,
                                                   [&](Date) { ++drains; });
    };
    const CLIBrokerRouter router(fixture.core(), fixture.core(), environment.brokerRouting());

    fixture.holdLock("app-1", 4242, 1);  // a live broker drains it
    router.routeQueuedWork();
    EXPECT_EQ(drains, 0);

    fixture.holdLock("app-1", 102, 1);  // gone but fresh: nobody can be trusted with it
    const auto error = cliErrorOf([&] { router.routeQueuedWork(); });
    EXPECT_EQ(error.code(), "busy_broker");
    EXPECT_EQ(error.details(),
              (CLIError::Details{{"reason", "ambiguous_broker_lock"}, {"brokerPID", "102"}}));
    EXPECT_EQ(drains, 0);

    // At 30 s the ended holder is stale as well as gone, so the router may drain here; the count
    // rises from 0 to 1.
    fixture.holdLock("app-1", 102, 30);
    router.routeQueuedWork();
    EXPECT_EQ(drains, 1);
    EXPECT_FALSE(fixture.lock());
}

// MARK: Waiting for routed work.

struct RoutedRecoveryFixture : CLIActionFixture {
    // The operation is created first because the request stores its id. The same two ids are
    // passed to create and to enqueue in opposite order, and since both come from one helper a
    // mix-up would still compile.
    RoutedRecoveryFixture() {
        operation = container().recoveryOperationRepository().create(
            testing::uuid(1), testing::uuid(2), RecoveryOperationKind::recoverThroughWord,
            RecoveryOperationStatus::queued, "Queued handoff to Word for Report.docx.");
        request = requests().enqueue(ProtectedActionKind::recoverThroughWord, testing::uuid(2),
                                     testing::uuid(1), operation.id, std::nullopt);
        holdLock("app-broker", 4242, 0);  // a healthy broker works on it
    }
    ProtectedActionRequestRepository requests() { return container().protectedActionRequestRepository(); }
    // Changes the stored row only. The operation member keeps its state from construction, so a
    // wait notices the change only by reading the store again.
    void setOperation(RecoveryOperationStatus status, const std::string& message) {
        container().recoveryOperationRepository().update(operation.id, status, message);
    }
    // The mark is stamped with the fixture's clock, and the age of a running request is measured
    // from that stamp. Moving the clock before or after this call therefore changes when the
    // request counts as stale.
    void setRequest(ProtectedActionStatus status, std::optional<std::string> error = std::nullopt) {
        requests().markStatus(request.id, status, error, root.clock.now());
    }
    // Passes the snapshots taken at construction, even if a test has since changed the rows, as a
    // command would that queued the work and then began to wait.
    RecoveryOperation wait() {
        return CLIBrokerRouter(core(), core(), environment().brokerRouting())
            .waitForRoutedRecoveryOperation(operation, request);
    }

    RecoveryOperation operation;
    ProtectedActionRequest request;
};

TEST(CLIRoutedRecoveryWaitTest, AFailedRequestWhileTheOperationRunsIsProtectedActionFailed) {
    RoutedRecoveryFixture fixture;
    // The hook receives the number of the pause, starting at 1. Here the operation starts running
    // at pause 1 and the request fails at pause 2, so the next poll throws and the count stays at
    // 2.
    fixture.sleeper.onSleep = [&](int sleep) {
        if (sleep == 1) {
            fixture.setOperation(RecoveryOperationStatus::running, "Running.");
        } else if (sleep == 2) {
            fixture.setRequest(ProtectedActionStatus::failed, "The recovery folder is gone.");
        }
    };
    const auto error = cliErrorOf([&] { fixture.wait(); });
    EXPECT_EQ(error.code(), "protected_action_failed");
    EXPECT_EQ(error.message(), "The recovery folder is gone.");
    EXPECT_EQ(error.exitCode(), CLIExitCode::failed);
    EXPECT_EQ(error.details(), (CLIError::Details{{"requestId", fixture.request.id.uuidString()}}));
    EXPECT_EQ(fixture.sleeper.sleepCount, 2);
}

TEST(CLIRoutedRecoveryWaitTest, AFailedRequestWithoutTextHasTheDefaultMessage) {
    RoutedRecoveryFixture fixture;
    fixture.setRequest(ProtectedActionStatus::failed);
    EXPECT_EQ(cliErrorOf([&] { fixture.wait(); }).message(), "The protected action failed.");
}

// An operation that has ended takes precedence over its failed request: the caller gets the
// operation back as a result instead of an exception. Both rows are final before the first poll,
// hence no pauses.
TEST(CLIRoutedRecoveryWaitTest, AFailedOperationIsReturnedEvenWithItsRequestFailed) {
    RoutedRecoveryFixture fixture;
    fixture.setOperation(RecoveryOperationStatus::failed, "Word's recovery folder needs access.");
    fixture.setRequest(ProtectedActionStatus::failed, "Word's recovery folder needs access.");
    const auto finished = fixture.wait();
    EXPECT_EQ(finished.status, RecoveryOperationStatus::failed);
    EXPECT_EQ(finished.message, "Word's recovery folder needs access.");
    EXPECT_EQ(fixture.sleeper.sleepCount, 0);
}

// The operation's status decides the end, not the request's. The request is already completed and
// copiedToRecoveryFolder is only an intermediate state, so polling goes on until openedInWord
// appears at pause 3.
TEST(CLIRoutedRecoveryWaitTest, ACompletedRequestKeepsTheWaitGoingUntilTheOperationEnds) {
    RoutedRecoveryFixture fixture;
    fixture.setRequest(ProtectedActionStatus::completed);
    fixture.setOperation(RecoveryOperationStatus::copiedToRecoveryFolder, "Copied.");
    fixture.sleeper.onSleep = [&](int sleep) {
        if (sleep == 3) {
            fixture.setOperation(RecoveryOperationStatus::openedInWord, "Opened in Word.");
        }
    };
    const auto finished = fixture.wait();
    EXPECT_EQ(finished.status, RecoveryOperationStatus::openedInWord);
    EXPECT_EQ(fixture.sleeper.sleepCount, 3);
}

TEST(CLIRoutedRecoveryWaitTest, ACancelledWaitIsCommandCancelled) {
    RoutedRecoveryFixture fixture;
    // The stop is requested during the second pause, so the wait has to look at its token between
    // polls and not only on entry.
    fixture.sleeper.onSleep = [&](int sleep) {
        if (sleep == 2) {
            fixture.stop.request_stop();
        }
    };
    const auto error = cliErrorOf([&] { fixture.wait(); });
    EXPECT_EQ(error.code(), "command_cancelled");
    EXPECT_EQ(error.message(), "The command was cancelled.");
    EXPECT_EQ(error.exitCode(), CLIExitCode::failed);
    EXPECT_TRUE(error.details().empty());
    EXPECT_FALSE(error.agent());
}

// A healthy lock normally means that its holder will do the work, but a cli- holder is the
// exception. The wait keeps polling while that lock is held and becomes the temporary broker once
// it is free.
TEST(CLIRoutedRecoveryWaitTest, WorkHeldByACommandLineRunIsDrainedHereOnceItLetsGo) {
    RoutedRecoveryFixture fixture;
    fixture.holdLock("cli-scan-other", 4242, 0);  // alive and fresh, but it never drains the queue
    int drains = 0;
    auto environment = fixture.environment();
    environment.makeProcessor = [&](OpenOfficeFile) {
        return std::make_shared<ScriptedProcessor>(fixture.container(), fixture.root.clock, [&](Date) {
            ++drains;
            fixture.setRequest(ProtectedActionStatus::completed);
            fixture.setOperation(RecoveryOperationStatus::completed, "Placed the recovery artifact in x.");
        });
    };
    // The lock goes during pause 4, so the following poll finds it free and drains. That drain
    // completes the operation, which ends the wait at 4 pauses and 1 drain.
    fixture.sleeper.onSleep = [&](int sleep) {
        if (sleep == 4) {
            fixture.container().brokerLockRepository().releaseIfOwned("cli-scan-other",
                                                                      BrokerLock::mainLockID);
        }
    };
    const auto finished = CLIBrokerRouter(fixture.core(), fixture.core(), environment.brokerRouting())
                              .waitForRoutedRecoveryOperation(fixture.operation, fixture.request);
    EXPECT_EQ(finished.status, RecoveryOperationStatus::completed);
    EXPECT_EQ(drains, 1);
    EXPECT_EQ(fixture.sleeper.sleepCount, 4);
    EXPECT_FALSE(fixture.lock());
}

// Two limits run side by side. The dead holder's lock turns stale after pause 81, at 20.25 s, but
// the request is still marked running then and no drain takes place. After pause 240 its age is
// exactly 60 s, which is not yet over the limit; pause 241 makes it 60.25 s, and it is queued
// again and drained.
TEST(CLIRoutedRecoveryWaitTest, ARequestLeftRunningByAnEndedProcessIsPutBackAndDrained) {
    RoutedRecoveryFixture fixture;
    fixture.setRequest(ProtectedActionStatus::running);  // its processor was killed
    fixture.holdLock("cli-broker-killed", 102, 0);
    // Collects one entry for each drain, so comparing with a single queued entry checks both the
    // status and that there was just one drain.
    std::vector<ProtectedActionStatus> statusWhenDrained;
    auto routing = fixture.environment().brokerRouting();
    routing.staleRunningRequestAge = std::chrono::seconds(60);
    routing.makeProcessor = [&](OpenOfficeFile) {
        return std::make_shared<ScriptedProcessor>(fixture.container(), fixture.root.clock, [&](Date) {
            statusWhenDrained.push_back(fixture.requests().list().front().status);
            // Only the operation is finished here; the request stays queued, and the wait ends all
            // the same.
            fixture.setOperation(RecoveryOperationStatus::openedInWord, "Opened.");
        });
    };
    const auto finished = CLIBrokerRouter(fixture.core(), fixture.core(), std::move(routing))
                              .waitForRoutedRecoveryOperation(fixture.operation, fixture.request);
    EXPECT_EQ(finished.status, RecoveryOperationStatus::openedInWord);
    // Put back once it had been running for longer than a minute, drained once the dead holder's
    // lock had gone stale.
    EXPECT_EQ(statusWhenDrained, std::vector{ProtectedActionStatus::queued});
    EXPECT_EQ(fixture.sleeper.sleepCount, 241);  // 60.25 s of 0.25 s pauses
}

/// Liveness of real processes of the test (a zombie has ended), as the command line's probe of its
/// storage root's processes answers.
class RealProcesses final : public ProcessLivenessProbe {
  public:
    bool isAlive(std::int64_t pid) const override { return probe_.isAlive(pid); }

  private:
    ScopedProcessLivenessProbe probe_{ProcessScope::currentUser()};
};

/// The recovery wait over a lock held by a real broker stand-in that hangs (stopped with SIGSTOP).
struct HungHolderFixture : RoutedRecoveryFixture {
    // The base constructor has already stored a lock for pid 4242, and this call puts the child's
    // pid in its place. SIGSTOP cannot be caught, and a stopped process still exists, so the
    // holder is seen as running with a heartbeat 25 s old: ambiguous, not free.
    HungHolderFixture() {
        holder.signal(SIGSTOP);
        holdLock("app-broker", holder.pid(), 25);
    }
    // The probe is the one thing that differs between the hung-broker tests, as it decides whether
    // the holder is ever seen to end. The caller's probe must outlive the call.
    RecoveryOperation waitWith(const ProcessLivenessProbe& probe) {
        // Designated initialisers must follow the order in which the struct declares its fields,
        // so a new field has to be inserted at its place.
        CLIBrokerRoutingEnvironment routing{
            .clock = root.clock,
            .liveness = probe,
            .sleeper = sleeper,
            .stopToken = stop.get_token(),
            .processID = 4242,
            .appVersion = "2.1 (45)",
            .openOfficeFile = {},
            .makeProcessor =
                [&](OpenOfficeFile) {
                    return std::make_shared<ScriptedProcessor>(container(), root.clock, [&](Date) {
                        ++drains;
                        setRequest(ProtectedActionStatus::completed);
                        setOperation(RecoveryOperationStatus::openedInWord, "Opened in Word.");
                    });
                },
        };
        return CLIBrokerRouter(core(), core(), std::move(routing))
            .waitForRoutedRecoveryOperation(operation, request);
    }

    // The wait signals the pid it finds in the lock row. It must therefore be a child that belongs
    // to the test; an invented number such as 4242 could hit an unrelated process.
    testing::ProgramProcess holder{testing::idleProcessExecutable()};
    int drains = 0;
};

TEST(CLIRoutedRecoveryWaitTest, ABrokerThatHangsIsEndedAfterTenSecondsAndTheWaitRunsItsRequest) {
    HungHolderFixture fixture;
    // A request marked running would not be picked up by a drain, so the wait must also put it
    // back in the queue after ending its holder.
    fixture.setRequest(ProtectedActionStatus::running);  // the broker took it, then stopped
    const RealProcesses liveness;
    const auto finished = fixture.waitWith(liveness);
    EXPECT_EQ(finished.status, RecoveryOperationStatus::openedInWord);
    EXPECT_EQ(fixture.drains, 1) << "the request the hung broker had taken was put back and run here";
    EXPECT_EQ(fixture.sleeper.sleepCount, 40) << "watched hung for 10 s of 0.25 s pauses";
    // 128 + SIGTERM shows which signal ended the child; SIGKILL would give 128 + 9. A stopped
    // process acts on SIGTERM only once it is continued, so this result also depends on it having
    // been resumed.
    EXPECT_EQ(fixture.holder.waitForExit(std::chrono::seconds(5)), 128 + SIGTERM);
    EXPECT_FALSE(fixture.lock()) << "the temporary broker let go of the lock it took after the hung one's";
    // Asking for up to five events leaves room for a duplicate to show; a limit of one would hide
    // it.
    const auto events = fixture.container().healthEventRepository().recentEvents(5);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eventType, "broker_replaced");
}

TEST(CLIRoutedRecoveryWaitTest, ABrokerThatHangsAndCannotBeEndedFailsTheWaitClearly) {
    HungHolderFixture fixture;
    // A probe that never sees it end (as for a process stuck in the kernel): SIGTERM and SIGKILL
    // are sent, and the wait fails instead of waiting for ever.
    const ListedProcesses liveness{{fixture.holder.pid()}};
    const auto error = cliErrorOf([&] { fixture.waitWith(liveness); });
    EXPECT_EQ(error.code(), "broker_unresponsive");
    EXPECT_EQ(error.exitCode(), CLIExitCode::busy);
    EXPECT_EQ(error.details(), (CLIError::Details{{"brokerPID", std::to_string(fixture.holder.pid())}}));
    // The queue must stay untouched while the old holder still counts as running, or two brokers
    // could work on the same request.
    EXPECT_EQ(fixture.drains, 0);
    EXPECT_EQ(fixture.holder.waitForExit(std::chrono::seconds(5)), 128 + SIGTERM)
        << "it did end; the probe never saw it";
    const auto events = fixture.container().healthEventRepository().recentEvents(5);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].severity, HealthSeverity::error);

    // Another wait while it is still seen running fails the same way once it has seen the hang
    // itself, without signalling or telling it again, and never drains the queue beside it.
    const int sleepsBefore = fixture.sleeper.sleepCount;
    // The child has in fact exited by now, and only the listed probe still reports it as running.
    // The sleeper's count carries on from the first wait, so the difference is what is compared.
    const auto again = cliErrorOf([&] { fixture.waitWith(liveness); });
    EXPECT_EQ(again.code(), "broker_unresponsive");
    EXPECT_EQ(fixture.sleeper.sleepCount - sleepsBefore, 40) << "confirmed over 10 s of its own";
    EXPECT_EQ(fixture.drains, 0);
    EXPECT_EQ(fixture.container().healthEventRepository().recentEvents(5).size(), 1u);
}

// MARK: Waiting for a set of requests.

TEST(CLIRequestSetWaitTest, EveryRequestMustCompleteAndTheFirstFailureEndsTheWait) {
    CLIActionFixture fixture;
    // A healthy holder keeps the router from draining the queue itself, so only the status changes
    // made below can end the waits.
    fixture.holdLock("app-broker", 4242, 0);
    auto requests = fixture.container().protectedActionRequestRepository();
    const auto first = requests.enqueue(ProtectedActionKind::cleanupArtifact, testing::uuid(1),
                                        testing::uuid(2), std::nullopt, testing::uuid(3));
    const auto second = requests.enqueue(ProtectedActionKind::cleanupArtifact, testing::uuid(1),
                                         testing::uuid(2), std::nullopt, testing::uuid(4));
    const CLIBrokerRouter router(fixture.core(), fixture.core(), fixture.environment().brokerRouting());

    // No ids: done after one read.
    router.waitForProtectedActionRequest({});
    EXPECT_EQ(fixture.sleeper.sleepCount, 0);

    // One completed request out of two is not enough: the wait goes on for the second, whose
    // failure at pause 2 ends it and whose id is the one reported.
    requests.markStatus(first.id, ProtectedActionStatus::completed, std::nullopt, fixture.root.clock.now());
    fixture.sleeper.onSleep = [&](int sleep) {
        if (sleep == 2) {
            requests.markStatus(second.id, ProtectedActionStatus::failed, "Could not remove.",
                                fixture.root.clock.now());
        }
    };
    const auto error = cliErrorOf([&] { router.waitForProtectedActionRequest({first.id, second.id}); });
    EXPECT_EQ(error.details(), (CLIError::Details{{"requestId", second.id.uuidString()}}));
    EXPECT_EQ(error.message(), "Could not remove.");
    EXPECT_EQ(fixture.sleeper.sleepCount, 2);

    // The same id twice counts once.
    fixture.sleeper.sleepCount = 0;
    fixture.sleeper.onSleep = nullptr;
    // Counting the ids as given would look for two completed requests where only one exists, and
    // the wait would not end. With duplicates dropped, the first read already satisfies it.
    router.waitForProtectedActionRequest({first.id, first.id});
    EXPECT_EQ(fixture.sleeper.sleepCount, 0);
}

}  // namespace
}  // namespace inkvault
