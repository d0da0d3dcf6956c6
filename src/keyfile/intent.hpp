// The record a key operation writes before its first change and removes
// after its last: what it is about to change, so that a run that was killed
// half-way is found by the next one, which reports what it left and finishes
// or undoes it. The record holds no secret: disk paths and key slot numbers.
// It lives in a state directory on disk (it must outlive a reboot) and is
// replaced atomically, never through a link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vl::keyfile {

// One data disk of an interrupted rotation.
struct IntentDisk {
    std::string path;
    // The slot the container's key opened before the rotation.
    std::uint8_t old_slot = 0;
    // The slots in use before the rotation, ascending.
    std::vector<std::uint8_t> before;
    bool operator==(const IntentDisk&) const = default;
};

// What a key operation is about to change.
struct Intent {
    enum class Kind { Rotate, Rekey };
    Kind kind = Kind::Rotate;
    // The keyfile container.
    std::string container;
    // Rotate: the data disks, in the order they are changed.
    std::vector<IntentDisk> disks;
    // Rekey: the slot being retired and the one the new secret goes to.
    std::uint8_t retire_slot = 0;
    std::uint8_t new_slot = 0;
    bool operator==(const Intent&) const = default;
};

// The largest record read; a record is far smaller.
inline constexpr std::size_t k_intent_max_bytes = 64 * 1024;
// The most data disks a record names.
inline constexpr std::size_t k_intent_max_disks = 256;

// The record's text: a header line, one "key value" line per field (paths
// with every byte outside printable ASCII, the space and '%' written as
// %XX), "end" last.
std::string render_intent(const Intent& intent);

// The record read back from `text`, which comes from a file that anything may
// have written: "intent record: line {n}: {what}" when it is not one.
Result<Intent> parse_intent(std::string_view text);

// Where the record lives: $VORLUNE_STATE_DIR when set and not empty, else
// /var/lib/vorlune-install.
std::string state_dir();

// Writes the record as "{dir}/key-intent", atomically (a flushed sibling
// temporary renamed over it, the directory flushed); `dir` is made (0700)
// when missing, its last component never through a link.
Result<void> write_intent(const std::string& dir, const Intent& intent);

// The record in `dir`, or nothing when there is none (or no directory).
// "read intent record {path}: ..." when it cannot be read or parsed.
Result<std::optional<Intent>> read_intent(const std::string& dir);

// Removes the record, and flushes the directory.
Result<void> clear_intent(const std::string& dir);

// "the interrupted rotation of {container}" / "the interrupted rekey of {container}".
std::string describe_kind(const Intent& intent);

} // namespace vl::keyfile
