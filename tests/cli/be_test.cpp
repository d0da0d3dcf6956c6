// `vorlune-install be ...` end to end over a fake pool: the built binary with
// PATH holding the fakes only, and, where the one-shot marker is read or
// written, the same grammar and runners in this process with the ESP in a
// temp directory.
// Designated initializers that leave fields at their defaults are the point
// of the dataset tables; g++ 12 warns about them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "cli/be.hpp"
#include "support/cli_harness.hpp"
#include "support/fake_pool.hpp"
#include "support/forked.hpp"
#include "support/stdout_capture.hpp"
#include "upgrade/services.hpp"
#include "util/log.hpp"

using vl::test::FakePool;
using vl::test::RunResult;
using vl::test::TempDir;
using Lines = std::vector<std::string>;

namespace {

// The snapshot's name carries the same stamp that the fixed clock of context() produces, so
// in-process runs name snapshots exactly like it. Listed under rpool/ROOT, it appears as an
// ordinary entry in the listing and in gc.
const std::string k_snap = "rpool/ROOT/default@pre-clone-2026-12-10T02-30-05Z";

// The built binary reads this machine's mount table: a zfs root here would be
// the running environment of every run, whatever the fakes say.
bool host_root_is_zfs() {
    // Reads the whole mount table into a string and hands it to the program's own root parser. Any
    // value at all means the built binary would see a zfs root, so tests that depend on the
    // running environment skip.
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream table;
    table << in.rdbuf();
    return vl::be::parse_mountinfo_root(table.str()).has_value();
}

// The reason GTEST_SKIP reports when the host root is zfs.
constexpr const char* k_zfs_host = "the root of this machine is a zfs file system";

// One row of the listing table.
std::string row(const std::string& name, const std::string& creation, const std::string& used,
                const std::string& flags) {
    // Pads with spaces up to n characters; a longer string is kept whole, not cut, and still gets
    // one separating space after it.
    auto pad = [](std::string s, std::size_t n) {
        return s.size() < n ? s + std::string(n - s.size(), ' ') : s;
    };
    // Columns are 60, 24 and 8 wide, each followed by one space, with flags unpadded. An empty
    // flag therefore leaves the line ending in a space before "\n", e.g. "2.0G" becomes "2.0G    "
    // + " " + "" + "\n", and the expected listing must match byte for byte.
    return pad(name, 60) + " " + pad(creation, 24) + " " + pad(used, 8) + " " + flags + "\n";
}

// Every test gets a fresh temp directory, fake pool and ESP path, so calls, datasets and the
// marker never carry over between tests.
class BeCli : public ::testing::Test {
  protected:
    void SetUp() override {
        // rpool's bootfs is rpool/ROOT/old while default is the mounted one, so bootfs and running
        // differ. tank's "-" shows up as no bootfs: "(was none)" in text and null in JSON.
        pool.set_pools({{"rpool", "rpool/ROOT/old"}, {"tank", "-"}});
        // Only rpool/ROOT/default and its /var child are mounted, so default is the running
        // environment and a clone of it also clones var. tank has no ROOT dataset, which is why
        // listing tank fails unless a test replaces this table.
        pool.set_datasets({
            {.name = "rpool", .mountpoint = "none"},
            {.name = "rpool/ROOT", .mountpoint = "none"},
            {.name = "rpool/ROOT/older",
             .seconds = "1641031200",
             .creation = "Sat Jan  1 10:00 2022",
             .used = "2.0G"},
            {.name = "rpool/ROOT/old",
             .seconds = "1672567200",
             .creation = "Sun Jan  1 10:00 2023",
             .used = "3.9G"},
            {.name = "rpool/ROOT/default",
             .seconds = "1704103200",
             .creation = "Mon Jan  1 10:00 2024",
             .used = "4.1G",
             .mounted = "yes"},
            {.name = k_snap,
             .seconds = "1796869805",
             .creation = "Thu Dec 10  2:30 2026",
             .used = "12M",
             .mountpoint = "-",
             .mounted = "-"},
            {.name = "rpool/ROOT/default/var", .mountpoint = "/var", .mounted = "yes"},
            {.name = "rpool/ROOT/test",
             .seconds = "1796979600",
             .creation = "Fri Dec 11  9:00 2026",
             .used = "8K"},
            {.name = "tank", .mountpoint = "/tank"},
        });
    }

    // The built binary with the fakes as the only programs.
    RunResult cli(const Lines& args) { return vl::test::run_cli_on_fakes(args, pool.path()); }

    // What the runners read from the machine: the ESP in `esp`, a fixed clock,
    // a mount table and an fstab that are not there.
    vl::be::Context context() const {
        // The mountinfo and fstab paths lie in the temp directory but are never created. root is
        // where the service-hold test puts usr/sbin/policy-rc.d.
        return vl::be::Context{.clock =
                                   [] {
                                       // Always returns the instant equal to k_snap's seconds
                                       // value. In-process runs therefore stamp snapshots
                                       // 2026-12-10T02-30-05Z and marker written_at
                                       // 2026-12-10T02:30:05Z, and gc --older-than measures days
                                       // back from it.
                                       return std::chrono::system_clock::time_point(
                                           std::chrono::seconds(1796869805));
                                   },
                               .esp = esp.string(),
                               .mountinfo = (dir / "mountinfo").string(),
                               .fstab = (dir / "fstab").string(),
                               .mount_unit_dirs = {},
                               .root = (dir / "root").string()};
    }

