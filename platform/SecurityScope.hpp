#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace inkvault {

/// Security-scoped access to folders. Linux grants folder access through permissions alone, so a
/// start grants nothing: the registry counts every start and stop per path, so that an access that
/// is never stopped, or stopped twice, shows.
class SecurityScopeRegistry {
  public:
    struct Counts {
        std::size_t starts = 0;
        std::size_t stops = 0;
        /// Stops for a path with no started access left.
        std::size_t unbalancedStops = 0;

        bool operator==(const Counts&) const = default;
    };

    virtual ~SecurityScopeRegistry() = default;

    /// Starts access on the path; false (nothing started) when `permitsAccess` refuses it.
    bool startAccessing(const std::filesystem::path& path);

    /// Ends one access started on the path. A stop with no started access left on the path is
    /// counted as unbalanced and otherwise ignored.
    void stopAccessing(const std::filesystem::path& path);

    /// Accesses started on the path and not yet stopped.
    std::size_t activeCount(const std::filesystem::path& path) const;
    /// Accesses started and not yet stopped, over all paths.
    std::size_t activeCount() const;
    Counts counts() const;

    /// The process's registry.
    static SecurityScopeRegistry& shared();

  protected:
    /// Whether access may start: the path is absolute and something exists there.
    virtual bool permitsAccess(const std::filesystem::path& path) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> active_;
    Counts counts_;
};

}  // namespace inkvault
