#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/Bytes.hpp"

namespace inkvault {

class RegularFileReader;

/// Bytes read by position, from memory or from a regular file. The ZIP readers and the text preview
/// read snapshots through it, so that a file never has to be in memory whole.
class ByteSource {
  public:
    virtual ~ByteSource() = default;

    virtual std::uint64_t size() const = 0;

    /// The bytes in [offset, offset + length), which must lie within `size()` (else
    /// `std::out_of_range`): a view of the source's memory, or of `buffer` filled from the file.
    /// The view is valid until `buffer` changes. Read failures are thrown.
    virtual std::span<const std::uint8_t> read(std::uint64_t offset, std::size_t length,
                                               Bytes& buffer) const = 0;

    /// How many bytes a reader should take at a time: memory is best read whole, a file in pieces.
    virtual std::size_t chunkSize() const = 0;

    /// The bytes in [offset, offset + length) clipped to the end of the source.
    std::span<const std::uint8_t> readUpTo(std::uint64_t offset, std::size_t length, Bytes& buffer) const;
};

/// Bytes in memory, which must outlive the source. `chunkSize` makes readers take them in pieces
/// as they take a file's (for tests of the piecewise reading).
class MemoryByteSource final : public ByteSource {
  public:
    explicit MemoryByteSource(std::span<const std::uint8_t> bytes, std::size_t chunkSize = SIZE_MAX);

    std::uint64_t size() const override { return bytes_.size(); }
    std::span<const std::uint8_t> read(std::uint64_t offset, std::size_t length,
                                       Bytes& buffer) const override;
    std::size_t chunkSize() const override { return chunkSize_; }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t chunkSize_;
};

/// A regular file's bytes, as many as it held when it was opened. The reader must outlive the
/// source. A file that no longer holds them (cut short since) fails with EIO.
class FileByteSource final : public ByteSource {
  public:
    static constexpr std::size_t defaultChunkSize = 256 * 1024;

    explicit FileByteSource(RegularFileReader& reader, std::size_t chunkSize = defaultChunkSize);

    std::uint64_t size() const override { return size_; }
    std::span<const std::uint8_t> read(std::uint64_t offset, std::size_t length,
                                       Bytes& buffer) const override;
    std::size_t chunkSize() const override { return chunkSize_; }

  private:
    RegularFileReader* reader_;
    std::uint64_t size_;
    std::size_t chunkSize_;
};

}  // namespace inkvault
