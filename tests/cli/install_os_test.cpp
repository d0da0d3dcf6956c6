// `install-os`: the orchestrator search, the exact argument vector handed to
// `bash`, and its failures; the options `upgrade` accepts. Every run uses a PATH
// of fakes only and orchestrator fixtures in temp directories.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cli/install_os.hpp"
#include "support/support.hpp"

namespace vl::cli {
namespace {

using test::FakeBin;
using test::run;
using test::run_cli;
using test::RunOptions;
using test::RunResult;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

using Calls = std::vector<std::vector<std::string>>;

// The exact stderr line for a failed search: the program prefix, the message find_orchestrator
// reports, and a newline.
const std::string k_not_found = "vorlune-install: install-os orchestrator not found; set "
                                "VORLUNE_INSTALL_OS_DIR to the dir containing orchestrator.sh\n";

void write_orchestrator(const fs::path& path) {
    // Only its presence as a file matters to the search; end to end, bash is a fake, so the script
    // is never run.
    write_file(path, "#!/bin/sh\nexit 0\n", 0755);
}

bool system_orchestrator_exists() {
    struct stat st {};
    // Tests whose expected winner comes after the system share step skip when this file exists,
    // because it would win first.
    return ::stat(std::string(k_share_orchestrator).c_str(), &st) == 0;
}

// ---- the search, through its seam ------------------------------------------------------------

TEST(OrchestratorSearch, CandidatesInOrder) {
    // The candidate order is the variable's directory, the system share path, the share directory
    // under the executable's prefix, and a path three levels above the executable's directory.
    // Here /usr/local/bin gives the prefix /usr/local. The last path keeps its ".." segments as
    // written.
    OrchestratorSearch s;
    s.env_dir = "/opt/os";
    s.exe = "/usr/local/bin/vorlune-install";
    EXPECT_EQ(orchestrator_candidates(s),
              (std::vector<std::string>{
                  "/opt/os/orchestrator.sh",
                  "/usr/share/vorlune/install-os/orchestrator.sh",
                  "/usr/local/share/vorlune/install-os/orchestrator.sh",
                  "/usr/local/bin/../../../vorlune-install-os/orchestrator.sh",
              }));
}

TEST(OrchestratorSearch, CandidatesAtTheEdges) {
    struct Case {
        const char* what;
        std::optional<std::string> env_dir;
        std::optional<std::string> exe;
        std::vector<std::string> expected;
    };
    const std::string share(k_share_orchestrator);
    // Without an executable there are no prefix or relative steps, and a trailing slash on the
    // variable is not doubled. An empty variable yields a bare relative name. An executable in /
    // has no prefix step, while one in /bin has prefix "/" and no doubled slash.
    const Case cases[] = {
        {"nothing known", std::nullopt, std::nullopt, {share}},
        {"variable with trailing slash",
         "/opt/os/",
         std::nullopt,
         {"/opt/os/orchestrator.sh", share}},
        {"empty variable: relative to the working directory",
         "",
         std::nullopt,
         {"orchestrator.sh", share}},
        {"executable in /: no prefix",
         std::nullopt,
         "/vorlune-install",
         {share, "/../../../vorlune-install-os/orchestrator.sh"}},
        {"executable one level down: prefix is /",
         std::nullopt,
         "/bin/vorlune-install",
         {share, "/share/vorlune/install-os/orchestrator.sh",
          "/bin/../../../vorlune-install-os/orchestrator.sh"}},
    };
    for (const auto& c : cases) {
        OrchestratorSearch s;
        s.env_dir = c.env_dir;
        s.exe = c.exe;
        EXPECT_EQ(orchestrator_candidates(s), c.expected) << c.what;
    }
}

// share_path is moved into the temp tree. Candidates are written from the lowest priority to the
// highest, so each new file must take over from the last.
TEST(OrchestratorSearch, EachStepWinsInTurn) {
    TempDir t;
    // The fixture tree: an executable at {t}/a/b/prefix/bin/vorlune-install.
    fs::path env_dir = t / "env";
    fs::path share = t / "usr-share/vorlune/install-os/orchestrator.sh";
    fs::path prefixed = t / "a/b/prefix/share/vorlune/install-os/orchestrator.sh";
    fs::path relative = t / "a/vorlune-install-os/orchestrator.sh";
    OrchestratorSearch s;
    s.env_dir = env_dir.string();
    s.share_path = share.string();
    s.exe = (t / "a/b/prefix/bin/vorlune-install").string();
    fs::create_directories(env_dir);
    // The relative candidate goes up through bin, prefix and b, so those directories must really
    // exist for its ".." segments to resolve.
    fs::create_directories(t / "a/b/prefix/bin"); // ".." is resolved through real directories

    // Nothing exists yet, so the search fails with the not-found message.
    EXPECT_FALSE(find_orchestrator(s).has_value());
    EXPECT_EQ(find_orchestrator(s).error().message(),
              "install-os orchestrator not found; set VORLUNE_INSTALL_OS_DIR to the dir containing "
              "orchestrator.sh");

    write_orchestrator(relative);
    EXPECT_EQ(find_orchestrator(s),
              (t / "a/b/prefix/bin").string() + "/../../../vorlune-install-os/orchestrator.sh");
    write_orchestrator(prefixed);
    EXPECT_EQ(find_orchestrator(s),
              (t / "a/b/prefix").string() + "/share/vorlune/install-os/orchestrator.sh");
    write_orchestrator(share);
    EXPECT_EQ(find_orchestrator(s), share.string());
    write_orchestrator(env_dir / "orchestrator.sh");
    EXPECT_EQ(find_orchestrator(s), (env_dir / "orchestrator.sh").string());
}

TEST(OrchestratorSearch, OnlyRegularFilesMatch) {
    TempDir t;
    OrchestratorSearch s;
    s.env_dir = (t / "env").string();
    s.share_path = (t / "share/orchestrator.sh").string();
    // A directory named orchestrator.sh in the variable's directory is passed over, and the search
    // falls through to share_path.
    fs::create_directories(t / "env/orchestrator.sh"); // a directory of that name
    EXPECT_FALSE(find_orchestrator(s).has_value());
    write_orchestrator(t / "share/orchestrator.sh");
    EXPECT_EQ(find_orchestrator(s), s.share_path);

    // A symbolic link to a regular file matches; one to a directory or nowhere does not.
    fs::remove_all(t / "env");
    fs::create_directories(t / "env");
    // A dangling link does not match either.
    fs::create_symlink(t / "nowhere", t / "env/orchestrator.sh");
    EXPECT_EQ(find_orchestrator(s), s.share_path);
    fs::remove(t / "env/orchestrator.sh");
    fs::create_symlink(t / "share/orchestrator.sh", t / "env/orchestrator.sh");
    // A link to a regular file matches, and the returned path is the link, not its target.
    EXPECT_EQ(find_orchestrator(s), (t / "env/orchestrator.sh").string());
    // No execute bit is needed: bash reads the script.
    fs::permissions(t / "share/orchestrator.sh", fs::perms(0644));
    EXPECT_EQ(find_orchestrator(s), (t / "env/orchestrator.sh").string());
}

// The argument vector is "bash", the script, "--distro" and the distribution, then the remaining
// words unchanged, even when there are none.
TEST(OrchestratorSearch, HandoverArgv) {
    EXPECT_EQ(handover_argv("/o.sh", "debian", {"--disk", "sn-A", "--confirm"}),
              (std::vector<std::string>{"bash", "/o.sh", "--distro", "debian", "--disk", "sn-A",
                                        "--confirm"}));
    EXPECT_EQ(handover_argv("/o.sh", "alpine", {}),
              (std::vector<std::string>{"bash", "/o.sh", "--distro", "alpine"}));
}

// ---- end to end, with a fake bash --------------------------------------------------------------

// A fake `bash` on a PATH of fakes only, and an orchestrator directory.
struct Handover {
    TempDir t;
    FakeBin bin{t / "bin"};
    fs::path os_dir = t / "os";
    Handover() {
        // The fake bash prints to stdout, exits 7 and prints to stderr, so each of the three can
        // be traced to it.
        bin.add("bash", "orchestrator says hello\n", 7, "orchestrator warns\n");
        write_orchestrator(os_dir / "orchestrator.sh");
    }
    // with_env false maps the variable to nullopt instead of os_dir, which leaves the later search
    // steps to decide.
    RunOptions opts(bool with_env = true) const {
        RunOptions o = test::fakes_only(bin);
        o.env[std::string(k_install_os_dir_env)] =
            with_env ? std::optional<std::string>(os_dir.string()) : std::nullopt;
        return o;
    }
    std::string orchestrator() const { return (os_dir / "orchestrator.sh").string(); }
};

// A copy of the built binary at `path` (a hard link where the file system allows).
fs::path place_binary(const fs::path& path) {
    // The prefix and relative steps derive from the executable's own path, so the binary must sit
    // at the chosen path. A hard link is tried first, and a copy is made when the link fails.
    fs::create_directories(path.parent_path());
    std::error_code ec;
    fs::create_hard_link(test::cli_path(), path, ec);
    if (ec) {
        fs::copy_file(test::cli_path(), path);
    }
    return path;
}

RunResult run_placed(const fs::path& exe, const std::vector<std::string>& args,
                     const RunOptions& opts) {
    // argv[0] is the placed path.
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opts);
}

TEST(InstallOs, HandsOverToBashWithTheExactArguments) {
    Handover h;
    auto r = run_cli({"install-os", "debian", "--disk", "sn-A", "--confirm"}, h.opts());
    // The process became the fake: its output and exit status are the command's.
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "orchestrator says hello\n");
    EXPECT_EQ(r.err, "orchestrator warns\n");
    // Exactly one call, recorded with the full argument vector.
    EXPECT_EQ(h.bin.calls(), (Calls{{"bash", h.orchestrator(), "--distro", "debian", "--disk",
                                     "sn-A", "--confirm"}}));
}

