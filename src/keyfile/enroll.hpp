// Data-disk enrollment: the container's 32-byte payload is put into the key
// slots of LUKS data disks with the cryptsetup program; the staging of key
// files and the cryptsetup runs that key rotation shares.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keyfile/backend.hpp"
#include "keyfile/generate.hpp"
#include "util/error.hpp"
#include "util/output.hpp"
#include "util/runner.hpp"

namespace vl::keyfile {

// The logger target of enrollment and rotation, their plans included.
inline constexpr std::string_view k_enroll_log_target = "vorlune::install";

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

// Where staged key files go, in order of preference (memory-backed on usual systems).
const std::vector<std::string>& default_staging_dirs();

// An enrollment of the payload of container `keyfile` into `disk`.
struct EnrollRequest {
    std::string keyfile;
    std::string disk;
    std::string_view keyfile_passphrase;
    // The disk's current passphrase; required unless `init`.
    std::optional<std::string_view> existing;
    // The slot asked for; cryptsetup picks one when absent.
    std::optional<std::uint8_t> slot{};
    // luksFormat the disk with the payload as its first key.
    bool init = false;
};

// Puts the payload into the disk: with `init` the disk is luksFormatted with
// the payload as its first key, otherwise the payload is added to a slot
// authorised by `existing`. The container mapping is always closed again, also
// before SIGINT, SIGTERM or SIGHUP end the process. Its changes go through
// `runner`: a planning one checks the container's passphrase without
// activating anything and keeps the plan.
Result<EnrollOutcome> keyfile_enroll(const EnrollRequest& req, process::Runner& runner);

// keyfile_enroll over a given backend (used to open the container only).
Result<EnrollOutcome> keyfile_enroll_with_backend(Backend& backend, const EnrollRequest& req,
                                                  process::Runner& runner);

// The data disk at `disk`, refused unless it is a block device ("{disk} does
// not exist", "{disk} is not a block device").
Result<DataDisk> check_data_disk(Backend& backend, const std::string& disk);

// The checks an enrollment makes before its first change, in a dry run and
// a real run alike: the container is there; the disk is a block device; with
// `init` it holds no LUKS header yet; without, it holds one, the slot asked
// for exists and is free (or some slot is free) and `existing` opens it.
Result<void> check_enrollment(Backend& backend, const EnrollRequest& req);

// The container unlocked with `passphrase`, a change made through `runner`:
// opened as mapping `name` (its path returned); a planning runner only checks
// the passphrase and activates nothing (none returned). Either fails with
// "open keyfile {path}: {error}".
Result<std::optional<std::string>> unlock_container(process::Runner& runner, Backend& backend,
                                                    const std::string& path,
                                                    std::string_view passphrase,
                                                    const std::string& name);

// Fails with "keyfile container {path} does not exist" unless something is at `path`.
Result<void> require_container(const std::string& path);

// One cryptsetup run that changes a disk.
struct CryptsetupCall {
    std::vector<std::string> args;
    // Written to its standard input with no newline added; the terminal's
    // standard input when none.
    std::optional<std::string_view> input = {};
    // False: a noted SIGINT, SIGTERM or SIGHUP neither reaches the program
    // nor keeps it from starting.
    bool forward_signals = true;
    // How a dry run's plan shows it (see process::Command::planned_as).
    std::string planned_as = {};
};

// One cryptsetup run and how it ended.
struct CryptsetupRun {
    // A non-zero exit is an error carrying the command line and trimmed stderr.
    Result<void> result = {};
    // A signal ended the program (it may have stopped half-way).
    bool signaled = false;
};

// Runs cryptsetup with `call.args` through `runner` (a change).
CryptsetupRun run_cryptsetup(process::Runner& runner, const CryptsetupCall& call);

// Runs "cryptsetup luksClose {name}" through `runner`; its outcome is ignored.
void close_mapping(process::Runner& runner, const std::string& name);

// Writes `key` to a new file "vorlune-newkey-{hex}" in the first of `dirs`
// that is a directory and takes it: created exclusively, never through a
// link or over an existing file, readable by its owner only (0400).
Result<std::string> write_tmpfs_key(std::span<const std::uint8_t> key,
                                    std::span<const std::string> dirs);

// "vorlune-enroll-" and 16 hex characters of fresh randomness ("pid{pid}" when
// the random source fails).
std::string unique_mapper_name();

} // namespace vl::keyfile
