// Sets one environment variable of this test process for a scope and restores
// it (or removes it again) afterwards: PATH pointed at fake programs only, so
// library code that runs programs by name reaches no real one.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>

#include "support/support.hpp"

namespace vl::test {

class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::string& value) : m_name(std::move(name)) {
        if (const char* old = std::getenv(m_name.c_str())) {
            m_old = old;
        }
        ::setenv(m_name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old) {
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Recording fakes of `programs` (each succeeding silently) in a fresh
// directory, the only programs on PATH while the object lives.
struct FakesOnPath {
    explicit FakesOnPath(std::initializer_list<const char*> programs = {}) {
        for (const char* p : programs) {
            bin.add(p);
        }
    }
    TempDir dir;
    FakeBin bin{dir / "bin"};
    ScopedEnv path{"PATH", bin.path_only()};
};

} // namespace vl::test
