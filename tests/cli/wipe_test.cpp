// The wipe command end to end: fake programs only (PATH holds nothing else),
// its grammar and runner in this process over a host built in a temp
// directory, and the built program against loop devices over sparse files
// this test creates (the real sgdisk and wipefs run on those alone).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/wipe.hpp"
#include "support/cli_harness.hpp"
#include "support/disk_tree.hpp"
#include "support/loopdev.hpp"
#include "support/support.hpp"
#include "util/sys.hpp"

using vl::test::DiskTree;
using vl::test::FakeBin;
using vl::test::fakes_only;
using vl::test::LoopDevice;
using vl::test::run_cli;
using vl::test::TempDir;
using Argv = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// sdb and sdc, each with two partitions, free unless a test says otherwise.
struct Host {
    DiskTree tree;
    Host() {
        tree.add_disk("sdb", 8, 16, 2);
        tree.add_disk("sdc", 8, 32, 2);
    }
    // `vorlune-install ARGS` in this process, the in-use check reading this host.
    vl::test::RunResult wipe(const Argv& args, const FakeBin& bin) {
        auto probe = tree.probe();
        return vl::test::run_in_process(
            [&](CLI::App& root, vl::cli::Registry& reg) { vl::cli::add_wipe(root, reg, probe); },
            args, bin.path_only());
    }
};

const std::string k_dry_logs = "  INFO [dry-run] sgdisk --zap-all /dev/sdb\n"
                               "  INFO [dry-run] wipefs --all --force /dev/sdb\n"
                               "  INFO [dry-run] sgdisk --zap-all /dev/sdc\n"
                               "  INFO [dry-run] wipefs --all --force /dev/sdc\n";

// Without --yes-really-wipe: the plan is logged and rendered, nothing runs,
// and only the text ends with the hint.
TEST(WipeCli, DryRunLogsThePlanAndRunsNothing) {
    struct Case {
        std::string what;
        Argv args;
        std::string out; // after the logged plan
    };
    const Case cases[] = {
        {"text ends with the hint",
         {"wipe", "/dev/sdb", "/dev/sdc"},
         "wiped 2 disk(s)\n"
         "  /dev/sdb\n"
         "  /dev/sdc\n"
         "(dry-run; no commands executed)\n"
         "\n"
         "Pass --yes-really-wipe to authorize destructive wipe.\n"},
        {"json has no hint",
         {"wipe", "/dev/sdb", "--json", "/dev/sdc"},
         "{\n"
         "  \"wiped\": [\n"
         "    \"/dev/sdb\",\n"
         "    \"/dev/sdc\"\n"
         "  ],\n"
         "  \"dry_run\": true\n"
         "}\n"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        FakeBin bin(tmp / "bin");
        bin.add("sgdisk");
        bin.add("wipefs");
        Host host;
        auto r = host.wipe(c.args, bin);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.out, k_dry_logs + c.out) << c.what;
        EXPECT_TRUE(bin.calls().empty()) << c.what;
    }
}

TEST(WipeCli, AuthorisedRunsBothProgramsPerDisk) {
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    bin.add("sgdisk", "sgdisk chatter\n");
    bin.add("wipefs");
    Host host;
    auto r = host.wipe({"wipe", "--yes-really-wipe", "/dev/sdb", "/dev/sdc"}, bin);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "wiped 2 disk(s)\n  /dev/sdb\n  /dev/sdc\n"); // programs' output is not shown
    EXPECT_EQ(bin.calls(), (std::vector<Argv>{{"sgdisk", "--zap-all", "/dev/sdb"},
                                              {"wipefs", "--all", "--force", "/dev/sdb"},
                                              {"sgdisk", "--zap-all", "/dev/sdc"},
                                              {"wipefs", "--all", "--force", "/dev/sdc"}}));

    auto json = host.wipe({"--json", "wipe", "--yes-really-wipe", "/dev/sdb"}, bin);
    EXPECT_EQ(json.out, "{\n  \"wiped\": [\n    \"/dev/sdb\"\n  ],\n  \"dry_run\": false\n}\n");
}

