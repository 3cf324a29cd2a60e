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

}  // namespace inkvault
