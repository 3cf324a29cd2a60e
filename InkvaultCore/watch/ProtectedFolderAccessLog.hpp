#pragma once

#include <string>

#include "InkvaultCore/model/Broker.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/watch/BookmarkAccessManager.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// Whether the broker took or gave up access to a recovery folder.
enum class ProtectedFolderAccessChange { acquired, released };

/// Writes "App broker acquired protected-folder access." or "App broker released protected-folder
/// access." (category "protected_folder_access", severity info) with the details "source_id",
/// "reason" and "directory_path". Only accesses that carry a security scope are logged; callers
/// check that. Nothing is written without a logger.
void logProtectedFolderAccess(RuntimeDiagnosticsLogger* logger, ProtectedFolderAccessChange change,
                              const UUID& sourceID, ProtectedFolderAccessReason reason,
                              const std::string& directoryPath);

/// A recovery folder's access held for one broker operation. Taking it logs the acquisition and
/// letting it go stops the security scope and logs the release, exactly once on whichever way the
/// operation ends; an access without a security scope is neither stopped nor logged.
class ProtectedFolderAccessLease {
  public:
    ProtectedFolderAccessLease(const ResolvedRecoverySourceAccess& access, const UUID& sourceID,
                               ProtectedFolderAccessReason reason, RuntimeDiagnosticsLogger* logger);
    ~ProtectedFolderAccessLease();
    ProtectedFolderAccessLease(const ProtectedFolderAccessLease&) = delete;
    ProtectedFolderAccessLease& operator=(const ProtectedFolderAccessLease&) = delete;

  private:
    const ResolvedRecoverySourceAccess& access_;
    UUID sourceID_;
    ProtectedFolderAccessReason reason_;
    RuntimeDiagnosticsLogger* logger_;
};

}  // namespace inkvault
