// File descriptors and thin system-call wrappers that retry on EINTR and
// return Error::io(errno); callers word the message ("open {path}: ...").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/types.h>

#include "util/error.hpp"

namespace vl {

// A move-only owner of one file descriptor, closed on destruction.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset(std::exchange(o.m_fd, -1));
        }
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);
    // Closes now and reports the close error.
    Result<void> close();

  private:
    int m_fd = -1;
};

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

// Runs a callable at scope exit unless disarmed.
template <class F> class Defer {
  public:
    explicit Defer(F f) : m_f(std::move(f)) {}
    Defer(const Defer&) = delete;
    Defer& operator=(const Defer&) = delete;
    ~Defer() {
        if (m_armed) {
            m_f();
        }
    }
    void disarm() { m_armed = false; }

  private:
    F m_f;
    bool m_armed = true;
};

// Closes a directory stream opened with opendir.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The entry names of `dir` other than "." and "..", in directory order, as
// the bytes the file system holds.
Result<std::vector<std::string>> read_dir_names(DIR* dir);

} // namespace vl