    // The `be` grammar and runners in this process, with context().
    RunResult in_process(const Lines& args) {
        // ctx is captured by reference in the lambda and lives until run_in_process returns, so
        // the runners never see a dangling context.
        const auto ctx = context();
        // Registers only the `be` commands, with the fake pool's program directory passed along,
        // and uses the fixed clock and temp ESP instead of the machine's.
        return vl::test::run_in_process(
            [&](CLI::App& root, vl::cli::Registry& reg) { vl::cli::add_be(root, reg, ctx); }, args,
            pool.path());
    }

    // The same in a child process, as the entry point runs it: a signal ends
    // it as it ends the command (status 128 + the signal).
    RunResult in_child(const Lines& args) {
        // Both the context and the output paths are computed before forking, so the child only
        // uses values already in its copy of memory.
        const auto ctx = context();
        const auto out = dir / "child.out", err = dir / "child.err";
        // The child wires things up as the entry point does: PATH holding only the fakes, output
        // sent to files the parent reads after wait, parse, log filter, run the chosen runner,
        // print any error with the program prefix, then exit.
        vl::test::Forked child([&] {
            ::setenv("PATH", pool.path().c_str(), 1);
            std::freopen(out.c_str(), "w", stdout);
            std::freopen(err.c_str(), "w", stderr);
            CLI::App root;
            vl::cli::Registry reg;
            // With fallthrough, an option the subcommand does not know, such as --json placed
            // after `be boot-next`, is passed up to the root, which owns the --json flag below.
            root.fallthrough();
            vl::cli::add_be(root, reg, ctx);
            bool json = false;
            root.add_flag("--json", json);
            // The program name goes first because parse treats argv[0] as the program, not as an
            // argument.
            std::vector<std::string> words{"vorlune-install"};
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& w : words) {
                // The pointers point into words, which outlives the parse call, so argv stays
                // valid while it is used.
                argv.push_back(w.data());
            }
            root.parse(static_cast<int>(argv.size()), argv.data());
            // The filter is installed after parsing and before the runner, so the runner's log
            // lines already pass through it.
            vl::log::install_filter(*vl::log::parse_filter("vorlune=info,warn"), false);
            // chosen() yields the runner of the subcommand the parse selected; it gets the --json
            // value read by the root flag.
            auto r = reg.chosen()(vl::cli::Globals{json});
            if (!r) {
                // Uses the same "vorlune-install: message" form as the built binary, so the stderr
                // expectations read alike in both modes.
                std::fprintf(stderr, "vorlune-install: %s\n", r.error().message().c_str());
            }
            // _exit does not flush stdio buffers, so without these flushes the redirected files
            // could stay short or empty.
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(r ? 0 : 1);
        });
        // Returns the raw wait status, which the macros below decode.
        const int status = child.wait();
        RunResult r;
        // A child killed by a signal maps to 128 plus its number, e.g. SIGTERM (15) gives 143, as
        // a shell reports it; otherwise the exit code is used.
        r.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        // Only stdout has its log times stripped, so stdout compares exactly while stderr is kept
        // verbatim.
        r.out = vl::test::strip_log_times(vl::test::read_file(out));
        r.err = vl::test::read_file(err);
        return r;
    }

    // The calls that change something.
    Lines changes() const {
        // Drops every call containing " list " and every "zpool get " call. What remains are the
        // mutating calls, e.g. "zfs destroy -r …", "zpool set bootfs=…", "mount -o remount,rw …"
        // and "sync".
        Lines out;
        for (const auto& line : pool.call_lines()) {
            if (line.find(" list ") == std::string::npos && !line.starts_with("zpool get ")) {
                out.push_back(line);
            }
        }
        return out;
    }

    // Declared first because members are built in declaration order, and pool, esp and marker are
    // all built from dir.
    TempDir dir;
    // The fake's state lives under dir/fake; its failure file is dir/fake/state/fail, which the
    // fail-closed test rewrites.
    FakePool pool{dir / "fake"};
    std::filesystem::path esp = dir / "esp";
    // The one-shot marker path the runners derive from context().esp, which the boot-next and
    // destroy tests read, write or block.
    std::string marker = (dir / "esp/vorlune/once.next").string();
};

