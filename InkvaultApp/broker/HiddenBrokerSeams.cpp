/*
 * Stands in for the desktop in a process without a window: bundle lookups are answered from disk,
 * while power events, folder panels and the clipboard get empty answers. A refused panel or copy
 * leaves a line in the system log, and the caller carries on as if the user had cancelled. The
 * main bundle is fixed at construction, whereas another bundle's version is read anew on each
 * call.
 */
#include "InkvaultApp/broker/HiddenBrokerSeams.hpp"

#include <system_error>

#include "platform/SystemLog.hpp"

namespace inkvault {
namespace {

ApplicationBundle runningProgramBundle() {
    if (auto bundle = ApplicationBundle::main()) {
        return std::move(*bundle);
    }
    // With the error code, a working directory that cannot be read gives an empty path instead of
    // an exception.
    std::error_code ignored;
    return ApplicationBundle(std::filesystem::current_path(ignored), std::nullopt, {});
}

void noteRefusal(std::string_view message) {
    SystemLogger(std::string(diagnosticsLogSubsystem), "hidden_broker").standard(message);
}

}  // namespace

ProgramBundleAccess::ProgramBundleAccess() : ProgramBundleAccess(runningProgramBundle()) {}

ProgramBundleAccess::ProgramBundleAccess(ApplicationBundle mainBundle) : mainBundle_(std::move(mainBundle)) {}

std::filesystem::path ProgramBundleAccess::mainBundleURL() const {
    return mainBundle_.bundleURL();
}

std::optional<std::filesystem::path> ProgramBundleAccess::mainExecutableURL() const {
    return mainBundle_.executableURL();
}

std::optional<BundleVersion> ProgramBundleAccess::bundleVersion(const std::filesystem::path& url) const {
    std::error_code error;
    // A missing path also ends here, without throwing. A directory whose information lacks a key
    // still gives a `BundleVersion`, with that field empty.
    if (!std::filesystem::is_directory(url, error)) {
        return std::nullopt;
    }
    const auto information =
        ApplicationBundle::readInformationFile(url / "Contents" / ApplicationBundle::informationFileName);
    const auto text = [&](std::string_view key) -> std::optional<std::string> {
        const auto found = information.find(std::string(key));
        return found != information.end() ? std::optional(found->second) : std::nullopt;
    };
    return BundleVersion{text(ApplicationBundle::shortVersionKey), text(ApplicationBundle::versionKey)};
}

std::unique_ptr<PowerEventSource::Subscription> NoPowerEvents::subscribe(PowerEvent, std::function<void()>) {
    // The callback is dropped and so never runs; the caller still gets a non-null subscription to
    // hold.
    return std::make_unique<Subscription>();
}

std::optional<std::filesystem::path> NoUserInteraction::chooseFolder(const FolderPanel& panel) {
    noteRefusal("[diag] hidden_broker: no folder panel in a process without a window; cancelled \"" +
                panel.message + "\"");
    return std::nullopt;
}

void NoUserInteraction::setString(const std::string&) {
    noteRefusal("[diag] hidden_broker: no clipboard in a process without a window; the text was not copied");
}

}  // namespace inkvault
