/*
 * Wraps POSIX file calls so that each retries on EINTR and reports any other failure as
 * Error::io(errno). Every descriptor is opened close-on-exec, and open goes through openat
 * relative to the working directory. read_up_to grows its buffer in steps, read_all is read_up_to
 * without a limit, and read_file combines open and read_all.
 */
#include "util/sys.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace vl {

namespace sys {

Result<Fd> open(const std::string& path, int flags, mode_t mode) {
    return openat(AT_FDCWD, path, flags, mode);
}

Result<Fd> openat(int dirfd, const std::string& path, int flags, mode_t mode) {
    for (;;) {
        // O_CLOEXEC is always added, so descriptors are closed in programs started through exec.
        int fd = ::openat(dirfd, path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) {
            return Fd(fd);
        }
        if (errno != EINTR) {
            return std::unexpected(Error::io(errno));
        }
    }
}

Result<std::string> read_up_to(int fd, std::size_t limit, std::size_t initial_capacity) {
    std::string out;
    // A capacity of 0 falls back to 4096, and the buffer never starts larger than limit: with
    // limit 100 it starts at 100. A limit of 0 returns an empty string without reading.
    out.resize(std::min(initial_capacity == 0 ? 4096 : initial_capacity, limit));
    std::size_t len = 0;
    while (len < limit) {
        if (len == out.size()) {
            // The size doubles unless doubling would pass the limit, then jumps to it: with limit
            // 10000, 4096 becomes 8192, and 8192 becomes 10000.
            out.resize(out.size() > limit / 2 ? limit : out.size() * 2);
        }
        ssize_t n = ::read(fd, out.data() + len, out.size() - len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(Error::io(errno));
        }
        if (n == 0) {
            break;
        }
        len += static_cast<std::size_t>(n);
    }
    out.resize(len);
    return out;
}

Result<std::string> read_all(int fd, std::size_t initial_capacity) {
    return read_up_to(fd, std::numeric_limits<std::size_t>::max(), initial_capacity);
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // A short write leaves the rest in data, and the loop writes it next.
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(Error::io(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The macro returns from the enclosing function, and fits only calls that return 0 on success and
// set errno otherwise.
#define VL_RETRY(call)                                                                             \
    for (;;) {                                                                                     \
        if ((call) == 0) {                                                                         \
            return {};                                                                             \
        }                                                                                          \
        if (errno != EINTR) {                                                                      \
            return std::unexpected(Error::io(errno));                                              \
        }                                                                                          \
    }

Result<void> fsync(int fd) {
    VL_RETRY(::fsync(fd));
}
Result<void> ftruncate(int fd, off_t length) {
    VL_RETRY(::ftruncate(fd, length));
}
Result<void> fchmod(int fd, mode_t mode) {
    VL_RETRY(::fchmod(fd, mode));
}
#undef VL_RETRY

Result<void> lseek_set(int fd, off_t offset) {
    // Unlike the calls above, lseek is not retried on EINTR.
    if (::lseek(fd, offset, SEEK_SET) < 0) {
        return std::unexpected(Error::io(errno));
    }
    return {};
}

} // namespace sys

Result<std::string> read_file(const std::string& path) {
    Fd fd = TRY(sys::open(path, O_RDONLY));
    return sys::read_all(fd.get());
}

} // namespace vl
