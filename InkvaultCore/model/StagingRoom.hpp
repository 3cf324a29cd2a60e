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
/// in hand and those queued and not yet captured (their capture writes to the database too); without
/// rows waiting no floor applies.
namespace StagingRoomPolicy {

constexpr std::uint64_t mebibyte = 1024 * 1024;

/// Left for the user's other programs: a twentieth of the volume, within these bounds.
constexpr std::uint64_t smallestMargin = 1 * mebibyte;
constexpr std::uint64_t largestMargin = 64 * mebibyte;
/// For the runtime log's entries meanwhile.
constexpr std::uint64_t runtimeLogAllowance = 256 * 1024;
/// For each row waiting: its insert, and the rows its capture writes afterwards, in the database and
/// its write-ahead log.
constexpr std::uint64_t rowAllowance = 64 * 1024;
/// How soon a version passed over is offered again.
constexpr std::chrono::seconds retryPause{5};

constexpr std::uint64_t margin(std::uint64_t volumeBytes) {
    return std::clamp(volumeBytes / 20, smallestMargin, largestMargin);
}

/// The room that must stay free on a volume of `volumeBytes` while `rowsWaiting` rows wait.
constexpr std::uint64_t floor(std::uint64_t volumeBytes, std::size_t rowsWaiting) {
    return margin(volumeBytes) + runtimeLogAllowance + rowAllowance * rowsWaiting;
}

/// Whether a copy of `copyBytes` may be made with `availableBytes` free and `bytesUnderWay` taken by
/// copies being made: always while no row waits, else only when the floor stays free after it.
constexpr bool leavesRoom(std::uint64_t volumeBytes, std::uint64_t availableBytes, std::uint64_t copyBytes,
                          std::uint64_t bytesUnderWay, std::size_t rowsWaiting) {
    if (rowsWaiting == 0) {
        return true;
    }
    const std::uint64_t needed = copyBytes + bytesUnderWay + floor(volumeBytes, rowsWaiting);
    return availableBytes >= needed;
}

}  // namespace StagingRoomPolicy

}  // namespace inkvault
