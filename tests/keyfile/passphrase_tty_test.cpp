// Passphrase entry on a pseudo-terminal: a child process gets the terminal as
// its controlling terminal and standard input, and reads one passphrase.
#include "keyfile/passphrase.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "keyfile/backend.hpp"
#include "keyfile/luks_tools.hpp"
#include "support/support.hpp"
#include "util/signals.hpp"

namespace vl::keyfile {
namespace {

// Reads until read returns 0 at end of input or -1 on an error. On a pipe it therefore blocks
// until every write end is closed, which for the child's pipes means until the child has exited.
std::string drain(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// What the child's read runs inside.
enum class Around { Nothing, DeferredTermination };

// A child reading one passphrase with the pty's slave side as its terminal.
class TtyChild {
  public:
    // The child calls setsid first so it leads a new session with no controlling terminal; only
    // then can TIOCSCTTY make the slave its controlling terminal. Standard input is the slave and
    // standard output and error are pipes, so a test can tell what went to the terminal from what
    // leaked elsewhere.
    explicit TtyChild(std::string label, Around around = Around::Nothing) {
        if (::openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty");
        }
        // out and err catch the child's standard output and error. result carries one report,
        // "ok:" plus the passphrase or "err:" plus the error message, written after the read.
        int out[2], err[2], result[2];
        if (::pipe(out) || ::pipe(err) || ::pipe(result)) {
            throw std::runtime_error("pipe");
        }
        // Everything inside the if runs only in the child, which never leaves this block because
        // it ends in _exit.
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setsid();
            ::ioctl(m_slave, TIOCSCTTY, 0);
            ::dup2(m_slave, 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(m_master);
            // Stays empty unless the DeferredTermination mode asks for it, so the same child can
            // read either plainly or inside a deferring scope.
            std::optional<signals::DeferTermination> deferred;
            if (around == Around::DeferredTermination) {
                deferred.emplace();
            }
            // The prompt shown is the label followed by " passphrase: ", as the tests expect; for
            // example, "keyfile" gives "keyfile passphrase: ".
            auto got = keyfile::read_passphrase(label);
            // If a signal ends the child during the read, this is never reached and the result
            // pipe stays empty, which the signal test checks as "".
            std::string report =
                got ? "ok:" + std::string(got->view()) : "err:" + got.error().message();
            (void)!::write(result[1], report.data(), report.size());
            deferred.reset(); // a noted signal ends the process here
            ::_exit(0);
        }
        ::close(out[1]);
        ::close(err[1]);
        ::close(result[1]);
        // The parent closed its copies of the write ends just above; without that, drain on these
        // read ends would never see end of input even after the child exits.
        m_out = out[0];
        m_err = err[0];
        m_result = result[0];
    }
    TtyChild(const TtyChild&) = delete;
    TtyChild& operator=(const TtyChild&) = delete;
    // A test that fails early through ASSERT leaves the child blocked on the prompt; SIGKILL plus
    // waitpid ends and reaps it. The slave stays open in the parent until here, so settings()
    // still works after the child has exited.
    ~TtyChild() {
        if (m_pid > 0 && !m_waited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        // Descriptors that were never opened are still -1 here, and closing them just fails.
        for (int fd : {m_master, m_slave, m_out, m_err, m_result}) {
            ::close(fd);
        }
    }

    // Terminal output until it ends with `suffix` (or a few seconds pass).
    std::string read_terminal_until(const std::string& suffix) {
        // Text accumulates in m_tty across calls, so a later call returns the whole transcript
        // from the first prompt, not only the new output. The loop stops when the suffix appears
        // or after 20 seconds.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!m_tty.ends_with(suffix) && std::chrono::steady_clock::now() < deadline) {
            // The 100 ms poll timeout lets the deadline be checked even while the child writes
            // nothing.
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[256];
                ssize_t n = ::read(m_master, buf, sizeof buf);
                // End of input or a read error ends the wait without the suffix; the caller's
                // exact comparison then shows what did arrive.
                if (n <= 0) {
                    break;
                }
                m_tty.append(buf, static_cast<std::size_t>(n));
            }
        }
        return m_tty;
    }
    // Bytes written to the master reach the child's standard input through the terminal's line
    // discipline, and a trailing "\n" completes the line. ASSERT_EQ here only leaves this helper,
    // not the calling test.
    void type(const std::string& text) {
        ASSERT_EQ(::write(m_master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Sets m_waited so the destructor neither kills nor reaps a pid that was already reaped.
    int wait() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_waited = true;
        return status;
    }
    pid_t pid() const { return m_pid; }
    // Call this after wait: until the child exits it holds the write end, and drain blocks.
    std::string result() { return drain(m_result); }
    std::string out() { return drain(m_out); }
    std::string err() { return drain(m_err); }
    // Reads the settings through the parent's own slave descriptor. They belong to the terminal,
    // not the process, so echo changes made by the child show here, also after it has exited.
    termios settings() const {
        termios t{};
        ::tcgetattr(m_slave, &t);
        return t;
    }

  private:
    int m_master = -1, m_slave = -1, m_out = -1, m_err = -1, m_result = -1;
    pid_t m_pid = -1;
    bool m_waited = false;
    std::string m_tty;
};

TEST(PassphraseTerminal, PromptsOnTheTerminalWithoutEcho) {
    TtyChild child("keyfile");
    std::string shown = child.read_terminal_until("keyfile passphrase: ");
    // Exact equality proves that nothing else was written before the prompt.
    ASSERT_EQ(shown, "keyfile passphrase: ");
    // Checked while the child is still blocked in the read, after the whole prompt has arrived.
    EXPECT_FALSE(child.settings().c_lflag & ECHO) << "echo is off while the prompt waits";
    child.type("hunter2\n");
    int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(child.result(), "ok:hunter2");
    // The typed text never appears; only the line end the prompt writes itself.
    std::string after = child.read_terminal_until("\r\n");
    // With echo on, "hunter2" would sit between the prompt and the line end.
    EXPECT_EQ(after, "keyfile passphrase: \r\n");
    // Nothing reaches standard output or standard error; the prompt uses the terminal only.
    EXPECT_EQ(child.out(), "");
    EXPECT_EQ(child.err(), "");
    EXPECT_TRUE(child.settings().c_lflag & ECHO) << "echo is back on";
}

// An empty line is not rejected at this level, so the report is "ok:" followed by nothing.
TEST(PassphraseTerminal, EmptyLineIsReturnedAsTyped) {
    TtyChild child("existing (daily or recovery)");
    child.read_terminal_until("existing (daily or recovery) passphrase: ");
    child.type("\n");
    child.wait();
    EXPECT_EQ(child.result(), "ok:");
}

// Each signal gets a fresh child. The half-typed text has no line end, so the read is still
// blocked when the signal arrives. The child must die by that same signal, with echo already back
// on and no report written.
TEST(PassphraseTerminal, SignalRestoresEchoThenEndsTheProcess) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        TtyChild child("keyfile");
        child.read_terminal_until("keyfile passphrase: ");
        ASSERT_FALSE(child.settings().c_lflag & ECHO);
        child.type("half-typed");
        ::kill(child.pid(), sig);
        int status = child.wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_TRUE(child.settings().c_lflag & ECHO) << "echo restored after signal " << sig;
        EXPECT_EQ(child.result(), "");
    }
}

// Inside work that defers termination, the prompt still restores echo and
// gives up; the process ends with the signal once that work has unwound.
TEST(PassphraseTerminal, SignalInsideDeferredTerminationEndsThePromptThenTheProcess) {
    // Inside DeferTermination the read gives up with EINTR (os error 4) and the report is written
    // first. Resetting the deferral then ends the child with the signal, so both the report and
    // WIFSIGNALED hold.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        TtyChild child("keyfile", Around::DeferredTermination);
        child.read_terminal_until("keyfile passphrase: ");
        ASSERT_FALSE(child.settings().c_lflag & ECHO);
        child.type("half-typed");
        ::kill(child.pid(), sig);
        int status = child.wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_TRUE(child.settings().c_lflag & ECHO) << "echo restored after signal " << sig;
        EXPECT_EQ(child.result(), "err:prompt: Interrupted system call (os error 4)")
            << "the read returned before the process ended";
    }
}

// SIGTSTP must not leave the terminal without echo while the child is stopped. After the child
// continues, the prompt is shown again on a new line and the partial input is dropped.
TEST(PassphraseTerminal, StopSignalRestoresEchoAndPromptsAgain) {
    TtyChild child("keyfile");
    child.read_terminal_until("keyfile passphrase: ");
    child.type("half");
    ::kill(child.pid(), SIGTSTP);
    // The child stops (or, in an orphaned process group, the stop is
    // discarded); either way echo is back on before it would stop.
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        // WNOHANG keeps the check from blocking; WUNTRACED makes waitpid report a stop as well as
        // an exit.
        if (::waitpid(child.pid(), &status, WUNTRACED | WNOHANG) == child.pid() &&
            WIFSTOPPED(status)) {
            EXPECT_TRUE(child.settings().c_lflag & ECHO);
            ::kill(child.pid(), SIGCONT);
            break;
        }
        ::usleep(20000);
    }
    std::string shown = child.read_terminal_until("keyfile passphrase: \r\nkeyfile passphrase: ");
    EXPECT_EQ(shown, "keyfile passphrase: \r\nkeyfile passphrase: ");
    child.type("whole\n");
    child.wait();
    EXPECT_EQ(child.result(), "ok:whole") << "the half-typed line was discarded";
}

