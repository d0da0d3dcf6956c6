/*
 * Replaces installed files atomically by delegating to atomic_file, each call naming its temporary
 * with vltmp_path of the destination.
 */
#include "install/files.hpp"

#include "util/atomic_file.hpp"

namespace vl::host {

std::string vltmp_path(const std::string& path) { return atomic_file::temp_path(path, "vltmp"); }

Result<void> install_file(const std::string& src, const std::string& dst, mode_t mode) {
    return atomic_file::copy_replace(src, dst, vltmp_path(dst), mode);
}

Result<void> write_atomic(const std::string& path, std::string_view content) {
    return atomic_file::write_replace(path, content, vltmp_path(path), 0755);
}

} // namespace vl::host
