/*
 * Turns a directory into an absolute, normal path and checks whether a slot tree sits under it.
 * other_default matches a directory against the two defaults by comparing these resolved paths,
 * and slot_tree_elsewhere redirects to the other default only when the given one has no tree and
 * the other has one.
 */
#include "boot/default_dirs.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "boot/slots.hpp"

namespace vl::boot {

Result<std::string> absolute_dir(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = fs::absolute(dir, ec);
    if (ec) {
        return fail_os(fmt::format("resolve {}", dir), ec.value());
    }
    p = p.lexically_normal();
    // lexically_normal keeps a trailing separator as an empty filename ("/boot/" stays "/boot/"),
    // so parent_path drops it; "/" has no relative path and is kept whole.
    if (!p.has_filename() && p.has_relative_path()) {
        p = p.parent_path();
    }
    return p.string();
}

Result<bool> holds_slot_tree(const std::string& dir) {
    const std::string env = env_path(dir);
    struct stat st {};
    if (::lstat(env.c_str(), &st) == 0) {
        return true;
    }
    // ENOTDIR means a component on the way exists but is no directory, which also means there is
    // no tree.
    if (errno == ENOENT || errno == ENOTDIR) {
        return false;
    }
    return fail_os(fmt::format("examine {}", env), errno);
}

std::optional<std::string> other_default(const std::string& dir, const DefaultBootDirs& defaults) {
    auto at = absolute_dir(dir);
    if (!at) {
        return std::nullopt;
    }
    if (*at == absolute_dir(defaults.host).value_or("")) {
        return defaults.esp;
    }
    if (*at == absolute_dir(defaults.esp).value_or("")) {
        return defaults.host;
    }
    return std::nullopt;
}

std::optional<std::string> slot_tree_elsewhere(const std::string& dir,
                                               const DefaultBootDirs& defaults) {
    std::optional<std::string> other = other_default(dir, defaults);
    // A failure to examine `dir` counts as holding a tree, and one for `other` counts as holding
    // none, so an error never redirects.
    if (!other || holds_slot_tree(dir).value_or(true) || !holds_slot_tree(*other).value_or(false)) {
        return std::nullopt;
    }
    return other;
}

} // namespace vl::boot
