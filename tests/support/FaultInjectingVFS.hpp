#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace inkvault::testing {

/// SQLite's default file-system layer with faults on demand, for tests of full disks and I/O
/// errors. While it lives it is SQLite's default layer, so every connection opened meanwhile goes
/// through it (close them before it goes). Once a fault is injected, every read, write or sync of
/// a file whose path ends with the given text fails with the given result code, until the fault
/// is cleared. One at a time.
class FaultInjectingVFS {
  public:
    enum class Operation { read, write, sync };

    FaultInjectingVFS();
    ~FaultInjectingVFS();
    FaultInjectingVFS(const FaultInjectingVFS&) = delete;
    FaultInjectingVFS& operator=(const FaultInjectingVFS&) = delete;

    /// From now on, `operation` on files whose path ends with `pathSuffix` fails with
    /// `resultCode` (such as SQLITE_FULL or SQLITE_IOERR_READ). Replaces the previous fault.
    void inject(Operation operation, std::string pathSuffix, int resultCode);
    void clear();
    /// How many calls the current fault has failed.
    int failures() const;

    /// Called with each read, write and sync and the file's path, before the call (and before a
    /// fault strikes it), on the calling thread; an empty function stops the calls.
    using Observer = std::function<void(Operation operation, std::string_view path)>;
    void observe(Observer observer);
};

}  // namespace inkvault::testing
