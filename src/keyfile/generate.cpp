/*
 * Makes 32-byte keys from the kernel random source and keeps them in a move-only type that wipes
 * its bytes on move, reassignment and destruction. fill_random loops getrandom across EINTR and
 * short reads, and falls back to waiting on /dev/random and then reading /dev/urandom only when
 * the system call is missing.
 */
#include "keyfile/generate.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include "keyfile/secret.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace vl::keyfile {

Key::Key(Key&& o) noexcept {
    // The bytes are copied and the source is wiped, so after a move only one object still holds
    // the key.
    bytes = o.bytes;
    o.wipe();
}

Key& Key::operator=(Key&& o) noexcept {
    // A self-move would wipe the object's own key, so it is skipped.
    if (this != &o) {
        bytes = o.bytes;
        o.wipe();
    }
    return *this;
}

Key::~Key() {
    wipe();
}

void Key::wipe() {
    wipe_bytes(bytes.data(), bytes.size());
}

std::string Key::hex_prefix(std::size_t n) const {
    // n is clamped to 32; hex_prefix(4) gives 8 hex characters, hex_prefix(100) gives all 64.
    return text::hex_lower(span().first(n < k_size ? n : k_size));
}

namespace detail {

Result<void> fill_random_from_devices(std::span<std::uint8_t> out) {
    // /dev/random becomes readable once the kernel's pool is initialised;
    // /dev/urandom never blocks afterwards.
    {
        // The /dev/random descriptor lives only in this block and is closed once it polls
        // readable, before /dev/urandom is opened.
        auto random = sys::open("/dev/random", O_RDONLY | O_CLOEXEC);
        if (!random) {
            return std::unexpected(Error::entropy(os_error_text(random.error().os_code())));
        }
        pollfd pfd{random->get(), POLLIN, 0};
        while (::poll(&pfd, 1, -1) < 0) {
            if (errno != EINTR) {
                return std::unexpected(Error::entropy(os_error_text(errno)));
            }
        }
    }
    auto urandom = sys::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (!urandom) {
        return std::unexpected(Error::entropy(os_error_text(urandom.error().os_code())));
    }
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t n = ::read(urandom->get(), out.data() + filled, out.size() - filled);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(Error::entropy(os_error_text(errno)));
        }
        // A zero-byte read would otherwise loop forever with `filled` unchanged.
        if (n == 0) {
            return std::unexpected(Error::entropy("unexpected end of file reading /dev/urandom"));
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace detail

Result<void> fill_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // ENOSYS shows up on the first call, before any bytes are filled, so the fallback
            // fills all of `out` from its start.
            if (errno == ENOSYS) {
                return detail::fill_random_from_devices(out);
            }
            return std::unexpected(Error::entropy(os_error_text(errno)));
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

Result<Key> generate_key() {
    Key key;
    TRY(fill_random(key.bytes));
    return key;
}

} // namespace vl::keyfile
