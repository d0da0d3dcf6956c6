#include "util/dir.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/signals.hpp"
#include "util/sys.hpp"

namespace vl::dir {

namespace {

constexpr std::string_view k_target = "vorlune::lock";
// How often a waiting run tries the lock again.
constexpr int k_lock_retry_ms = 50;

Error refusal(std::string_view text) {
    return Error::other(std::string(text));
}

bool is_link_at(int dirfd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Result<int> flock_retrying(int fd, int op) {
    for (;;) {
        if (::flock(fd, op) == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return std::unexpected(Error::io(errno));
        }
    }
}

} // namespace

std::string path_join(const std::string& dir, std::string_view name) {
    return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

namespace {

// The type bits of what `path` names, links followed; 0 when it names nothing.
mode_t type_of(const std::string& path) {
    struct stat st {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & S_IFMT;
}

} // namespace

bool is_regular_file(const std::string& path) {
    return type_of(path) == S_IFREG;
}

bool is_directory(const std::string& path) {
    return type_of(path) == S_IFDIR;
}

std::string DirFd::child(std::string_view name) const {
    return path_join(path, name);
}

Result<DirFd> open(const std::string& path) {
    Fd fd = TRY(sys::open(path, O_RDONLY | O_DIRECTORY));
    return DirFd{std::move(fd), path};
}

Result<DirFd> open_child(const DirFd& parent, std::string_view name, bool create) {
    const std::string entry(name);
    const std::string path = parent.child(name);
    if (create && ::mkdirat(parent.fd.get(), entry.c_str(), 0777) != 0 && errno != EEXIST) {
        return fail_os(fmt::format("mkdir {}", path), errno);
    }
    auto fd = sys::openat(parent.fd.get(), entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) {
        if (is_link_at(parent.fd.get(), entry)) {
            return fail(refusal(k_link_refusal).context(fmt::format("open {}", path)));
        }
        return std::unexpected(fd.error().context(fmt::format("open {}", path)));
    }
    return DirFd{std::move(*fd), path};
}

Result<void> lock(const DirFd& dir) {
    auto now = flock_retrying(dir.fd.get(), LOCK_EX | LOCK_NB);
    if (now) {
        return {};
    }
    if (now.error().os_code() != EWOULDBLOCK) {
        return std::unexpected(now.error().context(fmt::format("lock {}", dir.path)));
    }
    LOG_INFO(k_target, "waiting for {}: another vorlune-install run holds its lock", dir.path);
    std::fflush(stdout); // seen now, not when the wait is over
    // Tried again and again rather than waited for in one blocking flock: a
    // signal that a deferring scope only notes restarts a blocking flock, and
    // the run would go on waiting for the holder instead of ending.
    for (;;) {
        if (auto go_on = signals::check(); !go_on) {
            return std::unexpected(go_on.error().context(fmt::format("lock {}", dir.path)));
        }
        auto got = flock_retrying(dir.fd.get(), LOCK_EX | LOCK_NB);
        if (got) {
            return {};
        }
        if (got.error().os_code() != EWOULDBLOCK) {
            return std::unexpected(got.error().context(fmt::format("lock {}", dir.path)));
        }
        // A pause that a signal cuts short (poll is never restarted).
        ::poll(nullptr, 0, k_lock_retry_ms);
    }
}

Result<DirFd> open_locked(const std::string& path) {
    auto d = open(path);
    if (!d) {
        return std::unexpected(d.error().context(fmt::format("open {}", path)));
    }
    TRY(lock(*d));
    return std::move(*d);
}

Result<std::string> read_regular(int dirfd, const std::string& name, std::size_t max_bytes) {
    // Looked at before opening: opening a FIFO or a device may block or act.
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(Error::io(errno));
    }
    if (S_ISLNK(st.st_mode)) {
        return fail(refusal(k_link_refusal));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(refusal(k_not_regular_refusal));
    }
    auto fd = sys::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
        if (fd.error().os_code() == ELOOP) {
            return fail(refusal(k_link_refusal));
        }
        return std::unexpected(fd.error());
    }
    // Checked again on what was opened: the entry may have changed meanwhile.
    if (::fstat(fd->get(), &st) != 0) {
        return std::unexpected(Error::io(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(refusal(k_not_regular_refusal));
    }
    const auto too_large = [&] {
        return fail("larger than {} bytes — refusing to read it", max_bytes);
    };
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return too_large();
    }
    int flags = ::fcntl(fd->get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(Error::io(errno));
    }
    // One byte more than allowed tells a file that grew after the check.
    std::string out = TRY(sys::read_up_to(fd->get(), max_bytes + 1, max_bytes + 1));
    if (out.size() > max_bytes) {
        return too_large(); // it grew after the check
    }
    return out;
}

} // namespace vl::dir
