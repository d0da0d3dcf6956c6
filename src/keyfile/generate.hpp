// Key generation from the kernel's random source, and the self-wiping key type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/error.hpp"

namespace vl::keyfile {

// Exactly 32 bytes of key material, wiped with volatile stores when discarded.
// Move-only: a move copies the bytes and wipes the source.
struct Key {
    static constexpr std::size_t k_size = 32;
    std::array<std::uint8_t, k_size> bytes{};

    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    Key(Key&& o) noexcept;
    Key& operator=(Key&& o) noexcept;
    ~Key();

    std::span<const std::uint8_t> span() const { return bytes; }
    // Lower-case hex of the first `n` bytes (at most 32), e.g. for unique names.
    std::string hex_prefix(std::size_t n) const;
    // Zeros all 32 bytes now.
    void wipe();
};

// A fresh key from getrandom (blocking until the pool is ready, retried on
// EINTR and short reads); where the system call is missing, /dev/random is
// awaited and /dev/urandom read. Failure is Entropy with the source's text.
Result<Key> generate_key();

// Fills `out` from the kernel's random source as generate_key does.
Result<void> fill_random(std::span<std::uint8_t> out);

namespace detail {
// The fallback path alone: wait until /dev/random is readable, then read /dev/urandom.
Result<void> fill_random_from_devices(std::span<std::uint8_t> out);
} // namespace detail

} // namespace vl::keyfile
