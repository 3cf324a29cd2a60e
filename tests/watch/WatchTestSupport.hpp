#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "InkvaultCore/watch/WatchBackend.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "platform/UUID.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

/// A backend that records what it is asked to watch and lets a test report activity, as the real
/// backends do from their own thread.
class RecordingWatchBackend final : public WatchBackend {
  public:
    void installWatchedDirectories(const std::vector<WatchedDirectory>& directories,
                                   WatchEventHandler eventHandler) override {
        std::lock_guard lock(mutex_);
        installs_.push_back(directories);
        handler_ = std::move(eventHandler);
    }

    void stop() override {
        std::lock_guard lock(mutex_);
        ++stops_;
        handler_ = nullptr;
    }

    /// Calls the installed handler, if any; false without one.
    bool report(std::vector<UUID> sourceIDs) {
        WatchEventHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (!handler) {
            return false;
        }
        handler(std::move(sourceIDs));
        return true;
    }

    std::vector<std::vector<WatchedDirectory>> installs() const {
        std::lock_guard lock(mutex_);
        return installs_;
    }

    int stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::vector<WatchedDirectory>> installs_;
    WatchEventHandler handler_;
    int stops_ = 0;
};

/// A file manager whose file systems have the room a test gives them, once it gives one.
class RoomFileManager final : public FaultInjectingFileManager {
  public:
    std::optional<FileSystemSpace> fileSystemSpace(const std::filesystem::path& path) const override {
        const std::lock_guard lock(mutex_);
        if (!available_) {
            return FaultInjectingFileManager::fileSystemSpace(path);
        }
        FileSystemSpace space;
        space.mountPoint = "/";
        space.totalBytes = totalBytes;
        space.availableBytes = *available_;
        return space;
    }
    void setAvailable(std::uint64_t bytes) {
        const std::lock_guard lock(mutex_);
        available_ = bytes;
    }

    static constexpr std::uint64_t totalBytes = 24 * 1024 * 1024;

  private:
    mutable std::mutex mutex_;
    std::optional<std::uint64_t> available_;
};

/// The file names of a folder's entries, sorted.
inline std::vector<std::string> fileNamesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (std::filesystem::directory_iterator it(folder, ignored), end; !ignored && it != end;
         it.increment(ignored)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

/// The staged copies in a staging folder, sorted: its files but the broker's hidden records.
inline std::vector<std::string> stagedCopyFiles(const std::filesystem::path& staging) {
    auto names = fileNamesIn(staging);
    std::erase_if(names, [](const std::string& name) { return name.starts_with("."); });
    return names;
}

}  // namespace inkvault::testing
