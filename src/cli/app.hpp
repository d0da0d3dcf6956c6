// The command grammar and the entry point's steps: parse, install the
// logger, lock memory, dispatch to one action, map the result to an exit status.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace CLI {
class App;
}

namespace vl::cli {

// Global switches handed to every action.
struct Globals {
    bool json = false;
};

// A command's work once its options are parsed.
using Action = std::function<Result<void>(const Globals&)>;

// Collects the action of the command the user named.
class Registry {
  public:
    // When `command` is the one parsed, `action` is what the entry point dispatches to.
    void on_run(CLI::App* command, Action action);
    const Action& chosen() const { return m_chosen; }

  private:
    Action m_chosen;
};

// Each command adds itself (options, help texts, action) to the root; its
// own header declares how (add_install in cli/install.hpp, ...).
void add_upgrade(CLI::App& root, Registry& reg);

// The part of the grammar a command line can reach: every command, one
// top-level command, or none (the root's own switches). Building the whole
// tree costs a short command more than its own work; a command line that
// cannot reach the rest parses exactly as it would against the whole tree.
struct Reach {
    bool whole = true;
    std::string_view command; // when not whole: this command alone, or none if empty
};

// What `words` (the arguments after the program name) can reach.
Reach reach_of(const std::vector<std::string>& words);

// Builds the whole grammar into `root` (also used by tools that walk it).
void build_grammar(CLI::App& root, Registry& reg);

// Builds the part of the grammar that `reach` names.
void build_grammar(CLI::App& root, Registry& reg, const Reach& reach);

// The switches the entry point accepts before or after any command, and the
// `help` word it answers itself; `json` and `verbose` receive the switches.
void add_entry_switches(CLI::App& root, bool& json, bool& verbose);

// Locks current and future pages in memory; a failure is only logged.
void harden_memory();

// The whole program: returns the process exit status.
int main(int argc, char** argv);

// The program with the grammar `reach` names (tests hold the two equal).
int main(int argc, char** argv, const Reach& reach);

} // namespace vl::cli
