#include "boot/host.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "boot/files.hpp"
#include "system/which.hpp"
#include "util/atomic_file.hpp"
#include "util/dir.hpp"
#include "util/log.hpp"
#include "util/runner.hpp"
#include "util/text.hpp"

namespace vl::boot {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_target = "vorlune::install::host";
constexpr std::uint64_t k_mib = 1024 * 1024;
constexpr std::uint64_t k_slot_headroom = 64 * k_mib;

// Total size of the file system that holds `dir`, or of the nearest existing
// ancestor when `dir` does not exist yet.
std::optional<std::uint64_t> filesystem_size(const std::string& dir) {
    fs::path p(dir);
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            break;
        }
        fs::path parent = p.parent_path();
        if (parent.empty()) {
            parent = p.is_relative() ? fs::path(".") : parent;
        }
        if (parent.empty() || parent == p) {
            return std::nullopt;
        }
        p = parent;
    }
    struct statvfs vfs {};
    if (::statvfs(p.c_str(), &vfs) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(vfs.f_blocks) * static_cast<std::uint64_t>(vfs.f_frsize);
}

// Warns at once on standard error and in the outcome when two slots will not fit.
void check_boot_size(const std::string& boot_dir, const std::string& kernel,
                     const std::string& initramfs, std::vector<std::string>& warnings) {
    auto k = file_size(kernel);
    auto i = file_size(initramfs);
    if (!k || !i) {
        return;
    }
    auto have = filesystem_size(boot_dir);
    if (!have) {
        return;
    }
    if (auto w = size_warning(*have, *k, *i)) {
        std::fflush(stdout);
        std::fprintf(stderr, "vorlune-install: WARNING: %s\n", w->c_str());
        warnings.push_back(std::move(*w));
    }
}

// How a program ended: "exit status: 1" or "signal: 9 (SIGKILL)".
// Runs the generator with the installer's own output streams; its grub.cfg path.
Result<std::string> regenerate_grub() {
    auto cmd = detect_grub_regen();
    if (!cmd) {
        return fail("no grub config tool found (update-grub / grub-mkconfig / grub2-mkconfig)");
    }
    process::Command run;
    run.argv.push_back(cmd->program);
    run.argv.insert(run.argv.end(), cmd->args.begin(), cmd->args.end());
    run.in = process::Input::Null;
    run.out = process::Output::Inherit;
    run.err = process::Output::Inherit;
    TRY(process::run_checked(process::system_runner(), run,
                             {.detail = process::Wording::Detail::Status,
                              .suffix = "; the snippet is in place — rerun grub config manually",
                              .start_verb = "run",
                              .log_target = k_target}));
    return cmd->grub_cfg;
}

} // namespace

std::string build_cmdline(std::string_view mode, std::string_view extra) {
    std::string line = fmt::format("vorlune.mode={} vorlune.config=/etc/vorlune/host.conf "
                                   "vorlune.debug=0 console=ttyS0,115200 console=tty1",
                                   mode);
    std::string_view trimmed = text::trim(extra);
    if (!trimmed.empty()) {
        line += ' ';
        line += trimmed;
    }
    return line;
}

std::optional<std::string> which(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return std::nullopt;
    }
    return system::PathWhich(path, system::Accept::RegularFile).find(program);
}

std::optional<GrubRegenCommand> detect_grub_regen() {
    if (which("update-grub")) {
        return GrubRegenCommand{"update-grub", {}, "/boot/grub/grub.cfg"};
    }
    if (which("grub-mkconfig")) {
        return GrubRegenCommand{
            "grub-mkconfig", {"-o", "/boot/grub/grub.cfg"}, "/boot/grub/grub.cfg"};
    }
    if (which("grub2-mkconfig")) {
        return GrubRegenCommand{
            "grub2-mkconfig", {"-o", "/boot/grub2/grub.cfg"}, "/boot/grub2/grub.cfg"};
    }
    return std::nullopt;
}

