/*
 * Builds Error values and words them. The factories set a kind with either a text or an OS code,
 * and message gives the user's wording for each kind. context rewords any error as an Other error
 * whose text starts with the prefix, and it carries the OS cause along, so os_code still reports
 * that cause afterwards.
 */
#include "util/error.hpp"

#include <cstring>

namespace vl {

std::string os_error_text(int code) {
    char buf[256];
    // The GNU strerror_r returns the description, which may point into buf or to a static string,
    // so its return value is used rather than buf.
    const char* desc = strerror_r(code, buf, sizeof buf); // GNU variant
    return fmt::format("{} (os error {})", desc, code);
}

std::string OsError::text() const {
    return os_error_text(code);
}

Error Error::io(int os_code) {
    Error e(ErrorKind::Io);
    e.m_cause = OsError{os_code};
    return e;
}

#define VL_TEXT_KIND(fn, kind)                                                                     \
    Error Error::fn(std::string s) {                                                               \
        Error e(ErrorKind::kind);                                                                  \
        e.m_text = std::move(s);                                                                   \
        return e;                                                                                  \
    }
VL_TEXT_KIND(device_not_found, DeviceNotFound)
VL_TEXT_KIND(invalid_device_path, InvalidDevicePath)
VL_TEXT_KIND(serial_unresolvable, SerialUnresolvable)
VL_TEXT_KIND(entropy, Entropy)
VL_TEXT_KIND(cryptsetup, Cryptsetup)
VL_TEXT_KIND(other, Other)
#undef VL_TEXT_KIND

Error Error::other(std::string message, OsError cause) {
    Error e = other(std::move(message));
    e.m_cause = cause;
    return e;
}

std::string Error::message() const {
    switch (m_kind) {
    case ErrorKind::Io:
        return "io: " + m_cause.value_or(OsError{}).text();
    case ErrorKind::DeviceNotFound:
        return "device not found: " + m_text;
    case ErrorKind::InvalidDevicePath:
        return "invalid device path: " + m_text;
    case ErrorKind::SerialUnresolvable:
        return fmt::format("serial number not resolvable for {}; refusing to proceed", m_text);
    case ErrorKind::Entropy:
        return "entropy source failed: " + m_text;
    case ErrorKind::Cryptsetup:
        return "cryptsetup operation failed: " + m_text;
    case ErrorKind::Other:
        break;
    }
    return m_text;
}

std::string Error::debug() const {
    static constexpr const char* names[] = {
        "Io",         "DeviceNotFound", "InvalidDevicePath", "SerialUnresolvable", "Entropy",
        "Cryptsetup", "Other",
    };
    // The names follow the enum's order, so the kind's value indexes the array; a new kind needs
    // its name in the same position.
    const char* name = names[static_cast<int>(m_kind)];
    switch (m_kind) {
    case ErrorKind::Io:
        return fmt::format("{}({})", name, m_cause.value_or(OsError{}).text());
    default:
        return fmt::format("{}({:?})", name, m_text);
    }
}

Error Error::context(std::string_view prefix) const {
    // An OS cause is worded from its text alone, as in "mkdir d: File exists (os error 17)",
    // without the "io: " that message() would add.
    if (m_kind == ErrorKind::Io && m_cause) {
        return other(fmt::format("{}: {}", prefix, m_cause->text()), *m_cause);
    }
    // Other kinds nest their full message, so wrapping twice gives "outer: inner: text"; the
    // cause, if there is one, is kept.
    Error e = other(fmt::format("{}: {}", prefix, message()));
    e.m_cause = m_cause;
    return e;
}

std::unexpected<Error> fail_os(std::string_view prefix, int os_code) {
    return std::unexpected(Error::io(os_code).context(prefix));
}

} // namespace vl
