// ZFS boot environments, the read side: the runners of zfs, zpool and other
// programs, the running environment, the pool's default (bootfs), the UTC
// stamp and the listing behind `be list` (the one-shot boot target is read
// in be/marker.hpp).
// Nothing declared here changes the system.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/output.hpp"
#include "util/runner.hpp"

namespace vl::be {

// The logger target of the boot-environment events, dry-run plans included.
inline constexpr std::string_view k_log_target = "vorlune::install::be";

// Where the current time comes from (tests pass a fixed one).
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The host facts the boot-environment operations depend on besides programs on PATH.
struct Context {
    Clock clock = [] { return std::chrono::system_clock::now(); };
    // Mount point of the EFI system partition; tests point it at a temp directory.
    std::string esp = "/esp";
    // The mount table of this process; tests point it at a file of their own.
    std::string mountinfo = "/proc/self/mountinfo";
    // The file systems the host mounts at boot: an ESP listed at `esp` there
    // is expected to be mounted.
    std::string fstab = "/etc/fstab";
    // Where systemd's mount units are: a unit here whose Where= is `esp`
    // expects the ESP mounted there too.
    std::vector<std::string> mount_unit_dirs = {"/etc/systemd/system", "/run/systemd/system",
                                                "/run/systemd/transient", "/run/systemd/generator"};
    // The running system's root, where an interrupted upgrade may have left
    // its service hold (see upgrade/services.hpp).
    std::string root = "/";
    // The one-shot marker: the ESP mount point joined with "vorlune/once.next".
    std::string marker_path() const;
};

// One listed boot environment (a direct child of {pool}/ROOT, or a snapshot of one).
struct BeEntry {
    std::string dataset;
    std::optional<std::string> creation;   // as zfs displays it
    std::optional<std::string> used;       // as zfs displays it
    std::optional<std::string> mountpoint; // as zfs displays it
    bool is_bootfs = false;
    bool is_running = false;
};

// What `list` found for one pool.
struct ListOutcome {
    std::string pool;
    std::optional<std::string> bootfs; // none when unset ("-") or unreadable
    std::optional<std::string> running;
    std::vector<BeEntry> entries; // in the order zfs printed them
};

Json to_json(const BeEntry& e);
Json to_json(const ListOutcome& o);
// The listing as a table: three header lines, a column header and one row per entry.
std::string render_text(const ListOutcome& o);

// Runs `program` with `args` through `runner` as a change (a dry run records
// it); its output is discarded, a failure reads "{program} {args} failed: {stderr}".
Result<void> run(process::Runner& runner, const std::string& program,
                 const std::vector<std::string>& args);

// As run, for a step that must finish once begun, as clean-ups do: inside a
// signals::DeferTermination scope it still runs after a signal was noted, and
// the signal is not passed on to it.
Result<void> run_cleanup(process::Runner& runner, const std::string& program,
                         const std::vector<std::string>& args);

// Runs zfs with `args` through `runner` as a query (run in a dry run too) and
// returns its whole standard output.
Result<std::string> zfs(process::Runner& runner, const std::vector<std::string>& args);

// A dataset directly below another, with its zfs type ("filesystem", "volume").
struct ChildDataset {
    std::string name;
    std::string type;
};

// The file systems and volumes directly below `parent` as zfs lists them now
// ("zfs list -H -o name,type -t filesystem,volume -d 1 {parent}"); fails
// like zfs when `parent` does not exist. Runs to its end after a signal
// (see run_cleanup), so that clean-ups can ask it.
Result<std::vector<ChildDataset>> children(process::Runner& runner, const std::string& parent);

// `dataset` and every file system, volume and snapshot below it, as zfs
// lists them now ("zfs list -H -o name -r {dataset}"), parents first.
Result<std::vector<std::string>> descendants(process::Runner& runner, const std::string& dataset);

// A clone and the snapshot it was made from.
struct CloneOrigin {
    std::string name;
    std::string origin;
};

// Every clone of the pool with its origin, in listing order
// ("zfs list -H -t filesystem,volume -o name,origin -r {pool}").
Result<std::vector<CloneOrigin>> clones(process::Runner& runner, const std::string& pool);

// The pool's bootfs property, trimmed ("-" when unset).
Result<std::string> zpool_get(process::Runner& runner, const std::string& pool);

// The dataset mounted at / right now: the source of the mount table's root
// when that is a zfs file system (whatever its mountpoint property says),
// otherwise the dataset zfs lists as mounted at /, in any imported pool.
Result<std::string> running_be(process::Runner& runner, const Context& ctx = {});

// As running_be, but none when no dataset is mounted at /; an error only when
// the zfs query fails, worded "zfs list -H -o name,mountpoint,mounted failed: {stderr}".
Result<std::optional<std::string>> find_running(process::Runner& runner, const Context& ctx = {});

// For a bare name (no "/" nor "@") given where a boot environment's full
// name belongs: "; name it in full: {pool}/ROOT/{name}" when one pool has
// that environment ("one of ..." for several), otherwise "; name it in full,
// as {beside}/{name}" (`beside` defaults to "POOL/ROOT"). Empty for a full
// name and for a pool's own name. Asks zfs for every file system; a failing
// listing finds nothing.
std::string full_name_hint(process::Runner& runner, const std::string& name,
                           const std::optional<std::string>& beside = std::nullopt);

// Formats whole seconds since the epoch as "YYYY-MM-DDTHH:MM:SSZ" (proleptic Gregorian).
std::string iso8601_utc(std::int64_t unix_seconds);

// The clock's time as "YYYY-MM-DDTHH:MM:SSZ"; a time before the epoch counts as the epoch.
std::string utc_now_iso8601(const Clock& clock = Context{}.clock);

// Whole seconds since the epoch on `clock`, never below 0.
std::int64_t unix_seconds(const Clock& clock);

// The dataset mounted at / in the lines "name TAB mountpoint TAB mounted" of a zfs listing.
std::optional<std::string> parse_running(std::string_view zfs_output);

// The source of the last mount at / in a mount table of the /proc/self/mountinfo
// format when its file system type is zfs; none otherwise.
std::optional<std::string> parse_mountinfo_root(std::string_view mountinfo);

// Whether `name` is a valid name of a ZFS file system or volume ("pool/a/b"):
// non-empty components of letters, digits and "_-.: ", the pool's beginning
// with a letter, no "." or ".." component, under 256 bytes, no white space
// at either end (a marker's reader trims it).
bool is_dataset_name(std::string_view name);

// Whether `name` is a boot environment of `pool` (a direct child of
// {pool}/ROOT) or a snapshot of one, by its form alone.
bool is_entry_name(const std::string& pool, std::string_view name);

// Whether some line of a mount table of the /proc/self/mountinfo format has
// `mount_point` as its mount point (octal escapes undone, trailing slashes ignored).
bool mountinfo_mounts(std::string_view mountinfo, std::string_view mount_point);

// Whether an entry of an fstab(5) file (comments skipped) mounts something at
// `mount_point` (octal escapes undone, trailing slashes ignored).
bool fstab_mounts(std::string_view fstab, std::string_view mount_point);

// Whether a systemd mount unit mounts something at `mount_point`: the
// Where= of its [Mount] section names it (surrounding white space and
// trailing slashes ignored; comment lines skipped; the last Where= counts).
bool mount_unit_mounts(std::string_view unit, std::string_view mount_point);

// Whether `name` is "{dataset}@{short}" with a valid dataset name and a short
// name of the same characters as a component.
bool is_snapshot_name(std::string_view name);

// Whether `zfs destroy -r name` takes `target` with it: the dataset itself, its
// descendants and their snapshots, or for a snapshot name the snapshots of that
// name in the dataset and its descendants.
bool destroy_takes(std::string_view name, std::string_view target);

// The entries of a "name TAB creation TAB used TAB mountpoint" listing below
// {pool}/ROOT: its direct children and their snapshots, flagged against
// `bootfs` and `running`.
std::vector<BeEntry> parse_listing(const std::string& pool, std::string_view zfs_output,
                                   const std::optional<std::string>& bootfs,
                                   const std::optional<std::string>& running);

// The boot environments of `pool`: direct children of {pool}/ROOT and their
// snapshots. Only the dataset listing itself can fail.
Result<ListOutcome> list(process::Runner& runner, const std::string& pool, const Context& ctx = {});

// The entries of `pool` as `list` finds them, flagged against the given facts
// instead of its own queries.
Result<std::vector<BeEntry>> list_entries(process::Runner& runner, const std::string& pool,
                                          const std::optional<std::string>& bootfs,
                                          const std::optional<std::string>& running);

} // namespace vl::be
