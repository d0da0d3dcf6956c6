#include "be/marker.hpp"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>

#include <fmt/format.h>

#include "util/atomic_file.hpp"
#include "util/dir.hpp"
#include "util/log.hpp"
#include "util/signals.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"
#include "vorlune_version.hpp"

namespace vl::be {

namespace {

// Longer than any marker this tool writes by far; the bound of the GRUB
// environment block's reader.
constexpr std::size_t k_marker_max = 64 * 1024;
constexpr std::size_t k_fstab_max = 1024 * 1024;

// The marker's bytes, or none when it is not there: no ESP directory, no
// vorlune directory in it, or no marker in that. Never follows a link below
// the ESP and never opens a FIFO or a device.
Result<std::optional<std::string>> marker_bytes(const Context& ctx) {
    auto esp = dir::open(ctx.esp);
    if (!esp) {
        if (esp.error().os_code() == ENOENT) {
            return std::nullopt;
        }
        return std::unexpected(esp.error().context(fmt::format("open {}", ctx.esp)));
    }
    auto vorlune = dir::open_child(*esp, "vorlune", false);
    if (!vorlune) {
        if (vorlune.error().os_code() == ENOENT) {
            return std::nullopt;
        }
        return std::unexpected(vorlune.error());
    }
    auto bytes = dir::read_regular(vorlune->fd.get(), "once.next", k_marker_max);
    if (!bytes) {
        if (bytes.error().os_code() == ENOENT) {
            return std::nullopt;
        }
        return std::unexpected(bytes.error().context(fmt::format("read {}", ctx.marker_path())));
    }
    return std::move(*bytes);
}

// The file that has the host mount something at `ctx.esp`: the fstab, or a
// systemd mount unit. A missing fstab or unit directory mounts nothing, nor
// does a masked unit; one that is there but cannot be read is an error.
Result<std::optional<std::string>> esp_expected_by(const Context& ctx) {
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(ctx.fstab, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return fail_os(fmt::format("read {}", ctx.fstab), ec.value());
    }
    if (!ec) {
        auto content = dir::read_regular(AT_FDCWD, resolved.string(), k_fstab_max);
        if (!content) {
            return std::unexpected(content.error().context(fmt::format("read {}", ctx.fstab)));
        }
        if (fstab_mounts(*content, ctx.esp)) {
            return ctx.fstab;
        }
    }
    for (const auto& units : ctx.mount_unit_dirs) {
        std::filesystem::directory_iterator it(units, ec);
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
                continue;
            }
            return fail_os(fmt::format("read {}", units), ec.value());
        }
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const auto path = it->path();
            if (path.extension() != ".mount") {
                continue;
            }
            const auto unit = std::filesystem::canonical(path, ec);
            if (ec) {
                ec.clear();
                continue; // a dangling link mounts nothing
            }
            auto content = dir::read_regular(AT_FDCWD, unit.string(), k_fstab_max);
            if (!content) {
                if (content.error().os_code() == 0) {
                    continue; // masked (linked to /dev/null): mounts nothing
                }
                return std::unexpected(
                    content.error().context(fmt::format("read {}", path.string())));
            }
            if (mount_unit_mounts(*content, ctx.esp)) {
                return path.string();
            }
        }
        if (ec) {
            return fail_os(fmt::format("read {}", units), ec.value());
        }
    }
    return std::nullopt;
}

// A missing marker means that nothing is armed only when the ESP that would
// hold it is there: refused while the fstab or a mount unit mounts an ESP at
// `ctx.esp` and nothing is mounted there.
Result<void> check_absence_is_known(const Context& ctx) {
    auto table = read_file(ctx.mountinfo);
    if (table && mountinfo_mounts(*table, ctx.esp)) {
        return {};
    }
    const auto expected_by = TRY(esp_expected_by(ctx));
    if (!expected_by) {
        return {}; // no ESP at this place by design
    }
    if (!table) {
        const Error& e = table.error();
        return fail("cannot tell whether {} is mounted (read {}: {}), though {} mounts it there: "
                    "{} cannot be checked",
                    ctx.esp, ctx.mountinfo, e.cause() ? e.cause()->text() : e.message(),
                    *expected_by, ctx.marker_path());
    }
    return fail("{} is not mounted, though {} mounts it there: {} cannot be checked (mount {} "
                "and try again)",
                ctx.esp, *expected_by, ctx.marker_path(), ctx.esp);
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
        // Worded by the whole write, whichever of its steps failed.
        const Error& e = written.error();
        const std::string what = fmt::format("write {}", path);
        return e.cause() ? fail_os(what, e.cause()->code) : fail(e.context(what));
    }
    return {};
}

// How a remount of the ESP ended.
struct Remount {
    Result<void> result;
    // Ended by a signal (a Ctrl-C reaches it through the terminal): it may
    // have remounted before it ended.
    bool cut_short = false;
};

// "mount -o remount,{mode} {esp}", run to its end whatever this process is
// sent meanwhile: "mount -o remount,{mode} {esp} failed: {stderr}".
Remount remount(process::Runner& runner, const std::string& esp, std::string_view mode) {
    process::Command cmd({"mount", "-o", fmt::format("remount,{}", mode), esp});
    cmd.forward_signals = false;
    const process::Wording wording{.name = process::Wording::Name::ProgramAndArgs,
                                   .detail = process::Wording::Detail::Stderr};
    cmd.log_target = k_log_target;
    auto out = runner.run(cmd);
    if (!out) {
        return {fail(process::describe_failure(cmd.argv, out.error(), wording))};
    }
    if (!out->success()) {
        return {fail(process::describe_failure(cmd.argv, *out, wording)), out->status.signaled};
    }
    return {};
}

