/*
 * Counts the accesses started on each path and keeps running totals of starts and stops, all
 * behind one mutex; a start only checks the path before it counts.
 */
#include "platform/SecurityScope.hpp"

#include <sys/stat.h>

namespace inkvault {

bool SecurityScopeRegistry::permitsAccess(const std::filesystem::path& path) const {
    struct stat info {};
    return path.is_absolute() && ::stat(path.c_str(), &info) == 0;
}

bool SecurityScopeRegistry::startAccessing(const std::filesystem::path& path) {
    // Asked before the lock is taken, so an override runs without the mutex held.
    if (!permitsAccess(path)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    // The key is the path's text as given, so /a and /a/ are counted apart.
    ++active_[path.native()];
    ++counts_.starts;
    return true;
}

void SecurityScopeRegistry::stopAccessing(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    ++counts_.stops;
    const auto entry = active_.find(path.native());
    if (entry == active_.end()) {
        ++counts_.unbalancedStops;
        return;
    }
    // An entry is erased at zero, so a found count is at least 1 and cannot wrap: after two
    // starts, stops give 1, then erased, then unbalanced.
    if (--entry->second == 0) {
        active_.erase(entry);
    }
}

std::size_t SecurityScopeRegistry::activeCount(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    const auto entry = active_.find(path.native());
    return entry == active_.end() ? 0 : entry->second;
}

std::size_t SecurityScopeRegistry::activeCount() const {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& [path, count] : active_) {
        total += count;
    }
    return total;
}

SecurityScopeRegistry::Counts SecurityScopeRegistry::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

SecurityScopeRegistry& SecurityScopeRegistry::shared() {
    static SecurityScopeRegistry registry;
    return registry;
}

}  // namespace inkvault
