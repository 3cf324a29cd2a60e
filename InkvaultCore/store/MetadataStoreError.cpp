#include "InkvaultCore/store/MetadataStoreError.hpp"

#include <sqlite3.h>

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
    }
    return "missing";
}

bool MetadataStoreError::isBusy() const {
    return primaryResultCode() == SQLITE_BUSY || primaryResultCode() == SQLITE_LOCKED;
}

}  // namespace inkvault
