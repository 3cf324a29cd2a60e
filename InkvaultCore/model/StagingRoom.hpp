#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace inkvault {

/// The room the broker's copies into `Staging` leave on the storage volume while their rows wait for
/// the database (another program holds it). Each copy is a whole version on the disk; without a
/// floor, a long hold fills the volume, and then neither the database can take the rows kept in hand
/// nor any other program on that volume (Office among them) can write. Below the floor no new copy is
/// made: the version is passed over and offered again, and the newest version of each file is
/// captured once room is back or the rows have gone in and been captured. The rows waiting are those
/// in hand and those queued and not yet captured (their capture writes to the database too, and its
/// write-ahead log grows until its checkpoint); without rows waiting no floor applies. The floor
/// also keeps room for one more version of each file copied or passed over meanwhile, so that its
/// newest version still fits once the rows have gone in.
namespace StagingRoomPolicy {

constexpr std::uint64_t mebibyte = 1024 * 1024;

/// Left for the user's other programs: a twentieth of the volume, within these bounds.
constexpr std::uint64_t smallestMargin = 1 * mebibyte;
constexpr std::uint64_t largestMargin = 64 * mebibyte;
/// For the runtime log's entries meanwhile.
constexpr std::uint64_t runtimeLogAllowance = 256 * 1024;
/// For each row waiting: its insert, and what its capture writes afterwards to the database (the
/// snapshot's rows and a preview of up to 12,000 characters).
constexpr std::uint64_t rowAllowance = 64 * 1024;
/// How soon a version passed over is offered again.
constexpr std::chrono::seconds retryPause{5};

constexpr std::uint64_t margin(std::uint64_t volumeBytes) {
    return std::clamp(volumeBytes / 20, smallestMargin, largestMargin);
}

/// What the database's write-ahead log may grow to: SQLite checkpoints it automatically once it
/// holds 1000 pages (about 4 MiB of 4 KiB pages with their frame headers), and then writes it again
/// from its start, so it grows to that size and stays that large.
constexpr std::uint64_t journalLimit = 5 * mebibyte;

/// What the write-ahead log, `journalBytes` large now, may still grow by.
constexpr std::uint64_t journalRoom(std::uint64_t journalBytes) {
    return journalBytes >= journalLimit ? 0 : journalLimit - journalBytes;
}

/// What must stay free on the volume while rows wait.
struct Needs {
    std::uint64_t volumeBytes = 0;
    std::size_t rowsWaiting = 0;
    /// One more version of each file copied or passed over meanwhile (the size of its last one),
    /// so that its newest version is captured once the rows have gone in.
    std::uint64_t newestVersionBytes = 0;
    /// The write-ahead log's size now.
    std::uint64_t journalBytes = journalLimit;
};

/// The room that must stay free.
constexpr std::uint64_t floor(const Needs& needs) {
    return margin(needs.volumeBytes) + runtimeLogAllowance + journalRoom(needs.journalBytes) +
           rowAllowance * needs.rowsWaiting + needs.newestVersionBytes;
}

/// Whether a copy of `copyBytes` may be made with `availableBytes` free and `bytesUnderWay` taken by
/// copies being made: always while no row waits, else only when the floor stays free after it.
constexpr bool leavesRoom(const Needs& needs, std::uint64_t availableBytes, std::uint64_t copyBytes,
                          std::uint64_t bytesUnderWay) {
    return needs.rowsWaiting == 0 || availableBytes >= copyBytes + bytesUnderWay + floor(needs);
}

}  // namespace StagingRoomPolicy

}  // namespace inkvault
