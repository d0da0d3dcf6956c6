#include "support/cli_harness.hpp"

#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "support/env.hpp"
#include "support/stdout_capture.hpp"
#include "util/log.hpp"

namespace vl::test {

std::string strip_log_times(const std::string& out) {
    std::istringstream in(out);
    std::string result, line;
    while (std::getline(in, line)) {
        bool stamped = line.size() > 27 && line[4] == '-' && line[10] == 'T' && line[19] == '.' &&
                       line[26] == 'Z' && line[27] == ' ';
        result += (stamped ? line.substr(27) : line) + "\n";
    }
    if (!out.empty() && out.back() != '\n' && !result.empty()) {
        result.pop_back();
    }
    return result;
}

RunResult run_cli_on_fakes(const std::vector<std::string>& args, const std::string& fake_path) {
    RunOptions opts;
    opts.env["PATH"] = fake_path;
    auto r = run_cli(args, opts);
    r.out = strip_log_times(r.out);
    return r;
}

namespace {

// Standard input from /dev/null for a scope.
class NullStdin {
  public:
    NullStdin() {
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        m_saved = ::dup(0);
        ::dup2(null, 0);
        ::close(null);
    }
    NullStdin(const NullStdin&) = delete;
    NullStdin& operator=(const NullStdin&) = delete;
    ~NullStdin() {
        ::dup2(m_saved, 0);
        ::close(m_saved);
    }

  private:
    int m_saved = -1;
};

} // namespace

RunResult run_in_process(const AddGroup& add, const std::vector<std::string>& args,
                         const std::string& fake_path) {
    CLI::App root;
    cli::Registry reg;
    root.fallthrough();
    add(root, reg);
    bool json = false;
    root.add_flag("--json", json);
    std::vector<std::string> words{"vorlune-install"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    RunResult r;
    try {
        root.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        r.status = 2;
        r.err = e.what();
        return r;
    }
    TempDir tmp;
    ScopedEnv path{"PATH", fake_path};
    log::install_filter(*log::parse_filter("vorlune=info,warn"), false);
    Result<void> result;
    std::string out;
    {
        NullStdin in;
        StdoutCapture capture(tmp / "stdout");
        result = reg.chosen()(cli::Globals{json});
        out = capture.finish();
    }
    log::install_filter(log::Filter{{{"", log::Level::Off}}}, false);
    r.out = strip_log_times(out);
    r.status = result ? 0 : 1;
    r.err = result ? "" : "vorlune-install: " + result.error().message() + "\n";
    return r;
}

} // namespace vl::test
