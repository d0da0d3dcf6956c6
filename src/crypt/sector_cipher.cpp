/*
 * Encrypts or decrypts one 512-byte sector with AES-256-XTS using libcrypto functions looked up by
 * name on each call, so the program never links libcrypto. The sector number, in plain64 form,
 * becomes the IV. CipherCtx frees the cipher context on every return path. The ciphertext buffer
 * is zeroed before returning, and `data` is overwritten only when every step succeeded.
 */
#include "crypt/sector_cipher.hpp"

#include <array>

#include <openssl/evp.h>

#include "util/lazy_lib.hpp"

namespace vl::crypt {

namespace {

constexpr const char* k_lib = "libcrypto.so.3";

// Casts the looked-up symbol to the pointer type of the named function; the pointer is null when
// it cannot be found, which the caller checks.
template <class Fn> Fn find(const char* name) {
    return reinterpret_cast<Fn>(lazy_lib::symbol(k_lib, name));
}

// A libcrypto cipher context, freed on every path.
class CipherCtx {
  public:
    using Free = void (*)(EVP_CIPHER_CTX*);
    CipherCtx(EVP_CIPHER_CTX* ctx, Free free) : m_ctx(ctx), m_free(free) {}
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
    ~CipherCtx() {
        if (m_ctx != nullptr) {
            m_free(m_ctx);
        }
    }
    EVP_CIPHER_CTX* get() const { return m_ctx; }

  private:
    EVP_CIPHER_CTX* m_ctx;
    Free m_free;
};

} // namespace

Result<void> xts_plain64_sector(bool encrypt, std::span<const std::uint8_t> volume_key,
                                std::uint64_t sector, std::span<std::uint8_t> data) {
    // 64 bytes are the two 32-byte AES-256 keys that XTS uses together.
    if (volume_key.size() != 64) {
        return fail("sector cipher: a {}-byte volume key is not AES-256-XTS", volume_key.size());
    }
    if (data.size() != k_sector_size) {
        return fail("sector cipher: {} bytes are not one sector", data.size());
    }
    auto cipher = find<decltype(&EVP_aes_256_xts)>("EVP_aes_256_xts");
    auto ctx_new = find<decltype(&EVP_CIPHER_CTX_new)>("EVP_CIPHER_CTX_new");
    auto ctx_free = find<decltype(&EVP_CIPHER_CTX_free)>("EVP_CIPHER_CTX_free");
    auto init = find<decltype(&EVP_CipherInit_ex)>("EVP_CipherInit_ex");
    auto update = find<decltype(&EVP_CipherUpdate)>("EVP_CipherUpdate");
    auto final_ex = find<decltype(&EVP_CipherFinal_ex)>("EVP_CipherFinal_ex");
    // All six functions must resolve before any is called, so a partly loaded library never
    // reaches a null call.
    if (!cipher || !ctx_new || !ctx_free || !init || !update || !final_ex) {
        return fail("sector cipher: {} cannot be loaded", k_lib);
    }
    CipherCtx ctx(ctx_new(), ctx_free);
    if (ctx.get() == nullptr) {
        return fail("sector cipher: no cipher context");
    }
    // plain64: the sector number, little-endian, zero-padded to 16 bytes.
    std::array<unsigned char, 16> iv{};
    // Example: sector 0x0102 gives iv[0]=0x02 and iv[1]=0x01, with bytes 2 to 15 left at zero.
    for (std::size_t i = 0; i < 8; ++i) {
        iv[i] = static_cast<unsigned char>(sector >> (8 * i));
    }
    // The third argument is EVP_CipherInit_ex's ENGINE, left null; the last argument selects
    // encryption (1) or decryption (0).
    if (init(ctx.get(), cipher(), nullptr, volume_key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
        return fail("sector cipher: the key is refused");
    }
    std::array<unsigned char, k_sector_size> out{};
    int len = 0;
    int tail = 0;
    // The combined output must be exactly one sector; anything else counts as a failure, even when
    // both calls returned 1.
    const bool ok =
        update(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
        final_ex(ctx.get(), out.data() + len, &tail) == 1 &&
        static_cast<std::size_t>(len + tail) == data.size();
    if (ok) {
        std::copy(out.begin(), out.end(), data.begin());
    }
    // Writes through a volatile pointer so the compiler cannot drop the stores as dead; this runs
    // on both success and failure.
    volatile unsigned char* wipe = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) {
        wipe[i] = 0;
    }
    if (!ok) {
        return fail("sector cipher: the sector could not be {}",
                    encrypt ? "encrypted" : "decrypted");
    }
    return {};
}

} // namespace vl::crypt
