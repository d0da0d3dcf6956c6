// Shared access to libcryptsetup: one process-wide lock held for the duration
// of each library call, and its log messages routed into the program's logger.
#pragma once

#include <mutex>

namespace vl::crypt_lib {

// The lock every libcryptsetup call holds. Take it with `Guard g;`.
std::mutex& lock();

// Holds the lock and, on first use in the process, routes libcryptsetup's log
// callback into the logger (target "libcryptsetup"), so that nothing happens at start-up.
class Guard {
  public:
    Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

  private:
    std::lock_guard<std::mutex> m_hold;
};

} // namespace vl::crypt_lib
