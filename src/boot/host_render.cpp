// Text and JSON forms of the host install outcomes.
#include "boot/host_render.hpp"

#include "boot/slots_render.hpp"

namespace vl::boot {

namespace {

// Builds the closing lines shared by both text forms. The grub.cfg line shows either the
// regenerated path or a reminder to run grub-mkconfig. After it comes one WARNING line per
// warning, in the order given; an empty warning list adds nothing.
std::string tail_lines(const std::optional<std::string>& grub_cfg,
                       const std::vector<std::string>& warnings) {
    std::string t;
    if (grub_cfg) {
        t += fmt::format("  grub.cfg  :  regenerated at {}\n", *grub_cfg);
    } else {
        t += "  grub.cfg  :  NOT regenerated — run grub-mkconfig (e.g. update-grub)\n";
    }
    for (const auto& w : warnings) {
        t += fmt::format("  WARNING   :  {}\n", w);
    }
    return t;
}

// This is the JSON counterpart of tail_lines. Keys are left out rather than set to null when
// grub_cfg is unset or warnings is empty, so readers must test whether "grub_cfg" and "warnings"
// are present.
void add_tail(Json& j, const std::optional<std::string>& grub_cfg,
              const std::vector<std::string>& warnings) {
    if (grub_cfg) {
        j["grub_cfg"] = *grub_cfg;
    }
    if (!warnings.empty()) {
        j["warnings"] = warnings;
    }
}

} // namespace

Json to_json(const HostInstallOutcome& o) {
    Json j = Json::object();
    j["kernel"] = o.kernel;
    j["initramfs"] = o.initramfs;
    // "signature" and "memtest_snippet" appear only when set. The other path keys and "cmdline"
    // are always present.
    if (o.signature) {
        j["signature"] = *o.signature;
    }
    j["snippet"] = o.snippet;
    if (o.memtest_snippet) {
        j["memtest_snippet"] = *o.memtest_snippet;
    }
    j["cmdline"] = o.cmdline;
    add_tail(j, o.grub_cfg, o.warnings);
    j["dry_run"] = o.dry_run;
    return j;
}

// The header gets the dry-run suffix from output::dry_run_suffix. The grub.cfg line and any
// warnings are appended last through tail_lines.
std::string render_text(const HostInstallOutcome& o) {
    std::string t = fmt::format("vorlune host install{}:\n", output::dry_run_suffix(o.dry_run));
    t += fmt::format("  kernel    -> {}\n", o.kernel);
    t += fmt::format("  initramfs -> {}\n", o.initramfs);
    if (o.signature) {
        t += fmt::format("  signature -> {}\n", *o.signature);
    }
    t += fmt::format("  grub.d    -> {}\n", o.snippet);
    // The memtest snippet reuses the "grub.d" label, so two grub.d lines mean two snippets were
    // written.
    if (o.memtest_snippet) {
        t += fmt::format("  grub.d    -> {}\n", *o.memtest_snippet);
    }
    t += fmt::format("  cmdline   :  {}\n", o.cmdline);
    return t + tail_lines(o.grub_cfg, o.warnings);
}

Json to_json(const AbInstallOutcome& o) {
    // Starts from the slot outcome's object, which already carries "dry_run" and the slot paths.
    // "snippet", "cmdline" and the tail keys are added beside them and do not replace any slot
    // key.
    Json j = to_json(o.slot);
    j["snippet"] = o.snippet;
    j["cmdline"] = o.cmdline;
    // "esp_members_left_out" exists only when some member was left out. Each entry pairs the
    // member with its md state.
    if (!o.members_left_out.empty()) {
        Json left = Json::array();
        for (const auto& m : o.members_left_out) {
            Json e = Json::object();
            e["member"] = m.member;
            e["state"] = m.state;
            left.push_back(std::move(e));
        }
        j["esp_members_left_out"] = std::move(left);
    }
    add_tail(j, o.grub_cfg, o.warnings);
    return j;
}

std::string render_text(const AbInstallOutcome& o) {
    // The slot outcome's text comes first, with its own header and dry-run suffix. The snippet,
    // the command line, any left-out members and the tail follow it.
    std::string t = render_text(o.slot);
    t += fmt::format("  grub.d    -> {}\n", o.snippet);
    // The slot is shown as the placeholder <A|B> rather than a value, because the outcome's
    // cmdline carries no slot.
    t += fmt::format("  cmdline   :  {} vorlune.slot=<A|B>\n", o.cmdline);
    for (const auto& m : o.members_left_out) {
        t += fmt::format("  left out  :  {} (md: {}) — not an active, in-sync member; the menu "
                         "neither reads nor writes it\n",
                         m.member, m.state);
    }
    return t + tail_lines(o.grub_cfg, o.warnings);
}

} // namespace vl::boot
