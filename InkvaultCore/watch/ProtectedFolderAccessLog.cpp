/*
 * Ties the log of a folder's security scope to the lifetime of a lease: the constructor logs that
 * access was acquired, the destructor stops the scope and logs the release. Both ask the same
 * `securityScopedAccess`, so an access without one passes through silently.
 */
#include "InkvaultCore/watch/ProtectedFolderAccessLog.hpp"

namespace inkvault {

void logProtectedFolderAccess(RuntimeDiagnosticsLogger* logger, ProtectedFolderAccessChange change,
                              const UUID& sourceID, ProtectedFolderAccessReason reason,
                              const std::string& directoryPath) {
    if (logger == nullptr) {
        return;
    }
    logger->append("protected_folder_access", HealthSeverity::info,
                   change == ProtectedFolderAccessChange::acquired
                       ? "App broker acquired protected-folder access."
                       : "App broker released protected-folder access.",
                   {{"directory_path", directoryPath},
                    {"reason", std::string(rawValue(reason))},
                    {"source_id", sourceID.uuidString()}});
}

// The access is kept by reference, not copied, so it must outlive the lease: the destructor still
// reads its scope and its path. The logger may be null.
ProtectedFolderAccessLease::ProtectedFolderAccessLease(const ResolvedRecoverySourceAccess& access,
                                                       const UUID& sourceID,
                                                       ProtectedFolderAccessReason reason,
                                                       RuntimeDiagnosticsLogger* logger)
    : access_(access), sourceID_(sourceID), reason_(reason), logger_(logger) {
    if (access_.securityScopedAccess) {
        logProtectedFolderAccess(logger_, ProtectedFolderAccessChange::acquired, sourceID_, reason_,
                                 access_.url.native());
    }
}

ProtectedFolderAccessLease::~ProtectedFolderAccessLease() {
    if (!access_.securityScopedAccess) {
        return;
    }
    // The scope is stopped first, so the release is logged only once `stop` has returned, and it
    // is stopped even without a logger.
    access_.securityScopedAccess->stop();
    logProtectedFolderAccess(logger_, ProtectedFolderAccessChange::released, sourceID_, reason_,
                             access_.url.native());
}

}  // namespace inkvault
