// Points this test process's PATH somewhere else for one scope, so library
// code that runs programs by name reaches fake programs only.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vl::test {

class ScopedPathEnv {
  public:
    explicit ScopedPathEnv(const std::string& path) {
        if (const char* old = std::getenv("PATH")) {
            m_old = old;
        }
        ::setenv("PATH", path.c_str(), 1);
    }
    ~ScopedPathEnv() {
        if (m_old) {
            ::setenv("PATH", m_old->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    ScopedPathEnv(const ScopedPathEnv&) = delete;
    ScopedPathEnv& operator=(const ScopedPathEnv&) = delete;

  private:
    std::optional<std::string> m_old;
};

} // namespace vl::test
