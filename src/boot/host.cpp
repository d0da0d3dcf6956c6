#include "boot/host.hpp"

#include <array>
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
// digits: what GRUB's script and the kernel both carry unchanged. Nothing the
// shell or GRUB expands, quotes, splits or ends a command at; no '[' or ']',
// which GRUB's lexer reads as test brackets and, with the regexp module the
// A/B menu loads, as a wildcard; no '#', '!' or '~', which GRUB or the shell
// may read as a comment, a negation or a home directory.
constexpr std::string_view k_word_punctuation = "-_.,:=/+@%";
constexpr std::string_view k_word_alphabet = "letters, digits and - _ . , : = / + @ %";

// The keys every menu entry sets itself; a second one on the same line would
// contradict it (the boot stage reads the last).
constexpr std::array<std::string_view, 4> k_own_keys = {"vorlune.mode", "vorlune.config",
                                                        "vorlune.debug", "vorlune.slot"};

// The longest kernel command line, without its terminating NUL (x86).
constexpr std::size_t k_kernel_cmdline_max = 2047;

// The key of a kernel word, as the kernel compares it: '-' and '_' alike.
std::string kernel_key(std::string_view word) {
    std::string key(word.substr(0, word.find('=')));
    for (char& c : key) {
        if (c == '-') {
            c = '_';
        }
    }
    return key;
}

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
// `image` is the kernel's path as GRUB's `linux` command names it.
Result<void> check_menu_text(std::string_view mode, std::string_view extra, std::string_view image,
                             std::string_view per_entry) {
    if (auto why = mode_refusal(mode)) {
        return fail("refusing the mode: {}", *why);
    }
    if (auto why = cmdline_refusal(extra)) {
        return fail("refusing the kernel command line: {}", *why);
    }
    if (auto why = cmdline_length_refusal(build_cmdline(mode, extra), image, per_entry)) {
        return fail("refusing the kernel command line: {}", *why);
    }
    return {};
}

// Fails before anything is written when the generator asked for is not on
// the search path; the dry run answers the same.
Result<void> check_generator(bool regenerate) {
    if (regenerate && !detect_grub_regen()) {
        return fail("no grub config tool found (update-grub / grub-mkconfig / grub2-mkconfig) — "
                    "install GRUB's tools or leave out --regenerate-grub");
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
    for (std::size_t start = 0; start < words.size();) {
        const std::size_t end = std::min(words.find(' ', start), words.size());
        const std::string_view word = words.substr(start, end - start);
        start = end + 1;
        if (word.empty()) {
            continue;
        }
        if (word == "--") {
            return std::string("\"--\" is not allowed — the kernel hands every word after it to "
                               "init, and the menu entry's own keys come after it");
        }
        const std::string key = kernel_key(word);
        for (std::string_view own : k_own_keys) {
            if (key == own) {
                return fmt::format("{} is not allowed — the menu entry sets {} itself",
                                   text::quote(word), own);
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> cmdline_length_refusal(std::string_view cmdline, std::string_view image,
                                                  std::string_view per_entry) {
    // GRUB's `linux` puts "BOOT_IMAGE={image} " in front of the words.
    const std::size_t total = std::string_view("BOOT_IMAGE=").size() + image.size() + 1 +
                              cmdline.size() + per_entry.size();
    if (total <= k_kernel_cmdline_max) {
        return std::nullopt;
    }
    return fmt::format("the kernel would get a command line of {} bytes with what the menu entry "
                       "adds (BOOT_IMAGE={} and its own keys) — it takes at most {}; shorten "
                       "--cmdline by {}",
                       total, image, k_kernel_cmdline_max, total - k_kernel_cmdline_max);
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
    const std::string menu_dir = TRY(snippet_boot_dir(req.boot_dir));
    // The kernel's path relative to its file system is at most this long.
    TRY(check_menu_text(req.mode, req.cmdline, dir::path_join(menu_dir, "vorlune-vmlinuz"), ""));
    TRY(check_generator(req.regenerate_grub));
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
    // The longest of the two entries' lines: slot A's and B's are as long.
    TRY(check_menu_text(req.mode, req.cmdline, "/vorlune/A/vmlinuz", " vorlune.slot=A"));
    TRY(check_generator(req.regenerate_grub));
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
    // The whole plan first, as a dry run makes it: every refusal it finds (the
    // known-good slot, a block that does not read) comes before the first change.
    SlotInstallRequest planned = req.slot;
    planned.writes = Writes::Planned;
    AbInstallOutcome out;
    out.slot = TRY(install_slot_locked(planned));
    check_boot_size(req.slot.boot_dir, req.slot.kernel, req.slot.initramfs, req.warn, out.warnings);
    out.snippet = dir::path_join(req.grub_dir, "10_vorlune");
    out.cmdline = build_cmdline(req.mode, req.cmdline);
    out.members_left_out = esp.left_out;
    if (req.slot.writes == Writes::Planned) {
        return out;
    }
    // A signal that came during the checks stops the run before any change.
    TRY(signals::check());
    TRY(make_dirs(req.grub_dir));
    // Both locks for the whole run, as in the single-slot form.
    const LockedDirs dirs = TRY(lock_both(req.slot.boot_dir, req.grub_dir));
    auto snippet =
        TRY(stage_script(dirs.grub_dir(), "10_vorlune", render_grub_snippet_ab(out.cmdline, esp)));
    {
        // SIGINT, SIGTERM and SIGHUP wait from the slot's first rename until
        // the snippet that boots it is in place: a staged slot (or a first
        // slot tree) without its menu is never left behind by them.
        const signals::DeferTermination defer;
        out.slot = TRY(install_slot_locked(req.slot));
        TRY(snippet.commit());
        if (const int sig = signals::pending(); sig != 0 && req.regenerate_grub) {
            // Said in the outcome, which the command prints before the signal
            // ends it.
            out.warnings.push_back(fmt::format(
                "interrupted by {} once the slot and the snippet were in place — grub.cfg was "
                "not regenerated; run grub-mkconfig (e.g. update-grub)",
                signals::name(sig)));
            return out;
        }
    }
    if (req.regenerate_grub) {
        out.grub_cfg = TRY(regenerate_grub(runner));
    }
    return out;
}

} // namespace vl::boot
