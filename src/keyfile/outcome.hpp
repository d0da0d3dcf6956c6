// Outcome records of the keyfile container operations, with their text and
// JSON forms (JSON members follow the field order, except where noted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypt/luks_version.hpp"
#include "util/error.hpp"
#include "util/output.hpp"

namespace vl::keyfile {

// A container created and formatted.
struct CreateOutcome {
    std::string path;
    std::uint64_t size_bytes = 0;
    crypt::LuksVersion luks_version = crypt::LuksVersion::Luks1;
    std::string cipher;
    std::uint32_t key_bits = 0;
    std::string kdf_hash;
    std::uint32_t iter_ms = 0;
    std::uint8_t slot_used = 0;
};

// A passphrase added to a slot (recovery, automation or any extra slot).
struct AddRecoveryOutcome {
    std::string path;
    std::uint8_t slot = 0;
};

// A slot's passphrase changed in place.
struct PasswdOutcome {
    std::string path;
    std::uint8_t slot = 0;
};

// A slot replaced by add-verify-wipe. JSON order: path, new_slot, retired_slot, dry_run.
struct RekeyOutcome {
    std::string path;
    bool dry_run = false;
    std::uint8_t new_slot = 0;
    std::uint8_t retired_slot = 0;
};

// An open container mapping, handed to the enrollment code, which closes it.
struct OpenedContainer {
    std::string path;
    std::string name;
    std::string mapper_path;
    std::size_t payload_len = 32;
};

// "created {path} ({size_bytes} bytes), Luks1 {cipher}/{key_bits} kdf={kdf_hash} iter={iter_ms}ms
// slot={slot_used}"
std::string render_text(const CreateOutcome& o);
Json to_json(const CreateOutcome& o);

// "added recovery key in slot {slot} of {path}"
std::string render_text(const AddRecoveryOutcome& o);
Json to_json(const AddRecoveryOutcome& o);

// "changed passphrase in slot {slot} of {path}"
std::string render_text(const PasswdOutcome& o);
Json to_json(const PasswdOutcome& o);

// "rekeyed {path}: new secret in slot {n}, retired slot {r}[ (dry-run)] (payload unchanged)"
std::string render_text(const RekeyOutcome& o);
Json to_json(const RekeyOutcome& o);

} // namespace vl::keyfile
