#include "cli/app.hpp"

#include <cstdio>
#include <iostream>
#include <sys/mman.h>

#include <CLI/CLI.hpp>

#include "util/log.hpp"

namespace vl::cli {

namespace {

constexpr std::string_view k_target = "vorlune::cli";

// The deepest command the user named.
CLI::App* deepest_selected(CLI::App* app) {
    for (;;) {
        auto subs = app->get_subcommands();
        if (subs.empty()) {
            return app;
        }
        app = subs.front();
    }
}

// `help [COMMAND]...`: the help of the named command on standard output.
int print_help_for(CLI::App& root, const std::vector<std::string>& words) {
    CLI::App* target = &root;
    for (const auto& w : words) {
        CLI::App* next = nullptr;
        try {
            next = target->get_subcommand(w);
        } catch (const CLI::OptionNotFound&) {
        }
        if (next == nullptr || w == "help") {
            std::cerr << "error: unrecognized subcommand '" << w << "'\n";
            return 2;
        }
        target = next;
    }
    std::cout << target->help();
    return 0;
}

} // namespace

void Registry::on_run(CLI::App* command, Runner runner) {
    command->callback([this, runner = std::move(runner)] { m_chosen = runner; });
}

Runner not_available(std::string name) {
    return [name = std::move(name)](const Globals&) -> Result<void> {
        return fail("{} is not available yet", name);
    };
}

void build_grammar(CLI::App& root, Registry& reg) {
    root.name("vorlune-install");
    root.description("vorlune installer: partition, wipe, keyfile, BE, upgrade, install-os.");
    // The version belongs to the program, not to a subcommand: after a
    // subcommand name (reached through fallthrough) it is a usage error.
    auto version = [&root]() -> std::string {
        if (!root.get_subcommands().empty()) {
            throw CLI::ExtrasError("-V/--version is accepted before the subcommand only",
                                   CLI::ExitCodes::ExtrasError);
        }
        return "vorlune-install " VORLUNE_VERSION;
    };
    // Judged where it stands on the command line, not after the whole line.
    root.set_version_flag("-V,--version", version)->trigger_on_parse();
    root.fallthrough(); // global switches are accepted after the subcommand too
    add_install(root, reg);
    add_partition(root, reg);
    add_topology(root, reg);
    add_wipe(root, reg);
    add_keyfile(root, reg);
    add_be(root, reg);
    add_vorlune(root, reg);
    add_upgrade(root, reg);
    add_install_os(root, reg);
    add_system(root, reg);
    add_disk(root, reg);
}

void add_entry_switches(CLI::App& root, bool& json, bool& verbose) {
    root.add_flag("--json", json, "Emit machine-readable JSON.")->disable_flag_override();
    root.add_flag("--verbose", verbose,
                  fmt::format("Verbose logging ({}-style).", log::k_filter_env))
        ->disable_flag_override();
    // `help [COMMAND]...` is listed like a subcommand but answered before parsing,
    // so that its words name commands instead of running them.
    root.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
}

void harden_memory() {
    if (::mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        LOG_DEBUG(k_target, "mlockall failed; continuing without a memory lock");
    }
}

int main(int argc, char** argv) {
    CLI::App root;
    Registry reg;
    build_grammar(root, reg);
    bool json = false;
    bool verbose = false;
    add_entry_switches(root, json, verbose);
    std::vector<std::string> words(argv + 1, argv + argc);
    std::erase_if(words, [](const std::string& w) { return w == "--json" || w == "--verbose"; });
    if (!words.empty() && words.front() == "help") {
        return print_help_for(root, {words.begin() + 1, words.end()});
    }

    try {
        root.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            return root.exit(e); // --help, --version
        }
        root.exit(e, std::cout, std::cerr);
        return 2;
    }
    if (!reg.chosen()) {
        CLI::App* level = deepest_selected(&root);
        if (level == &root && argc > 1) {
            std::cerr << "A subcommand is required\nRun with --help for more information.\n";
            return 2;
        }
        std::cerr << level->help();
        return 2;
    }

    log::install(verbose);
    harden_memory();
    Result<void> r = reg.chosen()(Globals{json});
    std::fflush(stdout);
    if (!r) {
        std::fprintf(stderr, "vorlune-install: %s\n", r.error().message().c_str());
        return 1;
    }
    return 0;
}

} // namespace vl::cli
