/*
 * Turns the counters of a start-up maintenance run into one readable sentence. Each counter above
 * zero adds a phrase, in a fixed order, and the phrases are then joined as an English list. The
 * history cleanup has no phrase, so a run that did nothing else gives no message.
 */
#include "InkvaultCore/service/StartupMaintenanceSummary.hpp"

#include <string_view>
#include <vector>

namespace inkvault {

namespace {

/// "1 <one>" or "<n> <many>".
std::string counted(std::int64_t count, std::string_view one, std::string_view many) {
    // Only exactly 1 takes the singular: 1 gives "1 restore copy", 2 gives "2 restore copies".
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

std::optional<std::string> StartupMaintenanceSummary::interruptedWorkMessage() const {
    std::vector<std::string> parts;
    if (staleClaimsReset > 0) {
        parts.push_back("put " + counted(staleClaimsReset, "stale ingest claim", "stale ingest claims") +
                        " back in the queue");
    }
    if (abandonedRequestsFailed > 0) {
        parts.push_back(
            "failed " +
            counted(abandonedRequestsFailed, "protected-action request", "protected-action requests") +
            " left running");
    }
    if (abandonedRestoreCopiesFailed > 0) {
        parts.push_back("failed " + counted(abandonedRestoreCopiesFailed, "restore copy", "restore copies") +
                        " whose end was never recorded");
    }
    if (interruptedCaptureAttemptsFailed > 0) {
        parts.push_back(
            "ended " +
            counted(interruptedCaptureAttemptsFailed, "unfinished capture", "unfinished captures") +
            " as failed");
    }
    if (interruptedSourcesSettled > 0) {
        parts.push_back("set " + counted(interruptedSourcesSettled, "recovery folder", "recovery folders") +
                        " back to ready");
    }
    if (orphanedStagingFilesRemoved > 0) {
        parts.push_back("removed " + counted(orphanedStagingFilesRemoved, "orphaned staging file",
                                             "orphaned staging files"));
    }
    if (parts.empty()) {
        return std::nullopt;
    }
    std::string text = "Startup maintenance settled interrupted work: ";
    // The last phrase is joined with " and ", earlier ones with ", ": three phrases read "a, b and
    // c", two read "a and b". With 2 stale claims and 1 orphaned file the text ends "put 2 stale
    // ingest claims back in the queue and removed 1 orphaned staging file."
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            text += i + 1 == parts.size() ? " and " : ", ";
        }
        text += parts[i];
    }
    return text + ".";
}

}  // namespace inkvault
