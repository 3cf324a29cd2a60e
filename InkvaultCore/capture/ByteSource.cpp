/*
 * Implements positioned reads over memory and over an open file with one shared bounds check.
 * Memory reads return a view and leave the caller's buffer alone, while file reads fill that
 * buffer and return a view of it. The clipping read trims the range first and then calls the
 * strict one.
 */
#include "InkvaultCore/capture/ByteSource.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "platform/Errors.hpp"
#include "platform/SafeFileIO.hpp"

namespace inkvault {
namespace {

void requireWithin(std::uint64_t offset, std::size_t length, std::uint64_t size) {
    // Subtracting after the first test avoids the wrap-around that offset + length could have.
    // With size 10, offset 8 allows length 2 but not 3, and offset 10 allows only length 0.
    if (offset > size || size - offset < length) {
        throw std::out_of_range("A read reaches past the end of its bytes.");
    }
}

}  // namespace

std::span<const std::uint8_t> ByteSource::readUpTo(std::uint64_t offset, std::size_t length,
                                                   Bytes& buffer) const {
    // With size 10, offset 8 and length 5 give 2 bytes; offset 12 becomes an empty read at 10
    // instead of an exception.
    const std::uint64_t available = offset < size() ? size() - offset : 0;
    return read(std::min(offset, size()),
                static_cast<std::size_t>(std::min<std::uint64_t>(length, available)), buffer);
}

// A chunk size of 0 is raised to 1, since a reader taking zero bytes at a time would never
// advance.
MemoryByteSource::MemoryByteSource(std::span<const std::uint8_t> bytes, std::size_t chunkSize)
    : bytes_(bytes), chunkSize_(std::max<std::size_t>(chunkSize, 1)) {}

std::span<const std::uint8_t> MemoryByteSource::read(std::uint64_t offset, std::size_t length, Bytes&) const {
    requireWithin(offset, length, bytes_.size());
    return bytes_.subspan(static_cast<std::size_t>(offset), length);
}

FileByteSource::FileByteSource(RegularFileReader& reader, std::size_t chunkSize)
    : reader_(&reader),
      size_(static_cast<std::uint64_t>(std::max<std::int64_t>(reader.status().size, 0))),
      chunkSize_(std::max<std::size_t>(chunkSize, 1)) {}

std::span<const std::uint8_t> FileByteSource::read(std::uint64_t offset, std::size_t length,
                                                   Bytes& buffer) const {
    requireWithin(offset, length, size_);
    buffer.resize(length);
    std::size_t filled = 0;
    while (filled < length) {
        const std::size_t count =
            reader_->readAt(offset + filled, std::span<std::uint8_t>(buffer).subspan(filled));
        // One read may return fewer bytes than asked, hence the loop; a count of 0 means the end
        // of the file and would otherwise repeat forever.
        if (count == 0) {
            throw posixError(EIO, reader_->path().string() + ": the file is shorter than when it was opened");
        }
        filled += count;
    }
    return buffer;
}

}  // namespace inkvault
