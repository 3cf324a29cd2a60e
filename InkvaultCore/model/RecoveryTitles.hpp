#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/UUID.hpp"

namespace inkvault {

/// Leading texts that Office and this system put before a document's title; compared ignoring
/// letter case, each ends in one blank.
inline constexpr std::array<std::string_view, 3> recoveryTitlePrefixes{
    "autorecovery save of ",
    "inkvault recovery of ",
    "quillstash recovery of ",
};

/// Extensions of scratch copies that are not part of a document's title.
inline constexpr std::array<std::string_view, 3> recoveryScratchExtensions{"asd", "wbk", "tmp"};

/// Extensions of Word templates.
inline constexpr std::array<std::string_view, 3> wordTemplateExtensions{"dot", "dotx", "dotm"};

/// A recovery file's name reduced to its document title.
struct RecoveryBaseTitle {
    std::string title;
    /// True when at least one of `recoveryTitlePrefixes` was removed.
    bool hadRecoveryPrefix = false;

    bool operator==(const RecoveryBaseTitle&) const = default;
};

/// Removes recovery prefixes (repeatedly, ignoring letter case), then scratch extensions and
/// trailing blank-separated numbers (repeatedly), trimming white space after every step. Prefixes
/// are matched by full Unicode case folding, character by character, so the length removed is
/// measured in the original text.
RecoveryBaseTitle normalizedRecoveryBaseTitle(std::string_view name);

/// Decodes percent escapes (when the whole text decodes to valid UTF-8), then removes a
/// "((autorecovered-…))" suffix and an "autorecover", "autorecovery" or "autorecovered" suffix.
/// Nothing when no title is left.
std::optional<std::string> strippedAutoRecoverTitle(std::string_view name);


/// The base title, or the trimmed input when the base title is empty.
std::string normalizedRecoveryDisplayTitle(std::string_view name);

/// True for Word template files and for the extension-less recovery file of the Normal template.
bool isTemplateRecoveryPath(std::string_view path);

/// The title folded to ASCII small letters and digits, every other run of characters turned into
/// one "-", with no "-" at either end. Empty for a title without Latin letters or digits. Folding is
/// ICU's default (not Turkic) case folding, NFD with non-spacing marks removed and root-locale
/// lower-casing, so the slug, and with it a lineage key, is the same in every user locale: a change
/// of locale never splits a history.
std::string recoveryTitleSlug(std::string_view title);

/// The lineage under which all snapshots of one document of one source meet.
class RecoveryHistoryCanonicalization {
  public:
    /// Nothing when the title's slug is empty. The title is used as given: callers pass base titles.
    static std::optional<RecoveryHistoryCanonicalization> canonicalize(const UUID& sourceID,
                                                                       std::string_view title);

    const UUID& sourceID() const { return sourceID_; }
    const std::string& baseTitle() const { return baseTitle_; }
    const std::string& canonicalTitle() const { return canonicalTitle_; }
    /// "<source UUID>::autorecovery-save-of-<slug>".
    const std::string& lineageKey() const { return lineageKey_; }
    /// The slug of the title; never empty.
    const std::string& normalizedBaseComponent() const { return normalizedBaseComponent_; }

    bool operator==(const RecoveryHistoryCanonicalization&) const = default;

  private:
    RecoveryHistoryCanonicalization(const UUID& sourceID, std::string title, std::string slug);

    UUID sourceID_;
    std::string baseTitle_;
    std::string canonicalTitle_;
    std::string lineageKey_;
    std::string normalizedBaseComponent_;
};

}  // namespace inkvault

template <>
struct std::hash<inkvault::RecoveryHistoryCanonicalization> {
    std::size_t operator()(const inkvault::RecoveryHistoryCanonicalization& value) const noexcept;
};
