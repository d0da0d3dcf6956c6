/*
 * Keeps two boot slots, A and B, each holding a kernel and an initramfs under <boot>/vorlune. An
 * A/B state (known-good slot, trial slot, tries left) lives in a GRUB environment block beside
 * them. read_state and write_state translate between AbState and the block, and write_state keeps
 * any keys it does not own. install_slot stages artifacts into a slot, adopting an older
 * single-slot layout as slot A when no state exists. promote sets a trial slot with one try,
 * rollback clears the trial, and list and slot_info report what each slot holds on disk.
 */
#include "install/slots.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "grubenv.hpp"
#include "install/files.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vl::slots {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_target = "vorlune::install::slots";

std::string join(const std::string& dir, std::string_view name) {
    return (fs::path(dir) / fs::path(name)).string();
}

// stat follows symlinks, so a link to a regular file counts.
bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void> make_dirs(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return fail_os(fmt::format("mkdir {}", dir), ec.value());
    }
    return {};
}

// The slot named by a key of the block: absent or empty gives none.
Result<std::optional<Slot>> slot_key(const grubenv::Env& env, std::string_view key) {
    // A present, non-empty value must parse as a slot, so "C" fails the whole read_state instead
    // of being ignored.
    auto it = env.find(std::string(key));
    if (it == env.end() || it->second.empty()) {
        return std::optional<Slot>();
    }
    return std::optional<Slot>(TRY(parse_slot(it->second)));
}

} // namespace

std::string_view slot_name(Slot s) { return s == Slot::A ? "A" : "B"; }

// Lower case is accepted here, but write_state always stores "A" or "B".
Result<Slot> parse_slot(std::string_view s) {
    if (s == "A" || s == "a") {
        return Slot::A;
    }
    if (s == "B" || s == "b") {
        return Slot::B;
    }
    return fail("bad slot {} (want A or B)", text::quote(s));
}

Slot other(Slot s) { return s == Slot::A ? Slot::B : Slot::A; }

// With boot_dir "/boot", this gives "/boot/vorlune/vorlune.env", and slot_dir gives
// "/boot/vorlune/A" or "/boot/vorlune/B".
std::string env_path(const std::string& boot_dir) {
    return join(join(boot_dir, "vorlune"), "vorlune.env");
}

std::string slot_dir(const std::string& boot_dir, Slot s) {
    return join(join(boot_dir, "vorlune"), slot_name(s));
}

Result<std::optional<AbState>> read_state(const std::string& boot_dir) {
    const std::string path = env_path(boot_dir);
    // A missing or non-regular file means no state yet, not an error. A block that exists but
    // fails to parse is an error.
    if (!is_regular_file(path)) {
        return std::optional<AbState>();
    }
    grubenv::Env env = TRY(grubenv::read(path));
    AbState st;
    st.good = TRY(slot_key(env, k_key_good));
    st.trial = TRY(slot_key(env, k_key_trial));
    if (auto it = env.find(std::string(k_key_try_left)); it != env.end()) {
        // A value GRUB or a person left unreadable counts as no attempts left.
        st.try_left = static_cast<std::uint32_t>(text::parse_unsigned(it->second, UINT32_MAX).value_or(0));
    }
    return std::optional<AbState>(st);
}

// The existing block is read first so keys this module does not own survive. A block that cannot
// be read makes the write fail instead of replacing it.
Result<void> write_state(const std::string& boot_dir, const AbState& state) {
    const std::string path = env_path(boot_dir);
    grubenv::Env env;
    if (is_regular_file(path)) {
        env = TRY(grubenv::read(path));
    }
    if (state.good) {
        env.insert_or_assign(std::string(k_key_good), std::string(slot_name(*state.good)));
    } else {
        env.erase(std::string(k_key_good));
    }
    // try_left is written only together with trial and erased along with it. For example, state
    // {A, B, 1} stores good=A, trial=B and try_left=1.
    if (state.trial) {
        env.insert_or_assign(std::string(k_key_trial), std::string(slot_name(*state.trial)));
        env.insert_or_assign(std::string(k_key_try_left), std::to_string(state.try_left));
    } else {
        env.erase(std::string(k_key_trial));
        env.erase(std::string(k_key_try_left));
    }
    LOG_DEBUG(k_target, "writing {}", path);
    return grubenv::write(path, env);
}