TEST(WipeCli, Failures) {
    struct Case {
        std::string sgdisk_script; // empty: sgdisk is missing
        std::string err;
    };
    const Case cases[] = {
        {"", "vorlune-install: spawn sgdisk: No such file or directory (os error 2)\n"},
        {"echo out; echo '  Problem opening /dev/sdb for reading! Error is 2.' >&2; exit 2",
         "vorlune-install: sgdisk failed (exit 2): Problem opening /dev/sdb for reading! Error is "
         "2.\n"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        FakeBin bin(tmp / "bin");
        bin.add("wipefs");
        if (!c.sgdisk_script.empty()) {
            bin.add_script("sgdisk", c.sgdisk_script);
        }
        Host host;
        auto r = host.wipe({"wipe", "--yes-really-wipe", "/dev/sdb", "/dev/sdc"}, bin);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        for (const auto& call : bin.calls()) {
            EXPECT_EQ(call[0], "sgdisk"); // stopped before wipefs and the second disk
        }
    }
}

// A path that names no disk fails before any program runs, the dry run
// exactly as the authorised run.
TEST(WipeCli, MissingPathOrPlainFileFailsBothRunsAlike) {
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    bin.add("sgdisk");
    bin.add("wipefs");
    std::string missing = (tmp / "no-such-disk").string();
    std::string file = (tmp / "disk.img").string();
    vl::test::write_file(file, "not a disk");
    struct Case {
        std::string path, err;
    };
    const Case cases[] = {
        {missing, "vorlune-install: device not found: " + missing + "\n"},
        {file, "vorlune-install: refusing to wipe " + file + ": not a block device\n"},
    };
    for (const auto& c : cases) {
        for (const Argv& args : {Argv{"wipe", c.path}, Argv{"wipe", "--yes-really-wipe", c.path}}) {
            auto r = run_cli(args, fakes_only(bin));
            EXPECT_EQ(r.status, 1) << args.size();
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
        }
    }
    EXPECT_TRUE(bin.calls().empty());
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(vl::test::read_file(file), "not a disk");
}

// A disk in use is refused before anything runs, in the dry run too, naming
// the disk, the partition and the use; the disks before it are not wiped either.
TEST(WipeCli, DiskInUseIsRefusedBeforeAnythingRuns) {
    for (bool authorised : {false, true}) {
        TempDir tmp;
        FakeBin bin(tmp / "bin");
        bin.add("sgdisk");
        bin.add("wipefs");
        Host host;
        host.tree.mount("sdc2", "/srv");
        Argv args{"wipe", "/dev/sdb", "/dev/sdc"};
        if (authorised) {
            args.push_back("--yes-really-wipe");
        }
        auto r = host.wipe(args, bin);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "vorlune-install: refusing to wipe /dev/sdc: /dev/sdc2 is mounted at /srv\n");
        EXPECT_TRUE(bin.calls().empty());
    }
}

// A bare name is the device node under /dev, never a file in the working
// directory; naming a disk twice is a usage error.
TEST(WipeCli, DiskNamesAreDeviceNodesNamedOnce) {
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    bin.add("sgdisk");
    bin.add("wipefs");
    Host host;
    auto r = host.wipe({"wipe", "--yes-really-wipe", "sdb"}, bin);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wiped 1 disk(s)\n  /dev/sdb\n");
    EXPECT_EQ(bin.calls(), (std::vector<Argv>{{"sgdisk", "--zap-all", "/dev/sdb"},
                                              {"wipefs", "--all", "--force", "/dev/sdb"}}));

    for (const Argv& args : {Argv{"wipe", "/dev/sdb", "/dev/sdb"}, Argv{"wipe", "sdb", "/dev/sdb"},
                             Argv{"wipe", "--yes-really-wipe", "/dev/sdc", "sdc"}}) {
        auto twice = run_cli(args, fakes_only(bin));
        EXPECT_EQ(twice.status, 2);
        EXPECT_EQ(twice.out, "");
        EXPECT_TRUE(twice.err.starts_with("disks: disk /dev/sd")) << twice.err;
        EXPECT_NE(twice.err.find(" is named twice — name each disk once\n"), std::string::npos)
            << twice.err;
    }
    EXPECT_EQ(bin.calls().size(), 2u);
}

// The kernel's view on this machine: a loop device the test holds open
// exclusively (named by the process holding it), and one that another loop
// device is bound to, are refused by
// the built program, dry run or not; the same device free is wiped.
TEST(WipeCli, RealLoopDevicesInUseAreRefused) {
    TempDir tmp;
    std::string why;
    auto loop = LoopDevice::scratch(tmp / "disk.img", 16ull << 20, why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    FakeBin bin(tmp / "bin");
    bin.add("sgdisk");
    bin.add("wipefs");
    const std::string& dev = loop->node();
    std::string comm = vl::test::read_file("/proc/self/comm");
    comm.pop_back();
    {
        auto held = vl::sys::open(dev, O_RDONLY | O_EXCL | O_CLOEXEC);
        ASSERT_TRUE(held.has_value()) << held.error().message();
        for (const Argv& args : {Argv{"wipe", dev}, Argv{"wipe", "--yes-really-wipe", dev}}) {
            auto r = run_cli(args, fakes_only(bin));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            // The holder is named: this test's process.
            EXPECT_EQ(r.err, fmt::format("vorlune-install: refusing to wipe {0}: {0} is open in "
                                         "process {1} ({2})\n",
                                         dev, ::getpid(), comm));
        }
    }
    {
        auto over = LoopDevice::attach(dev);
        if (!over) {
            GTEST_SKIP() << "losetup cannot bind a loop device to " << dev;
        }
        auto r = run_cli({"wipe", "--yes-really-wipe", dev}, fakes_only(bin));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vorlune-install: refusing to wipe " + dev + ": " + dev +
                             " backs the loop device " + over->node() + "\n");
    }
    EXPECT_TRUE(bin.calls().empty());
    auto free = run_cli({"wipe", "--yes-really-wipe", dev}, fakes_only(bin));
    EXPECT_EQ(free.status, 0) << free.err;
    EXPECT_EQ(free.out, "wiped 1 disk(s)\n  " + dev + "\n");
    EXPECT_EQ(bin.calls().size(), 2u);
}

