/*
 * Finds which watched folders contain the paths that changed, and holds the sorting helpers this
 * relies on. The router's constructor orders its folders longest path first and then derives one
 * normalized path per folder at the same index. A lookup normalizes each changed path the same
 * way, so canonically equivalent spellings match, and takes the first folder that contains it.
 */
#include "InkvaultCore/watch/WatchPathRouter.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <string_view>

#include "InkvaultCore/model/UnicodeText.hpp"

namespace inkvault {
namespace {

/// The path with each component in normalization form C, so that canonically equivalent paths have
/// the same bytes. Linux file names are bytes: a component that is not UTF-8 is kept as it is, so
/// that two different names never become equal.
std::string canonicalPath(std::string_view path) {
    // ASCII text is already in normalization form C, so it needs no splitting.
    if (isASCII(path)) {
        return std::string(path);
    }
    std::string result;
    result.reserve(path.size());
    std::size_t start = 0;
    // The bound is inclusive so that the empty component after a trailing slash still gets its
    // turn. Without a further slash, `slash` becomes the path's size and `start` moves one past
    // it, which ends the loop.
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, slash - start);
        result += isValidUTF8(component) ? nfcNormalized(component) : std::string(component);
        if (slash < path.size()) {
            result += '/';
        }
        start = slash + 1;
    }
    return result;
}

/// The extended grapheme clusters of a path; an ASCII path without a carriage return has one per byte.
std::size_t graphemeClusterCount(std::string_view text) {
    // A carriage return followed by a line feed is one cluster, so bytes can't be counted when one
    // is present.
    if (isASCII(text) && text.find('\r') == std::string_view::npos) {
        return text.size();
    }
    return textEngine().graphemeClusterCount(text).value_or(text.size());
}

}  // namespace

void sortedLongestPathFirst(std::vector<WatchedDirectory>& directories) {
    std::vector<std::size_t> lengths;
    lengths.reserve(directories.size());
    for (const auto& directory : directories) {
        lengths.push_back(graphemeClusterCount(directory.directoryURL.native()));
    }
    std::vector<std::size_t> order(directories.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorting indices keeps `lengths` aligned with the unmoved directories; folders of equal
    // length keep their given order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t lhs, std::size_t rhs) { return lengths[lhs] > lengths[rhs]; });
    std::vector<WatchedDirectory> sorted;
    sorted.reserve(directories.size());
    for (const std::size_t index : order) {
        sorted.push_back(std::move(directories[index]));
    }
    directories = std::move(sorted);
}

void sortedByPath(std::vector<std::filesystem::path>& urls) {
    // UTF-8 byte order of the normalized text is the order of its Unicode scalar values.
    std::vector<std::string> keys;
    keys.reserve(urls.size());
    for (const auto& url : urls) {
        keys.push_back(canonicalPath(url.native()));
    }
    std::vector<std::size_t> order(urls.size());
    std::iota(order.begin(), order.end(), 0);
    // Paths with equal keys, such as two spellings of one name, keep their given order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t lhs, std::size_t rhs) { return keys[lhs] < keys[rhs]; });
    std::vector<std::filesystem::path> sorted;
    sorted.reserve(urls.size());
    for (const std::size_t index : order) {
        sorted.push_back(std::move(urls[index]));
    }
    urls = std::move(sorted);
}

WatchPathRouter::WatchPathRouter(std::vector<WatchedDirectory> directories)
    : directories_(std::move(directories)) {
    // Must come before the loop below, because `sourceIDs` pairs both lists by index.
    sortedLongestPathFirst(directories_);
    normalizedPaths_.reserve(directories_.size());
    for (const auto& directory : directories_) {
        normalizedPaths_.push_back(canonicalPath(directory.directoryURL.native()));
    }
}

std::unordered_set<UUID> WatchPathRouter::sourceIDs(const std::vector<std::string>& changedPaths) const {
    std::unordered_set<UUID> sources;
    for (const auto& changedPath : changedPaths) {
        const std::string path = canonicalPath(changedPath);
        for (std::size_t index = 0; index < normalizedPaths_.size(); ++index) {
            const std::string& folder = normalizedPaths_[index];
            // For the folder "/a/b", "/a/b/c" is inside but "/a/bc" is not, since its byte 4 is
            // "c". A folder ending in a slash, such as "/", needs no further separator. Equality
            // is tested first, so `path[folder.size()]` is reached only when the path is longer.
            const bool inside = path == folder || (!folder.empty() && path.starts_with(folder) &&
                                                   (folder.back() == '/' || path[folder.size()] == '/'));
            if (inside) {
                sources.insert(directories_[index].sourceID);
                // With "/a" and "/a/b" both watched, a change in "/a/b/c" goes to the source of
                // "/a/b" alone.
                break;
            }
        }
    }
    return sources;
}

}  // namespace inkvault

// Mixes the identifier and the folder, so entries that count as equal must agree in both.
std::size_t std::hash<inkvault::WatchedDirectory>::operator()(
    const inkvault::WatchedDirectory& directory) const noexcept {
    const std::size_t first = std::hash<inkvault::UUID>{}(directory.sourceID);
    const std::size_t second = std::filesystem::hash_value(directory.directoryURL);
    return first ^ (second + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
}
