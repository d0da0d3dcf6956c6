// One sector of a dm-crypt "aes-xts-plain64" data area, encrypted or
// decrypted in this process, so that a few bytes of a LUKS volume can be read
// and written with its volume key and no device-mapper mapping.
#pragma once

#include <cstdint>
#include <span>

#include "util/error.hpp"

namespace vl::crypt {

// The sector size of a LUKS1 data area.
inline constexpr std::size_t k_sector_size = 512;

// Decrypts (`encrypt` false) or encrypts `data` (one whole sector) in place
// as sector number `sector` of an aes-xts-plain64 data area under
// `volume_key` (64 bytes: AES-256 in XTS mode). The cipher is libcrypto's,
// the library libcryptsetup itself uses, loaded on first use. Failures:
// "sector cipher: {cause}".
Result<void> xts_plain64_sector(bool encrypt, std::span<const std::uint8_t> volume_key,
                                std::uint64_t sector, std::span<std::uint8_t> data);

} // namespace vl::crypt