// The read-only remount, once more when a signal cut the first one short.
Result<void> remount_read_only(process::Runner& runner, const std::string& esp) {
    auto ro = remount(runner, esp, "ro");
    if (ro.cut_short) {
        ro = remount(runner, esp, "ro");
    }
    return ro.result;
}

std::string_view refusal_prefix() {
    return "refusing to write the boot-once marker";
}

// `be` is a file system directly below {pool}/ROOT, as zfs lists it now.
Result<void> check_boot_environment(process::Runner& runner, const std::string& be) {
    const std::string pool = be.substr(0, be.find('/'));
    if (!is_entry_name(pool, be) || be.find('@') != std::string::npos) {
        return fail("{} — {} is not a boot environment (a direct child of {}/ROOT){}",
                    refusal_prefix(), text::quote(be), pool, full_name_hint(runner, be));
    }
    auto listed = children(runner, pool + "/ROOT");
    if (!listed) {
        return fail(listed.error().context(
            fmt::format("{} — cannot list the boot environments of {}", refusal_prefix(), pool)));
    }
    for (const auto& child : *listed) {
        if (child.name != be) {
            continue;
        }
        if (child.type == "filesystem") {
            return {};
        }
        return fail("{} — {} is a {}, not a file system", refusal_prefix(), be,
                    text::printable(child.type));
    }
    return fail("{} — {} does not exist", refusal_prefix(), be);
}

} // namespace

Result<std::optional<std::string>> read_once_next(const Context& ctx) {
    auto bytes = TRY(marker_bytes(ctx));
    if (!bytes) {
        TRY(check_absence_is_known(ctx));
        return std::nullopt;
    }
    if (auto bad = text::check_utf8(*bytes)) {
        return fail("{} is not UTF-8: {}", ctx.marker_path(), bad->describe());
    }
    return parse_once_next(*bytes);
}

std::optional<std::string> parse_once_next(std::string_view content) {
    for (auto line : text::split_lines(content)) {
        if (line.starts_with("be=")) {
            return std::string(text::trim(line.substr(3)));
        }
    }
    return std::nullopt;
}

namespace {

// The real sequence of write_once_next: the lock, the read-write remount,
// the write, sync and the read-only remount.
Result<void> write_marker_between_remounts(const std::string& be, process::Runner& runner,
                                           const Context& ctx) {
    std::string content = fmt::format("be={}\nwritten_at={}\nwritten_by=vorlune-install/{}\n", be,
                                      utc_now_iso8601(ctx.clock), VORLUNE_VERSION);
    // A signal ends the process only once the ESP is read-only again; declared
    // before the lock, so that the lock is let go first.
    signals::DeferTermination deferred;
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
    TRY(signals::check());
    // From the moment the read-write remount has started, the ESP goes back
    // read-only on every path.
    if (auto rw = remount(runner, ctx.esp, "rw"); !rw.result) {
        if (!rw.cut_short) {
            return std::unexpected(rw.result.error()); // mount said it did not remount
        }
        if (auto ro = remount_read_only(runner, ctx.esp); !ro) {
            return fail("{} — {}; {} may stay read-write ({} is unchanged)",
                        rw.result.error().message(), ro.error().message(), ctx.esp,
                        ctx.marker_path());
        }
        return std::unexpected(rw.result.error());
    }
    Result<void> written = signals::check();
    if (!written) {
        written = fail("{} before {} was written", written.error().message(), ctx.marker_path());
    } else {
        written = write_marker(ctx.esp, ctx.marker_path(), content);
    }
    // A signal may cut it short: the read-only remount flushes the ESP anyway.
    (void)run(runner, "sync", {});
    if (auto ro = remount_read_only(runner, ctx.esp); !ro) {
        if (written) {
            return fail("{} — {} stays read-write, and {} names {}: the next boot tries it (to "
                        "disarm it: rm {})",
                        ro.error().message(), ctx.esp, ctx.marker_path(), be, ctx.marker_path());
        }
        return fail("{} — {} stays read-write; {} is unchanged ({})", ro.error().message(), ctx.esp,
                    ctx.marker_path(), written.error().message());
    }
    // A signal noted since the write only ends the process: the marker is in
    // place and the ESP read-only, as the outcome says.
    return written;
}

} // namespace

Result<BootNextOutcome> write_once_next(const std::string& be, process::Runner& runner,
                                        const Context& ctx) {
    // The name becomes a line of the marker: anything but a dataset name could
    // add lines of its own or be misread.
    if (!is_dataset_name(be)) {
        return fail("{} — {} is not a valid ZFS dataset name", refusal_prefix(), text::quote(be));
    }
    BootNextOutcome o{.be = be, .marker_path = ctx.marker_path()};
    // The remounts and the write belong together: a dry run plans them as one step.
    TRY(runner.change(
        fmt::format("mount -o remount,rw {0}; write {1}; sync; mount -o remount,ro {0}", ctx.esp,
                    o.marker_path),
        [&] { return write_marker_between_remounts(be, runner, ctx); }));
    return o;
}

Result<BootNextOutcome> boot_next(const std::string& be, process::Runner& runner,
                                  const Context& ctx) {
    if (!is_dataset_name(be)) {
        return fail("{} — {} is not a valid ZFS dataset name", refusal_prefix(), text::quote(be));
    }
    TRY(check_boot_environment(runner, be));
    return write_once_next(be, runner, ctx);
}

Json to_json(const BootNextOutcome& o) {
    return Json{{"be", o.be}, {"marker_path", o.marker_path}, {"dry_run", o.dry_run}};
}

std::string render_text(const BootNextOutcome& o) {
    return fmt::format("wrote boot-once marker at {} -> {}{}", text::printable(o.marker_path),
                       text::printable(o.be), output::dry_run_suffix(o.dry_run));
}

} // namespace vl::be
