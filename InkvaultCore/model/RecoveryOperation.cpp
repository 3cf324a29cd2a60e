/*
 * Turns the kind and status of a recovery operation into labels and user texts, and decides when
 * an unfinished operation counts as timed out. RecoveryOperation::presentation is where the parts
 * meet: it asks staleFailureMessage first, which in turn relies on staleTimeoutInterval, and only
 * without a stale message does it go on to the text helper for the kind. Staleness is worked out
 * anew from updatedAt and the time passed in, and the stored status is left as it is. An absent
 * application gives generic wording in the labels, but Word in the presentation.
 */
#include "InkvaultCore/model/RecoveryOperation.hpp"

namespace inkvault {

std::string_view displayName(RecoveryOperationKind kind) {
    switch (kind) {
        case RecoveryOperationKind::restoreCopy:
            return "Restore as Copy";
        case RecoveryOperationKind::recoverThroughWord:
            return "Recover Through Office App";
    }
    return {};
}

// The application matters only for recoverThroughWord, which despite its name serves all three
// applications: with excel it gives "Recover Through Excel", without a value "Recover Through
// Office App". For restoreCopy it is ignored.
std::string displayName(RecoveryOperationKind kind, std::optional<OfficeRecoveryApplication> application) {
    if (kind == RecoveryOperationKind::recoverThroughWord && application) {
        return "Recover Through " + std::string(shortDisplayName(*application));
    }
    // Passing the kind alone selects the overload above, so this does not call itself; its view is
    // copied to match the return type.
    return std::string(displayName(kind));
}

std::string_view displayName(RecoveryOperationStatus status) {
    switch (status) {
        case RecoveryOperationStatus::queued:
            return "Queued";
        case RecoveryOperationStatus::running:
            return "Running";
        case RecoveryOperationStatus::copiedToRecoveryFolder:
            return "Copied to Recovery Folder";
        case RecoveryOperationStatus::openedInWord:
            return "Opened in Office App";
        case RecoveryOperationStatus::completed:
            return "Completed";
        case RecoveryOperationStatus::failed:
            return "Failed";
    }
    return {};
}

// Only openedInWord names an application. With powerPoint it reads "Opened in PowerPoint"; every
// other status falls back to the plain label.
std::string displayName(RecoveryOperationStatus status,
                        std::optional<OfficeRecoveryApplication> application) {
    if (status == RecoveryOperationStatus::openedInWord && application) {
        return "Opened in " + std::string(shortDisplayName(*application));
    }
    return std::string(displayName(status));
}

// Active means that the handoff or copy may still move on. openedInWord is not active, since the
// work is then with the Office application. The active statuses are the same ones that
// staleTimeoutInterval gives a timeout for recoverThroughWord, so a new status needs a decision in
// both places.
bool isActive(RecoveryOperationStatus status) {
    switch (status) {
        case RecoveryOperationStatus::queued:
        case RecoveryOperationStatus::running:
        case RecoveryOperationStatus::copiedToRecoveryFolder:
            return true;
        case RecoveryOperationStatus::openedInWord:
        case RecoveryOperationStatus::completed:
        case RecoveryOperationStatus::failed:
            return false;
    }
    return false;
}

bool isFailure(RecoveryOperationStatus status) {
    return status == RecoveryOperationStatus::failed;
}

// No value means that the operation can never become stale in its present status, which holds for
// opened, completed and failed runs of either kind.
std::optional<std::chrono::seconds> RecoveryOperation::staleTimeoutInterval() const {
    using enum RecoveryOperationStatus;
    switch (kind) {
        case RecoveryOperationKind::recoverThroughWord:
            if (status == queued || status == running || status == copiedToRecoveryFolder) {
                return recoverThroughStaleTimeout;
            }
            return std::nullopt;
        case RecoveryOperationKind::restoreCopy:
            // A restored copy is finished once written; it never waits in the recovery folder.
            if (status == queued || status == running) {
                return restoreCopyStaleTimeout;
            }
            return std::nullopt;
    }
    return std::nullopt;
}

// Gives a message only when the status has a timeout and more time than that has passed between
// updatedAt and `at`. Each update of updatedAt therefore starts the wait afresh, and the age is
// that of the last update, not of the whole operation.
std::optional<std::string> RecoveryOperation::staleFailureMessage(
    Date at, OfficeRecoveryApplication application) const {
    const auto timeout = staleTimeoutInterval();
    if (!timeout) {
        return std::nullopt;
    }
    // A run updated after `at` has a negative age and is never stale.
    if (!(Seconds(at - updatedAt) > *timeout)) {
        // An age equal to the timeout also ends here: with a timeout of 60 seconds, an age of 60
        // is not yet stale, while 61 is.
        return std::nullopt;
    }
    const std::string app(shortDisplayName(application));
    using enum RecoveryOperationStatus;
    switch (kind) {
        case RecoveryOperationKind::restoreCopy:
            if (status == queued) {
                return "Restore as Copy timed out before it started. Try Restore as Copy again.";
            }
            if (status == running) {
                return "Restore as Copy took too long to finish. Try Restore as Copy again.";
            }
            // Other statuses of a restore have no timeout and have already returned above. If one
            // is given a timeout in staleTimeoutInterval, it also needs a message here, or it will
            // still not be reported as stale.
            return std::nullopt;
        case RecoveryOperationKind::recoverThroughWord:
            if (status == queued) {
                return "Recover Through " + app +
                       " timed out before Quillstash started the recovery handoff. Try Recover Through " +
                       app + " again.";
            }
            if (status == running) {
                return "Recover Through " + app +
                       " timed out while Quillstash was preparing the recovery artifact. Try Recover "
                       "Through " +
                       app + " again.";
            }
            // The file is already in the folder at this point, which is why reopening the
            // application is offered beside a new try.
            if (status == copiedToRecoveryFolder) {
                return "Recover Through " + app + " stalled after placing the artifact in " +
                       recoveryFolderDescription(application) + ". Try Recover Through " + app +
                       " again or reopen " + app + ".";
            }
            return std::nullopt;
    }
    return std::nullopt;
}

// Uses Word's wording; callers that know the application should use the other overload, since the
// choice changes the text but not whether the run is stale.
std::optional<std::string> RecoveryOperation::staleFailureMessage(Date at) const {
    return staleFailureMessage(at, OfficeRecoveryApplication::word);
}

namespace {

constexpr std::string_view staleDetail =
    "This operation stopped making progress before Quillstash received a completion update.";

// Fills the result by position, so the order of the four values must follow the struct. Only the
// failed branch sets the last one, the retry text; a timed-out restore gets its own in
// RecoveryOperation::presentation.
RecoveryOperationPresentation restoreCopyPresentation(RecoveryOperationStatus status,
                                                      const std::string& message) {
    switch (status) {
        case RecoveryOperationStatus::queued:
            return {"Restore queued.", "Quillstash is waiting to create a standalone restored copy.",
                    "Restore as Copy writes a separate file and never overwrites the original by default.",
                    std::nullopt};
        case RecoveryOperationStatus::running:
            return {"Creating restored copy…",
                    "Quillstash is writing a standalone file to the folder you picked.",
                    "If this takes unusually long, Quillstash will mark it as timed out so you can retry "
                    "cleanly.",
                    std::nullopt};
        // These statuses belong to the handoff to an Office application, so a restore has no
        // wording for them and shows the stored message alone.
        case RecoveryOperationStatus::copiedToRecoveryFolder:
        case RecoveryOperationStatus::openedInWord:
            return {message, std::nullopt, std::nullopt, std::nullopt};
        case RecoveryOperationStatus::completed:
            return {"Restored copy ready.", "You can reveal the exported file from Recovery Details.",
                    "Restore as Copy created a standalone file from the stored snapshot bytes.",
                    std::nullopt};
        case RecoveryOperationStatus::failed:
            // The stored message goes into the second place, under a fixed first line, so the
            // reason for the failure reaches the user.
            return {"Restore as Copy failed.", message,
                    "Try Restore as Copy again or choose a different destination folder.",
                    "Retry Restore as Copy…"};
    }
    return {message, std::nullopt, std::nullopt, std::nullopt};
}

// Receives the names ready-made, so that all branches use the same application and folder.
// isPowerPoint changes the wording only for queued and openedInWord, the two places where it
// matters that PowerPoint is launched rather than asked to open the file.
RecoveryOperationPresentation recoverThroughPresentation(RecoveryOperationStatus status,
                                                         const std::string& message, const std::string& app,
                                                         const std::string& folder, bool isPowerPoint) {
    switch (status) {
        case RecoveryOperationStatus::queued:
            return {"Queued for " + app + ".",
                    isPowerPoint ? "The helper will place the stored artifact in " + folder + " and open " +
                                       app + " so it can check that folder."
                                 : "The helper will place the stored artifact in " + folder + " and ask " +
                                       app + " to open it.",
                    "Recover Through " + app +
                        " hands the stored recovery artifact back to the recovery folder " + app +
                        " is currently using.",
                    std::nullopt};
        case RecoveryOperationStatus::running:
            return {"Preparing for " + app + "…",
                    "The helper is staging the recovery artifact for " + app + ".",
                    "The helper is copying the stored snapshot into " + folder + " so " + app +
                        " can continue recovery.",
                    std::nullopt};
        // Shown only until the timeout passes; after that the stale message, which likewise
        // suggests trying again or reopening, takes its place.
        case RecoveryOperationStatus::copiedToRecoveryFolder:
            return {"Placed in " + folder + ".",
                    "If " + app + " does not react, use Recovery Details to try again or reopen " + app + ".",
                    "The helper placed the recovery artifact in " + folder + ", but " + app +
                        " has not confirmed the open request yet.",
                    std::nullopt};
        case RecoveryOperationStatus::openedInWord:
            // The PowerPoint text claims no more than that the file was placed and the application
            // opened, because no request to open the file itself is made in its launch-only mode.
            if (isPowerPoint) {
                return {"Opened " + app + " for recovery.", "Switch to " + app + " to continue recovery.",
                        "Quillstash placed the artifact in " + folder + " and opened " + app + ". " + app +
                            " owns the native recovery prompt from here.",
                        std::nullopt};
            }
            return {"Asked " + app + " to open it.", "Switch to " + app + " to continue recovery.",
                    "Quillstash successfully asked " + app + " to open the recovery artifact from " + folder +
                        ".",
                    std::nullopt};
        // Differs from openedInWord: the file is in place, but no immediate open was reported, so
        // the user is told to open or reopen the application.
        case RecoveryOperationStatus::completed:
            return {"Ready in " + folder + ".", "Open or reopen " + app + " to continue recovery.",
                    "The helper placed the artifact in " + folder + ". " + app +
                        " did not report an immediate open, so reopening " + app + " may surface it.",
                    std::nullopt};
        case RecoveryOperationStatus::failed:
            return {"Recover Through " + app + " failed.", message,
                    "Try Recover Through " + app + " again once " + app +
                        " and the recovery folder it is using are available.",
                    "Retry Recover Through " + app};
    }
    return {message, std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

// For example, a running recoverThroughWord operation with excel shows "Preparing for Excel…"
// while it is fresh and "Recover Through Excel timed out." once its timeout has passed, with no
// change to the record in between.
RecoveryOperationPresentation RecoveryOperation::presentation(
    Date at, std::optional<OfficeRecoveryApplication> application) const {
    const auto effectiveApplication = application.value_or(OfficeRecoveryApplication::word);
    const std::string app(shortDisplayName(effectiveApplication));
    // An empty optional compares unequal to powerPoint, which agrees with the fallback to Word
    // above.
    const bool isPowerPoint = application == OfficeRecoveryApplication::powerPoint;

    // Must come before the lookup by status: a stalled run still has an active status, and its
    // text would go on promising progress.
    if (auto stale = staleFailureMessage(at, effectiveApplication)) {
        switch (kind) {
            case RecoveryOperationKind::recoverThroughWord:
                return {"Recover Through " + app + " timed out.", std::move(stale), std::string(staleDetail),
                        "Retry Recover Through " + app};
            // Both kinds of stale result carry a retry text, although their status is not failed.
            case RecoveryOperationKind::restoreCopy:
                return {"Restore timed out.", std::move(stale), std::string(staleDetail),
                        "Retry Restore as Copy…"};
        }
    }
    switch (kind) {
        case RecoveryOperationKind::restoreCopy:
            return restoreCopyPresentation(status, message);
        case RecoveryOperationKind::recoverThroughWord:
            return recoverThroughPresentation(status, message, app,
                                              recoveryFolderDescription(effectiveApplication), isPowerPoint);
    }
    // Reached only if kind holds a value outside the enumerators handled above; the stored message
    // is then all there is to show.
    return {message, std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace inkvault
