/*
 * Runs the ZFS boot-environment operations: cloning a dataset tree through a recursive snapshot,
 * pointing a pool's bootfs at a BE, writing a boot-once marker on the ESP, and destroying a BE
 * after refusal checks. Each operation returns an outcome struct, which to_json and render_text
 * turn into JSON and text output. With dry_run set, each operation logs the commands it would run
 * and returns the planned outcome without running them. destroy's refusal checks still run in a
 * dry run.
 */
#include "install/be_change.hpp"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vl::install::be {

namespace {

constexpr std::string_view k_target = "vorlune::install::be";

std::string_view dry_suffix(bool dry_run) { return dry_run ? " (dry-run)" : ""; }

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Writes the marker file; the error is worded "write {path}: {os error}".
Result<void> write_marker(const std::string& path, std::string_view content) {
    // O_TRUNC makes sure a shorter marker leaves no tail of the old one. close is checked
    // separately because a write error can surface only there.
    auto fd = sys::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (!fd) {
        return fail(fd.error().context("write " + path));
    }
    if (auto w = sys::write_all(fd->get(), content); !w) {
        return fail(w.error().context("write " + path));
    }
    if (auto c = fd->close(); !c) {
        return fail(c.error().context("write " + path));
    }
    return {};
}

} // namespace

Result<CloneOutcome> clone(const std::string& src, const std::string& dst, bool dry_run,
                           const Context& ctx) {
    if (src == dst) {
        return fail("src and dst must differ");
    }
    std::string stamp = utc_now_iso8601(ctx.clock);
    // Colons in the timestamp become dashes, so the snapshot name contains none.
    std::ranges::replace(stamp, ':', '-');
    std::string snapshot = fmt::format("{}@pre-clone-{}", src, stamp);
    // This is the part after '@', "pre-clone-<stamp>". The recursive snapshot gives every
    // descendant a snapshot with this same short name, and the clone loop appends it to each
    // listed dataset.
    std::string short_name = snapshot.substr(snapshot.find('@') + 1);
    CloneOutcome o{.src = src, .dst = dst, .snapshot = snapshot, .dry_run = dry_run};
    if (dry_run) {
        LOG_INFO(k_target, "[dry-run] zfs snapshot -r {}", snapshot);
        LOG_INFO(k_target, "[dry-run] recursive clone of the {} subtree -> {} (canmount=noauto)",
                 src, dst);
        LOG_INFO(k_target, "[dry-run] zfs set mountpoint=/ {}", dst);
        return o;
    }
    TRY(zfs({"snapshot", "-r", snapshot}));
    std::string names = TRY(zfs({"list", "-H", "-o", "name", "-r", src}));
    std::string_view rest = names;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = text::trim(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.empty()) {
            continue;
        }
        // Maps each dataset into the new tree. With src "pool/ROOT/a", the dataset
        // "pool/ROOT/a/var" clones to dst + "/var", and src itself clones to dst.
        std::string_view suffix = line.starts_with(src) ? line.substr(src.size()) : "";
        // canmount=noauto keeps each clone from being mounted automatically; only dst then gets
        // mountpoint=/.
        TRY(zfs({"clone", "-o", "canmount=noauto", fmt::format("{}@{}", line, short_name),
                 fmt::format("{}{}", dst, suffix)}));
    }
    TRY(zfs({"set", "mountpoint=/", dst}));
    return o;
}

Result<PromoteOutcome> promote(const std::string& pool, const std::optional<std::string>& be,
                               bool dry_run) {
    PromoteOutcome o;
    o.pool = pool;
    o.dry_run = dry_run;
    if (be) {
        o.be = *be;
    } else {
        auto running = running_be();
        if (!running) {
            return fail("could not detect running BE (pass <be> explicitly): {}",
                        running.error().message());
        }
        o.be = *running;
    }
    // A failed read or the unset value "-" leaves previous_bootfs empty instead of failing. It is
    // read in dry runs too, so the planned outcome names the bootfs that would be replaced.
    if (auto prev = zpool_get(pool); prev && *prev != "-") {
        o.previous_bootfs = *prev;
    }
    if (dry_run) {
        LOG_INFO(k_target, "[dry-run] zpool set bootfs={} {}", o.be, pool);
    } else {
        TRY(run("zpool", {"set", "bootfs=" + o.be, pool}));
    }
    return o;
}

