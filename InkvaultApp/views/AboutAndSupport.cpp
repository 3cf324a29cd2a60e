/*
 * Turns a bundle's string entries into the wording of the about panel and a ready `mailto:` link.
 * `fromBundleInfo` gathers the entries once, and the text functions then work only from what they
 * are passed. The link builds on the version line and the mail body, which stay plain text until
 * `percentEncoded` handles them at the end.
 */
#include "InkvaultApp/views/AboutAndSupport.hpp"

namespace inkvault {

namespace {

// Absent and empty entries come out alike, so callers have one condition to test.
std::optional<std::string> nonEmpty(const BundleInfo& info, std::string_view key) {
    const auto found = info.find(std::string(key));
    if (found == info.end() || found->second.empty()) {
        return std::nullopt;
    }
    return found->second;
}

bool isUnreserved(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

/// Percent-encodes every byte but the unreserved ones and `alsoKept`.
std::string percentEncoded(std::string_view text, std::string_view alsoKept = {}) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char character : text) {
        // Taken as unsigned because a plain `char` may be signed: a byte such as 0xC3 would turn
        // negative, and its shift would give an index outside `digits`.
        const auto byte = static_cast<unsigned char>(character);
        if (isUnreserved(byte) || alsoKept.find(character) != std::string_view::npos) {
            encoded += character;
        } else {
            encoded += '%';
            // High half first: a space, 0x20, gives `%20`, and the two UTF-8 bytes of é give
            // `%C3%A9`.
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0x0f];
        }
    }
    return encoded;
}

}  // namespace

// Version and build stay optional so that the texts can choose a fallback, while a missing address
// becomes the empty string that `supportMailURL` checks for.
SupportSettings SupportSettings::fromBundleInfo(const BundleInfo& info) {
    return SupportSettings{nonEmpty(info, "CFBundleShortVersionString"), nonEmpty(info, "CFBundleVersion"),
                           nonEmpty(info, supportEmailKey).value_or(""),
                           nonEmpty(info, makerCreditKey).value_or(""),
                           nonEmpty(info, contactNameKey).value_or("")};
}

std::string aboutPanelVersionText(const SupportSettings& settings) {
    return settings.marketingVersion ? "Version " + *settings.marketingVersion : "Development Version";
}

std::string aboutPanelCredits(const SupportSettings& settings) {
    return "Local Word AutoRecovery history for Linux.\n\nMade by: " + settings.makerCredit +
           "\nSupport: " + settings.supportEmail;
}

std::string supportVersionLine(const SupportSettings& settings) {
    // The build shows only without a marketing version: build 412 alone gives "Development build
    // 412".
    if (settings.marketingVersion) {
        return "Version " + *settings.marketingVersion;
    }
    if (settings.build) {
        return "Development build " + *settings.build;
    }
    return "Development build";
}

std::string supportMailBody(const SupportSettings& settings, std::string_view operatingSystemVersion) {
    return "Hi " + settings.supportContactFirstName + "," +
           "\n\nPlease describe the issue you are having with Quillstash." +
           "\n\nVersion: " + supportVersionLine(settings) +
           "\nLinux: " + std::string(operatingSystemVersion) +
           "\n\nWhat were you doing right before the issue happened?" +
           "\n\nWhat did you expect Quillstash to do?" + "\n\nWhat actually happened?" +
           "\n\nPlease include screenshots if they help. Do not include private document contents unless you "
           "are comfortable sharing them." +
           "\n\nThanks.";
}

std::optional<std::string> supportMailURL(const SupportSettings& settings,
                                          std::string_view operatingSystemVersion) {
    if (settings.supportEmail.empty()) {
        return std::nullopt;
    }
    // Only the address keeps `@` and `+`. In the subject and body a `&` becomes `%26`, so text
    // there cannot begin another field of the link.
    return "mailto:" + percentEncoded(settings.supportEmail, "@+") +
           "?subject=" + percentEncoded("Quillstash Support - " + supportVersionLine(settings)) +
           "&body=" + percentEncoded(supportMailBody(settings, operatingSystemVersion));
}

}  // namespace inkvault
