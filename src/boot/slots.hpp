// A/B slots of the boot stage: two copies (A and B) of kernel and initramfs
// under {boot_dir}/vorlune/, the known-good slot and an optional one-shot
// trial kept in the environment block {boot_dir}/vorlune/vorlune.env, which
// GRUB's A/B menu reads (and counts down) at every boot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "boot/default_dirs.hpp"
#include "boot/files.hpp"
#include "util/error.hpp"
#include "util/output.hpp"

namespace vl::boot {

enum class Slot { A, B };

// "A" or "B".
std::string_view slot_name(Slot s);

// Exactly one of "A", "a", "B", "b"; otherwise "bad slot {s} (want A or B)".
Result<Slot> parse_slot(std::string_view s);

// B for A, A for B.
Slot other(Slot s);

// Where to stage: a named slot, or whichever is not the known-good one.
enum class SlotTarget { A, B, Inactive };

// The persistent A/B state.
struct AbState {
    std::optional<Slot> good;
    std::optional<Slot> trial;
    std::uint32_t try_left = 0;
    bool operator==(const AbState&) const = default;
};

// Keys of the environment block.
inline constexpr std::string_view k_key_good = "vorlune_slot";
inline constexpr std::string_view k_key_trial = "vorlune_try";
inline constexpr std::string_view k_key_try_left = "vorlune_try_left";

// Paths of the slot tree below `boot_dir`.
std::string env_path(const std::string& boot_dir);
std::string slot_dir(const std::string& boot_dir, Slot s);

struct SlotInstallRequest {
    std::optional<std::string> version_tag;
    std::string kernel;
    std::string initramfs;
    std::string boot_dir;
    SlotTarget slot = SlotTarget::Inactive;
    bool promote = false;
    Writes writes = Writes::Planned;
    // Where a slot tree that is not in `boot_dir` may be.
    DefaultBootDirs defaults = {};
};

struct SlotInstallOutcome {
    Slot slot = Slot::A;
    std::string kernel;
    std::string initramfs;
    std::string env;
    bool adopted_legacy = false;
    bool bootstrapped_good = false;
    bool promoted = false;
    AbState state;
    bool dry_run = true;
};

// Result of promote and rollback.
struct StateChangeOutcome {
    AbState state;
    std::string env;
    bool dry_run = true;
};

struct SlotInfo {
    Slot slot = Slot::A;
    bool present = false;
    // An install into the slot began replacing its files and did not finish.
    bool incomplete = false;
    std::optional<std::uint64_t> kernel_bytes;
    std::optional<std::uint64_t> initramfs_bytes;
    std::optional<std::string> version;
    std::string role; // "good", "trial" or ""
};

struct ListOutcome {
    bool env_present = false;
    // The other default boot directory, when it holds the vorlune.env that
    // this one lacks.
    std::optional<std::string> env_elsewhere;
    AbState state;
    SlotInfo slots[2];
};

// The state in {boot_dir}/vorlune/vorlune.env, or nothing when there is no
// such file. A link at vorlune/ or at the block, or a block that is not a
// regular file, is refused rather than followed or waited on.
Result<std::optional<AbState>> read_state(const std::string& boot_dir);

// Rewrites the slot keys of the block, keeping every other key byte for byte;
// the directory {boot_dir}/vorlune must exist. Callers that read the state
// first hold the boot directory's lock.
Result<void> write_state(const std::string& boot_dir, const AbState& state);

// Stages a build into a slot (adopting a legacy single-slot copy as A and
// bootstrapping the known-good slot on a first install) and arms a trial when
// asked. A trial of the target slot is disarmed before its files change and
// put back (slot and count) once they are all in place; the new files are all
// written to temporaries before the first is renamed, and the slot is marked
// incomplete from the first rename to the last, with SIGINT, SIGTERM and
// SIGHUP held off meanwhile. The caller holds the boot directory's lock
// throughout (not in a dry run).
Result<SlotInstallOutcome> install_slot_locked(const SlotInstallRequest& req);

// Refuses to stage into a default boot directory without a slot tree while
// the other default holds one: that would start a second tree, its first
// build marked good untried, and leave the slots in use behind.
Result<void> check_tree_location(const SlotInstallRequest& req);

struct PromoteRequest {
    std::string boot_dir;
    Slot slot = Slot::A;
    Writes writes = Writes::Planned;
    // Named in the refusal when the block is there and not in `boot_dir`.
    DefaultBootDirs defaults = {};
};

// Arms a one-attempt trial of a staged, complete slot that is not the
// known-good one, under the boot directory's lock.
Result<StateChangeOutcome> promote(const PromoteRequest& req);

struct RollbackRequest {
    std::string boot_dir;
    Writes writes = Writes::Planned;
    // Named in the refusal when the block is there and not in `boot_dir`.
    DefaultBootDirs defaults = {};
};

// Clears any armed or spent trial so GRUB boots the known-good slot, under
// the boot directory's lock.
Result<StateChangeOutcome> rollback(const RollbackRequest& req);

// Both slots and the state, read-only; without a block, the other default
// boot directory when that holds one.
Result<ListOutcome> list(const std::string& boot_dir, const DefaultBootDirs& defaults = {});

// What is staged in `slot`; never fails (unreadable parts are left out).
SlotInfo slot_info(const std::string& boot_dir, Slot slot, std::optional<Slot> good,
                   std::optional<Slot> trial);

} // namespace vl::boot