// A pipe is not a terminal, so the terminal call on it fails with ENOTTY (os error 25). The
// failure comes back as an error of kind Other under "prompt:" instead of as a passphrase.
TEST(PassphraseTerminal, NotATerminalIsAPromptError) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    auto got = keyfile::read_passphrase_terminal(p[0], "keyfile passphrase: ");
    ::close(p[0]);
    ::close(p[1]);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Other);
    EXPECT_EQ(got.error().message(), "prompt: Inappropriate ioctl for device (os error 25)");
}

// What a child writes on its standard error while running `body`, with
// standard error a terminal (the pty's slave side) or a pipe.
std::string stderr_of(const std::function<void()>& body, bool terminal) {
    // Both layouts start at -1, so the unused one is never touched.
    int master = -1, slave = -1;
    int p[2] = {-1, -1};
    // Opens a pty when terminal is true and a pipe otherwise. A setup failure returns a text no
    // test expects, so the comparison fails visibly.
    if (terminal ? ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 : ::pipe(p) != 0) {
        return "setup failed";
    }
    pid_t pid = ::fork();
    // Only the child's standard error is redirected. body runs there, and _exit skips the exit
    // handlers of the forked copy of the test process.
    if (pid == 0) {
        ::dup2(terminal ? slave : p[1], 2);
        body();
        ::_exit(0);
    }
    // Closing the parent's copy of the child's side lets drain finish once the child has exited;
    // otherwise the read would wait forever.
    if (terminal) {
        ::close(slave);
    } else {
        ::close(p[1]);
    }
    ::waitpid(pid, nullptr, 0);
    // A pty's master reads EIO once the slave side is gone and drained.
    std::string out = drain(terminal ? master : p[0]);
    ::close(terminal ? master : p[0]);
    return out;
}

