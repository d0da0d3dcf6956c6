// Running part of a test in a child process, for subjects that end the
// process (with a signal) and must have cleaned up before they do.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vl::test {

// A child running `body` with SIGINT, SIGTERM and SIGHUP at their default
// dispositions, no signal blocked and standard input from /dev/null. It exits
// with status 0 when `body` returns; a child still running when the object
// goes is killed and reaped.
class Forked {
  public:
    explicit Forked(const std::function<void()>& body) {
        m_pid = ::fork();
        if (m_pid == 0) {
            for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
                std::signal(sig, SIG_DFL);
            }
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            body();
            ::_exit(0);
        }
    }
    Forked(const Forked&) = delete;
    Forked& operator=(const Forked&) = delete;
    ~Forked() {
        if (m_pid > 0 && !m_waited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    // The child's wait status.
    int wait() {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_waited = true;
        return status;
    }

  private:
    pid_t m_pid = -1;
    bool m_waited = false;
};

// Waits until `path` exists: true then, false if it has not appeared after a
// minute (a guard against a hanging test, far above the usual wait).
inline bool wait_for_file(const std::filesystem::path& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace vl::test
