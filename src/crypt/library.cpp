#include "crypt/library.hpp"

#include <string_view>
#include <utility>

#include <libcryptsetup.h>

#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vl::crypt {

namespace {

constexpr std::string_view k_target = "libcryptsetup";

// The error-level messages since the last take_errors(), joined by spaces.
std::string& errors() {
    static std::string text;
    return text;
}

// Every library message is a debug event: the library reports failures that
// its callers handle (a device that is not LUKS, a header of an unknown
// version), and those callers word what the user sees. A damaged header can
// put any bytes into a message, so it is made printable first.
void on_log(int level, const char* msg, void*) {
    std::string line =
        text::printable(text::trim(msg ? std::string_view(msg) : std::string_view()));
    LOG_DEBUG(k_target, "{}", line);
    // Bounded: callers that never take the messages must not grow it without end.
    if (level == CRYPT_LOG_ERROR && !line.empty() && errors().size() < 4096) {
        std::string& all = errors();
        all += all.empty() ? "" : " ";
        all += line;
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

std::string failure_text(int code) {
    return "IO error occurred: " + os_error_text(code < 0 ? -code : code);
}

std::string take_errors() {
    return std::exchange(errors(), std::string());
}

HeaderSummary summarise_header(const Guard& /*held*/, crypt_device* cd) {
    constexpr int k_slots = 8;
    HeaderSummary summary;
    if (const char* uuid = crypt_get_uuid(cd)) {
        summary.uuid = text::normalise_uuid(uuid);
    }
    for (int slot = 0; slot < k_slots; ++slot) {
        crypt_keyslot_info state = crypt_keyslot_status(cd, slot);
        if (state == CRYPT_SLOT_ACTIVE || state == CRYPT_SLOT_ACTIVE_LAST) {
            summary.occupied.push_back(static_cast<std::uint8_t>(slot));
        }
    }
    return summary;
}

} // namespace vl::crypt
