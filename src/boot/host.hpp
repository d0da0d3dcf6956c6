// Host installation of the boot stage: the single-slot layout in the boot
// directory, or an A/B slot, plus the grub.d snippet that boots it and,
// when asked, a run of the distribution's GRUB configuration generator.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boot/default_dirs.hpp"
#include "boot/esp.hpp"
#include "boot/files.hpp"
#include "boot/grub_snippets.hpp"
#include "boot/slots.hpp"
#include "util/error.hpp"
#include "util/output.hpp"

namespace vl::boot {

// Where an install reports a warning the moment it finds it (the command
// layer shows it before the install goes on, in case the install then fails).
using WarningSink = std::function<void(const std::string&)>;

struct HostInstallRequest {
    std::optional<std::string> signature;
    std::string kernel;
    std::string initramfs;
    std::string boot_dir;
    std::string grub_dir;
    std::string mode;
    std::string cmdline;
    bool regenerate_grub = false;
    bool memtest = false;
    Writes writes = Writes::Planned;
    // Where A/B slots that the single-slot snippet would turn off may be.
    DefaultBootDirs defaults = {};
    // Told each warning at once, as well as the outcome.
    WarningSink warn = {};
};

struct HostInstallOutcome {
    std::string kernel;
    std::string initramfs;
    std::optional<std::string> signature;
    std::string snippet;
    // The memory tester's snippet, when asked for.
    std::optional<std::string> memtest_snippet;
    std::string cmdline;
    std::optional<std::string> grub_cfg;
    std::vector<std::string> warnings;
    bool dry_run = true;
};

// The slot fields plus what the A/B snippet and the generator need.
struct AbInstallRequest {
    SlotInstallRequest slot;
    std::string grub_dir;
    std::string mode;
    std::string cmdline;
    bool regenerate_grub = false;
    // Where the ESP that the snippet is bound to is looked up.
    EspLookup esp = {};
    // Told each warning at once, as well as the outcome.
    WarningSink warn = {};
};

struct AbInstallOutcome {
    SlotInstallOutcome slot;
    // Members of the ESP's array that the snippet is not bound to, and why.
    std::vector<EspMemberLeftOut> members_left_out;
    std::string snippet;
    std::string cmdline; // without the per-entry slot key
    std::optional<std::string> grub_cfg;
    std::vector<std::string> warnings;
};

// A GRUB configuration generator found on this host.
struct GrubRegenCommand {
    std::string program;
    std::vector<std::string> args;
    std::string grub_cfg;
};

// Copies the boot stage to the single-slot names (all files staged before the
// first rename, under the boot directory's lock) and writes its snippet,
// which names the files by the boot directory's absolute path. Refuses, in a
// dry run too, while the boot directory (or, for a default one, the other
// default) holds A/B slots: the single-slot snippet would replace theirs.
// The generator, when asked for, runs through `runner`.
Result<HostInstallOutcome> install_host(const HostInstallRequest& req, process::Runner& runner);

// Stages the boot stage into an A/B slot and writes the A/B snippet, bound
// to the ESP that holds the boot directory (identify_esp, also in a dry run).
// Holds the boot and grub.d directories' locks for the whole run.
// The ESP queries and the generator run through `runner`.
Result<AbInstallOutcome> install_host_ab(const AbInstallRequest& req, process::Runner& runner);

// The kernel command line of every menu entry: the fixed keys, then the
// trimmed `extra` when it is not blank.
std::string build_cmdline(std::string_view mode, std::string_view extra);

// Why `extra` cannot be appended to a menu entry's kernel command line, or
// nothing when it can. The command line lands in a shell here-document that
// GRUB's generator runs and then in GRUB's own script, so it takes only words
// of letters, digits and - _ . , : = / + @ % separated by spaces, which both
// carry unchanged; not "--" (the kernel hands what follows to init) and not
// the keys the menu entry sets itself (vorlune.mode, vorlune.config,
// vorlune.debug, vorlune.slot). `extra` is checked as build_cmdline uses it:
// trimmed.
std::optional<std::string> cmdline_refusal(std::string_view extra);

// Why the kernel could not take the menu entry's command line `cmdline`
// (build_cmdline) whole: GRUB puts "BOOT_IMAGE={image} " in front of it and
// the entry adds `per_entry` after it; the kernel takes 2047 bytes. Nothing
// when it fits.
std::optional<std::string> cmdline_length_refusal(std::string_view cmdline, std::string_view image,
                                                  std::string_view per_entry);

// The same for the mode: one word of that alphabet, not empty.
std::optional<std::string> mode_refusal(std::string_view mode);

// The boot directory as the single-slot snippet names it: absolute and
// normal. The path lands in the snippet's shell assignments and in GRUB's
// `linux` and `search` commands, so it takes letters, digits and
// - _ . , : = / + @ % only; anything else is refused, naming the character.
Result<std::string> snippet_boot_dir(const std::string& boot_dir);

// update-grub, grub-mkconfig or grub2-mkconfig, the first found on PATH.
std::optional<GrubRegenCommand> detect_grub_regen();

// The first PATH entry holding `program` as a regular file (joined path).
std::optional<std::string> which(std::string_view program);

// The size warning for a boot file system of `have` bytes holding two slots of
// `kernel_bytes` + `initramfs_bytes`, or nothing when it is large enough.
std::optional<std::string> size_warning(std::uint64_t have, std::uint64_t kernel_bytes,
                                        std::uint64_t initramfs_bytes);

} // namespace vl::boot
