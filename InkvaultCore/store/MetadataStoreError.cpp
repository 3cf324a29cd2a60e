#include "InkvaultCore/store/MetadataStoreError.hpp"

#include <sqlite3.h>

#include <string>

namespace inkvault {

std::string_view metadataDatabaseProblemName(MetadataDatabaseProblem problem) {
    switch (problem) {
        case MetadataDatabaseProblem::missing:
            return "missing";
        case MetadataDatabaseProblem::empty:
            return "empty";
        case MetadataDatabaseProblem::removed:
            return "removed";
        case MetadataDatabaseProblem::replaced:
            return "replaced";
        case MetadataDatabaseProblem::notADatabase:
            return "notADatabase";
        case MetadataDatabaseProblem::inaccessible:
            return "inaccessible";
        case MetadataDatabaseProblem::folderUnavailable:
            return "folderUnavailable";
    }
    return "missing";
}

bool MetadataStoreError::isBusy() const {
    return primaryResultCode() == SQLITE_BUSY || primaryResultCode() == SQLITE_LOCKED;
}

std::optional<MetadataDatabaseProblem> unopenableDatabaseProblem(int extendedResultCode) {
    switch (extendedResultCode & 0xFF) {
        case SQLITE_NOTADB:
            return MetadataDatabaseProblem::notADatabase;
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return MetadataDatabaseProblem::inaccessible;
        default:
            return std::nullopt;
    }
}

MetadataDatabaseUnavailableError unopenableDatabaseError(MetadataDatabaseProblem problem,
                                                         const std::filesystem::path& databaseURL,
                                                         std::string_view reason) {
    const std::string path = databaseURL.string();
    const std::string folder = databaseURL.parent_path().string();
    std::string message;
    if (problem == MetadataDatabaseProblem::notADatabase) {
        message = "The metadata database " + path + " is not a database Quillstash can read (" +
                  std::string(reason) +
                  "); Quillstash left it as it is. Put a good copy of it back from a backup, or move it "
                  "out of " + folder + " (keep it) so that a new database can be made; then try again.";
    } else {
        message = "Quillstash cannot read and write the metadata database " + path + " (" +
                  std::string(reason) + "). Give the user who runs Quillstash read and write access to " +
                  path + " and to the folder " + folder + " (or run Quillstash as the user who owns them); "
                  "then try again.";
    }
    return MetadataDatabaseUnavailableError(problem, databaseURL, message);
}

MetadataDatabaseUnavailableError unavailableFolderError(const std::filesystem::path& folder,
                                                        const std::filesystem::path& databaseURL,
                                                        std::string_view reason) {
    return MetadataDatabaseUnavailableError(
        MetadataDatabaseProblem::folderUnavailable, databaseURL,
        "Quillstash cannot create the folder " + folder.string() + " of its storage (" + std::string(reason) +
            "). Make sure " + folder.parent_path().string() +
            " is a folder the user who runs Quillstash may write to, or set INKVAULT_STORAGE_ROOT to "
            "such a folder; then try again.");
}

}  // namespace inkvault
