// The doctor group: `doctor run` (the report is built in CLIDoctor.cpp) and `paths get`.
#include "InkvaultApp/cli/CLICommandCase.hpp"
#include "InkvaultApp/cli/CLICommandTable.hpp"
#include "InkvaultApp/cli/CLIDoctor.hpp"
#include "InkvaultApp/cli/CLIMetadataDatabaseState.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultCore/service/BackgroundServiceManager.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"

namespace inkvault {

namespace {

using namespace CLIRowFlag;
using namespace CLIEffect;

/// The report without the database's sections, for `error`.
CLIDoctorResult reportWithoutDatabase(const CLIRunEnvironment& environment, const ApplicationBundle& bundle,
                                      const MetadataDatabaseUnavailableError& error,
                                      HelperRegistrationState registration) {
    return buildDoctorResultWithoutDatabase(environment.storagePaths(), error, registration, bundle,
                                            environment.processTable(), environment.clock());
}

/// `doctor run`: the whole report; when the database becomes unusable while the report reads it
/// (another process takes it for itself, it is removed), the report without it, with that finding.
CLIInvocationResult doctorRun(const CLIRun& run) {
    const CLIRunEnvironment& environment = run.context.environment;
    std::optional<MetadataDatabaseUnavailableError> unusable;
    try {
        return run.emit(buildDoctorResult(run.context, run.bundle));
    } catch (const MetadataDatabaseUnavailableError& error) {
        unusable = error;
    } catch (const MetadataStoreError& error) {
        if (!error.isBusy()) {
            throw;
        }
        unusable = busyDatabaseError(environment);
    }
    return run.emit(reportWithoutDatabase(environment, run.bundle, *unusable,
                                          run.context.service.helperRegistrationState()));
}

CLIInvocationResult pathsGet(const CLIStorageRun& run) {
    return run.emit(CLIPathsSnapshot::current(run.environment.storagePaths(), run.bundle));
}

/// `doctor run` when the storage root's database cannot be used: the report of what can be seen
/// without it, with the error as a finding, emitted as a success.
CLIInvocationResult doctorRunWithoutDatabase(const CLIStorageRun& run) {
    const StoragePaths& storagePaths = run.environment.storagePaths();
    const auto helperManager =
        InkvaultContainer::makeDefaultBackgroundServiceManager(storagePaths.rootDirectory());
    return run.emit(reportWithoutDatabase(run.environment, run.bundle, *run.databaseError,
                                          helperManager->helperRegistrationState()));
}

}  // namespace

const CLICommandGroup& doctorCommands() {
    static const CLICommandRow rows[]{
        answersWithoutDatabase(commandRow(CLICommandCase::doctorRun, "doctor.run", "doctor run", 1, readOnly,
                                          safeWhileRunning, noValues(), doctorRun),
                               doctorRunWithoutDatabase),
        answersFromStorageFiles<pathsGet>(commandRow(CLICommandCase::pathsGet, "paths.get", "paths get", 1,
                                                     readOnly, safeWhileRunning, noValues(), nullptr)),
    };
    static constexpr CLIGroupWord words[]{{"doctor", CLIGroupWord::exactly, 2, "doctor run"},
                                          {"paths", CLIGroupWord::exactly, 2, "paths get"}};
    static const CLICommandGroup group{rows, words};
    return group;
}

}  // namespace inkvault
