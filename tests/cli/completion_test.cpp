// The bash completion, loaded into a real bash, offers what the parser accepts:
// every command and option the program's own help lists, and the fixed values.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "cli/app.hpp"
#include "cli/completion.hpp"
#include "support/fake_pool.hpp"
#include "support/help_words.hpp"
#include "support/support.hpp"

namespace vl::test {
namespace {

using Words = std::set<std::string>;

// Sources `script` in a bash without start-up files, registers nothing else, and
// asks the function `complete -p vorlune-install` names for the last of `words`.
Words complete_with(const fs::path& script, std::vector<std::string> words,
                    const std::string& path = "") {
    static const char* driver = R"SH(
script=$1; shift
source "$script" || exit 3
fn=$(complete -p vorlune-install | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
[[ -n $fn ]] || exit 4
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
"$fn" vorlune-install "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)SH";
    std::vector<std::string> argv{"bash", "--norc", "--noprofile",   "-c",
                                  driver, "driver", script.string(), "vorlune-install"};
    if (!path.empty()) {
        argv.insert(argv.begin(), {"/usr/bin/env", "PATH=" + path});
    }
    argv.insert(argv.end(), words.begin(), words.end());
    RunResult r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    Words out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            out.insert(line);
        }
    }
    return out;
}

Words complete(std::vector<std::string> words) {
    return complete_with(VORLUNE_COMPLETION, std::move(words));
}

// Every element of `want` that `got` lacks.
Words missing(const Words& want, const Words& got) {
    Words out;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                        std::inserter(out, out.end()));
    return out;
}

// The help screens the tests walk in-process are the ones the program prints,
// at every level (the program builds only the command a line names).
TEST(HelpScreens, AreTheGrammars) {
    for (const auto& path : help_command_paths()) {
        std::vector<std::string> args = path;
        args.push_back("--help");
        RunResult r = run_cli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, help_text(path)) << fmt::format("{}", fmt::join(path, " "));
    }
}

// `help PATH...` shows the screen of `PATH... --help`, whose usage line names
// the whole path; a command group named alone shows the same screen on
// standard error.
TEST(HelpScreens, HelpCommandAndBareGroupsShowTheSameScreens) {
    const std::set<std::string> groups = {"topology", "keyfile", "be", "vorlune", "system", "disk"};
    for (const auto& path : help_command_paths()) {
        const std::string shown = fmt::format("{}", fmt::join(path, " "));
        std::vector<std::string> args{"help"};
        args.insert(args.end(), path.begin(), path.end());
        RunResult r = run_cli(args);
        EXPECT_EQ(r.status, 0) << shown << ": " << r.err;
        EXPECT_EQ(r.err, "") << shown;
        EXPECT_EQ(r.out, help_text(path)) << shown;
        if (path.size() == 1 && groups.contains(path[0])) {
            RunResult bare = run_cli(path);
            EXPECT_EQ(bare.status, 2) << shown;
            EXPECT_EQ(bare.out, "") << shown;
            EXPECT_EQ(bare.err, help_text(path)) << shown;
        }
    }
    for (const auto& args : {std::vector<std::string>{"help", "keyfile", "rotate"},
                             std::vector<std::string>{"keyfile", "rotate", "--help"}}) {
        RunResult r = run_cli(args);
        EXPECT_NE(r.out.find("\nUsage: vorlune-install keyfile rotate [OPTIONS]"),
                  std::string::npos)
            << args[0] << ": " << r.out;
    }
    EXPECT_NE(run_cli({"disk"}).err.find("\nUsage: vorlune-install disk [OPTIONS]"),
              std::string::npos);
}

TEST(Completion, KCompletesToKeyfile) {
    EXPECT_EQ(complete({"k"}), (Words{"keyfile"}));
}

TEST(Completion, FirstWordOffersEveryCommandOfTheHelp) {
    Words commands = help_subcommands({});
    ASSERT_TRUE(commands.contains("install")) << "the top-level help lists no commands";
    EXPECT_EQ(complete({""}), commands);
}

