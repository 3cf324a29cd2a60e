#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace inkvault {

/// A 128-bit universally unique identifier.
/// Its text is the canonical upper-case form (8-4-4-4-12 hexadecimal digits with hyphens).
class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    /// The nil identifier (all bits zero).
    constexpr UUID() = default;
    constexpr explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

    /// A new random (version 4) identifier.
    static UUID random();
    /// Parses the 36-character hyphenated form, ignoring letter case; anything else gives no value.
    static std::optional<UUID> fromString(std::string_view text);

    std::string uuidString() const;
    const Bytes& bytes() const { return bytes_; }

    friend constexpr auto operator<=>(const UUID&, const UUID&) = default;

private:
    Bytes bytes_{};
};

/// Source of new identifiers; services take one so tests can predict identifiers.
class UUIDSource {
public:
    virtual ~UUIDSource() = default;
    virtual UUID next() = 0;
};

/// Random version-4 identifiers.
class RandomUUIDSource final : public UUIDSource {
public:
    UUID next() override { return UUID::random(); }
    static RandomUUIDSource& shared();
};

/// Identifiers 00000000-0000-0000-0000-000000000001, ...02 and so on, in order.
class SequentialUUIDSource final : public UUIDSource {
public:
    UUID next() override;

private:
    std::mutex mutex_;
    std::uint64_t counter_ = 0;
};

}  // namespace inkvault

template <>
struct std::hash<inkvault::UUID> {
    std::size_t operator()(const inkvault::UUID& id) const noexcept;
};
