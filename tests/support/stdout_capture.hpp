// Sends this process's standard output (descriptor 1) to a file for a scope,
// so what a runner prints in process can be compared exactly.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "support/support.hpp"

namespace vl::test {

class StdoutCapture {
  public:
    explicit StdoutCapture(const fs::path& file) : m_file(file) {
        std::fflush(stdout);
        m_saved = ::dup(1);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    ~StdoutCapture() { restore(); }
    // Ends the capture and returns what was written.
    std::string finish() {
        restore();
        return read_file(m_file);
    }

  private:
    void restore() {
        if (m_saved >= 0) {
            std::fflush(stdout);
            ::dup2(m_saved, 1);
            ::close(m_saved);
            m_saved = -1;
        }
    }
    fs::path m_file;
    int m_saved = -1;
};

} // namespace vl::test
