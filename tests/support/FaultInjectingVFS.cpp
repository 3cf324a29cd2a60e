/*
 * Wraps SQLite's default VFS in a shim that can fail reads, writes and syncs on request.
 * Construction fills the shim's function tables and registers it as the default; from then on
 * SQLite opens files through it, and each opened file carries a second file that belongs to the
 * real VFS. Reads, writes and syncs first pass a common check that tells the observer and looks up
 * the fault, while other calls go straight through. SQLite's callbacks are plain functions, so
 * everything they need sits in one process-wide state, which is why a single instance may live at
 * a time.
 */
#include "tests/support/FaultInjectingVFS.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <sqlite3.h>

namespace inkvault::testing {
namespace {

// The one active fault; operation and path ending must both match for it to strike.
struct Fault {
    FaultInjectingVFS::Operation operation;
    std::string pathSuffix;
    int resultCode;
};

// The mutex guards the fault, the counter, the observer and the installed flag. SQLite keeps
// pointers to the shim and the method table, so they live here and not in the test's object.
struct State {
    std::mutex mutex;
    std::optional<Fault> fault;
    int failures = 0;
    FaultInjectingVFS::Observer observer;
    sqlite3_vfs* real = nullptr;
    sqlite3_vfs shim{};
    sqlite3_io_methods methods{};
    bool installed = false;
};

// Built on first use and kept until the process ends, so the pointers SQLite holds stay valid
// between instances.
State& state() {
    static State shared;
    return shared;
}

/// A file of the layer: SQLite's file header, then the real layer's file right behind it.
struct File {
    // Has to stay the first member: SQLite sees only a sqlite3_file pointer, and the casts in this
    // layer rely on both addresses being equal.
    sqlite3_file base;
    sqlite3_file* real;
    // A copy of the name for matching and observing; the real VFS gets the full name.
    char path[512];
};

sqlite3_file* real(sqlite3_file* file) {
    return reinterpret_cast<File*>(file)->real;
}

/// The injected result code for `operation` on `file`, or SQLITE_OK; tells the observer first.
int injected(sqlite3_file* file, FaultInjectingVFS::Operation operation) {
    auto& shared = state();
    FaultInjectingVFS::Observer observer;
    {
        std::lock_guard lock(shared.mutex);
        // Copied so that it runs without the lock: the observer may itself inject or clear a
        // fault, which would deadlock on this mutex otherwise.
        observer = shared.observer;
    }
    if (observer) {
        observer(operation, reinterpret_cast<File*>(file)->path);
    }
    // The fault is looked up after the observer has run, so one that the observer injects can
    // already strike this very call.
    std::lock_guard lock(shared.mutex);
    if (!shared.fault || shared.fault->operation != operation) {
        return SQLITE_OK;
    }
    // With the ending "-wal", "/tmp/a.db-wal" matches and "/tmp/a.db" does not.
    if (!std::string_view(reinterpret_cast<File*>(file)->path).ends_with(shared.fault->pathSuffix)) {
        return SQLITE_OK;
    }
    ++shared.failures;
    return shared.fault->resultCode;
}

int fileClose(sqlite3_file* file) {
    return real(file)->pMethods->xClose(real(file));
}
int fileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    // A fault returns before the real layer is reached, so the buffer is left untouched and no I/O
    // takes place; writes and syncs work the same way.
    if (const int fault = injected(file, FaultInjectingVFS::Operation::read)) {
        return fault;
    }
    return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
}
int fileWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    if (const int fault = injected(file, FaultInjectingVFS::Operation::write)) {
        return fault;
    }
    return real(file)->pMethods->xWrite(real(file), buffer, amount, offset);
}
// Truncation is neither observed nor failed, so a full-disk fault on writes still lets SQLite
// shrink a file.
int fileTruncate(sqlite3_file* file, sqlite3_int64 size) {
    return real(file)->pMethods->xTruncate(real(file), size);
}
int fileSync(sqlite3_file* file, int flags) {
    if (const int fault = injected(file, FaultInjectingVFS::Operation::sync)) {
        return fault;
    }
    return real(file)->pMethods->xSync(real(file), flags);
}
int fileSize(sqlite3_file* file, sqlite3_int64* size) {
    return real(file)->pMethods->xFileSize(real(file), size);
}
int fileLock(sqlite3_file* file, int level) {
    return real(file)->pMethods->xLock(real(file), level);
}
int fileUnlock(sqlite3_file* file, int level) {
    return real(file)->pMethods->xUnlock(real(file), level);
}
int fileCheckReservedLock(sqlite3_file* file, int* reserved) {
    return real(file)->pMethods->xCheckReservedLock(real(file), reserved);
}
int fileControl(sqlite3_file* file, int operation, void* argument) {
    return real(file)->pMethods->xFileControl(real(file), operation, argument);
}
int fileSectorSize(sqlite3_file* file) {
    return real(file)->pMethods->xSectorSize(real(file));
}
int fileDeviceCharacteristics(sqlite3_file* file) {
    return real(file)->pMethods->xDeviceCharacteristics(real(file));
}
// The shared-memory calls serve the index of WAL mode; what SQLite does in that memory is not seen
// as reads or writes.
int fileShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** address) {
    return real(file)->pMethods->xShmMap(real(file), region, size, extend, address);
}
int fileShmLock(sqlite3_file* file, int offset, int count, int flags) {
    return real(file)->pMethods->xShmLock(real(file), offset, count, flags);
}
void fileShmBarrier(sqlite3_file* file) {
    real(file)->pMethods->xShmBarrier(real(file));
}
int fileShmUnmap(sqlite3_file* file, int deleteFlag) {
    return real(file)->pMethods->xShmUnmap(real(file), deleteFlag);
}
// Pages fetched through a memory map do not pass the read check, so neither observer nor fault
// sees them.
int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer) {
    return real(file)->pMethods->xFetch(real(file), offset, amount, pointer);
}
int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
    return real(file)->pMethods->xUnfetch(real(file), offset, pointer);
}

