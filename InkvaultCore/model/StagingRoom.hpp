#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace inkvault {

/// The room the broker's copies into `Staging` leave on the storage volume. Each copy is a whole
/// version on the disk, and its capture writes more beside it (rows, the write-ahead log, the blob);
/// without a floor, a burst of versions (or a long hold of the database by another program, while
/// rows wait in hand) fills the volume, and then neither the database can take the rows nor any
/// other program on that volume (Office among them) can write. So every copy keeps the floor: below
/// it no new copy is made, the version is passed over and offered again, and the newest version of
/// each file passed over is copied as soon as it fits beside those of the files passed over before
/// it (`StagingRoomAdmission`).
///
/// Every term of the floor is bounded, so that a floor that was met once is met again once the
/// rows waiting have been captured: the margin by a twentieth of the volume and 64 MiB, the runtime
/// log's and the write-ahead log's allowances by constants, the rows waiting by the copies let
/// through (each only with its row's allowance free, so N rows waiting were let through only while
/// N allowances stayed free, and their captures use what those allowances kept), the blob by the
/// largest copy waiting, and the newest versions of the files in hand by what was copied (a file's
/// allowance is counted from its first copy in hand, which was let through only with it free; a
/// version passed over adds nothing). After a hold, capturing every row waiting takes at most
/// their allowances, which were kept free: the margin stays free throughout.
namespace StagingRoomPolicy {

constexpr std::uint64_t mebibyte = 1024 * 1024;

/// Left for the user's other programs: a twentieth of the volume, within these bounds.
constexpr std::uint64_t smallestMargin = 1 * mebibyte;
constexpr std::uint64_t largestMargin = 64 * mebibyte;
/// For the runtime log's entries meanwhile.
constexpr std::uint64_t runtimeLogAllowance = 256 * 1024;
/// For each row waiting: its insert, and what its capture writes afterwards to the database (the
/// snapshot's rows and a preview of up to 12,000 characters, each up to four bytes, with their
/// index entries).
constexpr std::uint64_t rowAllowance = 64 * 1024;
/// How soon a version passed over is offered again at the latest.
constexpr std::chrono::seconds retryPause{5};
/// While files wait, the broker looks whether room came back, so that a waiting file is offered
/// again as soon as its newest version fits, not only after `retryPause`: it glances at the volume's
/// free room every `roomGlanceInterval` (one call), and looks at all the room needs (a read of the
/// rows waiting and of the waiting files' sizes besides) when the free room grew since its last
/// look (another program freed some) and at least every `roomCheckInterval` (rows waiting were
/// captured and need their room no more, which frees none where a blob is a second name of its copy).
constexpr std::chrono::milliseconds roomGlanceInterval{10};
constexpr std::chrono::milliseconds roomCheckInterval{1000};
/// A file passed over that is not offered again for this long (its source is no longer watched,
/// its watch ended) leaves the catch-up: it would hold the others back. Its version is not lost: the
/// watch never accounted for it, so it is offered again when its folder is next gone over. Several
/// times the pause of an offer (`retryPause`, the broker's tick and the stabilization of the file).
constexpr std::chrono::seconds offerLapse{60};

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

/// What must stay free on the volume beside a copy.
struct Needs {
    std::uint64_t volumeBytes = 0;
    /// The rows whose captures are still to come: in hand, queued and not yet captured, those of the
    /// copies under way and that of the copy asked for.
    std::size_t rowsWaiting = 0;
    /// The write-ahead log's size now.
    std::uint64_t journalBytes = journalLimit;
    /// The largest copy whose capture is still to come (the copy asked for among them): a capture
    /// writes its blob before it removes the staged copy, and where the blob cannot be a second
    /// name of the copy's bytes (a file system without hard links) it is a copy of them. One capture
    /// runs at a time.
    std::uint64_t largestCopyBytes = 0;
    /// One more version of each file whose row is in hand, of its last copy's size (while rows are
    /// in hand the copy asked for goes in hand too, as its file's last), so that its newest version
    /// is copied once the rows have gone in.
    std::uint64_t newestVersionBytes = 0;
};

/// The room that must stay free.
constexpr std::uint64_t floor(const Needs& needs) {
    return margin(needs.volumeBytes) + runtimeLogAllowance + journalRoom(needs.journalBytes) +
           rowAllowance * needs.rowsWaiting + needs.largestCopyBytes + needs.newestVersionBytes;
}

/// Whether a copy of `copyBytes` may be made with `availableBytes` free and `bytesUnderWay` taken by
/// copies being made: only when the floor stays free after it.
constexpr bool leavesRoom(const Needs& needs, std::uint64_t availableBytes, std::uint64_t copyBytes,
                          std::uint64_t bytesUnderWay) {
    return availableBytes >= copyBytes + bytesUnderWay + floor(needs);
}

}  // namespace StagingRoomPolicy

}  // namespace inkvault
