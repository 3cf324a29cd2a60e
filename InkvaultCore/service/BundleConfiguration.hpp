#pragma once

#include <string_view>

#include "InkvaultCore/store/StoragePaths.hpp"

namespace inkvault {

/// The fixed identifiers and names of the application and its helper, shared by the application,
/// the container and the command line.
namespace InkvaultBundleConfiguration {

/// The application's bundle identifier.
inline constexpr std::string_view appBundleIdentifier = "dev.inkvault.app";
/// The application bundle's file name.
inline constexpr std::string_view appBundleName = "InkvaultApp.app";
/// The helper application's bundle identifier, which is also its login item's identifier.
inline constexpr std::string_view helperBundleIdentifier = "dev.inkvault.monitor";
/// The helper bundle's file name inside the application bundle (`Contents/Library/LoginItems`).
inline constexpr std::string_view helperAppName = "InkvaultMonitor.app";
/// The App Group whose container holds the shared storage root.
inline constexpr std::string_view appGroupIdentifier = "group.dev.inkvault.shared";

}  // namespace InkvaultBundleConfiguration

/// Arguments the application is started with.
namespace InkvaultLaunchArgument {

/// Starts the application as a hidden broker.
inline constexpr std::string_view brokerHiddenMode = "--inkvault-broker-hidden";

}  // namespace InkvaultLaunchArgument

static_assert(InkvaultBundleConfiguration::appGroupIdentifier == StoragePaths::defaultAppGroupID,
              "the storage layout and the bundle configuration name the same App Group");

}  // namespace inkvault
