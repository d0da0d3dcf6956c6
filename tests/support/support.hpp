// Shared test fixtures: temp directories, running the built binary, fake
// programs that record their argv and stdin.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vl::test {

namespace fs = std::filesystem;

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& name) const { return m_path / name; }

  private:
    fs::path m_path;
};

// Writes `content` to `path` (creating parent directories) with `mode`.
void write_file(const fs::path& path, const std::string& content, unsigned mode = 0644);
std::string read_file(const fs::path& path);

struct RunResult {
    int status = -1; // exit status, or 128+signal
    std::string out;
    std::string err;
};

struct RunOptions {
    // Environment changes: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> env;
    std::string stdin_data; // fed through a pipe
    std::optional<fs::path> cwd;
    bool keep_colour = false; // otherwise NO_COLOR=1 is set
};

// Runs `argv` (argv[0] found through PATH, or a path) to completion.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Runs the built vorlune-install with `args`.
RunResult run_cli(const std::vector<std::string>& args, const RunOptions& opts = {});

// The absolute path of a real system program (in /usr/sbin, /sbin, /usr/bin or
// /bin), or empty: for tests that put it next to fakes or whose PATH holds fakes.
std::string system_program(const std::string& name);

// Path of the built vorlune-install.
std::string cli_path();

// A directory of fake programs. Each fake records one line per call in
// `{dir}/calls.log` (empty from the start) as its name and arguments separated
// by \x1f, and its stdin, when that is not a terminal, in `{dir}/stdin.{n}`
// (n counts the calls of every fake); then it prints the given output and
// exits with the given code.
class FakeBin {
  public:
    explicit FakeBin(const fs::path& dir);
    // Adds a fake `name`; `script` is extra shell code run after recording (may `exit`).
    void add(const std::string& name, const std::string& stdout_text = "", int exit_code = 0,
             const std::string& stderr_text = "", const std::string& script = "");
    // Adds a fake whose whole body (after recording) is `body`.
    void add_script(const std::string& name, const std::string& body);
    // Calls recorded so far, each as its argv (program name first).
    std::vector<std::vector<std::string>> calls() const;
    // Stdin of the n-th call (0-based, counting every fake) or empty.
    std::string stdin_of(std::size_t n) const;
    const fs::path& dir() const { return m_dir; }
    // "PATH={dir}" only: a missing fake fails to spawn instead of reaching a real program.
    std::string path_only() const { return m_dir.string(); }

  private:
    fs::path m_dir;
};

// Options of a run whose PATH holds the fakes of `bin` only.
RunOptions fakes_only(const FakeBin& bin);

} // namespace vl::test