// Takes no lock: the pointer is set before the shim is registered, hence before SQLite can call
// in.
sqlite3_vfs* realVFS() {
    return state().real;
}

int vfsOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* shimFile = reinterpret_cast<File*>(file);
    // The real file starts right after the shim's header, in the extra room that szOsFile asks
    // SQLite to allocate.
    shimFile->real = reinterpret_cast<sqlite3_file*>(shimFile + 1);
    shimFile->path[0] = '\0';
    if (name != nullptr) {
        // Keeps at most 511 bytes plus the terminator; a longer path loses its end, and the suffix
        // is compared with what is left.
        const std::size_t length = std::min(std::strlen(name), sizeof shimFile->path - 1);
        std::memcpy(shimFile->path, name, length);
        shimFile->path[length] = '\0';
    }
    // The real VFS receives its own pointer, not the shim's, because its functions may look into
    // their own structure.
    const int opened = realVFS()->xOpen(realVFS(), name, shimFile->real, flags, outFlags);
    if (opened != SQLITE_OK) {
        if (shimFile->real->pMethods != nullptr) {
            shimFile->real->pMethods->xClose(shimFile->real);
        }
        // SQLite takes a null method table as a file that needs no close; the real half has been
        // closed just above.
        shimFile->base.pMethods = nullptr;
        return opened;
    }
    shimFile->base.pMethods = &state().methods;
    return SQLITE_OK;
}
int vfsDelete(sqlite3_vfs*, const char* name, int syncDirectory) {
    return realVFS()->xDelete(realVFS(), name, syncDirectory);
}
int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* result) {
    return realVFS()->xAccess(realVFS(), name, flags, result);
}
int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* output) {
    return realVFS()->xFullPathname(realVFS(), name, size, output);
}
void* vfsDlOpen(sqlite3_vfs*, const char* name) {
    return realVFS()->xDlOpen(realVFS(), name);
}
void vfsDlError(sqlite3_vfs*, int size, char* message) {
    realVFS()->xDlError(realVFS(), size, message);
}
// Returns a pointer to a function without parameters, hence the nested declarator that SQLite's
// interface prescribes.
void (*vfsDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return realVFS()->xDlSym(realVFS(), handle, symbol);
}
void vfsDlClose(sqlite3_vfs*, void* handle) {
    realVFS()->xDlClose(realVFS(), handle);
}
int vfsRandomness(sqlite3_vfs*, int size, char* output) {
    return realVFS()->xRandomness(realVFS(), size, output);
}
int vfsSleep(sqlite3_vfs*, int microseconds) {
    return realVFS()->xSleep(realVFS(), microseconds);
}
int vfsCurrentTime(sqlite3_vfs*, double* time) {
    return realVFS()->xCurrentTime(realVFS(), time);
}
int vfsGetLastError(sqlite3_vfs*, int size, char* message) {
    return realVFS()->xGetLastError(realVFS(), size, message);
}
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* time) {
    return realVFS()->xCurrentTimeInt64(realVFS(), time);
}

}  // namespace

