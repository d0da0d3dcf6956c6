// The commands and options the program itself lists in its --help screens, so
// that tests of the completion and the manual page compare against the parser.
#pragma once

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/app.hpp"

namespace vl::test {

// The program's whole grammar, with the entry point's switches, as the
// program parses with it.
struct ProgramGrammar {
    CLI::App root;
    cli::Registry reg;
    bool json = false;
    bool verbose = false;
    ProgramGrammar() {
        cli::build_grammar(root, reg);
        cli::add_entry_switches(root, json, verbose);
    }
};

// The help screen `vorlune-install PATH... --help` prints, made in this process
// from the program's grammar (HelpScreens.AreTheGrammars holds the two equal),
// so that walking every level costs no process per screen.
inline std::string help_text(const std::vector<std::string>& path) {
    ProgramGrammar grammar;
    // CLI11 names a level in its usage line after the levels above it.
    CLI::App* level = &grammar.root;
    std::string above;
    for (const auto& word : path) {
        above += above.empty() ? level->get_name() : " " + level->get_name();
        level = level->get_subcommand(word);
    }
    return level->help(above);
}

// The first words of the lines in the `heading` section of the help of `path`.
inline std::set<std::string> help_section(const std::vector<std::string>& path,
                                          const std::string& heading) {
    std::set<std::string> out;
    std::istringstream lines(help_text(path));
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == heading) {
            inside = true;
        } else if (line.empty()) {
            inside = false;
        } else if (inside && line.starts_with("  ")) {
            std::istringstream words(line);
            std::string first;
            words >> first;
            out.insert(first);
        }
    }
    return out;
}

// The commands listed one level below `path`.
inline std::set<std::string> help_subcommands(const std::vector<std::string>& path) {
    return help_section(path, "Subcommands:");
}

// Every option name ("-h", "--help", ...) the help of `path` lists.
inline std::set<std::string> help_options(const std::vector<std::string>& path) {
    std::set<std::string> out;
    for (const auto& entry : help_section(path, "Options:")) {
        std::istringstream names(entry);
        for (std::string name; std::getline(names, name, ',');) {
            if (name.starts_with("-")) {
                out.insert(name);
            }
        }
    }
    return out;
}

// Every command level the help screens reach, the program itself ({}) first;
// the `help` word is not a level of its own.
inline std::vector<std::vector<std::string>> help_command_paths() {
    std::vector<std::vector<std::string>> out{{}};
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::vector<std::string> path = out[i];
        for (const auto& sub : help_subcommands(path)) {
            if (sub != "help") {
                auto next = path;
                next.push_back(sub);
                out.push_back(next);
            }
        }
    }
    return out;
}

} // namespace vl::test
