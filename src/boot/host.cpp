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
#include "util/signals.hpp"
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

// Warns at once through `warn` and in the outcome when two slots will not fit.
void check_boot_size(const std::string& boot_dir, const std::string& kernel,
                     const std::string& initramfs, const WarningSink& warn,
                     std::vector<std::string>& warnings) {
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
        if (warn) {
            warn(*w);
        }
        warnings.push_back(std::move(*w));
    }
}

// The boot and the grub.d directory of an install, both locked for the whole
// run, the boot directory always first; one lock when both name the same
// directory (a second lock on it would wait for the first).
struct LockedDirs {
    dir::DirFd boot;
    std::optional<dir::DirFd> grub;
    const dir::DirFd& grub_dir() const { return grub ? *grub : boot; }
};

Result<LockedDirs> lock_both(const std::string& boot_dir, const std::string& grub_dir) {
    dir::DirFd boot = TRY(dir::open_locked(boot_dir));
    LockedDirs dirs{std::move(boot), std::nullopt};
    auto grub = dir::open(grub_dir);
    if (!grub) {
        return std::unexpected(grub.error().context(fmt::format("open {}", grub_dir)));
    }
    struct stat b {};
    struct stat g {};
    if (::fstat(dirs.boot.fd.get(), &b) == 0 && ::fstat(grub->fd.get(), &g) == 0 &&
        b.st_dev == g.st_dev && b.st_ino == g.st_ino) {
        return dirs;
    }
    TRY(dir::lock(*grub));
    dirs.grub = std::move(*grub);
    return dirs;
}

// Runs the generator with the installer's own output streams; its grub.cfg path.
Result<std::string> regenerate_grub(process::Runner& runner) {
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
    TRY(process::run_checked(runner, run,
                             {.detail = process::Wording::Detail::Status,
                              .suffix = "; the snippet is in place — rerun grub config manually",
                              .start_verb = "run",
                              .log_target = k_target}));
    return cmd->grub_cfg;
}

// What a word of a menu entry's command line may hold besides letters and
// digits: nothing the shell or GRUB expands, quotes, splits or ends a
// command at, and no wildcard GRUB expands once its regexp module is loaded.
constexpr std::string_view k_word_punctuation = "-_.,:=/+@%!~[]#";
constexpr std::string_view k_word_alphabet = "letters, digits and - _ . , : = / + @ % ! ~ [ ] #";

// What a boot directory's path may hold besides letters and digits: nothing
// the shell expands or splits in an unquoted assignment (no '~', which it
// expands after '=' and ':'), and nothing GRUB reads as a quote, a variable,
// a wildcard or a comment.
constexpr std::string_view k_path_punctuation = "-_.,:=/+@%";
constexpr std::string_view k_path_alphabet = "letters, digits and - _ . , : = / + @ %";

// Refuses a single-slot install while A/B slots are set up, in the boot
// directory or in the other default one: its grub.d snippet would replace
// theirs and leave them unbooted. Also when that cannot be established.
Result<void> check_no_slot_tree(const HostInstallRequest& req) {
    std::optional<std::string> tree_dir;
    if (TRY(holds_slot_tree(req.boot_dir))) {
        tree_dir = req.boot_dir;
    } else if (auto other = other_default(req.boot_dir, req.defaults)) {
        if (TRY(holds_slot_tree(*other))) {
            tree_dir = std::move(other);
        }
    }
    if (!tree_dir) {
        return {};
    }
    return fail("refusing the single-slot install: {0} holds A/B slots, whose grub.d snippet the "
                "single-slot one would replace, turning them off — stage the build into a slot "
                "with `vorlune-install install --slot inactive --boot-dir {0}`, or move {1} away "
                "to go back to the single-slot layout",
                *tree_dir, dir::path_join(*tree_dir, "vorlune"));
}

// The checks of the menu's own variables (mode, extra words) so that
// install_host and install_host_ab refuse what the command line refuses.
Result<void> check_menu_text(std::string_view mode, std::string_view extra) {
    if (auto why = mode_refusal(mode)) {
        return fail("refusing the mode: {}", *why);
    }
    if (auto why = cmdline_refusal(extra)) {
        return fail("refusing the kernel command line: {}", *why);
    }
    return {};
}

} // namespace

std::optional<std::string> cmdline_refusal(std::string_view extra) {
    const std::string_view words = text::trim(extra);
    const std::string punctuation = std::string(k_word_punctuation) + " ";
    if (auto i = text::first_outside_alphabet(words, punctuation)) {
        return fmt::format("{} is not allowed — the kernel command line takes words of {} "
                           "separated by spaces",
                           text::quote(text::char_at(words, *i)), k_word_alphabet);
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == '#' && (i == 0 || words[i - 1] == ' ')) {
            return std::string("\"#\" is not allowed at the start of a word — GRUB would read "
                               "the rest of the line as a comment");
        }
    }
    return std::nullopt;
}

std::optional<std::string> mode_refusal(std::string_view mode) {
    if (mode.empty()) {
        return fmt::format("the mode is empty — it is one word of {}", k_word_alphabet);
    }
    if (auto i = text::first_outside_alphabet(mode, k_word_punctuation)) {
        return fmt::format("{} is not allowed — the mode is one word of {}",
                           text::quote(text::char_at(mode, *i)), k_word_alphabet);
    }
    return std::nullopt;
}