TEST(InstallOs, TrailingWordsAreTakenVerbatim) {
    struct Case {
        const char* what;
        std::vector<std::string> args;   // after "install-os"
        std::vector<std::string> passed; // after "--distro"
    };
    // Every word after the distribution is passed on unchanged, including switches and command
    // names the program would otherwise parse. Only a switch placed before the distribution is
    // taken by the program and dropped, as the last case shows.
    const Case cases[] = {
        {"no further words", {"alpine"}, {"alpine"}},
        {"global switches after the distribution",
         {"gentoo", "--json", "--verbose"},
         {"gentoo", "--json", "--verbose"}},
        {"help and version switches",
         {"debian", "--help", "-h", "-V"},
         {"debian", "--help", "-h", "-V"}},
        {"the end-of-options mark",
         {"debian", "--", "--pool", "tank"},
         {"debian", "--", "--pool", "tank"}},
        {"command names of this program",
         {"debian", "--be", "system", "disk", "install-os", "help"},
         {"debian", "--be", "system", "disk", "install-os", "help"}},
        {"values with = and empty words",
         {"alpine", "--template=x y", "", "-"},
         {"alpine", "--template=x y", "", "-"}},
        {"the distribution again",
         {"debian", "--distro", "gentoo"},
         {"debian", "--distro", "gentoo"}},
        {"global switch before the distribution is the program's own",
         {"--json", "debian", "x"},
         {"debian", "x"}},
    };
    for (const auto& c : cases) {
        // A fresh Handover per case keeps calls() to the one run.
        Handover h;
        std::vector<std::string> args{"install-os"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_cli(args, h.opts());
        EXPECT_EQ(r.status, 7) << c.what << ": " << r.err;
        std::vector<std::string> expected{"bash", h.orchestrator(), "--distro"};
        expected.insert(expected.end(), c.passed.begin(), c.passed.end());
        EXPECT_EQ(h.bin.calls(), Calls{expected}) << c.what;
    }
}

TEST(InstallOs, GlobalSwitchBeforeTheCommandIsNotPassedOn) {
    Handover h;
    auto r = run_cli({"--verbose", "install-os", "debian"}, h.opts());
    EXPECT_EQ(r.status, 7);
    // Nothing of this program is printed before the hand-over, logging included.
    EXPECT_EQ(r.out, "orchestrator says hello\n");
    EXPECT_EQ(h.bin.calls(), (Calls{{"bash", h.orchestrator(), "--distro", "debian"}}));
}

TEST(InstallOs, UnknownDistributionIsAUsageError) {
    Handover h;
    auto r = run_cli({"install-os", "ubuntu", "--disk", "sn-A"}, h.opts());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // stderr lists the allowed values and repeats the rejected one, which is why "ubuntu" appears
    // in it.
    for (const char* allowed : {"alpine", "debian", "gentoo", "ubuntu"}) {
        EXPECT_NE(r.err.find(allowed), std::string::npos) << allowed << " in " << r.err;
    }
    EXPECT_TRUE(h.bin.calls().empty());
    // Exact spelling only.
    EXPECT_EQ(run_cli({"install-os", "Debian"}, h.opts()).status, 2);
    EXPECT_TRUE(h.bin.calls().empty());
}

TEST(InstallOs, DistributionIsRequired) {
    Handover h;
    auto r = run_cli({"install-os"}, h.opts());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("distro"), std::string::npos) << r.err;
    EXPECT_TRUE(h.bin.calls().empty());
}

