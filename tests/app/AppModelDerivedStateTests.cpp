/*
 * Checks the values AppModel computes from its published fields: onboarding, source lists and
 * counts, selection, helper health, labels, explanations and banners. The tests write fields such
 * as recoverySources, settings and serviceState directly with set() and then call the computed
 * getter, so no refresh has to run first. Many are tables whose rows fix the precedence between
 * competing inputs and the exact edges of time limits. Liveness answers come from the fixture's
 * fake processes and workspace, and ages are measured back from fixture.now().
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/app/AppModelFixture.hpp"

namespace inkvault {
namespace {

using testing::AppModelFixture;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Puts the flags before the folder, unlike makeRecoverySource, so that a table row can name just
// what matters to it. Each call gets a fresh random id, so a test that compares sources has to
// keep the value it put into the model.
RecoverySource source(RecoverySourceType type, bool confirmed = false, bool enabled = true,
                      RecoverySourceStatus status = RecoverySourceStatus::ready,
                      const std::filesystem::path& folder = "/data/Recovery") {
    return testing::makeRecoverySource(type, folder, confirmed, status, enabled);
}

// Leaves the snapshot and source ids at their defaults, since the operations made here go straight
// into the model's list and never reach a repository.
RecoveryOperation operation(RecoveryOperationKind kind, RecoveryOperationStatus status, Date updatedAt) {
    RecoveryOperation result;
    result.id = UUID::random();
    result.kind = kind;
    result.status = status;
    result.updatedAt = updatedAt;
    return result;
}

class AppModelDerivedStateTests : public ::testing::Test {
  protected:
    // Must stay declared before the model: members are destroyed in reverse order, and the model
    // holds callbacks that capture the fixture's address.
    AppModelFixture fixture;
    std::shared_ptr<AppModel> model = fixture.makeModel();
};

// A suggested Word folder counts once the user has confirmed it, while the custom and fixed
// folders in the table count without confirmation, even when disabled or lacking permission.
// needsOnboarding() is the opposite of that answer unless the first enabling of monitoring is
// still awaited, which keeps the guide on in either case.
TEST_F(AppModelDerivedStateTests, ConfirmedSourcesDecideTheSetupGuide) {
    using enum RecoverySourceType;
    struct Case {
        const char* name;
        std::vector<RecoverySource> sources;
        bool confirmed;
    };
    const Case cases[] = {
        {"no source", {}, false},
        {"only the suggested Word folder", {source(wordAutoRecoverySuggested)}, false},
        {"the suggested Word folder, confirmed", {source(wordAutoRecoverySuggested, true)}, true},
        {"a disabled custom folder", {source(customFolder, false, false)}, true},
        {"a fixed Excel folder that needs permission",
         {source(excelAutoRecoveryFixed, false, true, RecoverySourceStatus::needsPermission)},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->recoverySources.set(c.sources);
        // Both flags are cleared on each pass because the previous row ended with
        // awaitingInitialMonitoringEnable set to true, which alone would make needsOnboarding()
        // true for a confirmed source.
        model->pendingInitialWordSetup.set(false);
        model->awaitingInitialMonitoringEnable.set(false);
        EXPECT_EQ(model->hasConfirmedRecoverySource(), c.confirmed);
        EXPECT_EQ(model->needsOnboarding(), !c.confirmed);
        model->awaitingInitialMonitoringEnable.set(true);
        EXPECT_TRUE(model->needsOnboarding());
    }
}

TEST_F(AppModelDerivedStateTests, SourceListsAndCounts) {
    using enum RecoverySourceType;
    using enum RecoverySourceStatus;
    // A custom folder that still belongs in the legacy Word list, unlike the two custom folders
    // further down that keep the default /data/Recovery path.
    const auto legacy =
        source(customFolder, false, true, ready,
               "/Users/a/Library/Containers/com.microsoft.Word/Data/Library/Preferences/AutoRecovery");
    const auto group = source(wordAutoRecoverySuggested, false, false, needsAttention,
                              "/Users/a/Library/Group Containers/UBF8T346G9.Office/x");
    const auto excel = source(excelAutoRecoveryFixed, false, true, processing);
    const auto powerPoint = source(powerPointAutoRecoveryFixed, false, true, invalid);
    const auto pausedSource = source(customFolder, false, true, RecoverySourceStatus::paused);
    const auto permission = source(customFolder, false, false, needsPermission);
    // Six sources that between them carry each status used by the two counts, with enabled and
    // disabled ones mixed, so one list can serve the four checks below.
    model->recoverySources.set({legacy, group, excel, powerPoint, pausedSource, permission});

    EXPECT_THAT(model->legacyWordManagedSources(), ElementsAre(legacy, group));
    // The excel and powerPoint sources drop out because of their fixed types; what remains keeps
    // the order in which it was set.
    EXPECT_THAT(model->nonFixedRecoverySources(), ElementsAre(legacy, group, pausedSource, permission));
    // legacy is ready and excel is processing, which gives 2; pausedSource is enabled too but adds
    // nothing to either count.
    EXPECT_EQ(model->activeSourceCount(), 2) << "enabled and ready or processing";
    // group, powerPoint and permission make 3. Two of them are disabled, so dropping disabled
    // sources from this count would give 1.
    EXPECT_EQ(model->attentionSourceCount(), 3)
        << "needs permission, invalid or needs attention, enabled or not";
}

TEST_F(AppModelDerivedStateTests, HistoriesBelongToKindsBySourceKind) {
    struct Case {
        std::vector<std::string> kinds;
        bool word, excel, powerPoint;
    };
    // An empty list of kinds falls back to Word, but an unknown kind does not: it matches nothing.
    // PowerPoint is accepted with a small or a capital second p, and a history fed by two kinds
    // belongs to both.
    const Case cases[] = {
        {{}, true, false, false},
        {{"wordRecoveryFile"}, true, false, false},
        {{"excelRecoveryFile"}, false, true, false},
        {{"powerpointRecoveryFile"}, false, false, true},
        {{"powerPointRecoveryFile", "wordRecoveryFile"}, true, false, true},
        {{"otherRecoveryFile"}, false, false, false},
    };
    for (const auto& c : cases) {
        HistorySummary summary;
        summary.sourceKinds = c.kinds;
        EXPECT_EQ(matches(QuillstashKind::word, summary), c.word) << ::testing::PrintToString(c.kinds);
        EXPECT_EQ(matches(QuillstashKind::excel, summary), c.excel) << ::testing::PrintToString(c.kinds);
        EXPECT_EQ(matches(QuillstashKind::powerPoint, summary), c.powerPoint)
            << ::testing::PrintToString(c.kinds);
    }
}

TEST_F(AppModelDerivedStateTests, SelectionAndItsRecoveryOperations) {
    using enum RecoveryOperationStatus;
    const auto now = fixture.now();
    HistorySummary history;
    history.history.id = UUID::random();
    SnapshotRecord snapshot;
    snapshot.id = UUID::random();
    // The application offered for recovery is derived from this text, so it has to be a kind that
    // maps to PowerPoint for the check below.
    snapshot.sourceKind = "powerpointRecoveryFile";
    model->histories.set({history});
    model->snapshotsForSelection.set({snapshot});
    // Loaded lists alone select nothing: until an ID is set, the getters stay empty and do not
    // fall back to the first entry.
    EXPECT_FALSE(model->selectedHistorySummary().has_value());
    EXPECT_FALSE(model->selectedSnapshot().has_value());
    EXPECT_FALSE(model->selectedSnapshotRecoveryApplication().has_value());
    model->selectedHistoryID.set(history.history.id);
    model->selectedSnapshotID.set(snapshot.id);
    EXPECT_EQ(model->selectedHistorySummary(), history);
    EXPECT_EQ(model->selectedSnapshotRecoveryApplication(), OfficeRecoveryApplication::powerPoint);

    // The list is newest first, 50 and 500 seconds old. The lookups by kind skip entries of the
    // other kind, so the older recover operation is still found behind the newer restore.
    const auto restore = operation(RecoveryOperationKind::restoreCopy, completed, now - 50);
    const auto recover = operation(RecoveryOperationKind::recoverThroughWord, failed, now - 500);
    model->selectedSnapshotRecoveryOperations.set({restore, recover});
    EXPECT_EQ(model->latestSelectedRecoveryOperation(), restore);
    EXPECT_EQ(model->latestRestoreCopyOperation(), restore);
    EXPECT_EQ(model->latestRecoverThroughOfficeOperation(), recover);

    struct Case {
        RecoveryOperationStatus status;
        double age;
        bool visible;
    };
    // Finished operations, completed or openedInWord, disappear once they are more than 45 seconds
    // old, with 45 itself still visible. Failed, running and copiedToRecoveryFolder ones stay
    // however old they are, here 10,000 seconds, because their age is not what hides them.
    const Case cases[] = {
        {completed, 44, true},    {completed, 45, true},
        {completed, 46, false},   {openedInWord, 46, false},
        {openedInWord, 44, true}, {failed, 10'000, true},
        {running, 10'000, true},  {copiedToRecoveryFolder, 10'000, true},
    };
    for (const auto& c : cases) {
        // Each pass replaces the whole list with one operation, so an earlier row cannot supply
        // the visible one. The time was read once and nothing advances the clock, which keeps an
        // age of 45 exactly on the edge.
        model->selectedSnapshotRecoveryOperations.set(
            {operation(RecoveryOperationKind::recoverThroughWord, c.status, now - c.age)});
        EXPECT_EQ(model->visibleRecoveryOperation().has_value(), c.visible)
            << rawValue(c.status) << " last changed " << c.age << " s ago";
    }
    model->selectedSnapshotRecoveryOperations.set({});
    EXPECT_FALSE(model->visibleRecoveryOperation().has_value());
}

// Works through the evidence for a live helper in turn: heartbeat, recorded pid, process start
// time, running application and override. The table at the end then combines settings, transition,
// broker and helper into hasActiveMonitoringRuntime().
TEST_F(AppModelDerivedStateTests, HelperHealthAndActiveRuntimeBoundaries) {
    const auto now = fixture.now();
    // With no pid recorded the heartbeat decides alone; the limit is inclusive, so half a second
    // more is already too old.
    EXPECT_TRUE(model->isHelperRuntimeHealthy(std::nullopt, now - 75)) << "a heartbeat exactly 75 s old";
    EXPECT_FALSE(model->isHelperRuntimeHealthy(std::nullopt, now - 75.5));
    EXPECT_FALSE(model->isHelperRuntimeHealthy(std::nullopt, std::nullopt));
    // A live pid is enough by itself, even when no heartbeat was ever recorded.
    fixture.processes.alive = {4321};
    EXPECT_TRUE(model->isHelperRuntimeHealthy(4321, std::nullopt));
    EXPECT_FALSE(model->isHelperProcessAlive(999));
    // A recorded helper that has ended is down, however fresh the heartbeat it left; one whose pid
    // now names a process started after the heartbeat has ended too.
    EXPECT_FALSE(model->isHelperRuntimeHealthy(999, now - 5));
    // A start time equal to the heartbeat still counts as the same process. With the heartbeat at
    // now - 5 the process began five seconds after it, so the pid must have been reused.
    fixture.processes.startedAt[4321] = now;
    EXPECT_TRUE(model->isHelperRuntimeHealthy(4321, now));
    EXPECT_FALSE(model->isHelperRuntimeHealthy(4321, now - 5));
    // Removes the start time so that the checks and rows below that use pid 4321 are not judged as
    // pid reuse.
    fixture.processes.startedAt.clear();
    // The running application outweighs the pid: 999 was dead a few lines earlier and now counts
    // as alive, as does having no pid at all.
    fixture.workspace.setRunning("dev.inkvault.monitor", true);
    EXPECT_TRUE(model->isHelperProcessAlive(999)) << "a running helper application counts";
    EXPECT_TRUE(model->isHelperProcessAlive(std::nullopt));

    // A presence override answers instead of the probes; a heartbeat still counts when it says no.
    auto overridden = fixture.makeModel(
        {.helperRuntimePresenceOverride = [](std::optional<std::int64_t> pid) { return pid == 7; }});
    EXPECT_TRUE(overridden->isHelperProcessAlive(7));
    // Pid 4321 is in the fake process list and the helper application is running, yet the answer
    // is no, which shows that neither probe is consulted.
    EXPECT_FALSE(overridden->isHelperProcessAlive(4321));
    // Differs from the plain model, where a dead pid 999 beat a heartbeat 5 seconds old. Here the
    // override rejects 4321, but a heartbeat of 60 seconds is within the 75 second limit and wins;
    // at 80 seconds nothing is left to vouch for the helper.
    EXPECT_TRUE(overridden->isHelperRuntimeHealthy(4321, now - 60));
    EXPECT_FALSE(overridden->isHelperRuntimeHealthy(4321, now - 80));
    // Switched off again so that a running helper application cannot account for an active row in
    // the table; pid 4321 stays alive because two rows rely on it.
    fixture.workspace.setRunning("dev.inkvault.monitor", false);

    struct Case {
        const char* name;
        bool monitoring;
        MonitoringTransitionState transition;
        std::optional<Date> brokerHeartbeat;
        std::optional<std::int64_t> brokerPID;
        std::optional<std::int64_t> helperPID;
        bool active;
    };
    using enum MonitoringTransitionState;
    // Disabling beats all other evidence, even monitoring switched on with a fresh broker
    // heartbeat and live pids, while enabling counts before anything runs. Otherwise one positive
    // sign is enough. The broker heartbeat is good for 20 seconds inclusive, a much shorter limit
    // than the helper's 75.
    const Case cases[] = {
        {"nothing runs", false, idle, std::nullopt, std::nullopt, std::nullopt, false},
        {"monitoring on", true, idle, std::nullopt, std::nullopt, std::nullopt, true},
        {"disabling, though monitoring is on", true, disabling, now, 4321, 4321, false},
        {"enabling", false, enabling, std::nullopt, std::nullopt, std::nullopt, true},
        {"broker heartbeat exactly 20 s old", false, idle, now - 20, std::nullopt, std::nullopt, true},
        {"broker heartbeat 21 s old", false, idle, now - 21, std::nullopt, std::nullopt, false},
        {"broker process alive", false, idle, std::nullopt, 4321, std::nullopt, true},
        {"helper process alive", false, idle, std::nullopt, std::nullopt, 4321, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = model->settings();
        settings.monitoringEnabled = c.monitoring;
        model->settings.set(settings);
        model->monitoringTransitionState.set(c.transition);
        // Built anew for each row, so a pid or heartbeat from the row before cannot leak in;
        // settings, by contrast, are copied and changed in one field.
        ServiceState state;
        state.brokerLastHeartbeatAt = c.brokerHeartbeat;
        state.brokerPID = c.brokerPID;
        state.helperPID = c.helperPID;
        model->serviceState.set(state);
        EXPECT_EQ(model->hasActiveMonitoringRuntime(), c.active);
    }
}

TEST_F(AppModelDerivedStateTests, HelperStatusLabel) {
    const auto now = fixture.now();
    fixture.processes.alive = {4321};
    struct Case {
        bool monitoring;
        HelperRegistrationState registration;
        std::optional<std::int64_t> pid;
        std::optional<Date> heartbeat;
        AggregateMonitoringStatus aggregate;
        const char* label;
    };
    using enum HelperRegistrationState;
    using enum AggregateMonitoringStatus;
    // The rows run in order of precedence. Monitoring switched off hides even a healthy helper,
    // then a registration other than enabled names its own problem, then a healthy helper is
    // Running whatever the aggregate says. For an unhealthy one, an old heartbeat with an
    // uncertain aggregate, or dead pid 99 while the aggregate says monitoring, gives Starting; the
    // last two rows differ just in the aggregate status.
    const Case cases[] = {
        {false, enabled, 4321, now, monitoring, "Stopped until monitoring is enabled"},
        {true, notRegistered, 4321, now, monitoring, "Not registered"},
        {true, requiresApproval, std::nullopt, std::nullopt, paused, "Autostart entry switched off"},
        {true, notFound, std::nullopt, std::nullopt, paused, "Monitor app not found"},
        {true, enabled, std::nullopt, now - 75, paused, "Running"},
        {true, enabled, 4321, now - 80, needsAttention, "Running"},
        {true, enabled, std::nullopt, now - 80, uncertain, "Starting"},
        {true, enabled, 99, std::nullopt, monitoring, "Starting"},
        {true, enabled, std::nullopt, std::nullopt, paused, "Stopped"},
        {true, enabled, std::nullopt, std::nullopt, needsAttention, "Needs attention"},
    };
    for (const auto& c : cases) {
        auto settings = model->settings();
        settings.monitoringEnabled = c.monitoring;
        model->settings.set(settings);
        ServiceState state;
        state.helperRegistrationState = c.registration;
        state.helperPID = c.pid;
        state.lastHeartbeatAt = c.heartbeat;
        state.aggregateStatus = c.aggregate;
        model->serviceState.set(state);
        EXPECT_EQ(model->helperStatusLabel(), c.label);
    }
}

TEST_F(AppModelDerivedStateTests, SourceStatusExplanation) {
    using enum RecoverySourceStatus;
    using enum MonitoringTransitionState;
    using Aggregate = AggregateMonitoringStatus;
    // These names are aliased one by one because a using enum for AggregateMonitoringStatus would
    // clash with RecoverySourceStatus, which also has paused and needsAttention.
    constexpr auto monitoring = Aggregate::monitoring;
    constexpr auto uncertain = Aggregate::uncertain;
    using Tone = SourceStatusTone;
    struct Case {
        bool enabled;
        RecoverySourceStatus status;
        bool monitoring;
        MonitoringTransitionState transition;
        AggregateMonitoringStatus aggregate;
        SourceStatusPresentation expected;
    };
    // Disabled comes first and hides even a missing permission. Permission, invalid and attention
    // problems then keep their own label without a detail text, the first of them even while
    // monitoring is off. Ready and processing sources are shown as such just when monitoring is
    // on, no transition is under way and the aggregate status is monitoring; otherwise the
    // transition or the aggregate supplies the label.
    const Case cases[] = {
        {false,
         needsPermission,
         true,
         idle,
         monitoring,
         {"Disabled", Tone::gray, "This location is saved, but it is disabled."}},
        {true,
         needsPermission,
         false,
         idle,
         Aggregate::paused,
         {"Needs Permission", Tone::orange, std::nullopt}},
        {true, invalid, true, idle, monitoring, {"Invalid", Tone::red, std::nullopt}},
        {true,
         needsAttention,
         true,
         idle,
         monitoring,
         {"Recovery Folder Needs Attention", Tone::red, std::nullopt}},
        {true, RecoverySourceStatus::paused, true, idle, monitoring, {"Paused", Tone::gray, std::nullopt}},
        {true,
         RecoverySourceStatus::paused,
         false,
         idle,
         monitoring,
         {"Not Monitoring", Tone::gray,
          "Monitoring is off, so Quillstash will not capture new changes from this location."}},
        {true,
         ready,
         true,
         disabling,
         monitoring,
         {"Stopping", Tone::gray,
          "Monitoring is stopping, so this location is not actively capturing changes."}},
        {true,
         ready,
         true,
         enabling,
         monitoring,
         {"Starting", Tone::orange,
          "Monitoring is enabled, but the background monitor is still starting or rechecking its "
          "heartbeat."}},
        {true,
         processing,
         true,
         idle,
         uncertain,
         {"Starting", Tone::orange,
          "Monitoring is enabled, but the background monitor is still starting or rechecking its "
          "heartbeat."}},
        {true,
         ready,
         true,
         idle,
         Aggregate::paused,
         {"Not Monitoring", Tone::gray,
          "Monitoring is paused, so Quillstash will not capture new changes from this location."}},
        {true,
         ready,
         true,
         idle,
         Aggregate::needsAttention,
         {"Monitor Needs Attention", Tone::red,
          "Monitoring needs attention before Quillstash can capture new changes from this location."}},
        {true, ready, true, idle, monitoring, {"Ready", Tone::green, std::nullopt}},
        {true, processing, true, idle, monitoring, {"Processing", Tone::blue, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto settings = model->settings();
        settings.monitoringEnabled = c.monitoring;
        model->settings.set(settings);
        model->monitoringTransitionState.set(c.transition);
        ServiceState state;
        state.aggregateStatus = c.aggregate;
        model->serviceState.set(state);
        // The source is a confirmed custom folder in each row, so a difference in the result can
        // come from the columns of the table but not from the source type.
        EXPECT_EQ(model->sourceStatusExplanation(
                      source(RecoverySourceType::customFolder, true, c.enabled, c.status)),
                  c.expected)
            << c.expected.label;
    }
}

TEST_F(AppModelDerivedStateTests, RecentEventsText) {
    EXPECT_EQ(model->recentEventsText(), "No recent events yet.");
    HealthEvent full;
    full.severity = HealthSeverity::warning;
    full.message = "Disk is full.";
    full.createdAt = fixture.now();
    HealthEvent captured;
    captured.severity = HealthSeverity::info;
    captured.message = "Captured Report.";
    // One hour older than the first event and placed after it, so the order of the text can be
    // compared with the order of the list.
    captured.createdAt = fixture.now() - 3600;
    model->recentEvents.set({full, captured});

    const auto text = model->recentEventsText();
    // Splitting at the first empty line works because neither message contains a line break; a
    // message that did would have to be split in another way.
    const auto separator = text.find("\n\n");
    ASSERT_NE(separator, std::string::npos);
    const auto first = text.substr(0, separator);
    const auto second = text.substr(separator + 2);
    // The severity appears in capitals within brackets, and the message closes the entry, so
    // trailing text or a final line break would fail these checks.
    EXPECT_THAT(first, EndsWith(" [WARNING] Disk is full."));
    EXPECT_THAT(second, EndsWith(" [INFO] Captured Report."));
    // Just the year is looked for, which leaves the date format free to vary.
    EXPECT_THAT(first, HasSubstr("2030")) << "the event's date comes first";
    EXPECT_EQ(second.find('\n'), std::string::npos) << "exactly one empty line between entries";
}

TEST_F(AppModelDerivedStateTests, CleanupBanner) {
    using enum RecoveryArtifactCleanupAdvisoryState;
    struct Case {
        RecoveryArtifactCleanupAdvisoryState state;
        bool nonReady;
        std::int64_t failed;
        std::optional<std::string> banner;
        bool needsReview;
    };
    const std::string failedText =
        "Quillstash could not finish cleaning up some tracked recovery artifacts. Review cleanup in "
        "Settings.";
    const std::string attentionText =
        "Quillstash has recovery artifacts it created for previous Recover Through Office App actions, but a "
        "recovery "
        "folder needs attention before cleanup can continue.";
    // A banner needs either a failed cleanup or an action required together with a source that is
    // not ready. cleanupNeedsReview() reaches further: a cleanup in progress with such a source
    // asks for review but shows no banner. An action required while the sources are ready gives
    // neither.
    const Case cases[] = {
        {clean, false, 0, std::nullopt, false},           {scheduled, false, 0, std::nullopt, false},
        {cleanupInProgress, true, 0, std::nullopt, true}, {actionRequired, false, 0, std::nullopt, false},
        {actionRequired, true, 0, attentionText, true},   {cleanupFailed, false, 2, failedText, true},
    };
    for (const auto& c : cases) {
        RecoveryArtifactCleanupSummary summary;
        summary.advisoryState = c.state;
        summary.hasNonReadySources = c.nonReady;
        summary.failedCount = c.failed;
        model->recoveryArtifactCleanupSummary.set(summary);
        const auto banner = model->cleanupAttentionMessage();
        SCOPED_TRACE(rawValue(c.state));
        // An ASSERT and not an EXPECT, because the expected text is dereferenced below whenever a
        // banner exists; a mismatch has to stop the test before that.
        ASSERT_EQ(banner.has_value(), c.banner.has_value());
        if (banner) {
            // The extra parentheses are needed: the preprocessor does not treat braces as
            // grouping, so the commas inside AppBanner{...} would otherwise split the macro's
            // arguments.
            EXPECT_EQ(*banner, (AppBanner{*c.banner, StatusColor::orange, "Review Cleanup",
                                          AppBannerAction::openSettings}));
        }
        EXPECT_EQ(model->cleanupNeedsReview(), c.needsReview);
    }
}

TEST_F(AppModelDerivedStateTests, RunningFromTheBundleIsTheOverrideOrTheMainBundlesExtension) {
    // An empty override makes the model look at the main bundle. That path is set after the model
    // exists and changed between the two checks, so the answer has to be worked out on each call
    // and not stored at construction.
    auto fromBundle = fixture.makeModel({.bundledAppLaunchOverride = std::nullopt});
    // The capital extension checks that the comparison ignores case.
    fixture.bundles.mainBundle = "/opt/Inkvault/InkvaultApp.APP";
    EXPECT_TRUE(fromBundle->isRunningFromAppBundle());
    fixture.bundles.mainBundle = "/home/dev/build/InkvaultApp";
    EXPECT_FALSE(fromBundle->isRunningFromAppBundle());
    // mainBundle still names a path without the extension here, so a true answer can come from the
    // override alone.
    EXPECT_TRUE(model->isRunningFromAppBundle()) << "the fixture's models are told they run from the bundle";
    EXPECT_FALSE(fixture.makeModel({.bundledAppLaunchOverride = false})->isRunningFromAppBundle());
}

}  // namespace
}  // namespace inkvault
