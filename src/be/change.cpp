#include "be/change.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>

#include <fmt/format.h>

#include "util/atomic_file.hpp"
#include "util/dir.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "vorlune_version.hpp"

namespace vl::be {

namespace {

constexpr std::string_view k_target = k_log_target;

std::string_view dry_suffix(bool dry_run) {
    return dry_run ? " (dry-run)" : "";
}

Json optional_json(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Writes the marker atomically below `esp`, never through a link; the error
// is worded "write {path}: {cause}".
Result<void> write_marker(const std::string& esp, const std::string& path,
                          std::string_view content) {
    auto written = [&]() -> Result<void> {
        const dir::DirFd root = TRY(dir::open(esp));
        const dir::DirFd marker_dir = TRY(dir::open_child(root, "vorlune", true));
        const std::string name = std::filesystem::path(path).filename().string();
        auto staged = TRY(atomic_file::stage_write(marker_dir, content, name,
                                                   atomic_file::temp_path(name, "vltmp"), 0644));
        return staged.commit();
    }();
    if (!written) {
        const Error& e = written.error();
        return fail("write {}: {}", path, e.cause() ? e.cause()->text() : e.message());
    }
    return {};
}

// Whether `name` is a direct child of {pool}/ROOT or a snapshot of one.
bool is_entry_name(const std::string& pool, const std::string& name) {
    const std::string prefix = pool + "/ROOT/";
    const auto at = name.find('@');
    const std::string_view dataset = std::string_view(name).substr(0, at);
    if (!name.starts_with(prefix) || !is_dataset_name(dataset) ||
        dataset.find('/', prefix.size()) != std::string_view::npos) {
        return false;
    }
    return at == std::string::npos || is_snapshot_name(name);
}

} // namespace

Result<CloneOutcome> clone(const std::string& src, const std::string& dst, process::Runner& runner,
                           const Context& ctx) {
    if (src == dst) {
        return fail("src and dst must differ");
    }
    std::string stamp = utc_now_iso8601(ctx.clock);
    std::ranges::replace(stamp, ':', '-');
    std::string snapshot = fmt::format("{}@pre-clone-{}", src, stamp);
    std::string short_name = snapshot.substr(snapshot.find('@') + 1);
    CloneOutcome o{.src = src, .dst = dst, .snapshot = snapshot, .dry_run = !runner.executes()};
    TRY(run(runner, "zfs", {"snapshot", "-r", snapshot}));
    if (o.dry_run) {
        // The datasets to clone are known only once the snapshot exists.
        runner.note(
            fmt::format("recursive clone of the {} subtree -> {} (canmount=noauto)", src, dst));
        TRY(run(runner, "zfs", {"set", "mountpoint=/", dst}));
        return o;
    }
    std::string names = TRY(zfs({"list", "-H", "-o", "name", "-r", src}));
    std::string_view rest = names;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = text::trim(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.empty()) {
            continue;
        }
        std::string_view suffix = line.starts_with(src) ? line.substr(src.size()) : "";
        TRY(run(runner, "zfs",
                {"clone", "-o", "canmount=noauto", fmt::format("{}@{}", line, short_name),
                 fmt::format("{}{}", dst, suffix)}));
    }
    TRY(run(runner, "zfs", {"set", "mountpoint=/", dst}));
    return o;
}

Result<PromoteOutcome> promote(const std::string& pool, const std::optional<std::string>& be,
                               process::Runner& runner, const Context& ctx) {
    PromoteOutcome o;
    o.pool = pool;
    o.dry_run = !runner.executes();
    if (be) {
        o.be = *be;
    } else {
        auto running = running_be(ctx);
        if (!running) {
            return fail("could not detect running BE (pass <be> explicitly): {}",
                        running.error().message());
        }
        o.be = *running;
    }
    if (auto prev = zpool_get(pool); prev && *prev != "-") {
        o.previous_bootfs = *prev;
    }
    TRY(run(runner, "zpool", {"set", "bootfs=" + o.be, pool}));
    return o;
}

Result<BootNextOutcome> boot_next(const std::string& be, process::Runner& runner,
                                  const Context& ctx) {
    // The name becomes a line of the marker: anything but a dataset name could
    // add lines of its own or be misread.
    if (!is_dataset_name(be)) {
        return fail("refusing to write the boot-once marker — {} is not a valid ZFS dataset name",
                    text::quote(be));
    }
    BootNextOutcome o{.be = be, .marker_path = ctx.marker_path(), .dry_run = !runner.executes()};
    if (o.dry_run) {
        runner.note(fmt::format("mount -o remount,rw {0}; write {1}; sync; mount -o remount,ro {0}",
                                ctx.esp, o.marker_path));
        return o;
    }
    std::string content = fmt::format("be={}\nwritten_at={}\nwritten_by=vorlune-install/{}\n", be,
                                      utc_now_iso8601(ctx.clock), VORLUNE_VERSION);
    // Held across both remounts, so that a second run cannot put the ESP back
    // read-only while this one writes. An ESP that is not there yet has
    // nothing to protect; the remount reports it.
    std::optional<dir::DirFd> lock;
    if (auto esp = dir::open(ctx.esp)) {
        TRY(dir::lock(*esp));
        lock = std::move(*esp);
    } else if (esp.error().os_code() != ENOENT) {
        return std::unexpected(esp.error().context(fmt::format("open {}", ctx.esp)));
    }
    TRY(run(runner, "mount", {"-o", "remount,rw", ctx.esp}));
    std::error_code ignored;
    std::filesystem::create_directories(ctx.esp, ignored);
    Result<void> written = write_marker(ctx.esp, o.marker_path, content);
    (void)run(runner, "sync", {});
    // The ESP goes back read-only whatever happened to the write.
    TRY(run(runner, "mount", {"-o", "remount,ro", ctx.esp}));
    TRY(std::move(written));
    return o;
}

Result<Guarded> guarded(const std::string& pool, const Context& ctx) {
    Guarded g;
    auto bootfs = zpool_get(pool);
    if (!bootfs) {
        return fail("could not read the bootfs of {}: {}", pool, bootfs.error().message());
    }
    if (*bootfs != "-") {
        g.bootfs = std::move(*bootfs);
    }
    auto running = find_running(ctx);
    if (!running) {
        return fail("could not establish the running BE: {}", running.error().message());
    }
    g.running = std::move(*running);
    g.once = read_once_next(ctx);
    return g;
}

Result<DestroyOutcome> destroy(const std::string& pool, const std::string& be,
                               process::Runner& runner, const Context& ctx) {
    // `zfs destroy -r` of a parent takes every environment below it, so only
    // an environment itself (or a snapshot of one) is ever named.
    const std::string be_pool = be.substr(0, be.find_first_of("/@"));
    if (!is_entry_name(be_pool, be)) {
        return fail("refusing to destroy {} — only a boot environment (a direct child of "
                    "{}/ROOT) or a snapshot of one can be destroyed",
                    text::quote(be), text::printable(be_pool));
    }
    if (be_pool != pool) {
        LOG_DEBUG(k_target, "{} lives in pool {}: its bootfs protects it", be, be_pool);
    }
    auto facts = guarded(be_pool, ctx);
    if (!facts) {
        return fail("refusing to destroy {} — {}", be, facts.error().message());
    }
    if (facts->bootfs && destroy_takes(be, *facts->bootfs)) {
        if (*facts->bootfs == be) {
            return fail("refusing to destroy bootfs ({})", be);
        }
        return fail("refusing to destroy {} — it holds the bootfs ({})", be,
                    text::printable(*facts->bootfs));
    }
    if (facts->running && destroy_takes(be, *facts->running)) {
        if (*facts->running == be) {
            return fail("refusing to destroy running BE ({})", be);
        }
        return fail("refusing to destroy {} — it holds the running BE ({})", be,
                    text::printable(*facts->running));
    }
    if (facts->once && destroy_takes(be, *facts->once)) {
        return fail("refusing to destroy {}: it's the target of {}", be, ctx.marker_path());
    }
    TRY(run(runner, "zfs", {"destroy", "-r", be}));
    return DestroyOutcome{.be = be, .dry_run = !runner.executes()};
}

Json to_json(const CloneOutcome& o) {
    return Json{{"src", o.src}, {"dst", o.dst}, {"snapshot", o.snapshot}, {"dry_run", o.dry_run}};
}

Json to_json(const PromoteOutcome& o) {
    return Json{{"pool", o.pool},
                {"be", o.be},
                {"previous_bootfs", optional_json(o.previous_bootfs)},
                {"dry_run", o.dry_run}};
}

Json to_json(const BootNextOutcome& o) {
    return Json{{"be", o.be}, {"marker_path", o.marker_path}, {"dry_run", o.dry_run}};
}

Json to_json(const DestroyOutcome& o) {
    return Json{{"be", o.be}, {"dry_run", o.dry_run}};
}

std::string render_text(const CloneOutcome& o) {
    return fmt::format("cloned {} -> {} via snapshot {}{}", text::printable(o.src),
                       text::printable(o.dst), text::printable(o.snapshot), dry_suffix(o.dry_run));
}

std::string render_text(const PromoteOutcome& o) {
    return fmt::format("promoted {} as bootfs on {} (was {}){}", text::printable(o.be),
                       text::printable(o.pool), text::printable(o.previous_bootfs.value_or("none")),
                       dry_suffix(o.dry_run));
}

std::string render_text(const BootNextOutcome& o) {
    return fmt::format("wrote boot-once marker at {} -> {}{}", text::printable(o.marker_path),
                       text::printable(o.be), dry_suffix(o.dry_run));
}

std::string render_text(const DestroyOutcome& o) {
    return fmt::format("destroyed {}{}", text::printable(o.be), dry_suffix(o.dry_run));
}

} // namespace vl::be