TEST(InstallOs, ExecFailureWhenBashIsNotOnThePath) {
    Handover h;
    RunOptions o = h.opts();
    // A PATH naming an empty directory makes exec of bash fail. The program then exits 1, and the
    // message names the orchestrator path with ENOENT.
    o.env["PATH"] = (h.t / "empty").string();
    fs::create_directories(h.t / "empty");
    auto r = run_cli({"install-os", "debian"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorlune-install: exec " + h.orchestrator() +
                         ": No such file or directory (os error 2)\n");
}

TEST(InstallOs, VariableWinsEndToEnd) {
    Handover h;
    // Also put an orchestrator where the prefix step of a placed binary would find it.
    fs::path exe = place_binary(h.t / "tree/prefix/bin/vorlune-install");
    write_orchestrator(h.t / "tree/prefix/share/vorlune/install-os/orchestrator.sh");
    auto r = run_placed(exe, {"install-os", "alpine"}, h.opts());
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(h.bin.calls(), (Calls{{"bash", h.orchestrator(), "--distro", "alpine"}}));
}

TEST(InstallOs, PrefixStepWinsAfterCmakeInstall) {
    if (system_orchestrator_exists()) {
        GTEST_SKIP() << "this host has " << k_share_orchestrator
                     << ", which comes before the prefix step";
    }
    Handover h;
    fs::path build_dir = fs::path(test::cli_path()).parent_path();
    fs::path prefix = h.t / "prefix";
    RunOptions plain;
    auto installed =
        run({"cmake", "--install", build_dir.string(), "--prefix", prefix.string()}, plain);
    // Status 127 is taken to mean cmake could not be started.
    if (installed.status == 127) {
        GTEST_SKIP() << "cmake is not on PATH";
    }
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    fs::path exe = prefix / "bin/vorlune-install";
    // The installed binary finds its orchestrator from its own location under prefix/bin.
    ASSERT_TRUE(fs::is_regular_file(exe));

    fs::path orch = prefix / "share/vorlune/install-os/orchestrator.sh";
    write_orchestrator(orch);
    // The variable names a directory whose orchestrator.sh is a directory: no match, no error.
    fs::remove(h.os_dir / "orchestrator.sh");
    // The variable stays set, but to a directory whose orchestrator.sh is a directory, so that
    // step is skipped without an error.
    fs::create_directories(h.os_dir / "orchestrator.sh");
    auto r = run_placed(exe, {"install-os", "gentoo", "--pool", "tank"}, h.opts());
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(h.bin.calls(),
              (Calls{{"bash", orch.string(), "--distro", "gentoo", "--pool", "tank"}}));
}

TEST(InstallOs, RelativeStepWinsWithAPlacedBinary) {
    if (system_orchestrator_exists()) {
        GTEST_SKIP() << "this host has " << k_share_orchestrator
                     << ", which comes before the relative step";
    }
    Handover h;
    // From a/b/c/bin, the path bin_dir/../../.. reaches a, where
    // vorlune-install-os/orchestrator.sh is written.
    fs::path bin_dir = h.t / "a/b/c/bin";
    fs::path exe = place_binary(bin_dir / "vorlune-install");
    write_orchestrator(h.t / "a/vorlune-install-os/orchestrator.sh");
    // The variable is unset so the search reaches the relative step.
    auto r = run_placed(exe, {"install-os", "debian", "--confirm"}, h.opts(false));
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(h.bin.calls(),
              (Calls{{"bash", bin_dir.string() + "/../../../vorlune-install-os/orchestrator.sh",
                      "--distro", "debian", "--confirm"}}));
}

TEST(InstallOs, NotFound) {
    if (system_orchestrator_exists()) {
        GTEST_SKIP() << "this host has " << k_share_orchestrator;
    }
    Handover h;
    fs::path exe = place_binary(h.t / "a/b/c/bin/vorlune-install");
    // Having no variable, and having one that names a missing directory, give the same message,
    // and bash is never called.
    for (bool with_env : {false, true}) {
        RunOptions o = h.opts(with_env);
        if (with_env) {
            o.env[std::string(k_install_os_dir_env)] = (h.t / "elsewhere").string();
        }
        auto r = run_placed(exe, {"install-os", "debian"}, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, k_not_found);
    }
    EXPECT_TRUE(h.bin.calls().empty());
}

TEST(InstallOs, HelpShowsTheArguments) {
    auto r = run_cli({"install-os", "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* needle : {"Full new-system install (Alpine / Debian / Gentoo) per SPEC §13",
                               "DISTRO", "Distro to install (alpine | debian | gentoo)", "ARGS",
                               "Remaining args are passed verbatim to the orchestrator"}) {
        EXPECT_NE(r.out.find(needle), std::string::npos) << needle << " in " << r.out;
    }
}

// ---- upgrade --------------------------------------------------------------------------------

TEST(Upgrade, OptionsAreValidatedByTheParser) {
    // Each malformed upgrade command is rejected by the parser with exit 2 and nothing on stdout.
    const std::vector<std::vector<std::string>> cases = {
        {"upgrade", "--new-be"},      // value missing
        {"upgrade", "--bogus"},       // unknown option
        {"upgrade", "--no-reboot=1"}, // the switch takes no value
        {"upgrade", "--confirm=1"},   // nor does the authorising one
        {"upgrade", "extra"},         // no positionals
    };
    for (const auto& args : cases) {
        auto r = run_cli(args);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_EQ(r.out, "") << args.back();
    }
    auto help = run_cli({"upgrade", "--help"});
    for (const char* needle :
         {"Clone current BE, chroot, upgrade packages + kernel, set boot-next", "NAME",
          "Override the auto-generated new-BE name", "CMD",
          "Use a custom package-manager command instead of the distro default",
          "Don't actually reboot at the end; just leave the boot-next marker set", "--confirm",
          "Default is dry-run"}) {
        EXPECT_NE(help.out.find(needle), std::string::npos) << needle;
    }
}

} // namespace
} // namespace vl::cli
