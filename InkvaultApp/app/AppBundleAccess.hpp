#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace inkvault {

/// The version texts of an application bundle's information file.
struct BundleVersion {
    /// "CFBundleShortVersionString", when it is text.
    std::optional<std::string> shortVersion;
    /// "CFBundleVersion", when it is text.
    std::optional<std::string> build;

    bool operator==(const BundleVersion&) const = default;
};

/// What the application model reads of application bundles: where the running program's bundle
/// lies and the versions of installed bundles. Any thread may call it.
class AppBundleAccess {
  public:
    virtual ~AppBundleAccess() = default;

    /// The running program's bundle folder (`<bundle>` of `<bundle>/Contents/MacOS/<name>`), or the
    /// executable's own folder when it runs outside a bundle; standardized.
    virtual std::filesystem::path mainBundleURL() const = 0;
    /// The running program's executable, when it can be found.
    virtual std::optional<std::filesystem::path> mainExecutableURL() const = 0;
    /// The versions of the bundle at `url`; none when it cannot be opened as a bundle.
    virtual std::optional<BundleVersion> bundleVersion(const std::filesystem::path& url) const = 0;
};

}  // namespace inkvault
