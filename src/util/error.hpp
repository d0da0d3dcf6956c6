// The error values of the whole system: seven kinds with fixed messages,
// returned (never thrown) through Result<T>.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/try.hpp"

namespace vl {

// An operating-system error number with its text "{description} (os error {code})".
struct OsError {
    int code = 0;
    std::string text() const;
};

// The text of errno value `code`: the system's description followed by " (os error {code})".
std::string os_error_text(int code);

enum class ErrorKind {
    Io,
    DeviceNotFound,
    InvalidDevicePath,
    SerialUnresolvable,
    Entropy,
    Cryptsetup,
    Other,
};

class Error {
  public:
    // An OS error passed on without wording: "io: {text}".
    static Error io(int os_code);
    static Error device_not_found(std::string device);
    static Error invalid_device_path(std::string path);
    static Error serial_unresolvable(std::string device);
    static Error entropy(std::string cause);
    static Error cryptsetup(std::string what);
    // A complete message, displayed unchanged.
    static Error other(std::string message);

    ErrorKind kind() const { return m_kind; }
    // The message the user sees.
    std::string message() const;
    // Kind name and payload, for diagnostics only.
    std::string debug() const;
    // The underlying OS error, where the kind reports one (Io, and Other built with a cause).
    const std::optional<OsError>& cause() const { return m_cause; }
    // For Io errors: the errno value (0 otherwise).
    int os_code() const { return m_cause ? m_cause->code : 0; }
    // The one way to word a failure with its verb and object: "{prefix}: {os
    // error}" for an OS error, "{prefix}: {message}" otherwise, as an Other
    // error that keeps the cause.
    Error context(std::string_view prefix) const;

    const std::string& text() const { return m_text; }

  private:
    Error(ErrorKind kind) : m_kind(kind) {}
    // A complete message that keeps an OS error as its cause.
    static Error other(std::string message, OsError cause);
    ErrorKind m_kind;
    std::string m_text;
    std::optional<OsError> m_cause;
};

template <class T> using Result = std::expected<T, Error>;

// An unexpected Other error with a formatted message.
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error::other(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error e) {
    return std::unexpected(std::move(e));
}

// Error::io(os_code).context(prefix), unexpected: for an errno value at hand.
std::unexpected<Error> fail_os(std::string_view prefix, int os_code);

} // namespace vl
