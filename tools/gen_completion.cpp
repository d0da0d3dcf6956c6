// Writes the bash completion of vorlune-install, derived from the same command
// grammar the program parses with. Run at build time; usage: gen_completion OUT
#include <cstdio>
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "cli/app.hpp"
#include "cli/completion.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: gen_completion OUT\n";
        return 2;
    }
    CLI::App root;
    vl::cli::Registry reg;
    vl::cli::build_grammar(root, reg);
    bool json = false;
    bool verbose = false;
    vl::cli::add_entry_switches(root, json, verbose);
    std::string script =
        vl::cli::completion::bash_script(vl::cli::completion::describe(root), "vorlune-install");
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << script;
    out.close();
    if (!out) {
        std::cerr << "gen_completion: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
