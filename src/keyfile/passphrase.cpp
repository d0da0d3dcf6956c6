#include "keyfile/passphrase.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "util/fd.hpp"

namespace vl::keyfile {

namespace {

// Signals that would otherwise end or stop the process with echo still off.
constexpr std::array k_signals = {SIGALRM, SIGHUP,  SIGINT,  SIGPIPE, SIGQUIT,
                                  SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};

volatile sig_atomic_t g_caught[NSIG];

extern "C" void note_signal(int sig) {
    g_caught[sig] = 1;
}

Error prompt_error(int code) {
    return Error::other("prompt: " + os_error_text(code));
}

// Installs note_signal for those of k_signals that are not ignored (without
// SA_RESTART, so that a blocked read returns EINTR) and puts the previous
// handlers back on destruction.
class SignalTrap {
  public:
    SignalTrap() {
        for (std::size_t i = 0; i < k_signals.size(); ++i) {
            g_caught[k_signals[i]] = 0;
            struct sigaction sa {};
            sa.sa_handler = note_signal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = 0;
            sigaction(k_signals[i], &sa, &m_saved[i]);
            if (m_saved[i].sa_handler == SIG_IGN) {
                // An ignored signal stays ignored (nohup, a parent's choice).
                sigaction(k_signals[i], &m_saved[i], nullptr);
            }
        }
    }
    SignalTrap(const SignalTrap&) = delete;
    SignalTrap& operator=(const SignalTrap&) = delete;
    ~SignalTrap() {
        for (std::size_t i = 0; i < k_signals.size(); ++i) {
            sigaction(k_signals[i], &m_saved[i], nullptr);
        }
    }
    static bool any() {
        for (int sig : k_signals) {
            if (g_caught[sig]) {
                return true;
            }
        }
        return false;
    }

  private:
    std::array<struct sigaction, k_signals.size()> m_saved{};
};

bool is_stop_signal(int sig) {
    return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

// The line without its line end (LF, or CR LF on a terminal that does not map CR).
void strip_line_end(SecretString& line) {
    if (!line.empty() && line.view().back() == '\r') {
        line.truncate(line.size() - 1);
    }
}

} // namespace

Result<SecretString> read_passphrase_terminal(int tty, std::string_view prompt) {
    for (;;) {
        termios saved{};
        if (::tcgetattr(tty, &saved) != 0) {
            return std::unexpected(prompt_error(errno));
        }
        SecretString line;
        std::optional<Error> failure;
        std::vector<int> caught;
        {
            SignalTrap trap;
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
            quiet.c_lflag |= ICANON;
            if (::tcsetattr(tty, TCSANOW, &quiet) != 0) {
                return std::unexpected(prompt_error(errno));
            }
            if (auto w = sys::write_all(tty, prompt); !w) {
                failure = prompt_error(w.error().os_code());
            }
            while (!failure && !SignalTrap::any()) {
                char c = 0;
                ssize_t n = ::read(tty, &c, 1);
                if (n < 0) {
                    if (errno != EINTR) {
                        failure = prompt_error(errno);
                    }
                    continue;
                }
                if (n == 0 || c == '\n') {
                    break;
                }
                line.push_back(c);
                wipe_bytes(&c, 1);
            }
            // TCSANOW: waiting for output to drain could block on a hung-up terminal.
            while (::tcsetattr(tty, TCSANOW, &saved) != 0 && errno == EINTR) {
            }
            // The operator's Enter was not echoed; end the prompt's line here.
            (void)sys::write_all(tty, "\n");
            for (int sig : k_signals) {
                if (g_caught[sig]) {
                    caught.push_back(sig);
                }
            }
        } // previous handlers back in place
        if (failure) {
            return std::unexpected(*failure);
        }
        if (caught.empty()) {
            strip_line_end(line);
            return line;
        }
        line.wipe();
        // Deliver the signals again, now that echo is back: by default they end
        // or stop the process. A stopped prompt starts over once continued.
        bool only_stops = true;
        for (int sig : caught) {
            only_stops = only_stops && is_stop_signal(sig);
            ::raise(sig);
        }
        if (!only_stops) {
            return std::unexpected(prompt_error(EINTR));
        }
        // Whatever was half typed before the stop is not part of the new entry.
        ::tcflush(tty, TCIFLUSH);
    }
}

Result<SecretString> read_passphrase_piped(int fd, std::string_view label) {
    SecretString line;
    line.reserve(k_passphrase_line_capacity);
    std::size_t read_count = 0;
    for (;;) {
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(Error::other(os_error_text(errno)));
        }
        if (n == 0) {
            break;
        }
        ++read_count;
        line.push_back(c);
        wipe_bytes(&c, 1);
        if (line.view().back() == '\n') {
            break;
        }
    }
    if (read_count == 0) {
        return std::unexpected(
            Error::other(fmt::format("no passphrase on stdin (expected one for '{}')", label)));
    }
    std::size_t keep = line.size();
    while (keep > 0 && (line.data()[keep - 1] == '\n' || line.data()[keep - 1] == '\r')) {
        --keep;
    }
    SecretString result(line.view().substr(0, keep));
    line.wipe();
    return result;
}

Result<SecretString> read_passphrase(std::string_view label) {
    if (::isatty(0) != 1) {
        return read_passphrase_piped(0, label);
    }
    auto tty = sys::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (!tty) {
        return std::unexpected(prompt_error(tty.error().os_code()));
    }
    return read_passphrase_terminal(tty->get(), fmt::format("{} passphrase: ", label));
}

Result<SecretString> read_secret(std::string_view label) {
    auto s = read_passphrase(label);
    if (!s) {
        return std::unexpected(Error::other(s.error().message()));
    }
    return std::move(*s);
}

Result<SecretString> prompt_passphrase_confirm_named(std::string_view label) {
    auto first = read_secret(label);
    if (!first) {
        return first;
    }
    auto second = read_secret(fmt::format("{} (confirm)", label));
    if (!second) {
        first->wipe();
        return second;
    }
    bool same = first->equals(*second);
    second->wipe();
    if (!same) {
        first->wipe();
        return fail("passphrases do not match");
    }
    return std::move(*first);
}

void tell_on_terminal(std::string_view line) {
    if (::isatty(STDERR_FILENO) != 1) {
        return;
    }
    std::fflush(stdout);
    std::string text(line);
    text += '\n';
    (void)sys::write_all(STDERR_FILENO, text);
}

} // namespace vl::keyfile
