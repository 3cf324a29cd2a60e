#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/Bytes.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The watched recovery folders (`recovery_source`). Rows that do not decode are left out of every
/// result and reported as missing; they are never repaired or deleted. A source is found by the
/// canonical upper-case text of its identifier only: one stored in lower case is listed but not
/// found by identifier.
///
/// The operations that change one field of a stored source (`replaceSource`, `setEnabled`,
/// `updateStatus`) read and write the row inside one immediate transaction: a change that another
/// process makes at the same time is kept, and a source removed meanwhile stays removed.
class RecoverySourceRepository {
  public:
    explicit RecoverySourceRepository(MetadataStore& store, const Clock& clock = SystemClock::shared(),
                                      UUIDSource& uuidSource = RandomUUIDSource::shared());

    /// Every readable source, oldest first.
    std::vector<RecoverySource> listSources() const;
    std::optional<RecoverySource> source(const UUID& id) const;

    /// A new, enabled and paused source for the folder, saved and returned.
    RecoverySource createSource(const std::filesystem::path& url, const std::optional<Bytes>& bookmarkData,
                                RecoverySourceType sourceType, bool isUserConfirmedDefault) const;
    /// Inserts the record or replaces the row with its identifier, exactly as given (callers set
    /// `updatedAt`).
    void save(const RecoverySource& source) const;

    /// Points an existing source at another folder: it becomes paused and loses its last error;
    /// `enabled`, its times of access, activity and snapshot and `createdAt` stay. Nothing happens
    /// when there is no such source.
    void replaceSource(const UUID& id, const std::filesystem::path& with,
                       const std::optional<Bytes>& bookmarkData, RecoverySourceType sourceType,
                       bool isUserConfirmedDefault) const;
    /// Enables or disables a source, which becomes paused either way.
    void setEnabled(bool enabled, const UUID& id) const;
    /// Records a status and its error (an absent error clears the stored one); each time point
    /// replaces the stored one only when given.
    void updateStatus(const UUID& id, RecoverySourceStatus status,
                      const std::optional<std::string>& errorCode,
                      const std::optional<std::string>& errorMessage, std::optional<Date> lastActivityAt,
                      std::optional<Date> lastSnapshotAt, std::optional<Date> lastSuccessfulAccessAt) const;
    /// `updateStatus` of a status that was made at `madeAt` and is written only now (the database
    /// was held meanwhile): written only when the source was not changed after `madeAt`, so that a
    /// status another process wrote since (a capture that set the source ready) is never replaced by
    /// an older one. Whether it was written.
    bool updateStatusMadeAt(Date madeAt, const UUID& id, RecoverySourceStatus status,
                            const std::optional<std::string>& errorCode,
                            const std::optional<std::string>& errorMessage,
                            std::optional<Date> lastActivityAt,
                            std::optional<Date> lastSuccessfulAccessAt) const;
    /// Deletes the row only; rows of other tables keep naming the source.
    void removeSource(const UUID& id) const;

    /// Sets every source still `processing` whose last update is earlier than `updatedBefore` back
    /// to `ready` (updated `now`): the capture that set it ended with its process and will never
    /// settle it. One statement, so a source that a live capture settles meanwhile is left to that
    /// capture. Returns how many sources it changed.
    std::int64_t settleInterruptedProcessing(Date updatedBefore, Date now) const;

    /// Whether any source, enabled or not, is confirmed.
    bool hasConfirmedSource() const;
    std::vector<RecoverySource> confirmedEnabledSources() const;
    std::vector<RecoverySource> enabledSources() const;

    /// Until the result is destroyed, a stop requested through `stopToken` interrupts the statement
    /// of this repository's store that the calling thread runs at that moment.
    [[nodiscard]] MetadataStore::StatementInterruption interruptStatementsOnStop(
        std::stop_token stopToken) const {
        return store_.interruptStatementsOnStop(std::move(stopToken));
    }

  private:
    /// Changes the stored source in one immediate transaction, unless it was changed after
    /// `unchangedAfter`; whether it changed it.
    template <class Change>
    bool update(const UUID& id, Change change, std::optional<Date> unchangedAfter = std::nullopt) const;

    MetadataStore& store_;
    const Clock& clock_;
    UUIDSource& uuidSource_;
};

}  // namespace inkvault
