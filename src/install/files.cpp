#include "install/files.hpp"

#include <filesystem>
#include <sys/stat.h>

#include <fmt/format.h>

#include "util/atomic_file.hpp"

namespace vl::host {

std::string vltmp_path(const std::string& path) { return atomic_file::temp_path(path, "vltmp"); }

Result<void> install_file(const std::string& src, const std::string& dst, mode_t mode) {
    return atomic_file::copy_replace(src, dst, vltmp_path(dst), mode);
}

Result<void> write_atomic(const std::string& path, std::string_view content) {
    return atomic_file::write_replace(path, content, vltmp_path(path), 0755);
}

std::string join(const std::string& dir, std::string_view name) {
    return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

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
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return fail_os(fmt::format("mkdir {}", dir), ec.value());
    }
    return {};
}

} // namespace vl::host