// A long key derivation is announced to a person at a terminal; scripts that
// read standard error see nothing.
TEST(TellOnTerminal, OnlyWhenStandardErrorIsATerminal) {
    auto tell = [] { tell_on_terminal("deriving the key, about 5 s…"); };
    // On a terminal the message is followed by "\r\n".
    EXPECT_EQ(stderr_of(tell, true), "deriving the key, about 5 s…\r\n");
    // When standard error is a pipe, nothing at all is written.
    EXPECT_EQ(stderr_of(tell, false), "");
}

TEST(TellOnTerminal, TheLibraryOperationsSayHowLongTheyDerive) {
    SKIP_WITHOUT_CRYPTSETUP();
    test::TempDir dir;
    const std::string path = (dir / "k.luks").string();
    test::make_blank(path);
    test::QuickFfiBackend backend;
    std::string formatted = stderr_of(
        [&] { (void)backend.format_and_add_first_key(path, test::fast_params(), "daily"); }, true);
    EXPECT_EQ(formatted, "deriving the key, about 1 s…\r\n") << "fast params: 1 ms";
    // Adds slot 1 with "other", so opening has two slots to try and the change case below has a
    // passphrase to change.
    ASSERT_TRUE(backend.add_recovery_passphrase(path, "daily", "other", 1));
    // Each case runs in its own child but on the same file, so changes persist: the add makes slot
    // 5 before the later cases run.
    struct Case {
        const char* what;
        std::function<void()> body;
        std::string shown;
    } cases[] = {
        {"opening tries one slot after another",
         [&] {
             // A successful open is closed again so no mapping named vorlune-test-told is left
             // behind.
             if (backend.open(path, "daily", "vorlune-test-told")) {
                 (void)backend.close("vorlune-test-told");
             }
         },
         "deriving the key, about 5–10 s…\r\n"},
        {"adding unlocks, then makes the new slot",
         [&] { (void)backend.add_recovery_passphrase(path, "daily", "new", 5); },
         "deriving the key, about 10–15 s…\r\n"},
        {"changing one slot derives twice",
         [&] { (void)backend.change_passphrase(path, "other", "again", 1); },
         "deriving the key, about 10 s…\r\n"},
        {"reading the header derives nothing", [&] { (void)backend.header_info(path); }, ""},
        {"destroying a slot derives nothing", [&] { (void)backend.destroy_slot(path, 6); }, ""},
    };
    // Cases run in table order, and each expected announcement must match exactly, en dash ranges
    // included.
    for (const auto& c : cases) {
        EXPECT_EQ(stderr_of(c.body, true), c.shown) << c.what;
    }
}

} // namespace
} // namespace vl::keyfile
