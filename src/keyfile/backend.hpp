// LUKS operations on the keyfile container, behind one interface so that the
// container logic (slot rules, ordering, verification) can run against a fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypt/luks_version.hpp"
#include "util/error.hpp"

namespace vl::keyfile {

// Parameters of a freshly formatted container.
struct FormatParams {
    // Cipher and mode joined by the first '-', e.g. "aes-xts-plain64"; a text
    // without '-' is the cipher name alone, with mode "xts-plain64".
    std::string cipher;
    // PBKDF2 hash name, e.g. "sha512".
    std::string kdf_hash;
    // Volume key size in bits, e.g. 512.
    std::uint32_t key_bits = 0;
    // PBKDF iteration time in milliseconds, e.g. 5000.
    std::uint32_t iter_ms = 0;
};

// What the header says about itself.
struct HeaderInfo {
    // Lower-case hyphenated UUID; absent when the header's text is not a UUID.
    std::optional<std::string> uuid;
    // Always Luks1 here.
    crypt::LuksVersion luks_version = crypt::LuksVersion::Luks1;
    // Active key slots, ascending, each 0..7.
    std::vector<std::uint8_t> occupied;
};

// What a data disk is, as far as enrolling a key into it needs to know.
struct DataDisk {
    bool exists = false;
    bool block_device = false;
    // The device number: two paths of one disk have the same.
    std::uint64_t device_number = 0;
    // Whether it holds a LUKS header (of any version); the rest is only read then.
    bool luks = false;
    // How many key slots the header has (8 for LUKS1).
    std::uint32_t slot_count = 0;
    // Active key slots, ascending.
    std::vector<std::uint32_t> occupied{};
};

// The LUKS operations the container code needs. Passphrases are bytes (no
// terminator) and are never logged or kept. Library failures are Cryptsetup errors.
class Backend {
  public:
    virtual ~Backend() = default;

    // Formats `path` as LUKS1 with `params` and puts `passphrase` into slot 0;
    // returns the slot the library used.
    virtual Result<std::uint8_t> format_and_add_first_key(const std::string& path,
                                                          const FormatParams& params,
                                                          std::string_view passphrase) = 0;
    // Activates the container as mapping `name` with any slot that the passphrase
    // opens; returns "/dev/mapper/{name}". The mapping outlives the call.
    virtual Result<std::string> open(const std::string& path, std::string_view passphrase,
                                     const std::string& name) = 0;
    // Deactivates mapping `name`.
    virtual Result<void> close(const std::string& name) = 0;
    // Adds `new_passphrase` in `slot`, authorised by `existing` (any active slot).
    virtual Result<void> add_recovery_passphrase(const std::string& path, std::string_view existing,
                                                 std::string_view new_passphrase,
                                                 std::uint8_t slot) = 0;
    // Rewrites `slot` in place with `new_passphrase`; `old_passphrase` must open that
    // slot. Returns the slot the library reports.
    virtual Result<std::uint8_t> change_passphrase(const std::string& path,
                                                   std::string_view old_passphrase,
                                                   std::string_view new_passphrase,
                                                   std::uint8_t slot) = 0;
    // Wipes `slot`; needs no passphrase.
    virtual Result<void> destroy_slot(const std::string& path, std::uint8_t slot) = 0;
    // UUID, version and occupied slots of the header at `path`.
    virtual Result<HeaderInfo> header_info(const std::string& path) = 0;
    // The key slot of the LUKS header at `device` (a data disk) that the first
    // 32 bytes of `key_file` open; nothing when no slot opens with them. The
    // key is only checked: nothing is activated or written.
    virtual Result<std::optional<std::uint8_t>> key_slot_of(const std::string& device,
                                                            const std::string& key_file) = 0;
    // Checks that `passphrase` opens some key slot of the LUKS header at
    // `path` and returns that slot; nothing is activated. Fails as `open`
    // does, in the same words.
    virtual Result<std::uint8_t> verify(const std::string& path, std::string_view passphrase) = 0;
    // What is at `device`: its header is read only when it is a block device.
    virtual Result<DataDisk> data_disk(const std::string& device) = 0;
};

// The backend over libcryptsetup. Each operation creates its own library context
// and frees it before returning; every library call holds the process-wide lock.
// Where the cause of a failure is known, its text says it in words ("no key
// slot of {path} opens with this passphrase", "key slot 5 of {path} is
// empty", "{path} does not exist"); other failures read as crypt::failure_text.
// Before a long key derivation a person at a terminal is told how long it takes.
class FfiBackend : public Backend {
  public:
    FfiBackend() = default;
    Result<std::uint8_t> format_and_add_first_key(const std::string& path,
                                                  const FormatParams& params,
                                                  std::string_view passphrase) override;
    Result<std::string> open(const std::string& path, std::string_view passphrase,
                             const std::string& name) override;
    Result<void> close(const std::string& name) override;
    Result<void> add_recovery_passphrase(const std::string& path, std::string_view existing,
                                         std::string_view new_passphrase,
                                         std::uint8_t slot) override;
    Result<std::uint8_t> change_passphrase(const std::string& path, std::string_view old_passphrase,
                                           std::string_view new_passphrase,
                                           std::uint8_t slot) override;
    Result<void> destroy_slot(const std::string& path, std::uint8_t slot) override;
    Result<HeaderInfo> header_info(const std::string& path) override;
    Result<std::optional<std::uint8_t>> key_slot_of(const std::string& device,
                                                    const std::string& key_file) override;
    Result<std::uint8_t> verify(const std::string& path, std::string_view passphrase) override;
    Result<DataDisk> data_disk(const std::string& device) override;

  protected:
    // For test backends only: every key slot this backend makes (the first
    // slot of a format too) takes the fewest PBKDF2 iterations LUKS1 allows,
    // without the library's timing benchmark, so that a test does not spend
    // seconds per slot. The program never constructs one, so neither its
    // command line nor its environment can weaken a slot.
    struct MinimalKdf {};
    explicit FfiBackend(MinimalKdf) : m_minimal_kdf(true) {}

  private:
    // Unset (the program): a format derives for its parameters' time, an
    // added or changed slot for the library's default.
    bool m_minimal_kdf = false;
};

} // namespace vl::keyfile
