// Sends this process's standard output (descriptor 1), or standard error when
// asked (2), to a file for a scope, so what a runner prints in process can be
// compared exactly.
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
    explicit StdoutCapture(const fs::path& file, int target = 1) : m_file(file), m_target(target) {
        std::fflush(stdout);
        std::fflush(stderr);
        m_saved = ::dup(m_target);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, m_target);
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
            std::fflush(stderr);
            ::dup2(m_saved, m_target);
            ::close(m_saved);
            m_saved = -1;
        }
    }
    fs::path m_file;
    int m_target = 1;
    int m_saved = -1;
};

} // namespace vl::test