// The parser is the reference: for every command level its --help lists, the
// completion offers every option, so a new option without completion fails here.
TEST(Completion, EveryLevelOffersEveryOptionOfItsHelp) {
    int levels = 0;
    for (const auto& path : help_command_paths()) {
        std::vector<std::string> words = path;
        words.push_back("-");
        Words offered = complete(words);
        Words options = help_options(path);
        EXPECT_TRUE(missing(options, offered).empty())
            << "vorlune-install " << fmt::format("{}", fmt::join(path, " "))
            << " lacks completions for: "
            << fmt::format("{}", fmt::join(missing(options, offered), " "));
        if (!path.empty()) {
            // The global switches are accepted after any command.
            EXPECT_TRUE(offered.contains("--json") && offered.contains("--verbose"))
                << fmt::format("{}", fmt::join(path, " "));
        }
        Words subs = help_subcommands(path);
        if (!subs.empty()) {
            words.back() = "";
            EXPECT_EQ(complete(words), subs) << fmt::format("{}", fmt::join(path, " "));
        }
        ++levels;
    }
    EXPECT_GE(levels, 30) << "fewer command levels than the program has";
}

TEST(Completion, FixedValues) {
    struct Case {
        std::vector<std::string> words;
        Words want;
    };
    const Case cases[] = {
        // slot letters of the staging option, also after "="
        {{"install", "--slot", ""}, {"A", "B", "inactive"}},
        {{"install", "--slot", "=", ""}, {"A", "B", "inactive"}},
        {{"install", "--slot", "i"}, {"inactive"}},
        // the slot to put on trial
        {{"vorlune", "promote", ""}, {"A", "B"}},
        // distributions of install-os
        {{"install-os", ""}, {"alpine", "debian", "gentoo"}},
        // single-group templates of the planner
        {{"topology", "plan", "--template", ""}, {"single", "mirror", "raidz1"}},
        {{"topology", "plan", "--template", "r"}, {"raidz1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(complete(c.words), c.want) << fmt::format("{}", fmt::join(c.words, " "));
    }
}

TEST(Completion, WalksPastGlobalsAndOptionValues) {
    struct Case {
        std::vector<std::string> words;
        Words want;
    };
    const Case cases[] = {
        // global switches before the command do not hide it
        {{"--json", "be", "g"}, {"gc"}},
        {{"--json", "be", "gc", "--k"}, {"--keep"}},
        // an option's value is not taken for a command word
        {{"install", "--kernel", "keyfile", "--s"}, {"--signature", "--slot"}},
        {{"upgrade", "--new-be", "x", "--c"}, {"--confirm"}},
        // `help COMMAND` names commands
        {{"help", "wi"}, {"wipe"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(complete(c.words), c.want) << fmt::format("{}", fmt::join(c.words, " "));
    }
}

TEST(Completion, PathsCompleteFromTheFileSystem) {
    TempDir tmp;
    write_file(tmp / "kernel.img", "k");
    fs::create_directory(tmp / "kdir");
    std::string prefix = (tmp / "k").string();
    // a file option offers files and directories
    EXPECT_EQ(complete({"install", "--kernel", prefix}),
              (Words{(tmp / "kernel.img").string(), (tmp / "kdir").string()}));
    // a directory option offers directories only
    EXPECT_EQ(complete({"install", "--boot-dir", prefix}), (Words{(tmp / "kdir").string()}));
}

// After `be destroy`, `promote`, `boot-next` and `clone`, the boot
// environments the program lists over a stand-in pool; never file names,
// and nothing when the program cannot list them (no pool).
TEST(Completion, BeCommandsOfferEnvironmentNames) {
    TempDir tmp;
    FakePool pool(tmp / "fake");
    pool.set_pools({{"rpool", "rpool/ROOT/default"}});
    pool.set_datasets({
        {.name = "rpool/ROOT", .mountpoint = "none"},
        {.name = "rpool/ROOT/default", .mounted = "yes"},
        {.name = "rpool/ROOT/default@s", .mountpoint = "-"},
        {.name = "rpool/ROOT/old"},
    });
    fs::create_symlink(cli_path(), pool.bin().dir() / "vorlune-install");
    write_file(tmp / "rpool-file", "");
    const std::string path = pool.bin().dir().string() + ":/usr/bin:/bin";
    const Words all = {"rpool/ROOT/default", "rpool/ROOT/default@s", "rpool/ROOT/old"};
    struct Case {
        std::vector<std::string> words;
        Words want;
    };
    const Case cases[] = {
        {{"be", "destroy", ""}, all},
        {{"be", "destroy", "--yes", "rpool/ROOT/o"}, {"rpool/ROOT/old"}},
        {{"be", "promote", "rpool/ROOT/d"}, {"rpool/ROOT/default", "rpool/ROOT/default@s"}},
        {{"be", "boot-next", "rpool/ROOT/"}, all},
        {{"be", "clone", "rpool/ROOT/ol"}, {"rpool/ROOT/old"}},
        // a file of that beginning is no environment
        {{"be", "destroy", (tmp / "rpool").string()}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(complete_with(VORLUNE_COMPLETION, c.words, path), c.want)
            << fmt::format("{}", fmt::join(c.words, " "));
    }
    // No pool: zfs fails, nothing is offered, files neither.
    pool.fail_on("zfs list -H -o name,mountpoint,mounted");
    pool.fail_on(
        "zfs list -H -t filesystem,snapshot -o name,creation,used,mountpoint -r rpool/ROOT");
    pool.set_pools({});
    EXPECT_EQ(complete_with(VORLUNE_COMPLETION, {"be", "destroy", ""}, path), Words{});
    EXPECT_EQ(complete_with(VORLUNE_COMPLETION, {"be", "destroy", (tmp / "rpool").string()}, path),
              Words{});
}

std::string script_of(CLI::App& root) {
    return cli::completion::bash_script(cli::completion::describe(root), "vorlune-install");
}

std::string current_script() {
    ProgramGrammar grammar;
    return script_of(grammar.root);
}

// The shipped file is what the generator makes of today's grammar.
TEST(Completion, BuiltFileMatchesTheGrammar) {
    EXPECT_EQ(read_file(VORLUNE_COMPLETION), current_script());
}

// A grammar that gains an option, a value set or a command gains its completion.
TEST(Completion, FollowsAGrowingGrammar) {
    ProgramGrammar grammar;
    CLI::App& root = grammar.root;
    std::string colour;
    root.get_subcommand("wipe")->add_flag("--brand-new-switch");
    root.get_subcommand("wipe")
        ->add_option("--colour", colour)
        ->check(CLI::IsMember({"red", "green"}));
    root.get_subcommand("be")->add_subcommand("rename", "Rename a BE");
    TempDir tmp;
    write_file(tmp / "completion", script_of(root));

    EXPECT_TRUE(complete_with(tmp / "completion", {"wipe", "--b"}).contains("--brand-new-switch"));
    EXPECT_EQ(complete_with(tmp / "completion", {"wipe", "--colour", ""}), (Words{"green", "red"}));
    EXPECT_TRUE(complete_with(tmp / "completion", {"be", "r"}).contains("rename"));
    // ...which the file built from today's grammar does not offer
    EXPECT_FALSE(complete({"wipe", "--b"}).contains("--brand-new-switch"));
}

TEST(Completion, FixedValuesFromTheGrammar) {
    CLI::App app;
    std::string v;
    struct Case {
        const char* name;
        std::function<void(CLI::Option*)> setup;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        // a set validator
        {"--set",
         [](CLI::Option* o) {
             o->check(CLI::IsMember({"x", "y"}));
         },
         {"x", "y"}},
        // an alternation as the value name
        {"--alt", [](CLI::Option* o) { o->type_name("A|B|inactive"); }, {"A", "B", "inactive"}},
        // a parenthesised alternation closing the help text
        {"--help-alt",
         [](CLI::Option* o) { o->description("Template (single | mirror)"); },
         {"single", "mirror"}},
        // free text is no value set
        {"--free", [](CLI::Option* o) { o->description("e.g. \"mirror 2 | mirror 2\""); }, {}},
        {"--name", [](CLI::Option* o) { o->type_name("NAME"); }, {}},
    };
    for (const auto& c : cases) {
        auto* opt = app.add_option(c.name, v);
        c.setup(opt);
        EXPECT_EQ(cli::completion::fixed_values(*opt), c.want) << c.name;
    }
}

} // namespace
} // namespace vl::test
