/*
 * Starts a program through posix_spawnp from its argument vector, points its descriptors 0, 1 and
 * 2 at /dev/null, this process's streams or pipes as the Command asks, feeds its input and
 * collects its output in one poll loop, then reaps it. The steps keep an order: file actions and
 * attributes are planned, a noted signal is checked, the child is spawned and forwarding pointed
 * at it, the parent's copies of the child's pipe ends are closed, the loop runs, and the child is
 * waited for. A failure met in the loop is held until the child has been reaped.
 */
#include "util/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/signals.hpp"
#include "util/text.hpp"

extern char** environ;

namespace vl::process {

namespace {

struct Pipe {
    Fd read;
    Fd write;
};

// Close-on-exec keeps both ends out of other programs this process starts; only an end dup2'ed
// onto 0, 1 or 2 reaches the child.
std::expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(errno);
    }
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// A failed init is recorded, not thrown, so run checks error() before get(), and the destructor
// skips destroying state that was never initialised.
class SpawnActions {
  public:
    SpawnActions() : m_error(posix_spawn_file_actions_init(&m_actions)) {}
    ~SpawnActions() {
        if (m_error == 0) {
            posix_spawn_file_actions_destroy(&m_actions);
        }
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &m_actions; }
    // The error number of the initialisation, 0 when it succeeded.
    int error() const { return m_error; }

  private:
    posix_spawn_file_actions_t m_actions;
    int m_error;
};

class SpawnAttr {
  public:
    SpawnAttr() : m_error(posix_spawnattr_init(&m_attr)) {}
    ~SpawnAttr() {
        if (m_error == 0) {
            posix_spawnattr_destroy(&m_attr);
        }
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    posix_spawnattr_t* get() { return &m_attr; }
    // The error number of the initialisation, 0 when it succeeded.
    int error() const { return m_error; }

  private:
    posix_spawnattr_t m_attr;
    int m_error;
};

// Arranges the child's descriptor `target` for `mode`. For Capture, `pipe`
// receives the pipe whose write end the child gets.
std::expected<void, int> plan_output(Output mode, int target, SpawnActions& actions, Pipe& pipe) {
    switch (mode) {
    case Output::Inherit:
        return {};
    case Output::Stderr: // arranged once standard error is (see run)
        return {};
    case Output::Null:
        if (int rc =
                posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
            rc != 0) {
            return std::unexpected(rc);
        }
        return {};
    case Output::Capture:
        break;
    }
    auto p = make_pipe();
    if (!p) {
        return std::unexpected(p.error());
    }
    // Kept in the caller's Pipe so that run can close the write end after spawning and read from
    // the other.
    pipe = std::move(*p);
    // dup2 clears close-on-exec on the child's copy; the originals close at exec.
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), pipe.write.get(), target);
        rc != 0) {
        return std::unexpected(rc);
    }
    return {};
}

// waitpid is called without WUNTRACED, so any status that is not a signal death is a normal exit:
// exit(3) gives code 3, signaled false.
ExitStatus decode(int status) {
    ExitStatus s;
    if (WIFSIGNALED(status)) {
        s.signaled = true;
        s.signal = WTERMSIG(status);
    } else {
        s.code = WEXITSTATUS(status);
    }
    return s;
}

} // namespace

std::string RunError::describe(std::string_view program) const {
    std::string os = os_error_text(os_code);
    switch (stage) {
    case Stage::Spawn:
        return fmt::format("spawn {}: {}", program, os);
    case Stage::WriteStdin:
        return fmt::format("write stdin to {}: {}", program, os);
    case Stage::Read:
        return fmt::format("read output of {}: {}", program, os);
    case Stage::Interrupted:
        return fmt::format("interrupted by {} before running {}", signals::name(signal), program);
    case Stage::Wait:
        break;
    }
    return fmt::format("wait {}: {}", program, os);
}

std::string join(const std::vector<std::string>& argv) {
    return text::join(argv, " ");
}