std::optional<std::string> size_warning(std::uint64_t have, std::uint64_t kernel_bytes,
                                        std::uint64_t initramfs_bytes) {
    const std::uint64_t need = 2 * (kernel_bytes + initramfs_bytes) + k_slot_headroom;
    if (have >= need) {
        return std::nullopt;
    }
    return fmt::format(
        "boot filesystem is {} MiB but two vorlune A/B slots (ADR 0009) need ~{} MiB — "
        "enlarge the ESP or slim the initramfs (firmware set); self-upgrade staging will not fit",
        have / k_mib, (need + k_mib - 1) / k_mib);
}

Result<HostInstallOutcome> install_host(const HostInstallRequest& req) {
    if (!is_regular_file(req.kernel)) {
        return fail("kernel not found: {}", req.kernel);
    }
    if (!is_regular_file(req.initramfs)) {
        return fail("initramfs not found: {}", req.initramfs);
    }
    if (req.signature && !is_regular_file(*req.signature)) {
        return fail("signature not found: {}", *req.signature);
    }
    HostInstallOutcome out;
    out.kernel = dir::path_join(req.boot_dir, "vorlune-vmlinuz");
    out.initramfs = dir::path_join(req.boot_dir, "vorlune-initramfs.img");
    if (req.signature) {
        out.signature = dir::path_join(req.boot_dir, "vorlune-initramfs.img.sig");
    }
    out.snippet = dir::path_join(req.grub_dir, "10_vorlune");
    out.cmdline = build_cmdline(req.mode, req.cmdline);
    out.dry_run = req.dry_run;
    check_boot_size(req.boot_dir, req.kernel, req.initramfs, out.warnings);
    if (req.dry_run) {
        return out;
    }

    TRY(make_dirs(req.boot_dir));
    TRY(make_dirs(req.grub_dir));
    {
        // Every file is complete before the first rename, so a failure (a full
        // disk) leaves the previous install whole.
        const dir::DirFd boot = TRY(dir::open_locked(req.boot_dir));
        std::vector<atomic_file::Staged> staged;
        staged.push_back(TRY(stage_file(boot, req.kernel, "vorlune-vmlinuz", 0644)));
        staged.push_back(TRY(stage_file(boot, req.initramfs, "vorlune-initramfs.img", 0644)));
        if (req.signature) {
            staged.push_back(
                TRY(stage_file(boot, *req.signature, "vorlune-initramfs.img.sig", 0644)));
        }
        TRY(commit_all(staged));
    }
    {
        const dir::DirFd grub = TRY(dir::open_locked(req.grub_dir));
        TRY(write_atomic(grub, "10_vorlune", render_grub_snippet(out.cmdline)));
        if (req.memtest) {
            TRY(write_atomic(grub, "11_vorlune_memtest", render_memtest_snippet()));
        }
    }
    if (req.regenerate_grub) {
        out.grub_cfg = TRY(regenerate_grub());
    }
    return out;
}

Result<AbInstallOutcome> install_host_ab(const AbInstallRequest& req) {
    AbInstallOutcome out;
    out.slot = TRY(install_slot(req.slot));
    check_boot_size(req.slot.boot_dir, req.slot.kernel, req.slot.initramfs, out.warnings);
    out.snippet = dir::path_join(req.grub_dir, "10_vorlune");
    out.cmdline = build_cmdline(req.mode, req.cmdline);
    if (req.slot.dry_run) {
        return out;
    }

    TRY(make_dirs(req.grub_dir));
    {
        const dir::DirFd grub = TRY(dir::open_locked(req.grub_dir));
        TRY(write_atomic(grub, "10_vorlune", render_grub_snippet_ab(out.cmdline)));
    }
    if (req.regenerate_grub) {
        out.grub_cfg = TRY(regenerate_grub());
    }
    return out;
}

} // namespace vl::boot
