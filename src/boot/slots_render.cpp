// Text and JSON forms of the slot outcome records.
#include "boot/slots_render.hpp"

#include "util/escape.hpp"

namespace vl::boot {

namespace {

// An unset slot becomes JSON null, not an empty string, so "good" and "trial" are always present
// keys.
Json slot_or_null(const std::optional<Slot>& s) {
    return s ? Json(std::string(slot_name(*s))) : Json(nullptr);
}

// This is the text counterpart of slot_or_null. It prints "?" when there is no known-good slot,
// e.g. when a trial is shown with no fallback to name.
std::string_view letter_or_question(const std::optional<Slot>& s) {
    return s ? slot_name(*s) : std::string_view("?");
}

// Sizes are summed and then divided as integers, so the MiB figure is truncated. For example, 12
// MiB plus 40.5 MiB gives 52.5 MiB, which prints as "52 MiB".
constexpr std::uint64_t k_mib = 1024 * 1024;

// Paths and version tags as the terminal should show them: a version file
// holds whatever was written into it.
std::string shown(std::string_view s) {
    return text::escape_controls(s);
}

} // namespace

Json to_json(const AbState& s) {
    Json j = Json::object();
    j["good"] = slot_or_null(s.good);
    j["trial"] = slot_or_null(s.trial);
    // "try_left" is written even when no trial is armed; in that case it is 0, as plan and
    // rollback set it.
    j["try_left"] = s.try_left;
    return j;
}

Json to_json(const SlotInstallOutcome& o) {
    Json j = Json::object();
    j["slot"] = std::string(slot_name(o.slot));
    j["kernel"] = o.kernel;
    j["initramfs"] = o.initramfs;
    j["env"] = o.env;
    j["adopted_legacy"] = o.adopted_legacy;
    j["bootstrapped_good"] = o.bootstrapped_good;
    j["promoted"] = o.promoted;
    j["state"] = to_json(o.state);
    j["dry_run"] = o.dry_run;
    return j;
}

std::string render_text(const SlotInstallOutcome& o) {
    std::string t = fmt::format("vorlune slot install{}:\n", output::dry_run_suffix(o.dry_run));
    if (o.adopted_legacy) {
        t += "  migrated  :  legacy single-slot copy adopted as slot A\n";
    }
    // The paths go through shown so that control characters in them cannot alter the terminal.
    t += fmt::format("  kernel    -> {}\n", shown(o.kernel));
    t += fmt::format("  initramfs -> {}\n", shown(o.initramfs));
    t += fmt::format("  grubenv   :  {}\n", shown(o.env));
    const std::string_view slot = slot_name(o.slot);
    // The branches are checked in this order. plan sets at most one of bootstrapped and promoted,
    // and a first install ignores promote, so it never reports a trial.
    if (o.bootstrapped_good) {
        t += fmt::format("  state     :  slot {} is the first install — marked good\n", slot);
    } else if (o.promoted) {
        t += fmt::format(
            "  state     :  trial armed — next boot tries slot {} once, then reverts to {}\n", slot,
            letter_or_question(o.state.good));
    } else {
        t += fmt::format(
            "  state     :  staged only — promote with `vorlune-install vorlune promote {}`\n",
            slot);
    }
    return t;
}

Json to_json(const StateChangeOutcome& o) {
    Json j = Json::object();
    j["state"] = to_json(o.state);
    j["env"] = o.env;
    j["dry_run"] = o.dry_run;
    return j;
}

std::string render_text(const StateChangeOutcome& o) {
    // The choice rests only on whether a trial slot is set; try_left is not consulted.
    if (!o.state.trial) {
        return fmt::format("trial cleared{}: GRUB boots the known-good slot {}\n",
                           output::dry_run_suffix(o.dry_run), letter_or_question(o.state.good));
    }
    return fmt::format(
        "trial armed{}: next boot tries slot {} ({} attempt(s)), reverting to slot {} on failure\n",
        output::dry_run_suffix(o.dry_run), slot_name(*o.state.trial), o.state.try_left,
        letter_or_question(o.state.good));
}

Json to_json(const SlotInfo& i) {
    Json j = Json::object();
    j["slot"] = std::string(slot_name(i.slot));
    j["present"] = i.present;
    // "incomplete" appears only when true. The sizes and the version appear only when they could
    // be read, so an empty slot yields just "slot", "present" and "role".
    if (i.incomplete) {
        j["incomplete"] = true;
    }
    if (i.kernel_bytes) {
        j["kernel_bytes"] = *i.kernel_bytes;
    }
    if (i.initramfs_bytes) {
        j["initramfs_bytes"] = *i.initramfs_bytes;
    }
    if (i.version) {
        j["version"] = *i.version;
    }
    j["role"] = i.role;
    return j;
}

Json to_json(const ListOutcome& o) {
    Json j = Json::object();
    j["env_present"] = o.env_present;
    if (o.env_elsewhere) {
        j["env_elsewhere"] = *o.env_elsewhere;
    }
    j["state"] = to_json(o.state);
    // The array always has two entries, A then B, in the order list fills slots.
    j["slots"] = Json::array({to_json(o.slots[0]), to_json(o.slots[1])});
    return j;
}

std::string render_text(const ListOutcome& o) {
    std::string t;
    // A block found elsewhere takes precedence over the single-slot note. When the block is
    // present here, no header line is printed.
    if (o.env_elsewhere) {
        t += fmt::format("no vorlune.env — the A/B slots are under {}: pass --boot-dir {}\n",
                         shown(*o.env_elsewhere), shown(*o.env_elsewhere));
    } else if (!o.env_present) {
        t += "no vorlune.env — single-slot layout (not yet A/B)\n";
    }
    for (const SlotInfo& i : o.slots) {
        std::string marker = i.role.empty() ? "" : fmt::format(" [{}]", i.role);
        std::string size = "-";
        // A size is shown only when both files have one; otherwise "-" is printed.
        if (i.kernel_bytes && i.initramfs_bytes) {
            size = fmt::format("{} MiB", (*i.kernel_bytes + *i.initramfs_bytes) / k_mib);
        }
        // The status is chosen by priority: incomplete, then present, then empty. A slot with both
        // files and the mark still shows "incomplete".
        t += fmt::format("slot {}: {}{}  size={}  version={}\n", slot_name(i.slot),
                         i.incomplete ? "incomplete"
                         : i.present  ? "present"
                                      : "empty",
                         marker, size, i.version ? shown(*i.version) : "-");
    }
    // The trial line appears only while a trial is armed. Its count is the value read from the
    // block, which GRUB counts down at each boot.
    if (o.state.trial) {
        t += fmt::format("trial: slot {} ({} attempt(s) left)\n", slot_name(*o.state.trial),
                         o.state.try_left);
    }
    return t;
}

} // namespace vl::boot
