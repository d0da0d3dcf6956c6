// Key rotation: the container's payload replaced by a fresh key on every
// data disk and in the container.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keyfile/backend.hpp"
#include "keyfile/enroll.hpp"
#include "util/error.hpp"
#include "util/output.hpp"
#include "util/runner.hpp"

namespace vl::keyfile {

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

// A rotation of the payload of container `path`, re-enrolling `disks`.
struct RotateRequest {
    std::string path;
    std::string_view passphrase;
    std::vector<std::string> disks;
};

// Replaces the payload by a fresh key: adds it to every disk, rewrites the
// container, then removes the old key from every disk (see rotate_inner).
// Both staged key files are deleted and the mapping closed on every path,
// also before SIGINT, SIGTERM or SIGHUP end the process (before the removals,
// the cryptsetup running then gets the signal too). Its changes go through
// `runner`: a planning one checks the disks and the container's passphrase,
// activates, stages and runs nothing, and keeps the plan.
Result<RotateOutcome> keyfile_rotate(const RotateRequest& req, process::Runner& runner);

// The checks a rotation makes before its first change, in a dry run and a
// real run alike: the container is there, at least one disk is named, each
// disk is a block device named once (two paths of one device count as one)
// that holds a LUKS header with a free key slot.
Result<void> check_rotation(Backend& backend, const RotateRequest& req);

// keyfile_rotate over a given backend, staging keys in the first usable of `staging_dirs`.
Result<RotateOutcome> keyfile_rotate_with_backend(Backend& backend, const RotateRequest& req,
                                                  std::span<const std::string> staging_dirs,
                                                  process::Runner& runner);

// Reads the 32-byte payload from `mapper` and stages it as with write_tmpfs_key.
Result<std::string> read_payload_to_tmpfs(const std::string& mapper,
                                          std::span<const std::string> dirs);

// Writes `key` over the payload at offset 0 of `mapper` and flushes it.
Result<void> rewrite_payload(const std::string& mapper, std::span<const std::uint8_t> key);

// The rotation of req.disks once both keys are staged: the slot the old key
// opens on every disk (a disk it does not open is refused before anything
// changes), the add phase, the payload rewrite, the remove phase. A failed or
// interrupted add phase takes the new key off the disks again; the remove
// phase runs to its end whatever signal arrives, and a removal that fails
// names the disks that still accept the old key and the command that
// retires it there.
Result<void> rotate_inner(process::Runner& runner, Backend& backend, const RotateRequest& req,
                          const std::string& old_key_file, const std::string& mapper,
                          const std::string& new_key_file, std::span<const std::uint8_t> new_key);

} // namespace vl::keyfile
