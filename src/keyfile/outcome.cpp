/*
 * Turns the outcome record of each keyfile container operation (create, add recovery, passphrase
 * change, rekey) into a one-line text summary and a JSON object. Each record type has a matching
 * render_text and to_json overload. The add-recovery and passphrase-change outcomes share one JSON
 * shape.
 */
#include "keyfile/outcome.hpp"

#include <fmt/format.h>

namespace vl::keyfile {

namespace {

// Builds the {path, slot} object used by both AddRecoveryOutcome and PasswdOutcome, so their JSON
// forms cannot drift apart.
Json path_and_slot(const std::string& path, std::uint8_t slot) {
    Json j = Json::object();
    j["path"] = path;
    j["slot"] = slot;
    return j;
}

} // namespace

std::string render_text(const CreateOutcome& o) {
    return fmt::format("created {} ({} bytes), {} {}/{} kdf={} iter={}ms slot={}", o.path,
                       o.size_bytes, crypt::luks_version_name(o.luks_version), o.cipher, o.key_bits,
                       o.kdf_hash, o.iter_ms, o.slot_used);
}

Json to_json(const CreateOutcome& o) {
    Json j = Json::object();
    j["path"] = o.path;
    j["size_bytes"] = o.size_bytes;
    // The version is written as the same name string that render_text prints, not as the enum
    // value.
    j["luks_version"] = std::string(crypt::luks_version_name(o.luks_version));
    j["cipher"] = o.cipher;
    j["key_bits"] = o.key_bits;
    j["kdf_hash"] = o.kdf_hash;
    j["iter_ms"] = o.iter_ms;
    j["slot_used"] = o.slot_used;
    return j;
}

std::string render_text(const AddRecoveryOutcome& o) {
    return fmt::format("added recovery key in slot {} of {}", o.slot, o.path);
}

Json to_json(const AddRecoveryOutcome& o) {
    return path_and_slot(o.path, o.slot);
}

std::string render_text(const PasswdOutcome& o) {
    return fmt::format("changed passphrase in slot {} of {}", o.slot, o.path);
}

Json to_json(const PasswdOutcome& o) {
    return path_and_slot(o.path, o.slot);
}

std::string render_text(const RekeyOutcome& o) {
    // The dry-run suffix goes right after the retired slot number, before "(payload unchanged)".
    return fmt::format("rekeyed {}: new secret in slot {}, retired slot {}{} (payload unchanged)",
                       o.path, o.new_slot, o.retired_slot, output::dry_run_suffix(o.dry_run));
}

Json to_json(const RekeyOutcome& o) {
    Json j = Json::object();
    j["path"] = o.path;
    j["new_slot"] = o.new_slot;
    j["retired_slot"] = o.retired_slot;
    // dry_run is written last although it is the struct's second field.
    j["dry_run"] = o.dry_run;
    return j;
}

} // namespace vl::keyfile
