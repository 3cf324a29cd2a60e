/*
 * Answers update requests with a modal alert and judges whether bundle information describes a
 * valid updater configuration. A request passes from the controller to the guard, then to the
 * alert, and back to the guard, all within one call. The guard combines a flag with a delayed
 * release on the main executor, and both activating and releasing it keep the two in step. The
 * configuration check is a separate path that reads trimmed values from the bundle map and tests
 * them one after another.
 */
#include "InkvaultApp/views/SoftwareUpdate.hpp"

#include <algorithm>

#include "platform/Base64.hpp"

namespace inkvault {

// The constructor is private, so `std::make_shared` could not reach it. Shared ownership is
// required because `activate` calls `weak_from_this`, which yields an empty pointer for an object
// no `shared_ptr` owns.
std::shared_ptr<SoftwareUpdatePresentationGuard> SoftwareUpdatePresentationGuard::create(
    MainExecutor& mainExecutor, std::function<void()> bringToFront) {
    return std::shared_ptr<SoftwareUpdatePresentationGuard>(
        new SoftwareUpdatePresentationGuard(mainExecutor, std::move(bringToFront)));
}

void SoftwareUpdatePresentationGuard::activate() {
    // Without this cancel, an earlier timer would end a later activation too soon: with
    // activations at 0 s and 200 s, the release would come at 300 s instead of 500 s.
    if (failsafeRelease_) {
        failsafeRelease_->cancel();
    }
    // Set before the callback runs, so code that asks `isActive` from within it already sees true.
    isActive_ = true;
    bringToFront_();
    // The weak reference keeps a pending timer from extending the guard's life; if the guard is
    // gone, the task does nothing.
    failsafeRelease_ = mainExecutor_.postAfter(failsafeDelay, [weak = weak_from_this()] {
        if (const auto guard = weak.lock()) {
            guard->release();
        }
    });
}

// May be called repeatedly or without an activation; it then just clears the flag again. The
// fail-safe timer ends up here as well.
void SoftwareUpdatePresentationGuard::release() {
    if (failsafeRelease_) {
        failsafeRelease_->cancel();
        failsafeRelease_.reset();
    }
    isActive_ = false;
}

SoftwareUpdateController::SoftwareUpdateController(
    const BundleInfo& info, std::string builtInFeedURL,
    std::shared_ptr<SoftwareUpdatePresentationGuard> presentationGuard, Alerts& alerts)
    : presentationGuard_(std::move(presentationGuard)), alerts_(alerts) {
    // A configured build would create its updater here; this build has no update framework, so
    // whatever the bundle says, no updater exists and no check ever runs.
    static_cast<void>(isUpdaterConfigured(info, builtInFeedURL));
}

void SoftwareUpdateController::checkForUpdates() {
    showUpdatesUnavailableAlert();
}

void SoftwareUpdateController::showUpdatesUnavailableAlert() {
    // The guard is used without a null check, so the controller must be constructed with one.
    presentationGuard_->activate();
    alerts_.show(updatesUnavailableAlert());
    presentationGuard_->release();
}

AlertContent SoftwareUpdateController::updatesUnavailableAlert() {
    return AlertContent{
        AlertContent::Style::informational,
        "Quillstash updates are unavailable in this build.",
        "This copy was built without a valid " + std::string(frameworkName) +
            " update signing key. Install a signed Quillstash release to check for updates in the app.",
        {"OK"}};
}

namespace {

bool isTrimmedSpace(char character) {
    // White space and line breaks, as the desktop trims them.
    return character == ' ' || character == '\t' || character == '\n' || character == '\r' ||
           character == '\v' || character == '\f';
}

// A scheme has to start with a letter: "a1" passes, "1a" does not.
bool isSchemeCharacter(char character, bool first) {
    const bool letter = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z');
    if (first) {
        return letter;
    }
    return letter || (character >= '0' && character <= '9') || character == '+' || character == '-' ||
           character == '.';
}

/// The scheme of an absolute URL (RFC 3986: a scheme, a colon, then no spaces or control
/// characters); none when the text is no such URL.
std::optional<std::string_view> urlScheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    for (std::size_t index = 0; index < colon; ++index) {
        if (!isSchemeCharacter(text[index], index == 0)) {
            return std::nullopt;
        }
    }
    // Covers the whole text, not just the scheme. The cast matters where `char` is signed: byte
    // 0xC3 would otherwise be -61 and be taken for a control character.
    const bool clean = std::none_of(text.begin(), text.end(), [](char character) {
        const auto byte = static_cast<unsigned char>(character);
        return byte <= 0x20 || byte == 0x7f || character == '"' || character == '<' || character == '>' ||
               character == '\\' || character == '^' || character == '`' || character == '{' ||
               character == '|' || character == '}';
    });
    if (!clean) {
        return std::nullopt;
    }
    // The result points into the caller's text and must not outlive it.
    return text.substr(0, colon);
}

}  // namespace

std::optional<std::string> SoftwareUpdateController::infoPlistString(std::string_view key,
                                                                     const BundleInfo& info) {
    const auto found = info.find(std::string(key));
    if (found == info.end()) {
        return std::nullopt;
    }
    // Trimming only narrows a view of the map's value; the text is copied once, at the end.
    std::string_view value = found->second;
    while (!value.empty() && isTrimmedSpace(value.front())) {
        value.remove_prefix(1);
    }
    while (!value.empty() && isTrimmedSpace(value.back())) {
        value.remove_suffix(1);
    }
    if (value.empty() || value.find("$(") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(value);
}

bool SoftwareUpdateController::isUpdaterConfigured(const BundleInfo& info, std::string_view builtInFeedURL) {
    const auto feed = infoPlistString(feedURLKey, info);
    if (!feed) {
        return false;
    }
    const auto scheme = urlScheme(*feed);
    // The comparison is case-sensitive, so "HTTPS" is refused.
    if (!scheme || *scheme != "https") {
        return false;
    }
    // The built-in address is compared untrimmed and byte for byte, so even a differing trailing
    // slash fails.
    if (!urlScheme(builtInFeedURL) || *feed != builtInFeedURL) {
        return false;
    }
    const auto key = infoPlistString(publicKeyKey, info);
    if (!key) {
        return false;
    }
    const auto decoded = base64Decode(*key);
    // A key of 32 bytes takes 44 base64 characters, the last one being padding.
    return decoded && decoded->size() == 32;
}

}  // namespace inkvault
