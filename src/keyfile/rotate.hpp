// Key rotation: the container's payload replaced by a fresh key on every
// data disk and in the container.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keyfile/backend.hpp"
#include "keyfile/enroll.hpp"
#include "keyfile/intent.hpp"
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

// Where a rotation looks around it.
struct RotateSetting {
    // The directory of its intent record (state_dir()).
    std::string state_dir;
    // The LUKS devices of the machine that a rotation checks for the
    // container's key besides the named disks; those scan_luks finds when absent.
    std::optional<std::vector<std::string>> luks_devices = std::nullopt;
};

// Replaces the payload by a fresh key: adds it to every disk, rewrites the
// container, then removes the old key from every disk. Every key is handed
// to the library in memory and the payload is read and written without a
// device mapping, so nothing of a rotation outlives its process. Before the
// first change an intent record names the disks and their slots; a rotation
// that a record shows was cut short (SIGKILL, a power cut) is finished or
// undone first, by what the container's key opens now. A disk not named
// that the current key opens is refused: it would no longer open from the
// container. Changes go through `runner`: a planning one makes every check
// (the payload read, the key checks on every disk) and changes nothing.
Result<RotateOutcome> keyfile_rotate(const RotateRequest& req, process::Runner& runner);

// The checks a rotation makes before its first change, in a dry run and a
// real run alike: the container is there, at least one disk is named, each
// disk is a block device named once (two paths of one device count as one)
// that holds a LUKS header with a free key slot.
Result<void> check_rotation(Backend& backend, const RotateRequest& req);

// keyfile_rotate over a given backend and setting.
Result<RotateOutcome> keyfile_rotate_with_backend(Backend& backend, const RotateRequest& req,
                                                  const RotateSetting& setting,
                                                  process::Runner& runner);

// What the interrupted rotation `intent` left, as one line per disk, read
// from the headers alone (no key needed): slots added since, the old key's
// slot still in use.
std::vector<std::string> describe_rotation_left(Backend& backend, const Intent& intent);

// Finishes or undoes the interrupted rotation `intent`, by what `payload`
// (the container's key now) opens on each disk: where it still opens the
// old slot, the payload was never replaced and the slots added since are
// removed; where it opens a slot added since, the payload was replaced and
// the old slot (and any other added slot) is removed. Returns one line per
// change made or disk left alone.
Result<std::vector<std::string>> heal_rotation(Backend& backend, const Intent& intent,
                                               std::span<const std::uint8_t> payload);

// A sentence on the unfinished key operation whose intent record is in `dir`,
// naming each disk and slot it left and the command that finishes or undoes
// it, for commands that only report it; nothing when there is none.
std::optional<std::string> unfinished_note(Backend& backend, const std::string& dir);

} // namespace vl::keyfile
