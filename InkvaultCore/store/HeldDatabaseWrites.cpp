/*
 * Runs a write under a database wait chosen from how the previous one ended, returning a busy
 * refusal instead of throwing it.
 */
#include "InkvaultCore/store/HeldDatabaseWrites.hpp"

#include "InkvaultCore/store/MetadataStore.hpp"

namespace inkvault {

std::optional<MetadataStoreError> HeldDatabaseWrites::write(const std::function<void()>& write) {
    try {
        const MetadataStore::WaitLimit limit(held_ ? std::chrono::milliseconds(0) : briefWait);
        write();
    } catch (const MetadataStoreError& error) {
        // Other errors leave `held_` as it was.
        if (!error.isBusy()) {
            throw;
        }
        held_ = true;
        return error;
    }
    held_ = false;
    return std::nullopt;
}

}  // namespace inkvault