std::expected<ProcessOutput, RunError> run(const Command& cmd) {
    auto spawn_error = [](int code) {
        return std::unexpected(RunError{RunError::Stage::Spawn, code});
    };
    // There is no program to look up; this is reported as a spawn failure with EINVAL.
    if (cmd.argv.empty()) {
        return spawn_error(EINVAL);
    }
    // A child that stops reading its input must not kill us with SIGPIPE; the
    // child itself gets the default disposition back below. Set once, on the
    // first run.
    static const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipe_ignored;
    // Buffered lines written before the run reach their stream before anything the child writes to
    // an inherited one.
    std::fflush(stdout);
    std::fflush(stderr);

    SpawnActions actions;
    if (actions.error() != 0) {
        return spawn_error(actions.error());
    }
    Pipe in_pipe, out_pipe, err_pipe;
    switch (cmd.in) {
    case Input::Null:
        if (int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
            rc != 0) {
            return spawn_error(rc);
        }
        break;
    case Input::Inherit:
        break;
    case Input::Bytes: {
        auto p = make_pipe();
        if (!p) {
            return spawn_error(p.error());
        }
        in_pipe = std::move(*p);
        if (int rc = posix_spawn_file_actions_adddup2(actions.get(), in_pipe.read.get(), 0);
            rc != 0) {
            return spawn_error(rc);
        }
        break;
    }
    }
    // Descriptor 1 is planned before 2, and the Stderr copy after both, because file actions run
    // in the order added.
    if (auto r = plan_output(cmd.out, 1, actions, out_pipe); !r) {
        return spawn_error(r.error());
    }
    if (auto r = plan_output(cmd.err, 2, actions, err_pipe); !r) {
        return spawn_error(r.error());
    }
    // Copies descriptor 2 as already arranged: with out Stderr and err Capture both streams land
    // in err_pipe; with err Null both go to /dev/null.
    if (cmd.out == Output::Stderr) {
        if (int rc = posix_spawn_file_actions_adddup2(actions.get(), 2, 1); rc != 0) {
            return spawn_error(rc);
        }
    }

    SpawnAttr attr;
    if (attr.error() != 0) {
        return spawn_error(attr.error());
    }
    // SIGPIPE goes back to its default in the child, since an ignored disposition would survive
    // exec, and the child starts with no signal blocked, whatever this thread blocks.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty;
    sigemptyset(&empty);
    for (int rc :
         {posix_spawnattr_setsigdefault(attr.get(), &defaults),
          posix_spawnattr_setsigmask(attr.get(), &empty),
          posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)}) {
        if (rc != 0) {
            return spawn_error(rc);
        }
    }

    // The pointers refer to cmd.argv's strings, which outlive the spawn; const_cast only matches
    // posix_spawnp's parameter type.
    std::vector<char*> argv;
    argv.reserve(cmd.argv.size() + 1);
    for (const auto& a : cmd.argv) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    // Read before the check and the spawn, so a signal noted at any later point shows as a changed
    // count below.
    const unsigned long noted_before = signals::noted_count();
    if (int noted = signals::pending(); cmd.forward_signals && noted != 0) {
        // The process is on its way out.
        return std::unexpected(RunError{RunError::Stage::Interrupted, EINTR, noted});
    }
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], actions.get(), attr.get(), argv.data(), environ);
    if (rc != 0) {
        return spawn_error(rc); // posix_spawnp returns its error number
    }
    if (cmd.forward_signals) {
        signals::forward_to(pid);
        // A change since the snapshot means a signal came while the child was being started;
        // pending() supplies its number.
        if (signals::noted_count() != noted_before) {
            ::kill(pid, signals::pending()); // noted before the handler knew the child
        }
    }
    // The child holds its own copies now.
    in_pipe.read.reset();
    // With the parent's write ends closed, each read sees end of file once the child exits; an
    // open copy here would keep the loop polling forever.
    out_pipe.write.reset();
    err_pipe.write.reset();

    ProcessOutput result;
    std::optional<RunError> failure;
    std::string_view pending = cmd.input;
    // The child sees end of file at once, and the loop never polls this end.
    if (cmd.in == Input::Bytes && pending.empty()) {
        in_pipe.write.reset();
    }
    // Non-blocking writes let a large input go in pieces between reads, instead of waiting on a
    // child that is itself blocked writing output nobody drains.
    if (in_pipe.write) {
        ::fcntl(in_pipe.write.get(), F_SETFL, ::fcntl(in_pipe.write.get(), F_GETFL) | O_NONBLOCK);
    }

    char buf[16384];
    while (in_pipe.write || out_pipe.read || err_pipe.read) {
        pollfd fds[3];
        int n = 0;
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (in_pipe.write) {
            idx_in = n;
            fds[n++] = {in_pipe.write.get(), POLLOUT, 0};
        }
        if (out_pipe.read) {
            idx_out = n;
            fds[n++] = {out_pipe.read.get(), POLLIN, 0};
        }
        if (err_pipe.read) {
            idx_err = n;
            fds[n++] = {err_pipe.read.get(), POLLIN, 0};
        }
        // No timeout: the loop lasts as long as the program; a signal interrupting poll just
        // restarts the round.
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = RunError{RunError::Stage::Read, errno};
            break;
        }
        if (idx_in >= 0 && fds[idx_in].revents != 0) {
            ssize_t w = ::write(in_pipe.write.get(), pending.data(), pending.size());
            if (w > 0) {
                pending.remove_prefix(static_cast<std::size_t>(w));
            } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
                // EPIPE: the program ended without reading all of its input.
                if (errno != EPIPE) {
                    failure = RunError{RunError::Stage::WriteStdin, errno};
                }
                pending = {};
            }
            // Closing the write end is the child's end of file.
            if (pending.empty()) {
                in_pipe.write.reset();
            }
        }
        // One read per ready stream per round; end of file or a read error closes that stream, and
        // only the first error of the run is kept.
        auto drain = [&](int idx, Fd& fd, std::string& into) {
            if (idx < 0 || fds[idx].revents == 0) {
                return;
            }
            ssize_t r = ::read(fd.get(), buf, sizeof buf);
            if (r > 0) {
                into.append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (r < 0 && !failure) {
                    failure = RunError{RunError::Stage::Read, errno};
                }
                fd.reset();
            }
        };
        drain(idx_out, out_pipe.read, result.out);
        drain(idx_err, err_pipe.read, result.err);
    }
    // After a failed poll, a child still writing now gets EPIPE or SIGPIPE instead of blocking on
    // a full pipe while it is waited for.
    in_pipe.write.reset();
    out_pipe.read.reset();
    err_pipe.read.reset();

    // Wait for the end without reaping, so that the id cannot be reused while
    // the signal handler may still pass signals on to it.
    siginfo_t ended{};
    int waited;
    do {
        waited = ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT);
    } while (waited != 0 && errno == EINTR);
    signals::forward_to(0);
    // Forwarding is already off, so reaping, which frees the id, cannot let the handler signal
    // another process.
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) >= 0) {
            break;
        }
        if (errno != EINTR) {
            return std::unexpected(RunError{RunError::Stage::Wait, errno});
        }
    }
    // A loop failure outranks the exit status and is returned only once the child is reaped.
    if (failure) {
        return std::unexpected(*failure);
    }
    result.status = decode(status);
    // Set only when a signal was noted after the snapshot, so a signal noted before this run is
    // never reported as passed on to this program.
    if (cmd.forward_signals && signals::noted_count() != noted_before) {
        result.forwarded_signal = signals::pending();
    }
    return result;
}

} // namespace vl::process