// A file system mounted from a real loop device, in a mount namespace of its
// own (gone with the process): the built program, started inside it, names
// the device and the mount point. (Partitions of a mounted disk: the VM lab.)
TEST(WipeCli, RealMountedFileSystemIsRefused) {
    std::string mkfs = vl::test::system_program("mkfs.ext4");
    std::string unshare = vl::test::system_program("unshare");
    std::string mount = vl::test::system_program("mount");
    if (mkfs.empty() || unshare.empty() || mount.empty()) {
        GTEST_SKIP() << "mkfs.ext4, unshare or mount is not installed";
    }
    TempDir tmp;
    std::string why;
    auto loop = LoopDevice::scratch(tmp / "disk.img", 32ull << 20, why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    const std::string& dev = loop->node();
    ASSERT_EQ(vl::test::run({mkfs, "-q", dev}).status, 0);
    fs::path where = tmp / "mnt point";
    fs::create_directories(where);
    FakeBin bin(tmp / "bin");
    bin.add("sgdisk");
    bin.add("wipefs");
    // PATH inside holds the fakes only; mount and the program are named by path.
    const std::string script = "\"$0\" \"$1\" \"$2\" || exit 99; PATH=\"$3\" \"$4\" wipe \"$1\"; "
                               "PATH=\"$3\" exec \"$4\" wipe --yes-really-wipe \"$1\"";
    auto r = vl::test::run({unshare, "--mount", "--propagation", "private", "sh", "-c", script,
                            mount, dev, where.string(), bin.path_only(), vl::test::cli_path()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string refusal = "vorlune-install: refusing to wipe " + dev + ": " + dev +
                                " is mounted at " + where.string() + "\n";
    EXPECT_EQ(r.err, refusal + refusal); // the dry run, then the authorised run
    EXPECT_TRUE(bin.calls().empty());
}

TEST(WipeCli, NoDiskIsAUsageError) {
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    for (const Argv& args : {Argv{"wipe"}, Argv{"wipe", "--yes-really-wipe"}}) {
        auto r = run_cli(args, fakes_only(bin));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("disks is required"), std::string::npos) << r.err;
    }
}

// The real programs clear a loop device's GPT: afterwards neither wipefs nor
// sgdisk finds a table or a signature.
TEST(WipeCli, RealProgramsClearAScratchLoop) {
    std::string sgdisk = vl::test::system_program("sgdisk");
    std::string wipefs = vl::test::system_program("wipefs");
    if (sgdisk.empty() || wipefs.empty()) {
        GTEST_SKIP() << "sgdisk or wipefs is not installed";
    }
    TempDir tmp;
    std::string why;
    auto loop = LoopDevice::scratch(tmp / "disk.img", 64ull << 20, why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    const std::string& dev = loop->node();
    auto made = vl::test::run(
        {sgdisk, "--new=1:0:+8M", "--typecode=1:EF00", "--new=2:0:0", "--typecode=2:8309", dev});
    ASSERT_EQ(made.status, 0) << made.err;
    auto before = vl::test::run({wipefs, dev});
    ASSERT_NE(before.out.find("gpt"), std::string::npos) << before.out;

    FakeBin bin(tmp / "bin");
    fs::create_symlink(sgdisk, bin.dir() / "sgdisk");
    fs::create_symlink(wipefs, bin.dir() / "wipefs");
    auto r = run_cli({"wipe", "--yes-really-wipe", dev}, fakes_only(bin));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wiped 1 disk(s)\n  " + dev + "\n");

    auto after = vl::test::run({wipefs, dev});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, ""); // no signature left
    auto table = vl::test::run({sgdisk, "-p", dev});
    EXPECT_NE(table.out.find("Creating new GPT entries in memory."), std::string::npos)
        << table.out; // no table was found on the disk
    auto header = table.out.find("Number  Start (sector)");
    ASSERT_NE(header, std::string::npos) << table.out;
    EXPECT_EQ(table.out.find('\n', header), table.out.size() - 1) << table.out; // no partitions
}

} // namespace
