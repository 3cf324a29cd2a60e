#pragma once

#include <cstdint>
#include <string>

#include "InkvaultApp/cli/CLIActionEnvironment.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// `source scan` (and `admin broker-scan-source`): takes the broker lock under "cli-scan-" when no other
/// process holds it, stages every current candidate of the source's folder and reports the counts. A folder
/// that cannot be opened or read is "source_scan_failed" with the state the scan recorded on the source. When
/// files were staged, the lock is released before the helper or a hidden broker is started, so a new broker
/// can take it at once.
CLISourceScanActionResult runSourceScan(const UUID& sourceID, const CLIRunContext& context,
                                        const CLIActionEnvironment& environment);

/// "Broker staged 3 recovery files.", "Scan skipped 1 Quillstash-managed recovery artifact." or "Broker scan
/// found no recovery candidates to stage.".
std::string sourceScanMessage(const BrokerScanResult& scan);

}  // namespace inkvault
