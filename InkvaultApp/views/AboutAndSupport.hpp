#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "InkvaultApp/views/SoftwareUpdate.hpp"

namespace inkvault {

/// What the About panel and the support mail read: the bundle's information and the build's
/// settings (`InkvaultSupportEmail`, `InkvaultMakerCredit`, `InkvaultSupportContactName`).
struct SupportSettings {
    static constexpr std::string_view supportEmailKey = "InkvaultSupportEmail";
    static constexpr std::string_view makerCreditKey = "InkvaultMakerCredit";
    static constexpr std::string_view contactNameKey = "InkvaultSupportContactName";

    std::optional<std::string> marketingVersion;
    std::optional<std::string> build;
    std::string supportEmail;
    std::string makerCredit;
    std::string supportContactFirstName;

    /// From the bundle's information; a key counts only with a non-empty text.
    static SupportSettings fromBundleInfo(const BundleInfo& info);
};

/// "Version <marketing version>", or "Development Version" without one.
std::string aboutPanelVersionText(const SupportSettings& settings);
/// The About panel's credits: the product line, the maker and the support address.
std::string aboutPanelCredits(const SupportSettings& settings);

/// "Version <marketing version>" (the build left out), else "Development build <build>", else
/// "Development build".
std::string supportVersionLine(const SupportSettings& settings);
/// The support mail's body, naming the version and the operating system.
std::string supportMailBody(const SupportSettings& settings, std::string_view operatingSystemVersion);
/// `mailto:<address>?subject=…&body=…` with both values percent-encoded; none without an address.
std::optional<std::string> supportMailURL(const SupportSettings& settings,
                                          std::string_view operatingSystemVersion);

}  // namespace inkvault
