#include "platform/SHA256.hpp"

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/macros.h>
#include <openssl/opensslv.h>

namespace inkvault {
namespace {

constexpr std::string_view hexDigits = "0123456789abcdef";

/// The functions of OpenSSL's libcrypto that hashing uses, from the library opened with the first
/// hash: most processes of the command line never hash, and loading the library at start (thousands
/// of relocations, a hundred pages written) was a quarter of such a run. The headers give the types,
/// so every call is checked as a direct call would be.
struct LibCrypto {
    decltype(&EVP_MD_CTX_new) newContext;
    decltype(&EVP_MD_CTX_free) freeContext;
    decltype(&EVP_sha256) sha256;
    decltype(&EVP_DigestInit_ex) digestInit;
    decltype(&EVP_DigestUpdate) digestUpdate;
    decltype(&EVP_DigestFinal_ex) digestFinal;
};

/// The library's soname, from the headers the program is built against.
constexpr const char* libCryptoName = "libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);

template <class Function>
Function libCryptoFunction(void* library, const char* name) {
    void* address = ::dlsym(library, name);
    if (address == nullptr) {
        throw std::runtime_error(std::string("SHA-256: ") + libCryptoName + " has no " + name);
    }
    return reinterpret_cast<Function>(address);
}

/// Opens libcrypto once and initialises it with its configuration, without an exit-time cleanup:
/// registered at the first hash (on whatever thread, after the shared pool exists) the cleanup would
/// run before the pool joins its workers and leave their per-thread state behind. Without it, each
/// thread's state is freed when the thread ends, and what the library keeps for the process stays
/// reachable from the library's own data until the process ends.
const LibCrypto& libCrypto() {
    static const LibCrypto functions = [] {
        void* library = ::dlopen(libCryptoName, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* reason = ::dlerror();
            throw std::runtime_error(std::string("SHA-256: ") + (reason != nullptr ? reason : libCryptoName));
        }
        const auto initialize =
            libCryptoFunction<decltype(&OPENSSL_init_crypto)>(library, "OPENSSL_init_crypto");
        if (initialize(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
            throw std::runtime_error("SHA-256: initialization of OpenSSL failed");
        }
        return LibCrypto{
            libCryptoFunction<decltype(&EVP_MD_CTX_new)>(library, "EVP_MD_CTX_new"),
            libCryptoFunction<decltype(&EVP_MD_CTX_free)>(library, "EVP_MD_CTX_free"),
            libCryptoFunction<decltype(&EVP_sha256)>(library, "EVP_sha256"),
            libCryptoFunction<decltype(&EVP_DigestInit_ex)>(library, "EVP_DigestInit_ex"),
            libCryptoFunction<decltype(&EVP_DigestUpdate)>(library, "EVP_DigestUpdate"),
            libCryptoFunction<decltype(&EVP_DigestFinal_ex)>(library, "EVP_DigestFinal_ex"),
        };
    }();
    return functions;
}

[[noreturn]] void throwOpenSSLFailure(const char* operation) {
    throw std::runtime_error(std::string("SHA-256: ") + operation + " failed");
}

}  // namespace

SHA256::SHA256() : context_(libCrypto().newContext()) {
    if (context_ == nullptr) {
        throw std::bad_alloc();
    }
    if (libCrypto().digestInit(context_, libCrypto().sha256(), nullptr) != 1) {
        libCrypto().freeContext(context_);
        throwOpenSSLFailure("initialization");
    }
}

SHA256::~SHA256() {
    libCrypto().freeContext(context_);
}

void SHA256::update(std::span<const std::uint8_t> bytes) {
    if (finalized_) {
        throw std::logic_error("SHA-256: update after finalize");
    }
    if (!bytes.empty() && libCrypto().digestUpdate(context_, bytes.data(), bytes.size()) != 1) {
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
    if (libCrypto().digestFinal(context_, digest.data(), &length) != 1 || length != digest.size()) {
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
