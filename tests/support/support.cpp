/*
 * Provides the test helpers: temporary directories, reading and writing files, running a program
 * in a child process with an edited environment, and fake programs that log their calls. run forks
 * and wires three pipes to the child's standard streams. It searches PATH itself and execs, while
 * the parent feeds stdin and drains both outputs in one poll loop. FakeBin writes shell scripts
 * whose recording preamble appends to a shared calls.log and saves stdin by call number. calls and
 * stdin_of read those files back, so they only see calls that have already written them.
 */
#include "support/support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <stdexcept>

// environ is declared here so that run can copy the whole parent environment into the child's map.
extern char** environ;

namespace vl::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the six trailing X characters in place, so the template has to be a
    // writable buffer. An unset or empty TMPDIR falls back to /tmp.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorlune-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = tmpl;
}

TempDir::~TempDir() {
    // With the error_code overload, a failure is stored in ec and ignored rather than thrown out
    // of a destructor.
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

void write_file(const fs::path& path, const std::string& content, unsigned mode) {
    // Parent directories are created only when the path has a directory part. A bare file name
    // skips this step.
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    f.close();
    // Permissions are applied after the content is written, so a mode without owner write bits
    // (such as 0444) still receives the content. mode is cast straight to perms, so 0755 gives
    // rwxr-xr-x.
    fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string read_file(const fs::path& path) {
    // A missing or unreadable file yields an empty string, because the stream is never checked
    // before its buffer is copied.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string cli_path() {
    return VORLUNE_BIN;
}

std::string system_program(const std::string& name) {
    // Directories are tried in this order, so a program in both /usr/sbin and /bin resolves to
    // /usr/sbin.
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string p = std::string(dir) + name;
        if (::access(p.c_str(), X_OK) == 0) {
            return p;
        }
    }
    return {};
}

// The child's environment is built in a sorted map. It starts from the parent's variables, adds
// NO_COLOR unless keep_colour is set, and drops VORLUNE_LOG. opts.env is applied last, so a test
// can set or remove anything, including those two.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        // An entry without '=' is kept with an empty value. For A=b=c the key is A and the value
        // is b=c.
        env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    if (!opts.keep_colour) {
        env["NO_COLOR"] = "1";
    }
    env.erase("VORLUNE_LOG");
    for (const auto& [k, v] : opts.env) {
        if (v) {
            env[k] = *v;
        } else {
            env.erase(k);
        }
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) {
        env_strings.push_back(k + "=" + v);
    }

    int in[2], out[2], err[2];
    // O_CLOEXEC keeps every pipe end out of the exec'd program. The copies that dup2 makes on 0, 1
    // and 2 do not carry the flag, so only those survive the exec.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The child exits 126 when opts.cwd cannot be entered and 127 when execve fails. Both
        // reach r.status as ordinary exit codes.
        if (opts.cwd && ::chdir(opts.cwd->c_str()) != 0) {
            ::_exit(126);
        }
        // These arrays point into argv and env_strings, which stay alive until execve. Each ends
        // with the nullptr that execve requires.
        std::vector<char*> a, e;
        for (const auto& s : argv) {
            a.push_back(const_cast<char*>(s.c_str()));
        }
        a.push_back(nullptr);
        for (const auto& s : env_strings) {
            e.push_back(const_cast<char*>(s.c_str()));
        }
        e.push_back(nullptr);
        // Look the program up in the child's PATH, as a shell would.
        std::string prog = argv[0];
        // A name containing a slash is used as given. Otherwise each piece of the child's PATH is
        // tried in order, and an empty piece means the current directory. /usr/bin:/bin is used
        // only when that PATH is unset. If no candidate is executable, prog stays the bare name
        // and execve fails, giving 127.
        if (prog.find('/') == std::string::npos) {
            auto it = env.find("PATH");
            std::string path = it == env.end() ? "/usr/bin:/bin" : it->second;
            std::stringstream ss(path);
            std::string dir;
            while (std::getline(ss, dir, ':')) {
                std::string cand = (dir.empty() ? "." : dir) + "/" + prog;
                if (::access(cand.c_str(), X_OK) == 0) {
                    prog = cand;
                    break;
                }
            }
        }
        ::execve(prog.c_str(), a.data(), e.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    RunResult r;
    std::string_view pending = opts.stdin_data;
    int in_fd = in[1];
    // With no stdin_data the write end is closed at once, so the child reads end-of-file
    // immediately instead of waiting.
    if (pending.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    int out_fd = out[0], err_fd = err[0];
    char buf[8192];
    // A single poll loop serves all three pipes until each is closed. Writing all of stdin before
    // reading could deadlock once the child blocks on a full stdout pipe. A closed descriptor is
    // set to -1, which poll ignores.
    while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
        pollfd p[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        // A failed poll, for example one interrupted by a signal, simply retries.
        if (::poll(p, 3, -1) < 0) {
            continue;
        }
        if (in_fd >= 0 && p[0].revents) {
            ssize_t w = ::write(in_fd, pending.data(), pending.size());
            if (w > 0) {
                pending.remove_prefix(static_cast<size_t>(w));
            }
            // After a failed write, or once pending has shrunk to nothing, the write end is closed
            // so the child sees end-of-file.
            if (w <= 0 || pending.empty()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
        for (int i = 1; i < 3; ++i) {
            int& fd = i == 1 ? out_fd : err_fd;
            // Any revents, including a hangup, triggers a read. A read of 0 at end-of-file or -1
            // on error closes that pipe.
            if (fd >= 0 && p[i].revents) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 1 ? r.out : r.err).append(buf, static_cast<size_t>(n));
                } else {
                    ::close(fd);
                    fd = -1;
                }
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit gives its code. Death by a signal gives 128 plus the signal number, so SIGKILL
    // (9) becomes 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

RunResult run_cli(const std::vector<std::string>& args, const RunOptions& opts) {
    // The built binary's path becomes argv[0], and args follow it in order.
    std::vector<std::string> argv{cli_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opts);
}

FakeBin::FakeBin(const fs::path& dir) : m_dir(dir) {
    fs::create_directories(dir);
    // The recorder counts the lines of the log: an existing one keeps the
    // shell's complaint about a missing log off the first call's stderr.
    write_file(dir / "calls.log", "");
}

namespace {

// Wraps s in single quotes for the shell. Each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

} // namespace

// The script records the call before running body. It counts the existing log lines to get n, this
// call's index among all fakes sharing the directory, and $((n + 0)) turns wc's possibly padded
// count into a plain number. It then appends its name and arguments joined by \037, and copies
// stdin to stdin.n when stdin is not a terminal. n is read before the append, so the first call
// writes stdin.0.
void FakeBin::add_script(const std::string& name, const std::string& body) {
    // Uses the absolute path of a real shell so that PATH may hold only fakes.
    std::string script =
        "#!/bin/sh\n"
        "d=" +
        sh_quote(m_dir.string()) +
        "\n"
        "n=$(/usr/bin/wc -l 2>/dev/null < \"$d/calls.log\" || echo 0)\n"
        "n=$((n + 0))\n"
        "{ printf '%s' " +
        sh_quote(name) +
        "; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; printf '\\n'; } >> \"$d/calls.log\"\n"
        "if [ ! -t 0 ]; then /bin/cat > \"$d/stdin.$n\"; fi\n" +
        body + "\n";
    // Mode 0755 makes the fake executable, which run's PATH search requires.
    write_file(m_dir / name, script, 0755);
}

// printf '%s' writes each text exactly, adding no newline and expanding no escapes. Empty texts
// emit nothing. The order is stdout, stderr, script, then exit, so a script that exits on its own
// overrides exit_code.
void FakeBin::add(const std::string& name, const std::string& stdout_text, int exit_code,
                  const std::string& stderr_text, const std::string& script) {
    std::string body;
    if (!stdout_text.empty()) {
        body += "printf '%s' " + sh_quote(stdout_text) + "\n";
    }
    if (!stderr_text.empty()) {
        body += "printf '%s' " + sh_quote(stderr_text) + " >&2\n";
    }
    body += script + "\n";
    body += "exit " + std::to_string(exit_code);
    add_script(name, body);
}

// Each log line is split on \x1f back into the argv it recorded. A call with no arguments yields
// just the name, and an empty argument stays an empty string between two separators.
std::vector<std::vector<std::string>> FakeBin::calls() const {
    std::vector<std::vector<std::string>> out;
    std::stringstream ss(read_file(m_dir / "calls.log"));
    std::string line;
    while (std::getline(ss, line)) {
        std::vector<std::string> argv;
        std::string cur;
        for (char c : line) {
            if (c == '\x1f') {
                argv.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        argv.push_back(cur);
        out.push_back(argv);
    }
    return out;
}

RunOptions fakes_only(const FakeBin& bin) {
    RunOptions opts;
    opts.env["PATH"] = bin.path_only();
    return opts;
}

// n is 0-based and counts across all fakes. A call whose stdin was a terminal, or an n never
// reached, gives an empty string because no such file exists.
std::string FakeBin::stdin_of(std::size_t n) const {
    return read_file(m_dir / ("stdin." + std::to_string(n)));
}

} // namespace vl::test
