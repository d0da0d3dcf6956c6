/*
 * Wrappers over atomic_file that give each name a sibling temporary through vltmp_path, stage
 * content there and commit it by renaming. write_atomic stages a script and commits it at once.
 * file_size and make_dirs are small filesystem helpers.
 */
#include "boot/files.hpp"

#include <filesystem>
#include <sys/stat.h>

#include <fmt/format.h>

namespace vl::boot {

std::string vltmp_path(const std::string& path) {
    return atomic_file::temp_path(path, "vltmp");
}

Result<atomic_file::Staged> stage_file(const dir::DirFd& dir, const std::string& src,
                                       std::string_view name, mode_t mode) {
    // The temporary is derived from the bare name, so it lands in the same directory descriptor as
    // its target.
    return atomic_file::stage_copy(dir, src, name, vltmp_path(std::string(name)), mode);
}

Result<void> commit_all(std::vector<atomic_file::Staged>& staged) {
    for (auto& s : staged) {
        TRY(s.commit());
    }
    return {};
}

Result<atomic_file::Staged> stage_script(const dir::DirFd& dir, std::string_view name,
                                         std::string_view content) {
    return atomic_file::stage_write(dir, content, name, vltmp_path(std::string(name)), 0755);
}

Result<void> write_atomic(const dir::DirFd& dir, std::string_view name, std::string_view content) {
    // When staging fails, TRY returns before any commit is attempted.
    auto staged = TRY(stage_script(dir, name, content));
    return staged.commit();
}

std::optional<std::uint64_t> file_size(const std::string& path) {
    struct stat st {};
    // Any stat failure gives nothing, not just a missing file.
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

} // namespace vl::boot