FaultInjectingVFS::FaultInjectingVFS() {
    auto& shared = state();
    std::lock_guard lock(shared.mutex);
    if (shared.installed) {
        throw std::logic_error("only one FaultInjectingVFS at a time");
    }
    // Has to come before the registration below; afterwards the default would be the shim itself
    // and each call would recurse.
    shared.real = sqlite3_vfs_find(nullptr);
    // Version 2 is the first with xCurrentTimeInt64, which the shim forwards.
    if (shared.real == nullptr || shared.real->iVersion < 2) {
        throw std::runtime_error("no default SQLite VFS to wrap");
    }
    auto& shim = shared.shim;
    shim = sqlite3_vfs{};
    shim.iVersion = 2;
    // SQLite allocates this many bytes per file. With 8-byte pointers File takes 8 + 8 + 512 =
    // 528, so a real size of 120 would give 648.
    shim.szOsFile = static_cast<int>(sizeof(File)) + shared.real->szOsFile;
    shim.mxPathname = shared.real->mxPathname;
    shim.zName = "inkvault-fault-injection";
    shim.xOpen = vfsOpen;
    shim.xDelete = vfsDelete;
    shim.xAccess = vfsAccess;
    shim.xFullPathname = vfsFullPathname;
    shim.xDlOpen = vfsDlOpen;
    shim.xDlError = vfsDlError;
    shim.xDlSym = vfsDlSym;
    shim.xDlClose = vfsDlClose;
    shim.xRandomness = vfsRandomness;
    shim.xSleep = vfsSleep;
    shim.xCurrentTime = vfsCurrentTime;
    shim.xGetLastError = vfsGetLastError;
    shim.xCurrentTimeInt64 = vfsCurrentTimeInt64;

    auto& methods = shared.methods;
    methods = sqlite3_io_methods{};
    // Version 3 announces the shared-memory calls and the fetch pair; with a lower number SQLite
    // would not use them all.
    methods.iVersion = 3;
    methods.xClose = fileClose;
    methods.xRead = fileRead;
    methods.xWrite = fileWrite;
    methods.xTruncate = fileTruncate;
    methods.xSync = fileSync;
    methods.xFileSize = fileSize;
    methods.xLock = fileLock;
    methods.xUnlock = fileUnlock;
    methods.xCheckReservedLock = fileCheckReservedLock;
    methods.xFileControl = fileControl;
    methods.xSectorSize = fileSectorSize;
    methods.xDeviceCharacteristics = fileDeviceCharacteristics;
    methods.xShmMap = fileShmMap;
    methods.xShmLock = fileShmLock;
    methods.xShmBarrier = fileShmBarrier;
    methods.xShmUnmap = fileShmUnmap;
    methods.xFetch = fileFetch;
    methods.xUnfetch = fileUnfetch;

    shared.fault.reset();
    shared.failures = 0;
    // The 1 makes the shim the default, so connections that name no VFS use it.
    if (sqlite3_vfs_register(&shim, 1) != SQLITE_OK) {
        throw std::runtime_error("cannot register the fault-injecting VFS");
    }
    // Set last, so a constructor that throws does not block the next attempt.
    shared.installed = true;
}

FaultInjectingVFS::~FaultInjectingVFS() {
    auto& shared = state();
    std::lock_guard lock(shared.mutex);
    // The real VFS becomes the default before the shim leaves, since SQLite would otherwise pick a
    // successor by itself.
    sqlite3_vfs_register(shared.real, 1);  // the default again
    sqlite3_vfs_unregister(&shared.shim);
    shared.fault.reset();
    shared.observer = nullptr;
    shared.installed = false;
}

void FaultInjectingVFS::inject(Operation operation, std::string pathSuffix, int resultCode) {
    auto& shared = state();
    std::lock_guard lock(shared.mutex);
    shared.fault = Fault{operation, std::move(pathSuffix), resultCode};
    // Counting restarts with each fault, so the number refers to the latest one.
    shared.failures = 0;
}

void FaultInjectingVFS::observe(Observer observer) {
    auto& shared = state();
    std::lock_guard lock(shared.mutex);
    shared.observer = std::move(observer);
}

// Keeps the failure count, so a test can clear the fault first and read the count later; the
// observer stays too.
void FaultInjectingVFS::clear() {
    auto& shared = state();
    std::lock_guard lock(shared.mutex);
    shared.fault.reset();
}

int FaultInjectingVFS::failures() const {
    auto& shared = state();
    std::lock_guard lock(shared.mutex);
    return shared.failures;
}

}  // namespace inkvault::testing
