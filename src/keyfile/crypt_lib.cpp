/*
 * Serialises libcryptsetup use behind one process-wide mutex and, the first time a Guard is built,
 * installs a callback that forwards the library's log messages to the program logger by level.
 */
#include "keyfile/crypt_lib.hpp"

#include <string_view>

#include <libcryptsetup.h>

#include "util/log.hpp"

namespace vl::crypt_lib {

namespace {

constexpr std::string_view k_target = "libcryptsetup";

void on_log(int level, const char* msg, void*) {
    std::string_view text = msg ? msg : "";
    // Library messages end in line breaks that the logger would repeat, so trailing CR and LF are
    // cut; a null message logs as empty.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    switch (level) {
    case CRYPT_LOG_ERROR:
        LOG_ERROR(k_target, "{}", text);
        break;
    case CRYPT_LOG_NORMAL:
        LOG_INFO(k_target, "{}", text);
        break;
    case CRYPT_LOG_VERBOSE:
    case CRYPT_LOG_DEBUG:
    default:
        LOG_DEBUG(k_target, "{}", text);
        break;
    }
}

} // namespace

std::mutex& lock() {
    static std::mutex m;
    return m;
}

Guard::Guard() : m_hold(lock()) {
    static bool routed = [] {
        crypt_set_log_callback(nullptr, on_log, nullptr);
        if (log::enabled(log::Level::Debug, k_target)) {
            crypt_set_debug_level(CRYPT_DEBUG_ALL);
        }
        return true;
    }();
    (void)routed;
}

} // namespace vl::crypt_lib
