// Running a command end to end with fake programs as the only ones on PATH:
// the built binary, or one command group's grammar and runner in this process
// (where a test sets what the binary would read from the machine: the clock,
// the ESP, the mount table).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "support/support.hpp"

namespace vl::test {

// Output lines with the logger's time stamp removed ("  INFO message" stays).
std::string strip_log_times(const std::string& out);

// The built binary with `args`, PATH holding `fake_path` only, and the
// logger's time stamps removed from its standard output.
RunResult run_cli_on_fakes(const std::vector<std::string>& args, const std::string& fake_path);

// Adds one command group to the root of the grammar.
using AddGroup = std::function<void(CLI::App& root, cli::Registry& reg)>;

// `vorlune-install ARGS` parsed by the root with `add` and a "--json" switch
// and run in this process: PATH holds `fake_path` only, standard input is
// empty, the logger writes its info lines to the captured standard output
// (time stamps removed), and a failure reads as the entry point prints it
// (status 1). A usage error gives status 2 and the parser's message.
RunResult run_in_process(const AddGroup& add, const std::vector<std::string>& args,
                         const std::string& fake_path);

} // namespace vl::test
