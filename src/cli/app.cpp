#include "cli/app.hpp"

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <sys/mman.h>

#include "cli/be.hpp"
#include "cli/cli11.hpp"
#include "cli/disk.hpp"
#include "cli/install.hpp"
#include "cli/install_os.hpp"
#include "cli/keyfile.hpp"
#include "cli/partition.hpp"
#include "cli/system.hpp"
#include "cli/topology.hpp"
#include "cli/vorlune.hpp"
#include "cli/wipe.hpp"
#include "util/log.hpp"
#include "vorlune_version.hpp"

namespace vl::cli {

namespace {

constexpr std::string_view k_target = "vorlune::cli";
constexpr const char* k_version_text = "vorlune-install " VORLUNE_VERSION;
constexpr int k_heap_step = 16 * 1024;

// The top-level commands in the order of the help, each with what adds it.
struct Command {
    std::string_view name;
    void (*add)(CLI::App&, Registry&);
};
constexpr Command k_commands[] = {
    {"install", add_install}, {"partition", add_partition}, {"topology", add_topology},
    {"wipe", add_wipe},       {"keyfile", add_keyfile},     {"be", add_be},
    {"vorlune", add_vorlune}, {"upgrade", add_upgrade},     {"install-os", add_install_os},
    {"system", add_system},   {"disk", add_disk},
};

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

// The standard streams, built on first use: the command layer keeps
// <iostream>'s static initialiser out (see cli/cli11.hpp), so whatever writes
// through std::cout or std::cerr calls this first. Tests capture the two
// streams by swapping their buffers.
std::ostream& standard(std::ostream& stream) {
    static const std::ios_base::Init built;
    return stream;
}

// `help [COMMAND]...`: the help of the named command on standard output, the
// same screen as `COMMAND... --help`: its usage line names the whole path
// ("Usage: vorlune-install keyfile rotate ...").
int print_help_for(CLI::App& root, const std::vector<std::string>& words) {
    CLI::App* target = &root;
    std::string above; // the names of the levels above `target`
    for (const auto& w : words) {
        CLI::App* next = nullptr;
        try {
            next = target->get_subcommand(w);
        } catch (const CLI::OptionNotFound&) {
        }
        if (next == nullptr || w == "help") {
            standard(std::cerr) << "error: unrecognized subcommand '" << w << "'\n";
            return 2;
        }
        above += above.empty() ? target->get_name() : " " + target->get_name();
        target = next;
    }
    standard(std::cout) << target->help(above);
    return 0;
}

} // namespace

void Registry::on_run(CLI::App* command, Action action) {
    command->callback([this, action = std::move(action)] { m_chosen = action; });
}

Reach reach_of(const std::vector<std::string>& words) {
    auto command_named = [](const std::string& w) -> const Command* {
        auto c = std::find_if(std::begin(k_commands), std::end(k_commands),
                              [&](const Command& c) { return c.name == w; });
        return c == std::end(k_commands) ? nullptr : c;
    };
    auto first = std::find_if(words.begin(), words.end(), [](const std::string& w) {
        return w != "--json" && w != "--verbose";
    });
    if (first == words.end() || std::find(words.begin(), words.end(), "help") != words.end()) {
        return {}; // the help screens list every command
    }
    if (const Command* chosen = command_named(*first)) {
        // Any later word that names a command may enter it (the parser moves
        // on to a command of a level above by name), so then the whole tree is built.
        bool another = std::any_of(first + 1, words.end(),
                                   [&](const std::string& w) { return command_named(w); });
        if (another) {
            return {};
        }
        return {.whole = false, .command = chosen->name};
    }
    bool only_switches = std::all_of(words.begin(), words.end(), [](const std::string& w) {
        return w == "--json" || w == "--verbose" || w == "-V" || w == "--version";
    });
    if (only_switches) {
        return {.whole = false, .command = {}};
    }
    return {};
}

void build_grammar(CLI::App& root, Registry& reg) {
    build_grammar(root, reg, Reach{});
}

void build_grammar(CLI::App& root, Registry& reg, const Reach& reach) {
    root.name("vorlune-install");
    root.description("vorlune installer: partition, wipe, keyfile, BE, upgrade, install-os.");
    // The version belongs to the program, not to a subcommand: after a
    // subcommand name (reached through fallthrough) it is a usage error.
    auto version = [&root]() -> std::string {
        if (!root.get_subcommands().empty()) {
            throw CLI::ExtrasError("-V/--version is accepted before the subcommand only",
                                   CLI::ExitCodes::ExtrasError);
        }
        return k_version_text;
    };
    // Judged where it stands on the command line, not after the whole line.
    root.set_version_flag("-V,--version", version)->trigger_on_parse();
    root.fallthrough(); // global switches are accepted after the subcommand too
    for (const Command& c : k_commands) {
        if (reach.whole || c.name == reach.command) {
            c.add(root, reg);
        }
    }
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
    // Every page mapped from here on is faulted in and pinned at once: the
    // heap grows by what is asked for (not by the allocator's usual 128 KiB
    // step), and gives back what it holds beyond that before the lock.
    ::mallopt(M_TOP_PAD, k_heap_step);
    ::malloc_trim(0);
    if (::mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        LOG_DEBUG(k_target, "mlockall failed; continuing without a memory lock");
    }
}

int main(int argc, char** argv) {
    return main(argc, argv, reach_of(std::vector<std::string>(argv + 1, argv + argc)));
}

int main(int argc, char** argv, const Reach& reach) {
    if (!reach.whole && reach.command.empty()) {
        // Only the root's switches, --version among them: whatever the others,
        // the parser's answer is the version line, so no parser is built.
        // Written through stdio, which needs no stream to be built.
        std::puts(k_version_text);
        std::fflush(stdout);
        return 0;
    }
    CLI::App root;
    Registry reg;
    build_grammar(root, reg, reach);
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
            return root.exit(e, standard(std::cout), standard(std::cerr)); // --help, --version
        }
        root.exit(e, standard(std::cout), standard(std::cerr));
        return 2;
    }
    if (!reg.chosen()) {
        CLI::App* level = deepest_selected(&root);
        if (level == &root && argc > 1) {
            standard(std::cerr)
                << "A subcommand is required\nRun with --help for more information.\n";
            return 2;
        }
        // The parser names each level after the ones above it, as --help does.
        standard(std::cerr) << root.help();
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