Result<std::string> snippet_boot_dir(const std::string& boot_dir) {
    const std::string path = TRY(absolute_dir(boot_dir));
    if (auto i = text::first_outside_alphabet(path, k_path_punctuation)) {
        return fail("refusing the boot directory {}: {} is not allowed — the single-slot GRUB "
                    "snippet names the installed files by their path, which takes {}",
                    text::quote(path), text::quote(text::char_at(path, *i)), k_path_alphabet);
    }
    return path;
}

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

Result<HostInstallOutcome> install_host(const HostInstallRequest& req, process::Runner& runner) {
    TRY(check_menu_text(req.mode, req.cmdline));
    const std::string menu_dir = TRY(snippet_boot_dir(req.boot_dir));
    if (!dir::is_regular_file(req.kernel)) {
        return fail("kernel not found: {}", req.kernel);
    }
    if (!dir::is_regular_file(req.initramfs)) {
        return fail("initramfs not found: {}", req.initramfs);
    }
    if (req.signature && !dir::is_regular_file(*req.signature)) {
        return fail("signature not found: {}", *req.signature);
    }
    TRY(check_no_slot_tree(req));
    HostInstallOutcome out;
    out.kernel = dir::path_join(req.boot_dir, "vorlune-vmlinuz");
    out.initramfs = dir::path_join(req.boot_dir, "vorlune-initramfs.img");
    if (req.signature) {
        out.signature = dir::path_join(req.boot_dir, "vorlune-initramfs.img.sig");
    }
    out.snippet = dir::path_join(req.grub_dir, "10_vorlune");
    if (req.memtest) {
        out.memtest_snippet = dir::path_join(req.grub_dir, "11_vorlune_memtest");
    }
    out.cmdline = build_cmdline(req.mode, req.cmdline);
    check_boot_size(req.boot_dir, req.kernel, req.initramfs, req.warn, out.warnings);
    if (req.writes == Writes::Planned) {
        return out;
    }

    TRY(make_dirs(req.boot_dir));
    TRY(make_dirs(req.grub_dir));
    {
        // Both locks for the whole run: a concurrent install cannot pair its
        // files with this run's menu entry.
        const LockedDirs dirs = TRY(lock_both(req.boot_dir, req.grub_dir));
        // Again under the locks: an A/B install may have finished meanwhile.
        TRY(check_no_slot_tree(req));
        // Every file is complete before the first rename, so a failure (a full
        // disk) leaves the previous install whole.
        std::vector<atomic_file::Staged> staged;
        staged.push_back(TRY(stage_file(dirs.boot, req.kernel, "vorlune-vmlinuz", 0644)));
        staged.push_back(TRY(stage_file(dirs.boot, req.initramfs, "vorlune-initramfs.img", 0644)));
        if (req.signature) {
            staged.push_back(
                TRY(stage_file(dirs.boot, *req.signature, "vorlune-initramfs.img.sig", 0644)));
        }
        staged.push_back(TRY(stage_script(dirs.grub_dir(), "10_vorlune",
                                          render_grub_snippet(menu_dir, out.cmdline))));
        if (req.memtest) {
            staged.push_back(
                TRY(stage_script(dirs.grub_dir(), "11_vorlune_memtest", render_memtest_snippet())));
        }
        // SIGINT, SIGTERM and SIGHUP wait from the first rename to the last,
        // so they never pair the new kernel with the old initramfs. The files
        // keep their fixed names, so a power cut between two renames still
        // can; the A/B slots do not have that gap.
        const signals::DeferTermination defer;
        TRY(commit_all(staged));
    }
    if (req.regenerate_grub) {
        out.grub_cfg = TRY(regenerate_grub(runner));
    }
    return out;
}

Result<AbInstallOutcome> install_host_ab(const AbInstallRequest& req, process::Runner& runner) {
    TRY(check_menu_text(req.mode, req.cmdline));
    if (!dir::is_regular_file(req.slot.kernel)) {
        return fail("kernel not found: {}", req.slot.kernel);
    }
    if (!dir::is_regular_file(req.slot.initramfs)) {
        return fail("initramfs not found: {}", req.slot.initramfs);
    }
    // Before the ESP is looked up: a boot directory that is not the ESP in
    // use is the likelier mistake.
    TRY(check_tree_location(req.slot));
    const EspIdentity esp = TRY(identify_esp(runner, req.slot.boot_dir, req.esp));
    // Both locks for the whole run, as in the single-slot form.
    std::optional<LockedDirs> dirs;
    if (req.slot.writes == Writes::Made) {
        TRY(make_dirs(req.slot.boot_dir));
        TRY(make_dirs(req.grub_dir));
        dirs = TRY(lock_both(req.slot.boot_dir, req.grub_dir));
    }
    AbInstallOutcome out;
    out.slot = TRY(install_slot_locked(req.slot));
    check_boot_size(req.slot.boot_dir, req.slot.kernel, req.slot.initramfs, req.warn, out.warnings);
    out.snippet = dir::path_join(req.grub_dir, "10_vorlune");
    out.cmdline = build_cmdline(req.mode, req.cmdline);
    if (req.slot.writes == Writes::Planned) {
        return out;
    }
    TRY(write_atomic(dirs->grub_dir(), "10_vorlune", render_grub_snippet_ab(out.cmdline, esp)));
    if (req.regenerate_grub) {
        out.grub_cfg = TRY(regenerate_grub(runner));
    }
    return out;
}

} // namespace vl::boot
