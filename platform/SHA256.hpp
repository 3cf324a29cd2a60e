#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace inkvault {

/// A SHA-256 digest (FIPS 180-4): 32 bytes in digest order.
using SHA256Digest = std::array<std::uint8_t, 32>;

/// Computes a SHA-256 digest over data handed in piece by piece, so large files are hashed in
/// chunks rather than read whole. OpenSSL's libcrypto is opened with `dlopen` at the first hash, so
/// a process that never hashes (a command-line read) never loads it.
class SHA256 {
  public:
    SHA256();
    ~SHA256();
    SHA256(const SHA256&) = delete;
    SHA256& operator=(const SHA256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    /// The digest of everything passed to `update`. The hasher cannot be used afterwards.
    SHA256Digest finalize();

    /// The digest of one buffer.
    static SHA256Digest hash(std::span<const std::uint8_t> bytes);

  private:
    evp_md_ctx_st* context_;
    bool finalized_ = false;
};

/// The 32 bytes of a digest, each as two lower-case hexadecimal digits ("%02x"), in digest order.
std::vector<std::string> hexByteStrings(const SHA256Digest& digest);

/// The digest as one text of 64 lower-case hexadecimal digits (the pieces of `hexByteStrings`
/// joined without separator): the content hash that names a blob.
std::string hexDigest(const SHA256Digest& digest);

/// True for a text of exactly 64 lower-case hexadecimal digits.
bool isHexDigest(std::string_view text);

}  // namespace inkvault
