#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"

#include "platform/FileManager.hpp"

namespace inkvault {

/// Which document history one capture joins, and why.
struct BindingDecision {
    std::string title;
    BindingState bindingState = BindingState::unbound;
    std::optional<std::string> lineageKey;
    /// The rule that decided.
    std::string method;
    std::string reasonCode;
    /// {"reason":"<method>"}, without blanks.
    std::optional<std::string> serializedEvidence;

    bool operator==(const BindingDecision&) const = default;
};

/// Chooses the history of a capture from the candidate's name, the source's identifier and type
/// and, for Excel's random recovery names only, the workbook's shared strings (read through its
/// `FileManager`). Has no state.
class BindingEngine {
  public:
    /// `fileManager` must outlive the engine.
    explicit BindingEngine(const FileManager& fileManager = FileManager::defaultManager())
        : fileManager_(&fileManager) {}

    /// Content larger than this is not opened to find an Excel workbook's identity.
    static constexpr std::size_t maxContentSize = 25'000'000;

    /// The first rule that applies, in this order:
    /// 1. an Excel folder's random recovery name ("~ar3C1B.xar"): the identity in the content's
    ///    shared strings, under the canonical lineage key;
    /// 2. a recovery file name (a known recovery prefix, or for Excel and PowerPoint folders a
    ///    name left once AutoRecover suffixes are removed): its title, under the canonical key;
    /// 3. a base name with a slug: the base name, under "<source id>::<slug>";
    /// 4. otherwise unbound, without a key.
    /// `contentURL` is read for rule 1 (the candidate itself when absent). Never fails: a content
    /// file that cannot be read (or is a symbolic link, not a regular file, too large, not a ZIP
    /// archive or without an identity) only makes rule 1 not apply.
    BindingDecision decision(const std::filesystem::path& candidateURL,
                             const std::optional<std::filesystem::path>& contentURL,
                             const RecoverySource& source) const;

  private:
    const FileManager* fileManager_;
};

}  // namespace inkvault
