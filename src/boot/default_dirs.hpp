// The two boot directories the commands default to: `install` writes /boot,
// the slot commands read the ESP at /boot/efi. An A/B slot tree lives in one
// of them, so a command that finds none in its own directory looks in the
// other before it starts a second tree, turns the slots off or reports a host
// without slots.
#pragma once

#include <optional>
#include <string>

#include "util/error.hpp"

namespace vl::boot {

struct DefaultBootDirs {
    std::string host = "/boot";
    std::string esp = "/boot/efi";
};

// `dir` made absolute (against the working directory) and normal, without a
// trailing separator: "/boot/", "/boot/." and "/boot/efi/.." all name /boot.
Result<std::string> absolute_dir(const std::string& dir);

// Whether {dir}/vorlune/vorlune.env exists, whatever its kind (a link is not
// followed). Absent when `dir` or `vorlune/` does not exist; an error when
// that cannot be established.
Result<bool> holds_slot_tree(const std::string& dir);

// When `dir` is one of the defaults (as a path, once made absolute and
// normal) and holds no slot tree: the other default, if that holds one.
// Nothing otherwise, also when either cannot be examined. Reads nothing
// outside the defaults.
std::optional<std::string> slot_tree_elsewhere(const std::string& dir,
                                               const DefaultBootDirs& defaults);

// The other default when `dir` is one of them, as above, whether or not it
// holds a slot tree.
std::optional<std::string> other_default(const std::string& dir, const DefaultBootDirs& defaults);

} // namespace vl::boot