Result<SlotInstallOutcome> install_slot(const SlotInstallRequest& req) {
    if (!is_regular_file(req.kernel)) {
        return fail("kernel not found: {}", req.kernel);
    }
    if (!is_regular_file(req.initramfs)) {
        return fail("initramfs not found: {}", req.initramfs);
    }
    std::optional<AbState> found = TRY(read_state(req.boot_dir));

    bool adopted = false;
    // Adoption happens only when no state file exists and both single-slot files sit directly in
    // boot_dir. They are copied, not moved, into A. The state is then written with A good and no
    // trial, and re-read.
    if (!found) {
        const std::string legacy_kernel = join(req.boot_dir, "vorlune-vmlinuz");
        const std::string legacy_initramfs = join(req.boot_dir, "vorlune-initramfs.img");
        adopted = is_regular_file(legacy_kernel) && is_regular_file(legacy_initramfs);
        if (adopted && !req.dry_run) {
            const std::string dir_a = slot_dir(req.boot_dir, Slot::A);
            LOG_DEBUG(k_target, "adopting the single-slot copy in {} as slot A", req.boot_dir);
            TRY(make_dirs(dir_a));
            TRY(host::install_file(legacy_kernel, join(dir_a, "vmlinuz"), 0644));
            TRY(host::install_file(legacy_initramfs, join(dir_a, "initramfs.img"), 0644));
            TRY(write_state(req.boot_dir, AbState{Slot::A, std::nullopt, 0}));
        }
        // In a dry run nothing was written, so found stays empty and the default state is patched
        // just below.
        found = TRY(read_state(req.boot_dir));
    }
    AbState state = found.value_or(AbState{});
    if (adopted && !state.good) {
        state.good = Slot::A; // a dry run plans as if the adoption had happened
    }

    // Inactive picks the slot opposite the good one, or A when none is good; with A good, it gives
    // B. An explicit slot equal to the good one is refused.
    Slot target = Slot::A;
    switch (req.slot) {
    case SlotTarget::Inactive:
        target = state.good ? other(*state.good) : Slot::A;
        break;
    case SlotTarget::A:
    case SlotTarget::B:
        target = req.slot == SlotTarget::A ? Slot::A : Slot::B;
        if (state.good == target) {
            return fail("slot {} is the known-good slot; staging over it would leave no fallback "
                        "(ADR 0009). Target the inactive slot, or `vorlune rollback` + re-point first.",
                        slot_name(target));
        }
        break;
    }

    SlotInstallOutcome out;
    out.slot = target;
    const std::string dir = slot_dir(req.boot_dir, target);
    out.kernel = join(dir, "vmlinuz");
    out.initramfs = join(dir, "initramfs.img");
    out.env = env_path(req.boot_dir);
    out.adopted_legacy = adopted;
    out.dry_run = req.dry_run;
    // Without a good slot, the target becomes good directly with no trial, even when promote was
    // requested. With a good slot, promote makes the target the trial with a single try; otherwise
    // the state is left as it was.
    if (!state.good) {
        state = AbState{target, std::nullopt, 0};
        out.bootstrapped_good = true;
    } else if (req.promote) {
        state.trial = target;
        state.try_left = 1;
        out.promoted = true;
    }
    out.state = state;
    if (req.dry_run) {
        return out;
    }

    // Artifacts are copied before the state is written, so a failed copy leaves the state file
    // unchanged.
    TRY(make_dirs(dir));
    LOG_DEBUG(k_target, "staging {} and {} into slot {}", req.kernel, req.initramfs, slot_name(target));
    TRY(host::install_file(req.kernel, out.kernel, 0644));
    TRY(host::install_file(req.initramfs, out.initramfs, 0644));
    const std::string version = join(dir, "version");
    // A tag is written into a plain version file. Without one, the old file is removed, and a
    // failed unlink, such as for a missing file, is ignored.
    if (req.version_tag) {
        auto fd = sys::open(version, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!fd) {
            return std::unexpected(fd.error().context("write version"));
        }
        if (auto r = sys::write_all(fd->get(), *req.version_tag + "\n"); !r) {
            return std::unexpected(r.error().context("write version"));
        }
    } else {
        ::unlink(version.c_str()); // a stale tag would describe the previous build
    }
    TRY(write_state(req.boot_dir, state));
    return out;
}

Result<StateChangeOutcome> promote(const std::string& boot_dir, Slot slot, bool dry_run) {
    std::optional<AbState> found = TRY(read_state(boot_dir));
    if (!found) {
        return fail("no vorlune.env — stage a slot first");
    }
    // present requires both vmlinuz and initramfs.img to stat; good and trial only feed the role,
    // which is not used here.
    if (!slot_info(boot_dir, slot, found->good, found->trial).present) {
        return fail("slot {} has no staged artifacts", slot_name(slot));
    }
    if (found->good == slot) {
        return fail("slot {} is already the known-good slot", slot_name(slot));
    }
    // The good slot is kept as it was. A state without one stores only trial and try_left.
    AbState state{found->good, slot, 1};
    if (!dry_run) {
        TRY(write_state(boot_dir, state));
    }
    return StateChangeOutcome{state, env_path(boot_dir), dry_run};
}

Result<StateChangeOutcome> rollback(const std::string& boot_dir, bool dry_run) {
    std::optional<AbState> found = TRY(read_state(boot_dir));
    if (!found) {
        return fail("no vorlune.env — nothing to roll back");
    }
    // Keeps good and drops any trial and its tries, even when none was pending.
    AbState state{found->good, std::nullopt, 0};
    if (!dry_run) {
        TRY(write_state(boot_dir, state));
    }
    return StateChangeOutcome{state, env_path(boot_dir), dry_run};
}

Result<ListOutcome> list(const std::string& boot_dir) {
    std::optional<AbState> found = TRY(read_state(boot_dir));
    ListOutcome out;
    out.env_present = found.has_value();
    out.state = found.value_or(AbState{});
    out.slots[0] = slot_info(boot_dir, Slot::A, out.state.good, out.state.trial);
    out.slots[1] = slot_info(boot_dir, Slot::B, out.state.good, out.state.trial);
    return out;
}

SlotInfo slot_info(const std::string& boot_dir, Slot slot, std::optional<Slot> good,
                   std::optional<Slot> trial) {
    const std::string dir = slot_dir(boot_dir, slot);
    SlotInfo info;
    info.slot = slot;
    info.kernel_bytes = file_size(join(dir, "vmlinuz"));
    info.initramfs_bytes = file_size(join(dir, "initramfs.img"));
    // Zero-byte files still count as present; only a failed stat makes a slot absent.
    info.present = info.kernel_bytes && info.initramfs_bytes;
    // version is set only when the file can be read and is valid UTF-8, and it is trimmed.
    if (auto content = read_file(join(dir, "version")); content && !text::check_utf8(*content)) {
        info.version = std::string(text::trim(*content));
    }
    // good takes precedence when a slot is both good and trial.
    info.role = good == slot ? "good" : trial == slot ? "trial" : "";
    return info;
}

} // namespace vl::slots
