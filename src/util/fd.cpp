/*
 * Closes owned descriptors: silently on reset and destruction, and through close with the error
 * reported, where EINTR counts as closed.
 */
#include "util/fd.hpp"

#include <cerrno>
#include <unistd.h>

namespace vl {

void Fd::reset(int fd) {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = fd;
}

Result<void> Fd::close() {
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        return std::unexpected(Error::io(errno));
    }
    return {};
}

} // namespace vl
