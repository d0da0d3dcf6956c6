// Standard input replaced by given bytes for a scope.
#pragma once

#include <stdexcept>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace vl::test {

// Replaces descriptor 0 by an in-memory file holding `bytes` (not a terminal)
// for the lifetime of the object; the remaining unread bytes can be inspected.
class StdinFeed {
  public:
    explicit StdinFeed(const std::string& bytes) {
        int fd = ::memfd_create("stdin-feed", MFD_CLOEXEC);
        if (fd < 0 ||
            ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            ::lseek(fd, 0, SEEK_SET) != 0) {
            throw std::runtime_error("memfd");
        }
        m_saved = ::dup(0);
        ::dup2(fd, 0);
        ::close(fd);
    }
    StdinFeed(const StdinFeed&) = delete;
    StdinFeed& operator=(const StdinFeed&) = delete;
    ~StdinFeed() {
        ::dup2(m_saved, 0);
        ::close(m_saved);
    }
    // What a later reader of standard input would still get.
    std::string rest() const {
        std::string out;
        char buf[256];
        ssize_t n;
        off_t pos = ::lseek(0, 0, SEEK_CUR);
        while ((n = ::read(0, buf, sizeof buf)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::lseek(0, pos, SEEK_SET);
        return out;
    }

  private:
    int m_saved = -1;
};

} // namespace vl::test
