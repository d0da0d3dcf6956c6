// Thin system-call wrappers that retry on EINTR and return Error::io(errno);
// callers word the message ("open {path}: ...").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace vl {

namespace sys {

Result<Fd> open(const std::string& path, int flags, mode_t mode = 0);
Result<Fd> openat(int dirfd, const std::string& path, int flags, mode_t mode = 0);
// Reads until end of file or until `limit` bytes are in, whichever comes
// first; the buffer starts at `initial_capacity` bytes and doubles.
Result<std::string> read_up_to(int fd, std::size_t limit, std::size_t initial_capacity = 4096);
// Reads until end of file.
Result<std::string> read_all(int fd, std::size_t initial_capacity = 4096);
// Writes every byte.
Result<void> write_all(int fd, std::string_view data);
Result<void> fsync(int fd);
Result<void> ftruncate(int fd, off_t length);
Result<void> lseek_set(int fd, off_t offset);
Result<void> fchmod(int fd, mode_t mode);

} // namespace sys

// Whole content of a file; the error is Io.
Result<std::string> read_file(const std::string& path);

} // namespace vl
