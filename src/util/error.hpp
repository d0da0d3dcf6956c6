// The error values of the whole system: thirteen kinds with fixed messages,
// returned (never thrown) through Result<T>.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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
    NotLuks,
    LuksVersionUnsupported,
    KeyfileInvalid,
    KeyfilePayloadSize,
    Entropy,
    BackendUnavailable,
    Cryptsetup,
    Udev,
    Other,
};

class Error {
  public:
    // An OS error passed on without wording: "io: {text}".
    static Error io(int os_code);
    static Error device_not_found(std::string device);
    static Error invalid_device_path(std::string path);
    static Error serial_unresolvable(std::string device);
    static Error not_luks(std::string device);
    // `version_name` as the version names it ("Luks1", "Luks2", "Unknown").
    static Error luks_version_unsupported(std::string_view version_name);
    static Error keyfile_invalid(std::string what);
    static Error keyfile_payload_size(unsigned long long size);
    static Error entropy(std::string cause);
    static Error backend_unavailable();
    static Error cryptsetup(std::string what);
    static Error udev(std::string cause);
    // A complete message, displayed unchanged.
    static Error other(std::string message);
    // A complete message that keeps an OS error as its cause.
    static Error other(std::string message, OsError cause);

    ErrorKind kind() const { return m_kind; }
    // The message the user sees.
    std::string message() const;
    // Kind name and payload, for diagnostics only.
    std::string debug() const;
    // The underlying OS error, where the kind reports one (Io, and Other built with a cause).
    const std::optional<OsError>& cause() const { return m_cause; }
    // For Io errors: the errno value (0 otherwise).
    int os_code() const { return m_cause ? m_cause->code : 0; }
    // "{prefix}: {os error}" as an Other error keeping the cause; for a non-OS
    // error "{prefix}: {message}".
    Error context(std::string_view prefix) const;

    unsigned long long size() const { return m_size; }
    const std::string& text() const { return m_text; }

  private:
    Error(ErrorKind kind) : m_kind(kind) {}
    ErrorKind m_kind;
    std::string m_text;
    unsigned long long m_size = 0;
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

// An unexpected Other error "{prefix}: {os error text}" for the current errno-style code.
std::unexpected<Error> fail_os(std::string_view prefix, int os_code);

} // namespace vl

// Evaluates a Result expression; returns its error from the enclosing
// function, or yields its value.
#define TRY(expr)                                                                                  \
    ({                                                                                             \
        auto&& vl_try_result_ = (expr);                                                            \
        if (!vl_try_result_) {                                                                     \
            return ::std::unexpected(::std::move(vl_try_result_).error());                         \
        }                                                                                          \
        ::std::move(vl_try_result_).value();                                                       \
    })
