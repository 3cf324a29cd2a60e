#include "platform/SHA256.hpp"

#include <new>
#include <stdexcept>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace inkvault {
namespace {

constexpr std::string_view hexDigits = "0123456789abcdef";

// OpenSSL is initialised when the library loads on the main thread, which registers its exit-time
// cleanup before any shared pool exists: the cleanup then runs after the pool has joined its
// workers, so per-thread state that a worker keeps is freed when the worker ends. Left to the first
// hash on a worker, the cleanup would run first and that state would never be freed.
[[maybe_unused]] const bool openSSLInitialized = OPENSSL_init_crypto(0, nullptr) == 1;

/// Loads OpenSSL's configuration once, with the first hash: a process that never hashes (a
/// command-line read) neither reads nor applies it.
void loadOpenSSLConfiguration() {
    [[maybe_unused]] static const bool loaded = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
}

[[noreturn]] void throwOpenSSLFailure(const char* operation) {
    throw std::runtime_error(std::string("SHA-256: ") + operation + " failed");
}

}  // namespace

SHA256::SHA256() : context_((loadOpenSSLConfiguration(), EVP_MD_CTX_new())) {
    if (context_ == nullptr) {
        throw std::bad_alloc();
    }
    if (EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context_);
        throwOpenSSLFailure("initialization");
    }
}

SHA256::~SHA256() {
    EVP_MD_CTX_free(context_);
}

void SHA256::update(std::span<const std::uint8_t> bytes) {
    if (finalized_) {
        throw std::logic_error("SHA-256: update after finalize");
    }
    if (!bytes.empty() && EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) {
        throwOpenSSLFailure("update");
    }
}

SHA256Digest SHA256::finalize() {
    if (finalized_) {
        throw std::logic_error("SHA-256: finalized twice");
    }
    finalized_ = true;
    SHA256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) {
        throwOpenSSLFailure("finalization");
    }
    return digest;
}

SHA256Digest SHA256::hash(std::span<const std::uint8_t> bytes) {
    SHA256 hasher;
    hasher.update(bytes);
    return hasher.finalize();
}

std::vector<std::string> hexByteStrings(const SHA256Digest& digest) {
    std::vector<std::string> pieces;
    pieces.reserve(digest.size());
    for (const std::uint8_t byte : digest) {
        pieces.push_back({hexDigits[byte >> 4], hexDigits[byte & 0x0F]});
    }
    return pieces;
}

std::string hexDigest(const SHA256Digest& digest) {
    std::string text;
    text.reserve(2 * digest.size());
    for (const auto& piece : hexByteStrings(digest)) {
        text += piece;
    }
    return text;
}

bool isHexDigest(std::string_view text) {
    if (text.size() != 2 * std::tuple_size_v<SHA256Digest>) {
        return false;
    }
    for (const char c : text) {
        if (hexDigits.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

}  // namespace inkvault
