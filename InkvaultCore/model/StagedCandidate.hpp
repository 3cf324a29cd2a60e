/*
 * Describes one entry of the staging queue as a plain value, with two tables beside it: one pairs
 * each status with its text, the other each member with its column. Both are overloads chosen by
 * argument type, so code that walks such tables needs nothing else from this type.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "InkvaultCore/model/Record.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// Where an entry of the staging queue stands.
enum class StagedCandidateStatus { copying, staged, ingesting, ingested, failed };

// The argument only picks the overload; its value is ignored. A status missing from this list
// still compiles, so extend it together with the enum.
constexpr auto enumCases(StagedCandidateStatus) {
    using enum StagedCandidateStatus;
    return std::to_array<EnumCase<StagedCandidateStatus>>({
        {copying, "copying"},
        {staged, "staged"},
        {ingesting, "ingesting"},
        {ingested, "ingested"},
        {failed, "failed"},
    });
}

/// A recovery file that the broker copied into the shared `Staging` folder for the helper to
/// ingest (a row of `staged_candidate`).
struct StagedCandidate {
    UUID id;
    UUID sourceID;
    std::string originalDisplayPath;
    /// Relative to the `Staging` folder.
    std::string stagedRelativePath;
    std::int64_t observedSize = 0;
    std::optional<Date> observedMtime;
    std::optional<std::string> sha256;
    // An entry built without a status counts as already copied; one whose copy is still under way
    // must be set to `copying`.
    StagedCandidateStatus status = StagedCandidateStatus::staged;
    std::optional<std::string> claimedBy;
    std::optional<Date> claimedAt;
    /// Claims made so far; only a claim changes it.
    std::int64_t attemptCount = 0;
    Date stagedAt;
    Date updatedAt;
    std::optional<Date> lastErrorAt;
    std::optional<std::string> errorMessage;

    // Compares the bookkeeping too, so two readings of the same entry differ once `updatedAt` or
    // `attemptCount` has changed.
    bool operator==(const StagedCandidate&) const = default;
};

constexpr auto recordFields(std::type_identity<StagedCandidate>) {
    using R = StagedCandidate;
    // Names all the members above; one left out would still compile but be absent for whatever
    // walks the tuple.
    return std::tuple{
        field("id", &R::id, "id"),
        field("sourceID", &R::sourceID, "source_id"),
        field("originalDisplayPath", &R::originalDisplayPath, "original_display_path"),
        field("stagedRelativePath", &R::stagedRelativePath, "staged_relative_path"),
        field("observedSize", &R::observedSize, "observed_size"),
        field("observedMtime", &R::observedMtime, "observed_mtime"),
        field("sha256", &R::sha256, "sha256"),
        field("status", &R::status, "status"),
        field("claimedBy", &R::claimedBy, "claimed_by"),
        field("claimedAt", &R::claimedAt, "claimed_at"),
        field("attemptCount", &R::attemptCount, "attempt_count"),
        field("stagedAt", &R::stagedAt, "staged_at"),
        field("updatedAt", &R::updatedAt, "updated_at"),
        field("lastErrorAt", &R::lastErrorAt, "last_error_at"),
        field("errorMessage", &R::errorMessage, "error_message"),
    };
}

}  // namespace inkvault
