#include "boot/slots.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/files.hpp"
#include "boot/grubenv.hpp"
#include "util/atomic_file.hpp"
#include "util/dir.hpp"
#include "util/log.hpp"
#include "util/signals.hpp"
#include "util/text.hpp"

namespace vl::boot {

namespace {

constexpr std::string_view k_target = "vorlune::install::slots";
constexpr std::string_view k_tree = "vorlune";
constexpr std::string_view k_env_name = "vorlune.env";
constexpr std::string_view k_version_name = "version";
// Present in a slot while its files are being replaced: from before the first
// rename to after the last. GRUB and the boot stage read only the kernel, the
// initramfs and the version file of a slot; this name means nothing to them.
constexpr std::string_view k_incomplete_name = "incomplete";
// A version file is one short line; anything longer is not read.
constexpr std::size_t k_version_max = 4096;

// The slot named by a key of the block: absent or empty gives none.
Result<std::optional<Slot>> slot_key(const boot::GrubEnv& env, std::string_view key) {
    auto it = env.find(std::string(key));
    if (it == env.end() || it->second.empty()) {
        return std::optional<Slot>();
    }
    return std::optional<Slot>(TRY(parse_slot(it->second)));
}

bool is_absent(const Error& e) {
    return e.os_code() == ENOENT || e.os_code() == ENOTDIR;
}

// The slot tree {boot_dir}/vorlune, never through a link; none when it does
// not exist and `create` is not set.
Result<std::optional<dir::DirFd>> open_tree(const std::string& boot_dir, bool create) {
    auto boot = dir::open(boot_dir);
    if (!boot) {
        if (!create && is_absent(boot.error())) {
            return std::optional<dir::DirFd>();
        }
        return std::unexpected(boot.error().context(fmt::format("open {}", boot_dir)));
    }
    auto tree = dir::open_child(*boot, k_tree, create);
    if (!tree) {
        if (!create && is_absent(tree.error())) {
            return std::optional<dir::DirFd>();
        }
        return std::unexpected(tree.error());
    }
    return std::optional<dir::DirFd>(std::move(*tree));
}

// The block of an open slot tree; an empty map when there is none.
Result<std::optional<boot::GrubEnv>> read_env(const dir::DirFd& tree) {
    auto env = boot::read_grubenv_at(tree, k_env_name);
    if (!env) {
        if (env.error().os_code() == ENOENT) {
            return std::optional<boot::GrubEnv>();
        }
        return std::unexpected(env.error());
    }
    return std::optional<boot::GrubEnv>(std::move(*env));
}

Result<std::optional<AbState>> state_in(const dir::DirFd& tree) {
    std::optional<boot::GrubEnv> env = TRY(read_env(tree));
    if (!env) {
        return std::optional<AbState>();
    }
    AbState st;
    st.good = TRY(slot_key(*env, k_key_good));
    st.trial = TRY(slot_key(*env, k_key_trial));
    if (auto it = env->find(std::string(k_key_try_left)); it != env->end()) {
        // A value GRUB or a person left unreadable counts as no attempts left.
        st.try_left =
            static_cast<std::uint32_t>(text::parse_unsigned(it->second, UINT32_MAX).value_or(0));
    }
    return std::optional<AbState>(st);
}

Result<void> write_state_in(const dir::DirFd& tree, const AbState& state) {
    boot::GrubEnv env = TRY(read_env(tree)).value_or(boot::GrubEnv{});
    if (state.good) {
        env.insert_or_assign(std::string(k_key_good), std::string(slot_name(*state.good)));
    } else {
        env.erase(std::string(k_key_good));
    }
    if (state.trial) {
        env.insert_or_assign(std::string(k_key_trial), std::string(slot_name(*state.trial)));
        env.insert_or_assign(std::string(k_key_try_left), std::to_string(state.try_left));
    } else {
        env.erase(std::string(k_key_trial));
        env.erase(std::string(k_key_try_left));
    }
    LOG_DEBUG(k_target, "writing {}", tree.child(k_env_name));
    return boot::write_grubenv_at(tree, k_env_name, env);
}

// The lock of a boot directory that exists; none when it does not (there is
// nothing in it to protect, and the operation reports the missing block).
Result<std::optional<dir::DirFd>> lock_if_present(const std::string& boot_dir) {
    auto boot = dir::open_locked(boot_dir);
    if (!boot) {
        if (is_absent(boot.error())) {
            return std::optional<dir::DirFd>();
        }
        return std::unexpected(boot.error());
    }
    return std::optional<dir::DirFd>(std::move(*boot));
}

// What staging into a slot will do, worked out from the state before it.
struct Plan {
    Slot target = Slot::A;
    AbState state; // after the operation
    bool bootstrapped = false;
    bool promoted = false;
};

Result<Plan> plan(AbState state, SlotTarget wanted, bool promote) {
    Plan p;
    switch (wanted) {
    case SlotTarget::Inactive:
        p.target = state.good ? other(*state.good) : Slot::A;
        break;
    case SlotTarget::A:
    case SlotTarget::B:
        p.target = wanted == SlotTarget::A ? Slot::A : Slot::B;
        if (state.good == p.target) {
            return fail(
                "slot {} is the known-good slot; staging over it would leave no fallback "
                "(ADR 0009). Target the inactive slot, or `vorlune rollback` + re-point first.",
                slot_name(p.target));
        }
        break;
    }
    if (!state.good) {
        p.state = AbState{p.target, std::nullopt, 0};
        p.bootstrapped = true;
    } else if (promote) {
        p.state = AbState{state.good, p.target, 1};
        p.promoted = true;
    } else {
        // A trial of the target is disarmed while its files change and put
        // back once they are all in place.
        p.state = state;
    }
    return p;
}

// Marks `slot` incomplete: its files are about to be replaced one by one.
Result<void> mark_incomplete(const dir::DirFd& slot) {
    const std::string tmp = vltmp_path(std::string(k_incomplete_name));
    auto marker =
        TRY(atomic_file::stage_write(slot, "vorlune-install is replacing the files of this slot\n",
                                     k_incomplete_name, tmp, 0644));
    return marker.commit();
}

Result<void> clear_incomplete(const dir::DirFd& slot) {
    if (::unlinkat(slot.fd.get(), std::string(k_incomplete_name).c_str(), 0) != 0) {
        return fail_os(fmt::format("remove {}", slot.child(k_incomplete_name)), errno);
    }
    return atomic_file::sync_dir(slot);
}

// Renames the staged files into `slot`, marked incomplete from before the
// first rename to after the last; `stale`, when given, is removed meanwhile.
// Callers hold SIGINT, SIGTERM and SIGHUP off (signals::DeferTermination) from
// here to their state write, so that these leave the slot and the state
// whole; what cannot wait (SIGKILL, a power cut) leaves the mark, which `list`
// shows, `promote` refuses and the next install into the slot clears by
// restaging it whole.
Result<void> commit_slot(const dir::DirFd& slot, std::vector<atomic_file::Staged>& staged,
                         std::optional<std::string_view> stale = std::nullopt) {
    TRY(mark_incomplete(slot));
    if (stale) {
        ::unlinkat(slot.fd.get(), std::string(*stale).c_str(), 0);
    }
    TRY(commit_all(staged));
    return clear_incomplete(slot);
}

// Copies the single-slot files into slot A and marks A good.
Result<void> adopt_legacy(const std::string& boot_dir, const std::string& kernel,
                          const std::string& initramfs) {
    LOG_DEBUG(k_target, "adopting the single-slot copy in {} as slot A", boot_dir);
    const dir::DirFd tree = TRY(open_tree(boot_dir, true)).value();
    const dir::DirFd slot_a = TRY(dir::open_child(tree, slot_name(Slot::A), true));
    std::vector<atomic_file::Staged> staged;
    staged.push_back(TRY(stage_file(slot_a, kernel, "vmlinuz", 0644)));
    staged.push_back(TRY(stage_file(slot_a, initramfs, "initramfs.img", 0644)));
    const signals::DeferTermination defer;
    TRY(commit_slot(slot_a, staged));
    return write_state_in(tree, AbState{Slot::A, std::nullopt, 0});
}

// Stages the build into the planned slot of a locked boot directory.
Result<void> stage(const std::string& boot_dir, const SlotInstallRequest& req,
                   const std::optional<AbState>& before, const Plan& p) {
    const dir::DirFd tree = TRY(open_tree(boot_dir, true)).value();
    const dir::DirFd slot = TRY(dir::open_child(tree, slot_name(p.target), true));
    if (before && before->trial == p.target) {
        // Disarmed before its files change: a failure half way must not leave
        // a trial of a half-replaced slot armed.
        LOG_DEBUG(k_target, "disarming the trial of slot {} before restaging it",
                  slot_name(p.target));
        TRY(write_state_in(tree, AbState{before->good, std::nullopt, 0}));
    }
    LOG_DEBUG(k_target, "staging {} and {} into slot {}", req.kernel, req.initramfs,
              slot_name(p.target));
    std::vector<atomic_file::Staged> staged;
    staged.push_back(TRY(stage_file(slot, req.kernel, "vmlinuz", 0644)));
    staged.push_back(TRY(stage_file(slot, req.initramfs, "initramfs.img", 0644)));
    if (req.version_tag) {
        const std::string tmp = vltmp_path(std::string(k_version_name));
        auto version =
            atomic_file::stage_write(slot, *req.version_tag + "\n", k_version_name, tmp, 0644);
        if (!version) {
            return std::unexpected(version.error().context("write version"));
        }
        staged.push_back(std::move(*version));
    }
    const signals::DeferTermination defer;
    // Without a tag, the old one would describe the previous build.
    TRY(commit_slot(slot, staged, req.version_tag ? std::nullopt : std::optional(k_version_name)));
    // Puts back a trial that was disarmed above.
    return write_state_in(tree, p.state);
}

// Refuses a boot directory that does not exist: it is not a layout of any
// kind, and the slots are where the ESP is mounted.
Result<void> check_boot_dir(const std::string& boot_dir) {
    struct stat st {};
    if (::stat(boot_dir.c_str(), &st) == 0) {
        return {};
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        return fail("{} does not exist — the slots are in the directory the ESP is mounted on, "
                    "usually /boot/efi (pass --boot-dir /boot/efi)",
                    boot_dir);
    }
    return fail_os(fmt::format("stat {}", boot_dir), errno);
}

// Where the block is when the other default boot directory holds it.
std::string elsewhere(const std::string& boot_dir, const std::string& other) {
    return fmt::format("no vorlune.env under {} — the A/B slots are under {}: pass --boot-dir {}",
                       boot_dir, other, other);
}

// Reads the state (under the boot directory's lock unless the writes are only planned), derives
// the new one with `change` and writes it; `missing` is the refusal when
// there is no block, unless the other default boot directory holds one.
template <class Change>
Result<StateChangeOutcome> change_state(const std::string& boot_dir,
                                        const DefaultBootDirs& defaults, Writes writes,
                                        std::string_view missing, Change change) {
    std::optional<dir::DirFd> lock;
    if (writes == Writes::Made) {
        lock = TRY(lock_if_present(boot_dir));
    }
    std::optional<AbState> found = TRY(read_state(boot_dir));
    if (!found) {
        if (auto other = slot_tree_elsewhere(boot_dir, defaults)) {
            return fail("{}", elsewhere(boot_dir, *other));
        }
        TRY(check_boot_dir(boot_dir));
        return fail("{}", missing);
    }
    const AbState state = TRY(change(*found));
    if (writes == Writes::Made) {
        TRY(write_state(boot_dir, state));
    }
    return StateChangeOutcome{.state = state, .env = env_path(boot_dir)};
}

} // namespace

std::string_view slot_name(Slot s) {
    return s == Slot::A ? "A" : "B";
}

Result<Slot> parse_slot(std::string_view s) {
    if (s == "A" || s == "a") {
        return Slot::A;
    }
    if (s == "B" || s == "b") {
        return Slot::B;
    }
    return fail("bad slot {} (want A or B)", text::quote(s));
}

Slot other(Slot s) {
    return s == Slot::A ? Slot::B : Slot::A;
}

std::string env_path(const std::string& boot_dir) {
    return dir::path_join(dir::path_join(boot_dir, k_tree), k_env_name);
}

std::string slot_dir(const std::string& boot_dir, Slot s) {
    return dir::path_join(dir::path_join(boot_dir, k_tree), slot_name(s));
}

Result<std::optional<AbState>> read_state(const std::string& boot_dir) {
    std::optional<dir::DirFd> tree = TRY(open_tree(boot_dir, false));
    if (!tree) {
        return std::optional<AbState>();
    }
    return state_in(*tree);
}

Result<void> write_state(const std::string& boot_dir, const AbState& state) {
    std::optional<dir::DirFd> tree = TRY(open_tree(boot_dir, false));
    if (!tree) {
        // Worded as the block's own open would be.
        return fail_os(fmt::format("open {}", env_path(boot_dir)), ENOENT);
    }
    return write_state_in(*tree, state);
}

Result<SlotInstallOutcome> install_slot_locked(const SlotInstallRequest& req) {
    if (!dir::is_regular_file(req.kernel)) {
        return fail("kernel not found: {}", req.kernel);
    }
    if (!dir::is_regular_file(req.initramfs)) {
        return fail("initramfs not found: {}", req.initramfs);
    }
    std::optional<AbState> found = TRY(read_state(req.boot_dir));

    bool adopted = false;
    if (!found) {
        TRY(check_tree_location(req));
        const std::string legacy_kernel = dir::path_join(req.boot_dir, "vorlune-vmlinuz");
        const std::string legacy_initramfs = dir::path_join(req.boot_dir, "vorlune-initramfs.img");
        adopted = dir::is_regular_file(legacy_kernel) && dir::is_regular_file(legacy_initramfs);
        if (adopted && req.writes == Writes::Made) {
            TRY(adopt_legacy(req.boot_dir, legacy_kernel, legacy_initramfs));
            found = TRY(read_state(req.boot_dir));
        }
    }
    AbState state = found.value_or(AbState{});
    if (adopted && !state.good) {
        state.good = Slot::A; // a dry run plans as if the adoption had happened
    }
    const Plan p = TRY(plan(state, req.slot, req.promote));

    SlotInstallOutcome out;
    out.slot = p.target;
    const std::string slot_path = slot_dir(req.boot_dir, p.target);
    out.kernel = dir::path_join(slot_path, "vmlinuz");
    out.initramfs = dir::path_join(slot_path, "initramfs.img");
    out.env = env_path(req.boot_dir);
    out.adopted_legacy = adopted;
    out.bootstrapped_good = p.bootstrapped;
    out.promoted = p.promoted;
    out.state = p.state;
    if (req.writes == Writes::Planned) {
        return out;
    }
    TRY(stage(req.boot_dir, req, found, p));
    return out;
}

Result<void> check_tree_location(const SlotInstallRequest& req) {
    if (auto other = slot_tree_elsewhere(req.boot_dir, req.defaults)) {
        return fail("{} (staging here would start a second slot tree)",
                    elsewhere(req.boot_dir, *other));
    }
    return {};
}

Result<StateChangeOutcome> promote(const PromoteRequest& req) {
    const auto arm = [&](const AbState& found) -> Result<AbState> {
        const SlotInfo info = slot_info(req.boot_dir, req.slot, found.good, found.trial);
        if (info.incomplete) {
            return fail("slot {0} is incomplete — an install into it was interrupted; restage it "
                        "with `vorlune-install install --slot {0}`",
                        slot_name(req.slot));
        }
        if (!info.present) {
            return fail("slot {} has no staged artifacts", slot_name(req.slot));
        }
        if (found.good == req.slot) {
            return fail("slot {} is already the known-good slot", slot_name(req.slot));
        }
        return AbState{found.good, req.slot, 1};
    };
    return change_state(req.boot_dir, req.defaults, req.writes,
                        "no vorlune.env — stage a slot first", arm);
}

Result<StateChangeOutcome> rollback(const RollbackRequest& req) {
    const auto clear = [](const AbState& found) -> Result<AbState> {
        return AbState{found.good, std::nullopt, 0};
    };
    return change_state(req.boot_dir, req.defaults, req.writes,
                        "no vorlune.env — nothing to roll back", clear);
}

Result<ListOutcome> list(const std::string& boot_dir, const DefaultBootDirs& defaults) {
    std::optional<AbState> found = TRY(read_state(boot_dir));
    if (!found && !slot_tree_elsewhere(boot_dir, defaults)) {
        TRY(check_boot_dir(boot_dir));
    }
    ListOutcome out;
    out.env_present = found.has_value();
    if (!found) {
        out.env_elsewhere = slot_tree_elsewhere(boot_dir, defaults);
    }
    out.state = found.value_or(AbState{});
    out.slots[0] = slot_info(boot_dir, Slot::A, out.state.good, out.state.trial);
    out.slots[1] = slot_info(boot_dir, Slot::B, out.state.good, out.state.trial);
    return out;
}

SlotInfo slot_info(const std::string& boot_dir, Slot slot, std::optional<Slot> good,
                   std::optional<Slot> trial) {
    const std::string slot_path = slot_dir(boot_dir, slot);
    SlotInfo info;
    info.slot = slot;
    info.kernel_bytes = file_size(dir::path_join(slot_path, "vmlinuz"));
    info.initramfs_bytes = file_size(dir::path_join(slot_path, "initramfs.img"));
    info.present = info.kernel_bytes && info.initramfs_bytes;
    struct stat st {};
    info.incomplete =
        ::lstat(dir::path_join(slot_path, k_incomplete_name).c_str(), &st) == 0 || errno != ENOENT;
    auto content =
        dir::read_regular(AT_FDCWD, dir::path_join(slot_path, k_version_name), k_version_max);
    if (content && !text::check_utf8(*content)) {
        info.version = std::string(text::trim(*content));
    }
    info.role = good == slot ? "good" : trial == slot ? "trial" : "";
    return info;
}

} // namespace vl::boot
