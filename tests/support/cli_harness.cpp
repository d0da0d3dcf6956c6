/*
 * Runs installer commands for tests, either as the built binary or as one command group parsed and
 * run in this process. In both cases the logger's leading time stamps are stripped so tests can
 * compare output exactly. The in-process path sets PATH, standard input, standard output and the
 * log filter only around the chosen runner, and restores each afterwards.
 */
#include "support/cli_harness.hpp"

#include <sstream>

#include <CLI/CLI.hpp>

#include "support/env.hpp"
#include "support/stdin_feed.hpp"
#include "support/stdout_capture.hpp"
#include "util/log.hpp"

namespace vl::test {

std::string strip_log_times(const std::string& out) {
    std::istringstream in(out);
    std::string result, line;
    while (std::getline(in, line)) {
        // A stamp has '-' at 4, 'T' at 10, '.' at 19, 'Z' at 26 and a space at 27. substr(27)
        // keeps that space, so the level's own padding survives.
        bool stamped = line.size() > 27 && line[4] == '-' && line[10] == 'T' && line[19] == '.' &&
                       line[26] == 'Z' && line[27] == ' ';
        result += (stamped ? line.substr(27) : line) + "\n";
    }
    // Every line got a newline back, so one is dropped when the input had no final newline; empty
    // input stays empty.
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
    // These pointers point into `words`, which must outlive the parse.
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    RunResult r;
    try {
        // Parsing comes before the temp dir, PATH and log setup, so a usage error returns with
        // none of them touched.
        root.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        r.status = 2;
        r.err = e.what();
        return r;
    }
    TempDir tmp;
    ScopedEnv path{"PATH", fake_path};
    // The filter is set only for the runner's call and set to Off afterwards, so later tests log
    // nothing.
    log::install_filter(*log::parse_filter("vorlune=info,warn"), false);
    Result<void> result;
    std::string out;
    {
        // The block ends the capture and the input feed before logging is switched off.
        StdinFeed in(""); // nothing to read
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
