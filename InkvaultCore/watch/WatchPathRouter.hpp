#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/UUID.hpp"

namespace inkvault {

/// A watched folder and the recovery source it belongs to.
struct WatchedDirectory {
    UUID sourceID;
    std::filesystem::path directoryURL;

    bool operator==(const WatchedDirectory&) const = default;
};

/// Sorts in place by the number of user-perceived characters of the folders' paths, longest first;
/// folders of equal length keep their order.
void sortedLongestPathFirst(std::vector<WatchedDirectory>& directories);

/// Sorts in place, ascending by path text compared as Unicode text (canonically equivalent paths
/// are equal; byte order for plain ASCII); equal paths keep their order.
void sortedByPath(std::vector<std::filesystem::path>& urls);

/// Maps changed paths to the recovery sources whose folders hold them.
class WatchPathRouter {
  public:
    WatchPathRouter() = default;
    /// Keeps the folders sorted by `sortedLongestPathFirst`.
    explicit WatchPathRouter(std::vector<WatchedDirectory> directories);

    const std::vector<WatchedDirectory>& directories() const { return directories_; }

    /// The sources of the changed paths: each path goes to the first folder, longest first, that is
    /// the path itself or holds it. Paths compare under Unicode canonical equivalence; a path in no
    /// folder is ignored.
    std::unordered_set<UUID> sourceIDs(const std::vector<std::string>& changedPaths) const;

    bool operator==(const WatchPathRouter& other) const { return directories_ == other.directories_; }

  private:
    std::vector<WatchedDirectory> directories_;
    /// The folders' paths in a canonical form, in the order of `directories_`.
    std::vector<std::string> normalizedPaths_;
};

}  // namespace inkvault

template <>
struct std::hash<inkvault::WatchedDirectory> {
    std::size_t operator()(const inkvault::WatchedDirectory& directory) const noexcept;
};