// Without --pool the listing covers rpool. It flags old B as bootfs and default R as running, and
// it includes the snapshot row, all in the fixture's order.
TEST_F(BeCli, ListWithoutOptionsListsRpool) {
    if (host_root_is_zfs()) {
        GTEST_SKIP() << k_zfs_host;
    }
    auto r = cli({"be", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "pool:    rpool\n"
                     "bootfs:  rpool/ROOT/old\n"
                     "running: rpool/ROOT/default\n" +
                         row("dataset", "creation", "used", "flags") +
                         row("rpool/ROOT/older", "Sat Jan  1 10:00 2022", "2.0G", "") +
                         row("rpool/ROOT/old", "Sun Jan  1 10:00 2023", "3.9G", "B") +
                         row("rpool/ROOT/default", "Mon Jan  1 10:00 2024", "4.1G", "R") +
                         row(k_snap, "Thu Dec 10  2:30 2026", "12M", "") +
                         row("rpool/ROOT/test", "Fri Dec 11  9:00 2026", "8K", ""));
    // Reading bootfs is the first call the fake sees, ahead of any dataset listing.
    EXPECT_EQ(pool.call_lines().at(0), "zpool get -H -o value bootfs rpool");
}

// The new dataset table replaces the fixture's. tank has no bootfs and no mounted dataset, so both
// header fields are null rather than strings.
TEST_F(BeCli, ListJson) {
    if (host_root_is_zfs()) {
        GTEST_SKIP() << k_zfs_host;
    }
    pool.set_datasets({{.name = "tank/ROOT", .mountpoint = "none"},
                       {.name = "tank/ROOT/a", .creation = "Sat Jan  1 10:00 2022", .used = "1G"}});
    auto r = cli({"be", "list", "--pool", "tank", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"({
  "pool": "tank",
  "bootfs": null,
  "running": null,
  "entries": [
    {
      "dataset": "tank/ROOT/a",
      "creation": "Sat Jan  1 10:00 2022",
      "used": "1G",
      "mountpoint": "/",
      "is_bootfs": false,
      "is_running": false
    }
  ]
}
)");
}

// tank has no ROOT dataset in the fixture, so the recursive listing fails. The fake's message is
// passed through with status 1 and nothing on stdout.
TEST_F(BeCli, ListOfAPoolWithoutRootFails) {
    auto r = cli({"be", "list", "--pool", "tank"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorlune-install: zfs list -H -t filesystem,snapshot -o "
                     "name,creation,used,mountpoint -r tank/ROOT failed: cannot open 'tank/ROOT': "
                     "dataset does not exist\n");
}

// The built binary reads the real clock, so the stamp is matched by pattern. The mounted var child
// gets its own clone under the new name, and mountpoint=/ is set last.
TEST_F(BeCli, CloneDryRunTextPutsTheHintOnTheNextLine) {
    auto r = cli({"be", "clone", "rpool/ROOT/default", "rpool/ROOT/new"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The stamp uses '-' instead of ':' in the time part, e.g. 2026-12-10T02-30-05Z.
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ)";
    const std::regex expected(
        "  INFO \\[dry-run\\] zfs snapshot -r rpool/ROOT/default@pre-clone-" + stamp +
        "\n"
        "  INFO \\[dry-run\\] zfs clone -o canmount=noauto rpool/ROOT/default@pre-clone-" +
        stamp +
        " rpool/ROOT/new\n"
        "  INFO \\[dry-run\\] zfs clone -o canmount=noauto rpool/ROOT/default/var@pre-clone-" +
        stamp +
        " rpool/ROOT/new/var\n"
        "  INFO \\[dry-run\\] zfs set mountpoint=/ rpool/ROOT/new\n"
        "cloned rpool/ROOT/default -> rpool/ROOT/new via snapshot rpool/ROOT/default@pre-clone-" +
        stamp + " \\(dry-run\\)\nPass --confirm to actually snapshot \\+ clone.\n");
    // regex_match must cover the whole output, so no extra or missing line passes.
    EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
    EXPECT_TRUE(changes().empty());
}

// In-process with the fixed clock, so the stamp is exact. old has no child datasets, so there is
// no var clone; in JSON mode an empty line separates the object from the hint.
TEST_F(BeCli, CloneDryRunJsonThenAnEmptyLineThenTheHint) {
    auto r = in_process({"be", "clone", "rpool/ROOT/old", "rpool/ROOT/b", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "  INFO [dry-run] zfs snapshot -r rpool/ROOT/old@pre-clone-2026-12-10T02-30-05Z\n"
              "  INFO [dry-run] zfs clone -o canmount=noauto "
              "rpool/ROOT/old@pre-clone-2026-12-10T02-30-05Z rpool/ROOT/b\n"
              "  INFO [dry-run] zfs set mountpoint=/ rpool/ROOT/b\n"
              "{\n"
              "  \"src\": \"rpool/ROOT/old\",\n"
              "  \"dst\": \"rpool/ROOT/b\",\n"
              "  \"snapshot\": \"rpool/ROOT/old@pre-clone-2026-12-10T02-30-05Z\",\n"
              "  \"dry_run\": true\n"
              "}\n"
              "\n"
              "Pass --confirm to actually snapshot + clone.\n");
}

TEST_F(BeCli, CloneOntoAnExistingEnvironmentIsRefusedBeforeTheSnapshot) {
    // The destination already exists, so both the dry run and --confirm must refuse before any
    // snapshot is taken.
    for (const Lines& args :
         {Lines{"be", "clone", "rpool/ROOT/default", "rpool/ROOT/old"},
          Lines{"be", "clone", "rpool/ROOT/default", "rpool/ROOT/old", "--confirm"}}) {
        auto r = cli(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "vorlune-install: refusing to clone into rpool/ROOT/old — it exists already\n");
    }
    EXPECT_TRUE(changes().empty());
}

// Confirmed text output ends without "\n". The four changes are snapshot, clone of the root, clone
// of var and setting the mountpoint; c[1] is not checked.
TEST_F(BeCli, CloneConfirmedHasNoFinalLineFeed) {
    auto r = cli({"be", "clone", "rpool/ROOT/default", "rpool/ROOT/new", "--confirm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("cloned rpool/ROOT/default -> rpool/ROOT/new via "
                                           "snapshot rpool/ROOT/default@pre-clone-[0-9TZ-]+")))
        << r.out;
    Lines c = changes();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_TRUE(c[0].starts_with("zfs snapshot -r rpool/ROOT/default@pre-clone-"));
    EXPECT_TRUE(c[2].ends_with(" rpool/ROOT/new/var"));
    EXPECT_EQ(c[3], "zfs set mountpoint=/ rpool/ROOT/new");
}

TEST_F(BeCli, CloneOntoItselfFails) {
    // Neither "x" exists in the pool, yet the identical-names refusal is what is reported.
    auto r = cli({"be", "clone", "x", "x", "--confirm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorlune-install: src and dst must differ\n");
}

// Without a name, promote targets the running default and reports old as the bootfs it replaced,
// with exactly one zpool set call.
TEST_F(BeCli, PromoteConfirmedWithoutNamePromotesTheRunningEnvironment) {
    if (host_root_is_zfs()) {
        GTEST_SKIP() << k_zfs_host;
    }
    auto r = cli({"be", "promote", "--confirm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "promoted rpool/ROOT/default as bootfs on rpool (was rpool/ROOT/old)");
    EXPECT_EQ(changes(), Lines{"zpool set bootfs=rpool/ROOT/default rpool"});
}

TEST_F(BeCli, PromoteDryRunOnAPoolWithoutBootfs) {
    // Keeps every dataset name of the fake but with default fields, so mount state is reset, then
    // adds a tank ROOT with one environment.
    auto rows = pool.names();
    std::vector<vl::test::FakeDataset> datasets;
    for (const auto& name : rows) {
        datasets.push_back({.name = name});
    }
    datasets.push_back({.name = "tank/ROOT", .mountpoint = "none"});
    datasets.push_back({.name = "tank/ROOT/a"});
    pool.set_datasets(datasets);
    auto r = cli({"be", "promote", "tank/ROOT/a", "--pool", "tank"});
    EXPECT_EQ(r.status, 0) << r.err;
    // tank's bootfs is "-", so the text says "(was none)" and the JSON carries previous_bootfs
    // null; the JSON form has an empty line before the hint.
    EXPECT_EQ(r.out, "  INFO [dry-run] zpool set bootfs=tank/ROOT/a tank\n"
                     "promoted tank/ROOT/a as bootfs on tank (was none) (dry-run)\n"
                     "Pass --confirm to actually set bootfs.\n");
    auto j = cli({"be", "promote", "tank/ROOT/a", "--pool", "tank", "--json"});
    EXPECT_EQ(j.out, "  INFO [dry-run] zpool set bootfs=tank/ROOT/a tank\n"
                     "{\n  \"pool\": \"tank\",\n  \"be\": \"tank/ROOT/a\",\n"
                     "  \"previous_bootfs\": null,\n  \"dry_run\": true\n}\n"
                     "\nPass --confirm to actually set bootfs.\n");
    EXPECT_TRUE(changes().empty());
}

TEST_F(BeCli, PromoteWithoutNameOffZfsFails) {
    if (host_root_is_zfs()) {
        GTEST_SKIP() << k_zfs_host;
    }
    // With no datasets at all, nothing has mountpoint=/, so running-environment detection fails
    // and the error says to pass the name explicitly.
    pool.set_datasets({});
    auto r = cli({"be", "promote"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorlune-install: could not detect running BE (pass <be> explicitly): no "
                     "dataset has mountpoint=/\n");
}

TEST_F(BeCli, DestroyRefusesTheRunningAndTheDefaultEnvironmentEvenInADryRun) {
    if (host_root_is_zfs()) {
        GTEST_SKIP() << k_zfs_host;
    }
    // The running environment is refused even without --yes, before any dry-run output.
    auto r = cli({"be", "destroy", "rpool/ROOT/default"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorlune-install: refusing to destroy running BE (rpool/ROOT/default)\n");
    // old is refused as the bootfs even with --yes given.
    auto b = cli({"be", "destroy", "rpool/ROOT/old", "--yes"});
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.err, "vorlune-install: refusing to destroy bootfs (rpool/ROOT/old)\n");
    EXPECT_TRUE(changes().empty());
}

TEST_F(BeCli, DestroyDryRunPrintsTheHintOnTheVeryNextLine) {
    // Names the fixture's newest environment, which is neither running nor bootfs.
    auto r = in_process({"be", "destroy", "rpool/ROOT/test"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  INFO [dry-run] zfs destroy -r rpool/ROOT/test\n"
                     "destroyed rpool/ROOT/test (dry-run)\n"
                     "Pass --yes to actually destroy.\n");
    EXPECT_TRUE(changes().empty());
}

TEST_F(BeCli, DestroyConfirmed) {
    auto r = in_process({"be", "destroy", "rpool/ROOT/test", "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Confirmed text output ends without "\n", while the JSON below ends with one.
    EXPECT_EQ(r.out, "destroyed rpool/ROOT/test");
    EXPECT_EQ(changes(), Lines{"zfs destroy -r rpool/ROOT/test"});
    // Runs in the same fixture, so changes() would now hold both destroys; only the JSON output is
    // checked.
    auto j = in_process({"be", "destroy", "rpool/ROOT/older", "--yes", "--json"});
    EXPECT_EQ(j.out, "{\n  \"be\": \"rpool/ROOT/older\",\n  \"dry_run\": false\n}\n");
}

TEST_F(BeCli, DestroyRefusesTheOneShotTarget) {
    // Only the be= line decides the refusal here; written_at is not checked for form.
    vl::test::write_file(marker, "be=rpool/ROOT/test\nwritten_at=x\n");
    auto r = in_process({"be", "destroy", "rpool/ROOT/test", "--yes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorlune-install: refusing to destroy rpool/ROOT/test: it's the target of " +
                         marker + "\n");
    EXPECT_TRUE(changes().empty());
}

TEST_F(BeCli, ProtectionsFailClosedWithExitStatus1) {
    struct Case {
        Lines args;
        // An empty value writes an empty fail file, so no call of the fakes fails in that case.
        std::string failing; // a command line of the fakes that fails
        std::string err;
    };
    // The fourth case reaches the bootfs read with no --yes, so even a dry run refuses when bootfs
    // cannot be read. The third refuses rpool's bootfs even though --pool names tank.
    const Case cases[] = {
        {{"be", "destroy", "rpool/ROOT", "--yes"},
         "",
         "refusing to destroy \"rpool/ROOT\" — only a boot environment (a direct child of "
         "rpool/ROOT) or a snapshot of one can be destroyed"},
        {{"be", "destroy", "rpool"},
         "",
         "refusing to destroy \"rpool\" — only a boot environment (a direct child of rpool/ROOT) "
         "or a snapshot of one can be destroyed"},
        {{"be", "destroy", "rpool/ROOT/old", "--pool", "tank", "--yes"},
         "",
         "refusing to destroy bootfs (rpool/ROOT/old)"},
        {{"be", "destroy", "rpool/ROOT/test"},
         "zpool get -H -o value bootfs rpool",
         "refusing to destroy rpool/ROOT/test — could not read the bootfs of rpool: zpool get "
         "bootfs: injected failure"},
        {{"be", "gc", "--keep", "1"},
         "zfs list -H -o name,mountpoint,mounted",
         "refusing to destroy anything in rpool — could not establish the running BE: zfs list -H "
         "-o name,mountpoint,mounted failed: injected failure"},
        {{"be", "boot-next", "rpool/ROOT/test\nbe=rpool/ROOT/old", "--confirm"},
         "",
         "refusing to write the boot-once marker — \"rpool/ROOT/test\\nbe=rpool/ROOT/old\" is not "
         "a valid ZFS dataset name"},
        {{"be", "boot-next", ""},
         "",
         "refusing to write the boot-once marker — \"\" is not a valid ZFS dataset name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // Rewritten each round, so a failure injected for one case never carries into the next.
        vl::test::write_file(dir / "fake/state/fail", c.failing.empty() ? "" : c.failing + "\n");
        auto r = in_process(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vorlune-install: " + c.err + "\n");
    }
    EXPECT_TRUE(changes().empty());
    // No case may leave a marker behind, whether a dry run or confirmed.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(BeCli, BootNextDryRunNamesTheRealMarker) {
    // The built binary with no ESP override, so the dry run names the default /esp path.
    auto r = cli({"be", "boot-next", "rpool/ROOT/test"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "  INFO [dry-run] mount -o remount,rw /esp; write /esp/vorlune/once.next; "
              "sync; mount -o remount,ro /esp\n"
              "wrote boot-once marker at /esp/vorlune/once.next -> rpool/ROOT/test (dry-run)\n"
              "Pass --confirm to actually write the marker.\n");
    EXPECT_TRUE(changes().empty());
}

TEST_F(BeCli, BootNextNamesOnlyAnExistingBootEnvironment) {
    // Refused in the dry run as with --confirm, before anything touches the ESP.
    struct Case {
        std::string be, why;
    };
    const Case cases[] = {
        {"rpool", "\"rpool\" is not a boot environment (a direct child of rpool/ROOT)"},
        {"rpool/ROOT", "\"rpool/ROOT\" is not a boot environment (a direct child of rpool/ROOT)"},
        {"rpool/ROOT/nosuch", "rpool/ROOT/nosuch does not exist"},
    };
    for (const auto& c : cases) {
        // Each name is tried both as a dry run and with --confirm; both must refuse identically
        // with nothing changed.
        for (bool confirm : {false, true}) {
            SCOPED_TRACE(c.be + (confirm ? " --confirm" : ""));
            Lines args{"be", "boot-next", c.be};
            if (confirm) {
                args.push_back("--confirm");
            }
            auto r = cli(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err,
                      "vorlune-install: refusing to write the boot-once marker — " + c.why + "\n");
        }
    }
    EXPECT_TRUE(changes().empty());
}

TEST_F(BeCli, BootNextInterruptedWhileSyncingSaysTheMarkerIsWrittenAndEndsBySignal) {
    std::filesystem::create_directories(esp);
    // The sync fake signals its parent, the runner, and then sleeps, so the signal arrives after
    // the marker was written but while the sync is still pending.
    pool.bin().add("sync", "", 0, "", "kill -TERM $PPID; exec /bin/sleep 30");
    auto r = in_child({"be", "boot-next", "rpool/ROOT/test", "--confirm"});
    // The runner still remounts the ESP read-only before ending by SIGTERM (128 + 15), and reports
    // the marker as written.
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.out, "wrote boot-once marker at " + marker + " -> rpool/ROOT/test");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(changes(), (Lines{"mount -o remount,rw " + esp.string(), "sync",
                                "mount -o remount,ro " + esp.string()}));
    EXPECT_TRUE(vl::test::read_file(marker).starts_with("be=rpool/ROOT/test\n"));
}

TEST_F(BeCli, BootNextInterruptedBeforeTheWriteSaysSoAndEndsBySignal) {
    std::filesystem::create_directories(esp);
    // Fires only on the remount,rw call (`mount -o remount,rw …`, where $2 is "remount,rw"), so
    // SIGINT lands before the marker is written.
    pool.bin().add("mount", "", 0, "", "[ \"$2\" = remount,rw ] && kill -INT $PPID");
    auto r = in_child({"be", "boot-next", "rpool/ROOT/test", "--confirm"});
    // No marker is written and the error says so, yet the ESP is remounted read-only before the
    // process ends with 128 + SIGINT.
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorlune-install: interrupted by SIGINT before " + marker + " was written\n");
    EXPECT_EQ(changes(), (Lines{"mount -o remount,rw " + esp.string(),
                                "mount -o remount,ro " + esp.string()}));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(BeCli, DestroyAndGcRefuseAMarkerTheyCannotRead) {
    std::filesystem::create_directories(esp / "vorlune");
    // A FIFO at the marker path is not a regular file; reading it is refused rather than
    // attempted, and both destroy and gc fail closed.
    ASSERT_EQ(::mkfifo(marker.c_str(), 0644), 0);
    const std::string cause = "could not check the one-shot marker: read " + marker +
                              ": not a regular file — refusing to read it";
    auto d = in_process({"be", "destroy", "rpool/ROOT/test", "--yes"});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.err, "vorlune-install: refusing to destroy rpool/ROOT/test — " + cause + "\n");
    // --keep 0 would otherwise choose environments to destroy, so the refusal here comes from the
    // unreadable marker.
    auto g = in_process({"be", "gc", "--keep", "0"});
    EXPECT_EQ(g.status, 1);
    EXPECT_EQ(g.out, "");
    EXPECT_EQ(g.err, "vorlune-install: refusing to destroy anything in rpool — " + cause + "\n");
    EXPECT_TRUE(changes().empty());
}

TEST_F(BeCli, BootNextConfirmedWritesTheMarker) {
    std::filesystem::create_directories(esp);
    // The ESP directory exists but vorlune/ does not, so the runner creates it.
    auto r = in_process({"be", "boot-next", "rpool/ROOT/test", "--confirm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote boot-once marker at " + marker + " -> rpool/ROOT/test");
    // written_at comes from the fixed clock of context().
    EXPECT_EQ(vl::test::read_file(marker), "be=rpool/ROOT/test\nwritten_at=2026-12-10T02:30:05Z\n"
                                           "written_by=vorlune-install/0.0.1\n");
    EXPECT_EQ(changes(), (Lines{"mount -o remount,rw " + esp.string(), "sync",
                                "mount -o remount,ro " + esp.string()}));
}

TEST_F(BeCli, GcKeepDryRunTextThenAnEmptyLineThenTheHint) {
    // Keep 1 keeps the newest (test) plus default as running and old as bootfs. The snapshot and
    // older are destroyed, the snapshot first.
    auto r = in_process({"be", "gc", "--keep", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  INFO [dry-run] zfs destroy -r " + k_snap +
                         "\n"
                         "  INFO [dry-run] zfs destroy -r rpool/ROOT/older\n"
                         "pool: rpool\n"
                         "kept (3):\n"
                         "  rpool/ROOT/test\n"
                         "  rpool/ROOT/default\n"
                         "  rpool/ROOT/old\n"
                         "destroyed (2):\n"
                         "  " +
                         k_snap +
                         "\n"
                         "  rpool/ROOT/older\n"
                         "(dry-run; no destroys actually performed)\n"
                         "\n"
                         "Pass --confirm to actually destroy.\n");
    EXPECT_TRUE(changes().empty());
}

TEST_F(BeCli, GcOlderThanConfirmedJson) {
    // 1796869805 - 365 days: older (2022) and old (2023, but bootfs) are before it.
    auto r = in_process({"be", "gc", "--older-than", "365", "--confirm", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    // default's 2024 creation is also before the cut at 1765333805 (1796869805 − 31536000) but is
    // kept as running. Here kept is listed oldest first, and the snapshot, made at the clock's own
    // instant, is kept.
    EXPECT_EQ(r.out, "{\n"
                     "  \"pool\": \"rpool\",\n"
                     "  \"kept\": [\n"
                     "    \"rpool/ROOT/old\",\n"
                     "    \"rpool/ROOT/default\",\n"
                     "    \"" +
                         k_snap +
                         "\",\n"
                         "    \"rpool/ROOT/test\"\n"
                         "  ],\n"
                         "  \"destroyed\": [\n"
                         "    \"rpool/ROOT/older\"\n"
                         "  ],\n"
                         "  \"dry_run\": false\n"
                         "}\n");
    EXPECT_EQ(changes(), Lines{"zfs destroy -r rpool/ROOT/older"});
}

TEST_F(BeCli, GcPolicyErrors) {
    // Both policies: a usage error of the parser, before anything is listed.
    auto both = cli({"be", "gc", "--keep", "2", "--older-than", "30"});
    // Status 2 with both option names in the message shows the parser rejecting the pair, not the
    // runner.
    EXPECT_EQ(both.status, 2);
    EXPECT_EQ(both.out, "");
    EXPECT_NE(both.err.find("--keep"), std::string::npos) << both.err;
    EXPECT_NE(both.err.find("--older-than"), std::string::npos) << both.err;
    // Neither: the runner's error, also before anything is listed.
    auto neither = cli({"be", "gc"});
    EXPECT_EQ(neither.status, 1);
    EXPECT_EQ(neither.out, "");
    EXPECT_EQ(neither.err, "vorlune-install: specify either --keep <N> or --older-than <DAYS>\n");
    // calls() is unfiltered, so not even a list or zpool get ran in either case.
    EXPECT_TRUE(pool.calls().empty());
}

TEST_F(BeCli, UsageErrorsExitWith2BeforeAnyProgramRuns) {
    const std::vector<Lines> cases = {
        {"be", "clone", "a"},                           // DST missing
        {"be", "clone"},                                // SRC and DST missing
        {"be", "boot-next"},                            // BE missing
        {"be", "destroy", "--yes"},                     // BE missing
        {"be", "gc", "--keep", "x"},                    // not a number
        {"be", "gc", "--keep", "-1"},                   // negative
        {"be", "gc", "--keep", "0x10"},                 // decimal only
        {"be", "gc", "--keep", "18446744073709551616"}, // over 64 bits
        {"be", "gc", "--older-than", "4294967296"},     // over 32 bits
        {"be", "gc", "--older-than", ""},               // empty
        {"be", "list", "--bogus"},                      // unknown option
        {"be", "list", "--pool"},                       // value missing
        {"be", "list", "extra"},                        // no positional
        {"be", "promote", "a", "b"},                    // one BE at most
        {"be", "destroy", "a", "--confirm"},            // destroy's switch is --yes
        {"be", "nope"},                                 // unknown subcommand
    };
    for (const auto& args : cases) {
        auto r = cli(args);
        // Labels a failing case by its subcommand and the word after it.
        std::string shown = args[1] + " " + (args.size() > 2 ? args[2] : "");
        EXPECT_EQ(r.status, 2) << shown << r.err;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_FALSE(r.err.empty()) << shown;
    }
    // Across all the usage errors, no fake program was called.
    EXPECT_TRUE(pool.calls().empty());
}

TEST_F(BeCli, LargestValuesParse) {
    // 2^64 − 1 is the largest --keep accepted; one more is a usage error. With that many kept,
    // nothing is destroyed.
    auto keep = in_process({"be", "gc", "--keep", "18446744073709551615"});
    EXPECT_EQ(keep.status, 0) << keep.err;
    EXPECT_NE(keep.out.find("destroyed (0):\n"), std::string::npos);
    // A leading '+' is accepted, and 2^32 − 1 days reaches before every creation, so nothing is
    // destroyed.
    auto days = in_process({"be", "gc", "--older-than", "+4294967295"});
    EXPECT_EQ(days.status, 0) << days.err;
    EXPECT_NE(days.out.find("destroyed (0):\n"), std::string::npos);
}

TEST_F(BeCli, HelpShowsTheAboutTextsAndSwitches) {
    struct Case {
        Lines args;
        std::string needle;
    };
    const Case cases[] = {
        {{"be", "--help"},
         "Boot Environment lifecycle: list / clone / boot-next / promote / destroy / gc"},
        {{"be", "list", "--help"},
         "List all BEs under `<pool>/ROOT/*` with creation time, size, snapshot ref"},
        {{"be", "clone", "--help"},
         "Authorize the destructive snapshot + clone. Default is dry-run"},
        {{"be", "boot-next", "--help"}, "Authorize the ESP remount-rw + write. Default is dry-run"},
        {{"be", "promote", "--help"},
         "`zpool set bootfs=<be>`. Defaults to the currently-running BE"},
        {{"be", "destroy", "--help"}, "Required confirmation"},
        {{"be", "gc", "--help"},
         "Batch cleanup: keep the N most recent or destroy older than D days"},
    };
    for (const auto& c : cases) {
        // Help goes to stdout with status 0 at each level.
        auto r = cli(c.args);
        EXPECT_EQ(r.status, 0) << c.args[1];
        EXPECT_NE(r.out.find(c.needle), std::string::npos) << r.out;
    }
}

} // namespace

namespace {

// `be list` tells of the service hold an upgrade killed while it held
// services left in the running root (standard output keeps the listing
// alone); a policy file that is not ours says nothing.
TEST_F(BeCli, ListTellsOfAServiceHoldLeftByAnInterruptedUpgrade) {
    // The policy file sits under the context's root, which is dir/root.
    const auto sbin = dir / "root/usr/sbin";
    std::filesystem::create_directories(sbin);
    // The baseline: no policy file, no warning, and the listing the later runs must reproduce.
    const auto plain = in_process({"be", "list"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    // A script with other content is not treated as the program's hold, so the listing stays
    // silent.
    vl::test::write_file(sbin / "policy-rc.d", "#!/bin/sh\nexit 101\n", 0755);
    const auto theirs = in_process({"be", "list"});
    EXPECT_EQ(theirs.err, "");
    // Exactly the program's own deny policy, which is what the warning is about.
    vl::test::write_file(sbin / "policy-rc.d", std::string(vl::upgrade::k_policy_deny), 0755);
    RunResult left;
    std::string err;
    {
        // The warning is written straight to descriptor 2, outside what in_process records, so it
        // is captured from the descriptor itself.
        vl::test::StdoutCapture capture(dir / "stderr", 2);
        left = in_process({"be", "list"});
        err = capture.finish();
    }
    EXPECT_EQ(left.status, 0);
    // stdout keeps the listing alone; the warning changes nothing there.
    EXPECT_EQ(left.out, plain.out);
    EXPECT_EQ(err, "vorlune-install: warning: an interrupted upgrade left its service hold in " +
                       sbin.string() +
                       ": services here cannot be started or stopped through invoke-rc.d; "
                       "the next upgrade removes it, or now: rm " +
                       (sbin / "policy-rc.d").string() + "\n");
}

// A bare environment name where the full one belongs: the refusal says to
// name it in full, and shows the full name when a pool has it.
TEST_F(BeCli, BareNamesAreRefusedWithTheFullName) {
    struct Case {
        Lines args;
        std::string error;
    };
    // "test" exists as rpool/ROOT/test, so the refusal names it in full. "nosuch" exists in no
    // pool, so it gets the POOL/ROOT/nosuch form.
    const Case cases[] = {
        {{"be", "boot-next", "test"},
         "refusing to write the boot-once marker — \"test\" is not a boot environment (a direct "
         "child of test/ROOT); name it in full: rpool/ROOT/test"},
        {{"be", "boot-next", "nosuch", "--confirm"},
         "refusing to write the boot-once marker — \"nosuch\" is not a boot environment (a "
         "direct child of nosuch/ROOT); name it in full, as POOL/ROOT/nosuch"},
        {{"be", "destroy", "old", "--yes"},
         "refusing to destroy \"old\" — only a boot environment (a direct child of old/ROOT) or "
         "a snapshot of one can be destroyed; name it in full: rpool/ROOT/old"},
        {{"be", "clone", "default", "test1"},
         "refusing to clone \"default\" — not a boot environment's full name; name it in full: "
         "rpool/ROOT/default"},
        {{"be", "clone", "rpool/ROOT/default", "test1", "--confirm"},
         "refusing to clone into \"test1\" — not a valid name for a new ZFS file system; name it "
         "in full, as rpool/ROOT/test1"},
    };
    // Taken before the runs and compared after, so no refusal may create or remove any dataset.
    const auto before = pool.names();
    for (const auto& c : cases) {
        // The built binary; every bare name is refused with status 1 and nothing on stdout.
        auto r = cli(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vorlune-install: " + c.error + "\n");
    }
    EXPECT_EQ(pool.names(), before);
}

} // namespace
