// Data-disk enrollment and key rotation: the container's 32-byte payload is
// put into the key slots of LUKS data disks with the cryptsetup program, and
// replaced by a fresh key on every disk and in the container.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "keyfile/backend.hpp"
#include "keyfile/generate.hpp"
#include "util/output.hpp"

namespace vl::keyfile {

// One enrollment of the payload into a data disk.
struct EnrollOutcome {
    std::string disk;
    std::string keyfile;
    std::optional<std::uint8_t> slot;
    bool formatted = false;
    bool dry_run = false;
    bool operator==(const EnrollOutcome&) const = default;
};

// "enrolled keyfile {keyfile} into {disk}[ (slot N)][ [fresh luksFormat]][ (dry-run)]"
std::string render_text(const EnrollOutcome& o);
Json to_json(const EnrollOutcome& o);

// One rotation of the payload.
struct RotateOutcome {
    std::string path;
    std::uint32_t disks_reenrolled = 0;
    bool dry_run = false;
    bool operator==(const RotateOutcome&) const = default;
};

// "rotated {path} ({n} disk[s] re-enrolled)[ (dry-run)]"
std::string render_text(const RotateOutcome& o);
Json to_json(const RotateOutcome& o);

// Where staged key files go, in order of preference (memory-backed on usual systems).
const std::vector<std::string>& default_staging_dirs();

// Puts the payload of container `keyfile` into `disk`: with `init` the disk is
// luksFormatted with the payload as its first key, otherwise the payload is
// added to a slot authorised by `existing` (the disk's current passphrase).
// The container mapping is always closed again, also before SIGINT, SIGTERM
// or SIGHUP end the process.
Result<EnrollOutcome> keyfile_enroll(std::optional<std::string_view> existing,
                                     const std::string& keyfile, const std::string& disk,
                                     std::string_view keyfile_passphrase,
                                     std::optional<std::uint8_t> slot, bool init, bool dry_run);

// keyfile_enroll over a given backend (used to open the container only).
Result<EnrollOutcome> keyfile_enroll_with_backend(keyfile::Backend& backend,
                                                  std::optional<std::string_view> existing,
                                                  const std::string& keyfile,
                                                  const std::string& disk,
                                                  std::string_view keyfile_passphrase,
                                                  std::optional<std::uint8_t> slot, bool init,
                                                  bool dry_run);

// Replaces the payload by a fresh key: adds it to every disk, rewrites the
// container, then removes the old key from every disk. Both staged key files
// are deleted and the mapping closed on every path, also before SIGINT,
// SIGTERM or SIGHUP end the process (the cryptsetup running then gets the signal too).
Result<RotateOutcome> keyfile_rotate(const std::string& path, std::string_view passphrase,
                                     const std::vector<std::string>& disks, bool dry_run);

// keyfile_rotate over a given backend, staging keys in the first usable of `staging_dirs`.
Result<RotateOutcome> keyfile_rotate_with_backend(keyfile::Backend& backend,
                                                  const std::string& path,
                                                  std::string_view passphrase,
                                                  const std::vector<std::string>& disks,
                                                  bool dry_run,
                                                  std::span<const std::string> staging_dirs);

// Runs cryptsetup with `args` (input, when given, on standard input with no
// newline added); a non-zero exit is an error carrying the trimmed stderr.
Result<void> spawn_and_check(const std::vector<std::string>& args,
                             std::optional<std::string_view> input);

// Runs "cryptsetup luksClose {name}"; its outcome is ignored.
void close_mapping(const std::string& name);

// Writes `key` to a new file "vorlune-newkey-{hex}" in the first of `dirs`
// that is a directory and takes it: created exclusively, never through a
// link or over an existing file, readable by its owner only (0400).
Result<std::string> write_tmpfs_key(std::span<const std::uint8_t> key,
                                    std::span<const std::string> dirs);

// write_tmpfs_key with a given file name (tests plant files under it).
Result<std::string> write_tmpfs_key_named(std::span<const std::uint8_t> key,
                                          std::span<const std::string> dirs,
                                          const std::string& name);

// "vorlune-enroll-" and 16 hex characters of fresh randomness ("pid{pid}" when
// the random source fails).
std::string unique_mapper_name();

// The same from a given random source (tests).
using RandomFill = std::function<Result<void>(std::span<std::uint8_t>)>;
std::string unique_mapper_name_from(const RandomFill& fill);

// Reads the 32-byte payload from `mapper` and stages it as with write_tmpfs_key.
Result<std::string> read_payload_to_tmpfs(const std::string& mapper,
                                          std::span<const std::string> dirs);

// Writes `key` over the payload at offset 0 of `mapper` and flushes it.
Result<void> rewrite_payload(const std::string& mapper, std::span<const std::uint8_t> key);

// Add phase on every disk, payload rewrite, remove phase on every disk.
Result<void> rotate_inner(const std::vector<std::string>& disks, const std::string& old_key_file,
                          const std::string& mapper, const std::string& new_key_file,
                          std::span<const std::uint8_t> new_key);

} // namespace vl::keyfile
