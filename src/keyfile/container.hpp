// The keyfile container: a 3 MiB LUKS1 file whose decrypted first 32 bytes are
// the payload that unlocks the data disks. Creation and seeding, extra
// passphrases, in-place change, the verified add-then-wipe rekey, and opening
// for the enrollment code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "keyfile/backend.hpp"
#include "keyfile/outcome.hpp"
#include "util/error.hpp"
#include "util/runner.hpp"

namespace vl::keyfile {

// Length of a container file.
inline constexpr std::uint64_t k_container_size = 3145728;
// Length of the payload at offset 0 of the decrypted data area.
inline constexpr std::size_t k_payload_len = 32;
// Slot of the daily passphrase, of the default recovery and of the automation passphrase.
inline constexpr std::uint8_t k_daily_slot = 0;
inline constexpr std::uint8_t k_recovery_slot = 1;
inline constexpr std::uint8_t k_automation_slot = 2;

// The parameters every container is formatted with: aes-xts-plain64, sha512, 512 bits, 5000 ms.
FormatParams container_format_params();

// Prompts for the "keyfile" passphrase and creates a seeded container at `path`.
Result<CreateOutcome> create_default(const std::string& path);

// Creates the container at `path` (exclusively, mode 0600, never overwriting
// anything), formats it with the fixed parameters and, with `seed`, writes a
// fresh 32-byte payload through a bootstrap mapping that is always closed.
// A run that fails after creating the file removes it again; SIGINT, SIGTERM
// and SIGHUP end the process only after that.
Result<CreateOutcome> create_with_backend(Backend& backend, const std::string& path,
                                          std::string_view passphrase);

// Prompts "existing" then "recovery" (confirmed) and adds the recovery passphrase in `slot` (1..7).
Result<AddRecoveryOutcome> add_recovery(const std::string& path, std::uint8_t slot);

// Prompts "existing (daily or recovery)" then "automation" (confirmed) and adds it in slot 2.
Result<AddRecoveryOutcome> enroll_automation(const std::string& path);

// Prompts "existing" then "new" (confirmed) and rewrites `slot` in place.
Result<PasswdOutcome> passwd(const std::string& path, std::uint8_t slot);

// add_recovery, enroll_automation and passwd over a given backend (same prompts, checks and order).
Result<AddRecoveryOutcome> add_recovery_with_backend(Backend& backend, const std::string& path,
                                                     std::uint8_t slot);
Result<AddRecoveryOutcome> enroll_automation_with_backend(Backend& backend,
                                                          const std::string& path);
Result<PasswdOutcome> passwd_with_backend(Backend& backend, const std::string& path,
                                          std::uint8_t slot);

// A replacement of slot `retire` of the container at `path` by a new secret in `new_slot`.
struct RekeyRequest {
    std::string path;
    std::uint8_t retire = 0;
    std::uint8_t new_slot = 0;
};

// Prompts "current (slot being retired)" and "new secret" (confirmed), then
// rekeys, its changes made through `runner`: a planning one (a dry run)
// prompts alike, checks everything the real run checks before its first
// change, the secrets included, and changes or activates nothing.
Result<RekeyOutcome> rekey(const RekeyRequest& req, process::Runner& runner);

// The rekey logic: checks, add, verify in a mapping of its own, then destroy
// the old slot. The container never lacks a working secret. A failure (or
// SIGINT, SIGTERM, SIGHUP) between the add and the destroy takes the added
// slot out again before the error returns (or the process ends).
Result<RekeyOutcome> rekey_with_backend(Backend& backend, const RekeyRequest& req,
                                        std::string_view current, std::string_view new_secret,
                                        process::Runner& runner);

// Opens the container as mapping `name`; the caller closes it.
Result<OpenedContainer> open_with_backend(Backend& backend, const std::string& path,
                                          std::string_view passphrase, const std::string& name);

} // namespace vl::keyfile
