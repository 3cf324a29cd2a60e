#pragma once

#include <array>
#include <optional>
#include <string>
#include <tuple>

#include "InkvaultCore/model/Record.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The stage or result of the capture of one candidate recovery file.
enum class CaptureAttemptOutcome { scheduled, stabilized, accepted, duplicateSuppressed, failed };

constexpr auto enumCases(CaptureAttemptOutcome) {
    using enum CaptureAttemptOutcome;
    return std::to_array<EnumCase<CaptureAttemptOutcome>>({
        {scheduled, "scheduled"},
        {stabilized, "stabilized"},
        {accepted, "accepted"},
        {duplicateSuppressed, "duplicateSuppressed"},
        {failed, "failed"},
    });
}

/// The capture of one candidate recovery file, from the moment it is taken up to its end (a row
/// of `capture_attempt`).
struct CaptureAttempt {
    UUID id;
    UUID sourceID;
    std::string candidatePath;
    std::string classifierVersion;
    Date firstSeenAt;
    std::optional<Date> stabilizedAt;
    CaptureAttemptOutcome outcome = CaptureAttemptOutcome::scheduled;
    std::optional<std::string> failureReason;

    bool operator==(const CaptureAttempt&) const = default;
};

constexpr auto recordFields(std::type_identity<CaptureAttempt>) {
    using R = CaptureAttempt;
    return std::tuple{
        field("id", &R::id, "id"),
        field("sourceID", &R::sourceID, "source_id"),
        field("candidatePath", &R::candidatePath, "candidate_path"),
        field("classifierVersion", &R::classifierVersion, "classifier_version"),
        field("firstSeenAt", &R::firstSeenAt, "first_seen_at"),
        field("stabilizedAt", &R::stabilizedAt, "stabilized_at"),
        field("outcome", &R::outcome, "outcome"),
        field("failureReason", &R::failureReason, "failure_reason"),
    };
}

}  // namespace inkvault