Result<BootNextOutcome> boot_next(const std::string& be, bool dry_run, const Context& ctx) {
    BootNextOutcome o{.be = be, .marker_path = ctx.marker_path(), .dry_run = dry_run};
    if (dry_run) {
        LOG_INFO(k_target,
                 "[dry-run] mount -o remount,rw {0}; write {1}; sync; mount -o remount,ro {0}",
                 ctx.esp, o.marker_path);
        return o;
    }
    std::string content = fmt::format("be={}\nwritten_at={}\nwritten_by=vorlune-install/{}\n", be,
                                      utc_now_iso8601(ctx.clock), VORLUNE_VERSION);
    // Errors from create_directories are ignored; a missing directory then shows up as the open
    // failure in write_marker.
    TRY(run("mount", {"-o", "remount,rw", ctx.esp}));
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(o.marker_path).parent_path(),
                                        ignored);
    // The write result is held, not returned, so sync and the read-only remount still run after a
    // failed write. sync's own result is dropped.
    Result<void> written = write_marker(o.marker_path, content);
    (void)run("sync", {});
    // The ESP goes back read-only whatever happened to the write.
    TRY(run("mount", {"-o", "remount,ro", ctx.esp}));
    // This line is reached only if the remount succeeded, so a remount error takes precedence over
    // the write's error.
    TRY(std::move(written));
    return o;
}

Result<DestroyOutcome> destroy(const std::string& pool, const std::string& be, bool dry_run,
                               const Context& ctx) {
    // These checks run before the dry-run branch. Each one passes silently when its lookup fails,
    // so an unreadable bootfs or an undetected running BE never blocks the destroy.
    if (auto bootfs = zpool_get(pool); bootfs && *bootfs != "-" && *bootfs == be) {
        return fail("refusing to destroy bootfs ({})", be);
    }
    if (auto running = running_be(); running && *running == be) {
        return fail("refusing to destroy running BE ({})", be);
    }
    if (auto once = read_once_next(ctx); once && *once == be) {
        return fail("refusing to destroy {}: it's the target of {}", be, ctx.marker_path());
    }
    if (dry_run) {
        LOG_INFO(k_target, "[dry-run] zfs destroy -r {}", be);
    } else {
        // The -r flag also destroys the BE's descendant datasets and their snapshots.
        TRY(run("zfs", {"destroy", "-r", be}));
    }
    return DestroyOutcome{.be = be, .dry_run = dry_run};
}

Json to_json(const CloneOutcome& o) {
    return Json{{"src", o.src}, {"dst", o.dst}, {"snapshot", o.snapshot}, {"dry_run", o.dry_run}};
}

// previous_bootfs becomes JSON null when absent.
Json to_json(const PromoteOutcome& o) {
    return Json{{"pool", o.pool},
                {"be", o.be},
                {"previous_bootfs", optional_json(o.previous_bootfs)},
                {"dry_run", o.dry_run}};
}

Json to_json(const BootNextOutcome& o) {
    return Json{{"be", o.be}, {"marker_path", o.marker_path}, {"dry_run", o.dry_run}};
}

Json to_json(const DestroyOutcome& o) { return Json{{"be", o.be}, {"dry_run", o.dry_run}}; }

std::string render_text(const CloneOutcome& o) {
    return fmt::format("cloned {} -> {} via snapshot {}{}", o.src, o.dst, o.snapshot,
                       dry_suffix(o.dry_run));
}

// An absent previous bootfs prints as "none".
std::string render_text(const PromoteOutcome& o) {
    return fmt::format("promoted {} as bootfs on {} (was {}){}", o.be, o.pool,
                       o.previous_bootfs.value_or("none"), dry_suffix(o.dry_run));
}

std::string render_text(const BootNextOutcome& o) {
    return fmt::format("wrote boot-once marker at {} -> {}{}", o.marker_path, o.be,
                       dry_suffix(o.dry_run));
}

std::string render_text(const DestroyOutcome& o) {
    return fmt::format("destroyed {}{}", o.be, dry_suffix(o.dry_run));
}

} // namespace vl::install::be
