#pragma once

#include <filesystem>
#include <functional>

namespace inkvault {

enum class OfficeRecoveryApplication;
enum class OfficeRecoveryHandoffMode;

/// The application's way of handing a placed recovery file to its Office application: open the
/// file with it, or only launch the application. Blocks until the application answered; true when
/// it reports that it opened the file (or launched). Any thread may call it.
using OpenOfficeFile =
    std::function<bool(const std::filesystem::path& artifactURL, OfficeRecoveryApplication application,
                       OfficeRecoveryHandoffMode handoffMode)>;

}  // namespace inkvault
