// A scope guard that can be disarmed.
#pragma once

#include <utility>

namespace vl {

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

} // namespace vl
