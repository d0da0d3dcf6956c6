// ZFS boot environments, the changing side: clone, promote and destroy
// (boot-next is in be/marker.hpp, gc in be/gc.hpp). Each runs its queries and makes its changes
// through a runner; given one that records the changes (a dry run), it makes the same checks,
// changes nothing and leaves its plan in the runner. The command layer, which chose the runner,
// sets the outcome's `dry_run`.
#pragma once

#include <optional>
#include <string>

#include "be/query.hpp"

namespace vl::be {

struct CloneOutcome {
    std::string src;
    std::string dst;
    std::string snapshot; // the full snapshot name taken
    bool dry_run = false;
};

struct PromoteOutcome {
    std::string pool;
    std::string be;
    std::optional<std::string> previous_bootfs;
    bool dry_run = false;
};

struct DestroyOutcome {
    std::string be;
    bool dry_run = false;
};

Json to_json(const CloneOutcome& o);
Json to_json(const PromoteOutcome& o);
Json to_json(const DestroyOutcome& o);
// One line without a final line feed.
std::string render_text(const CloneOutcome& o);
std::string render_text(const PromoteOutcome& o);
std::string render_text(const DestroyOutcome& o);

// The longest dataset or snapshot name zfs takes, in bytes.
inline constexpr std::size_t k_dataset_name_max = 255;

// The snapshot a clone of `src` takes now: "{src}@pre-clone-{UTC stamp}",
// the stamp's colons written as "-".
std::string clone_snapshot_name(const std::string& src, const Clock& clock);

// Snapshots `src` recursively and clones every file system of it below `dst`,
// then sets mountpoint=/ on `dst`. A clone keeps canmount=off; every other
// clone gets canmount=noauto, so that none mounts itself over the running
// system. Refused before the snapshot (in a dry run too) when `dst` is not a
// valid new name or exists already ("refusing to clone into {dst} — it
// exists already"), when a snapshot or clone name it makes would be over
// the 255 bytes zfs takes, and when the listings fail. A failure or a signal after
// the snapshot undoes what was made: the clones, then the snapshot.
Result<CloneOutcome> clone(const std::string& src, const std::string& dst, process::Runner& runner,
                           const Context& ctx = {});

// Sets the pool's bootfs to `be`, or to the running environment when none is
// named. First every clone in `be`'s subtree is promoted (zfs promote, once
// for each clone up its origin chain), so that it owns the snapshots it was
// made from and the environments it was cloned from can be destroyed.
// Refused before anything changes (in a dry run too) unless zfs lists `be` as
// a file system of `pool`.
Result<PromoteOutcome> promote(const std::string& pool, const std::optional<std::string>& be,
                               process::Runner& runner, const Context& ctx = {});

// What destroy and gc must never take: each fact established by its query.
struct Guarded {
    std::optional<std::string> bootfs;  // none when unset
    std::optional<std::string> running; // none when no dataset is mounted at /
    std::optional<std::string> once;    // none without a marker naming one
};

// The bootfs of `pool`, the running environment and the one-shot target. A
// failing bootfs or running query is an error naming it: "could not read the
// bootfs of {pool}: zpool get bootfs: {stderr}", "could not establish the
// running BE: zfs list -H -o name,mountpoint,mounted failed: {stderr}".
Result<Guarded> guarded(process::Runner& runner, const std::string& pool, const Context& ctx = {});

// Destroys `be` recursively. Only a boot environment (a direct child of
// {its pool}/ROOT) or a snapshot of one is destroyed, and never when the
// destroy would take the bootfs of the pool it lives in, the running
// environment, the one-shot target or the origin of a clone that stays, nor
// when any of the first three cannot be established, nor when zfs lists no
// such environment or snapshot; refused in a dry run too. `pool` is the caller's; the protections
// read the pool named by `be`.
Result<DestroyOutcome> destroy(const std::string& pool, const std::string& be,
                               process::Runner& runner, const Context& ctx = {});

} // namespace vl::be
