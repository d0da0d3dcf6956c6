// Bash completion generated from the command grammar itself, so that what the
// shell offers cannot drift from what the parser accepts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace vl::cli::completion {

// How the shell completes an option's value or a positional argument.
// Environment: the names of the boot environments, asked of the program
// itself ("{program} --json be list"); nothing when that fails (no pool).
enum class ValueKind { Fixed, File, Directory, Environment };

// One option of one command, by every name it answers to.
struct OptionSpec {
    std::vector<std::string> names; // "-h", "--help"
    bool takes_value = false;
    ValueKind kind = ValueKind::File;
    std::vector<std::string> values; // with ValueKind::Fixed
};

// One command level: "" for the program itself, "be gc" for a nested command.
struct CommandSpec {
    std::string path;
    std::vector<std::string> subcommands;
    std::vector<OptionSpec> options;
    // The first positional argument's completion (a command takes at most one kind).
    ValueKind positional_kind = ValueKind::File;
    std::vector<std::string> positional_values;
    bool has_positional = false;
};

// The words a value may take when the grammar fixes them: a set validator
// ("{a,b}"), an alternation as the value name ("A|B|inactive") or a
// parenthesised alternation in the help text ("(single|mirror|raidz1)").
std::vector<std::string> fixed_values(const CLI::Option& opt);

// Every command level of `root`, depth first in declaration order.
std::vector<CommandSpec> describe(const CLI::App& root);

// The complete bash completion script for `program`.
std::string bash_script(const std::vector<CommandSpec>& commands, std::string_view program);

} // namespace vl::cli::completion
