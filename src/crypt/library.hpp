// Shared access to libcryptsetup: one process-wide lock held for the duration
// of each library call, and its log messages routed into the program's logger.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct crypt_device;

namespace vl::crypt {

// The lock every libcryptsetup call holds. Take it with `Guard g;`.
std::mutex& lock();

// Holds the lock and, on first use in the process, routes libcryptsetup's log
// callback into the logger (target "libcryptsetup", debug level whatever the
// library's level, so that its messages never reach standard output unless
// debug logging was asked for); nothing of this happens at start-up.
class Guard {
  public:
    Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

  private:
    std::lock_guard<std::mutex> m_hold;
};

// The messages the library logged at error level since the previous call,
// each made printable (text::printable), joined by single spaces; empty when
// there were none. Call it with a Guard held, right after the library call it
// concerns.
std::string take_errors();

// The text of a failed library call returning `code` (< 0):
// "IO error occurred: {os text} (os error {-code})".
std::string failure_text(int code);

// What a loaded header says of itself.
struct HeaderSummary {
    // Lower-case hyphenated; absent when the header's text is not a UUID.
    std::optional<std::string> uuid;
    // Active key slots among 0..7, ascending.
    std::vector<std::uint8_t> occupied;
};

// The summary of the header loaded into `cd`, read under the lock that `held` holds.
HeaderSummary summarise_header(const Guard& held, crypt_device* cd);

} // namespace vl::crypt
