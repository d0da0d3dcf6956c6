#include "util/atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "util/fd.hpp"

namespace vl::atomic_file {

namespace {

FsyncFn& current_fsync() {
    static FsyncFn f = [](int fd) { return sys::fsync(fd); };
    return f;
}

// The OS error of `r` worded as "{prefix}: {os error}".
std::unexpected<Error> worded(const Error& e, std::string_view prefix) {
    return std::unexpected(e.context(prefix));
}

Result<void> copy_bytes(int from, int to) {
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(Error::io(errno));
        }
        if (n == 0) {
            return {};
        }
        TRY(sys::write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n))));
    }
}

// chmod, flush, close and rename of a fully written temporary.
Result<void> finish(Fd fd, const std::string& tmp, const std::string& dst, mode_t mode,
                    std::string_view close_prefix) {
    if (auto r = sys::fchmod(fd.get(), mode); !r) {
        return worded(r.error(), fmt::format("chmod {}", tmp));
    }
    if (auto r = current_fsync()(fd.get()); !r) {
        return worded(r.error(), fmt::format("sync {}", tmp));
    }
    if (auto r = fd.close(); !r) {
        return worded(r.error(), close_prefix);
    }
    if (std::rename(tmp.c_str(), dst.c_str()) != 0) {
        return fail_os(fmt::format("rename {} -> {}", tmp, dst), errno);
    }
    return sync_parent_dir(dst);
}

} // namespace

std::string temp_path(const std::string& path, std::string_view extension) {
    std::filesystem::path p(path);
    p.replace_extension(std::string(extension));
    return p.string();
}

Result<void> copy_replace(const std::string& src, const std::string& dst, const std::string& tmp,
                          mode_t mode) {
    const std::string prefix = fmt::format("copy {} -> {}", src, tmp);
    auto in = sys::open(src, O_RDONLY);
    if (!in) {
        return worded(in.error(), prefix);
    }
    auto out = sys::open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!out) {
        return worded(out.error(), prefix);
    }
    if (auto r = copy_bytes(in->get(), out->get()); !r) {
        return worded(r.error(), prefix);
    }
    return finish(std::move(*out), tmp, dst, mode, prefix);
}

Result<void> write_replace(const std::string& path, std::string_view content,
                           const std::string& tmp, mode_t mode) {
    const std::string prefix = fmt::format("write {}", tmp);
    auto out = sys::open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!out) {
        return worded(out.error(), prefix);
    }
    if (auto r = sys::write_all(out->get(), content); !r) {
        return worded(r.error(), prefix);
    }
    return finish(std::move(*out), tmp, path, mode, prefix);
}

Result<void> sync_parent_dir(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::string dir = parent.empty() ? std::string(".") : parent.string();
    const std::string prefix = fmt::format("sync {}", dir);
    auto fd = sys::open(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return worded(fd.error(), prefix);
    }
    if (auto r = current_fsync()(fd->get()); !r) {
        return worded(r.error(), prefix);
    }
    return {};
}

ScopedFsyncOverride::ScopedFsyncOverride(FsyncFn f) : m_previous(std::move(current_fsync())) {
    current_fsync() = std::move(f);
}

ScopedFsyncOverride::~ScopedFsyncOverride() { current_fsync() = std::move(m_previous); }

} // namespace vl::atomic_file
