// The partition command: its grammar end to end, and its runner in process
// with a serial table, so outputs are exact without depending on this
// machine's disks. Every acting run has PATH holding only fake programs.
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/partition.hpp"
#include "disk/discovery.hpp"
#include "support/cli_harness.hpp"
#include "support/disk_tree.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/stdout_capture.hpp"
#include "support/support.hpp"

using vl::cli::PartitionArgs;
using vl::test::DiskTree;
using vl::test::FakeBin;
using vl::test::fakes_only;
using vl::test::LogCapture;
using vl::test::run_cli;
using vl::test::ScopedEnv;
using vl::test::StdoutCapture;
using vl::test::TempDir;
using Argv = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// Fixed serials for the two disks most tests name, so outputs are exact. Any other device gets a
// serial_unresolvable error, which is how /dev/sdz fails in ErrorsPrintNothing. The dots and
// underscore of "WD-WX12_34.56" come out as dashes in the partition name "esp-WD-WX12-34-56" that
// DryRunTextEndsWithTheHint expects.
vl::Result<std::string> serial_table(const std::string& dev) {
    if (dev == "/dev/sda") {
        return std::string("WD-WX12_34.56");
    }
    if (dev == "/dev/nvme0n1") {
        return std::string("S3Z9NB0K");
    }
    return std::unexpected(vl::Error::serial_unresolvable(dev));
}

// A host on which every disk these tests name is a free whole disk.
const vl::disk::UsageProbe& free_host() {
    // Both statics are built once and shared by every test that takes the default host. The tree
    // is static too because the probe is taken from it and must not outlive it.
    static DiskTree tree;
    static const vl::disk::UsageProbe probe = [] {
        unsigned minor = 0;
        // One entry per disk the tests reach through free_host, including the non-UTF-8 "sd\xff"
        // that NonUtf8PathIsReplacedInJson passes. All four share major 8, with minors 0, 16, 32
        // and 48.
        for (const char* name : {"sda", "sdz", "nvme0n1", "sd\xff"}) {
            tree.add_disk(name, 8, minor, 3);
            minor += 16;
        }
        return tree.probe();
    }();
    return probe;
}

// What one in-process run leaves behind: the runner's result, everything written to standard
// output, and the captured log lines.
struct Ran {
    vl::Result<void> result;
    std::string out;
    std::vector<std::string> log;
};

// The runner of the command in this process, serials from `serials`, PATH
// holding the fakes of `bin` only.
Ran run_in_process(const PartitionArgs& args, bool json, const FakeBin& bin,
                   const vl::prepare::SerialOf& serials = serial_table,
                   const vl::disk::UsageProbe& host = free_host()) {
    // The order matters. PATH is swapped and the log and stdout captures start before the runner
    // is called. They are undone in reverse when the function returns, so each run starts from the
    // test's own environment.
    TempDir tmp;
    ScopedEnv path("PATH", bin.path_only());
    LogCapture log;
    StdoutCapture cap(tmp / "stdout");
    auto r = vl::cli::run_partition(args, vl::cli::Globals{json}, serials, host);
    // Finished before returning, so `out` holds exactly what the runner wrote and nothing written
    // after it.
    std::string out = cap.finish();
    return {std::move(r), std::move(out), std::move(log.lines)};
}

// The text summary for disks sda and nvme0n1 when no --esp-serial is given. Each disk gets its ESP
// as partition 2 and its crypt partition as partition 3, and the NVMe name takes a "p" before the
// number.
const std::string k_two_disk_text =
    "partitioned 2 disk(s)\n"
    "  /dev/sda\n"
    "  /dev/nvme0n1\n"
    "ESP array: /dev/md/boot0 (members: /dev/sda2, /dev/nvme0n1p2)\n"
    "VFAT label: VORLUNE-ESP\n"
    "crypt partitions: /dev/sda3, /dev/nvme0n1p3\n";

TEST(PartitionCommand, DryRunTextEndsWithTheHint) {
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    // Fields in order: disks, the --wipe authorisation (off here), ESP size, ESP array name, ESP
    // serials. An empty serial list gives every disk the ESP.
    PartitionArgs args{{"/dev/sda", "/dev/nvme0n1"}, false, "+1G", "boot0", {}};
    auto ran = run_in_process(args, false, bin);
    ASSERT_TRUE(ran.result.has_value()) << ran.result.error().message();
    EXPECT_EQ(ran.out, k_two_disk_text + "(dry-run; no commands executed)\n"
                                         "\nPass --wipe to authorize destructive partitioning.\n");
    // No fakes were added to `bin`, so an empty call list shows the dry run spawned nothing at
    // all.
    EXPECT_TRUE(bin.calls().empty());
    // Fifteen planned lines. The third creates sda's ESP with the requested +1G and type EF00, and
    // the last formats the array. The label stays VORLUNE-ESP even though the array is named
    // boot0.
    ASSERT_EQ(ran.log.size(), 4u + 4 + 1 + 4 + 1 + 1);
    EXPECT_EQ(ran.log[2], "[dry-run] sgdisk --new=2:0:+1G --typecode=2:EF00 "
                          "--change-name=2:esp-WD-WX12-34-56 /dev/sda");
    EXPECT_EQ(ran.log.back(), "[dry-run] mkfs.vfat -F32 -n VORLUNE-ESP /dev/md/boot0");
}

// Naming only nvme0n1's serial puts the ESP on that disk alone. So esp_members has only nvme0n1p2,
// and sda, carrying no ESP, gets its crypt partition as sda1.
TEST(PartitionCommand, DryRunJsonEndsWithDryRunAndNoHint) {
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    PartitionArgs args{{"/dev/sda", "/dev/nvme0n1"}, false, "+512M", "vorlune-esp", {"S3Z9NB0K"}};
    auto ran = run_in_process(args, true, bin);
    ASSERT_TRUE(ran.result.has_value()) << ran.result.error().message();
    EXPECT_EQ(ran.out, R"({
  "disks_partitioned": [
    "/dev/sda",
    "/dev/nvme0n1"
  ],
  "esp_array_path": "/dev/md/vorlune-esp",
  "esp_members": [
    "/dev/nvme0n1p2"
  ],
  "crypt_members": [
    "/dev/sda1",
    "/dev/nvme0n1p3"
  ],
  "vfat_label": "VORLUNE-ESP",
  "dry_run": true
}
)");
}

TEST(PartitionCommand, AuthorisedRunHasNoHint) {
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    // All four programs the layout runs must exist as fakes, or the authorised run would stop at
    // the first spawn.
    for (const char* p : {"sgdisk", "mdadm", "wipefs", "mkfs.vfat"}) {
        bin.add(p);
    }
    PartitionArgs args{{"/dev/sda", "/dev/nvme0n1"}, true, "+1G", "boot0", {}};
    auto ran = run_in_process(args, false, bin);
    ASSERT_TRUE(ran.result.has_value()) << ran.result.error().message();
    EXPECT_EQ(ran.out, k_two_disk_text);
    // Fourteen spawned calls. Unlike the dry run, nothing is logged as planned here; the fakes
    // record each call.
    EXPECT_EQ(bin.calls().size(), 4u + 4 + 4 + 1 + 1); // no array to stop

    // The same fakes are reused; only the JSON ending is checked, with dry_run false.
    auto json = run_in_process(args, true, bin);
    ASSERT_TRUE(json.result.has_value());
    EXPECT_TRUE(json.out.ends_with("  \"dry_run\": false\n}\n")) << json.out;
}

TEST(PartitionCommand, ErrorsPrintNothing) {
    struct Case {
        PartitionArgs args;
        std::string message;
    };
    // Each case fails at a different stage. The serial lookup fails before any change. The serial
    // "sda" is a device name, not a serial, so it matches no disk and the message lists the real
    // serials. With no fakes, sgdisk fails only when spawned, because free_host's probe never had
    // use_search_path called.
    const Case cases[] = {
        // the inspection's error, before anything runs
        {{{"/dev/sda", "/dev/sdz"}, true, "+512M", "vorlune-esp", {}},
         "serial number not resolvable for /dev/sdz; refusing to proceed"},
        // no disk carries the ESP
        {{{"/dev/sda"}, true, "+512M", "vorlune-esp", {"sda"}},
         "no boot-capable (ESP) disk in the topology — at least one data/spare disk must carry "
         "the ESP; no --esp-serial names a serial of the disks given: WD-WX12_34.56 (/dev/sda)"},
        // sgdisk missing: the installation hint
        {{{"/dev/sda"}, true, "+512M", "vorlune-esp", {}},
         "spawn sgdisk: No such file or directory (os error 2) (is sgdisk installed?)"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        FakeBin bin(tmp / "bin");
        auto ran = run_in_process(c.args, false, bin);
        ASSERT_FALSE(ran.result.has_value());
        EXPECT_EQ(ran.result.error().message(), c.message);
        // Whatever the stage, an error leaves standard output empty.
        EXPECT_EQ(ran.out, "");
    }
}

// Any bytes in a path give valid JSON: invalid sequences become U+FFFD.
TEST(PartitionCommand, NonUtf8PathIsReplacedInJson) {
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    PartitionArgs args{{"/dev/sda"}, false, "+512M", "vorlune-esp", {}};
    // Any disk gets serial "X", so the unknown "sd\xff" passes the serial lookup and the run
    // reaches JSON output.
    auto bad = [](const std::string&) -> vl::Result<std::string> { return std::string("X"); };
    // Set after construction to put the raw 0xFF byte into the path.
    args.disks = {"/dev/sd\xff"};
    auto ran = run_in_process(args, true, bin, bad);
    ASSERT_TRUE(ran.result.has_value()) << ran.result.error().message();
    const std::string& out = ran.out;
    auto doc = vl::Json::parse(out);
    // The output parses as JSON, and no raw 0xFF byte survives in it.
    EXPECT_EQ(doc.dump().find("\xff"), std::string::npos);
    // The bad byte is replaced by U+FFFD's UTF-8 bytes inside the path string itself.
    EXPECT_NE(out.find("\"/dev/sd\xEF\xBF\xBD\""), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("}\n")) << out;
    EXPECT_FALSE(ran.log.empty()); // the dry run itself went ahead
}

// Usage errors exit with 2 and print nothing on standard output; nothing runs.
TEST(PartitionCli, UsageErrorsExitWith2) {
    // The shared tail of the empty-serial messages: the closing quote, the hint, and the --help
    // line. The "  " case quotes its spaces as given, so a serial of white space alone counts as
    // empty.
    const std::string empty_serial = "\" — name a disk by its serial number\n"
                                     "Run with --help for more information.\n";
    struct Case {
        Argv args;
        std::string err;    // part of standard error
        // When set, `err` must equal all of standard error; otherwise it need only occur in it.
        bool whole = false; // all of it
    };
    const Case cases[] = {
        {{"partition"}, "disks is required"},
        {{"partition", "--wipe"}, "disks is required"},
        {{"partition", "/dev/sda", "--esp-array", "../sda"},
         "invalid ESP array name \"../sda\" — it must be a plain name under /dev/md"},
        {{"partition", "/dev/sda", "--esp-array=a/b"}, "invalid ESP array name \"a/b\""},
        {{"partition", "/dev/sda", "--esp-serial"}, "--esp-serial"},
        {{"partition", "/dev/sda", "--wipe=yes"}, "disallowed flag override"},
        // sizes sgdisk would refuse only after the first table was zapped
        {{"partition", "/dev/sda", "--esp-size", "garbage"},
         "--esp-size: invalid ESP size \"garbage\" — give a size such as +512M (sectors, or K, M, "
         "G, T or P)\n"
         "Run with --help for more information.\n",
         true},
        {{"partition", "/dev/sda", "--wipe", "--esp-size=0"}, "invalid ESP size \"0\""},
        {{"partition", "/dev/sda", "--esp-size", "-1G"}, "invalid ESP size \"-1G\""},
        {{"partition", "/dev/sda", "--esp-size", "+512MB"}, "invalid ESP size \"+512MB\""},
        // one disk twice would make a two-member array of one partition
        {{"partition", "--wipe", "/dev/sda", "/dev/sda"},
         "disks: disk /dev/sda is named twice — name each disk once\n"
         "Run with --help for more information.\n",
         true},
        {{"partition", "sda", "/dev/sda"}, "disk /dev/sda is named twice"},
        // serials become device names
        {{"partition", "/dev/sda", "--esp-serial", "../../vdb"},
         "--esp-serial: serial \"../../vdb\" cannot name a device — it contains \"/\"\n"
         "Run with --help for more information.\n",
         true},
        {{"partition", "/dev/sda", "--esp-serial", "x y"},
         "serial \"x y\" cannot name a device — it contains white space"},
        {{"partition", "/dev/sda", "--esp-serial", ".."},
         "serial \"..\" cannot name a device — \"..\" names a directory, not a device"},
        // an ESP serial that names nothing
        {{"partition", "/dev/sda", "--esp-serial", "S1", "--esp-serial", ""},
         "--esp-serial: empty serial \"" + empty_serial,
         true},
        {{"partition", "/dev/sda", "--esp-serial", "S1", "--esp-serial", "  "},
         "--esp-serial: empty serial \"  " + empty_serial,
         true},
    };
    // One FakeBin for all cases, so the final empty call list covers every case together.
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    for (const auto& c : cases) {
        // The last word tells the cases apart in failure output.
        SCOPED_TRACE(c.args.back());
        auto r = run_cli(c.args, fakes_only(bin));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        if (c.whole) {
            EXPECT_EQ(r.err, c.err);
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
    EXPECT_TRUE(bin.calls().empty());
}

// Run without fakes. Help is printed by the parser and reaches no runner.
TEST(PartitionCli, HelpNamesEveryOption) {
    auto r = run_cli({"partition", "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* needle :
         {"Apply the firmware-agnostic GPT layout (SPEC §13.13) to pool disks",
          "Pool disks to partition. Order determines the mdraid1 ESP member order", "--wipe",
          "--esp-size ESP_SIZE", "+512M", "--esp-array ESP_ARRAY", "vorlune-esp",
          "mdraid array name → /dev/md/<name>", "--esp-serial ESP_SERIALS",
          "Omit entirely to give EVERY disk the Full layout (the pre-topology default)"}) {
        EXPECT_NE(r.out.find(needle), std::string::npos) << needle;
    }
}

// "X" is taken as the one --esp-serial value, so "vl-test-no-such-disk" is a disk again.
// Inspecting it fails with status 1, prefixed by the program name, before any program is called.
TEST(PartitionCli, InspectionErrorStopsBeforeAnythingRuns) {
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    // Each --esp-serial takes one value: the next word is a disk again.
    auto r = run_cli({"partition", "--wipe", "--esp-serial", "X", "vl-test-no-such-disk"},
                     fakes_only(bin));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("vorlune-install: ")) << r.err;
    EXPECT_TRUE(bin.calls().empty());
}

// The disk that holds this machine's root file system: a dry run refuses it
// (no program can run: PATH holds only an empty fake directory), naming the
// device that is mounted.
TEST(PartitionCli, TheMachinesRootDiskIsRefused) {
    // The device number of "/" names its sysfs directory under /sys/dev/block. Resolving that link
    // gives the mounted block device's directory, and skips where the root is on no block device.
    struct stat st {};
    ASSERT_EQ(::stat("/", &st), 0);
    std::error_code ec;
    fs::path dir =
        fs::canonical(fmt::format("/sys/dev/block/{}:{}", major(st.st_dev), minor(st.st_dev)), ec);
    if (ec) {
        GTEST_SKIP() << "the root file system is on no block device";
    }
    std::string mounted = dir.filename().string();
    // A sysfs directory with a "partition" entry is a partition, and its parent is the whole disk.
    // For example, root on sda2 gives mounted "sda2" and disk "sda", and the expected error begins
    // "refusing to partition /dev/sda: /dev/sda2 is ".
    std::string disk =
        fs::exists(dir / "partition") ? dir.parent_path().filename().string() : mounted;
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    // No --wipe, so this is a dry run; it is still refused.
    auto r = run_cli({"partition", "/dev/" + disk}, fakes_only(bin));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string start =
        "vorlune-install: refusing to partition /dev/" + disk + ": /dev/" + mounted + " is ";
    EXPECT_TRUE(r.err.starts_with(start)) << r.err;
    EXPECT_TRUE(bin.calls().empty());
}

// Everything that can be checked is checked before the first change: a disk
// in use, a disk named twice through another path, in the dry run as in the
// authorised run.
TEST(PartitionCommand, RefusalsComeBeforeAnyProgram) {
    // Each case runs both dry and authorised against a fresh tree with sda (8:0) and nvme0n1
    // (259:0). `setup` adds the one condition that must be refused.
    struct Case {
        const char* note;
        Argv disks;
        std::function<void(DiskTree&)> setup;
        std::string message;
    };
    const Case cases[] = {
        {"a partition of the second disk is mounted",
         {"/dev/sda", "/dev/nvme0n1"},
         [](DiskTree& t) { t.mount("nvme0n1p3", "/"); },
         "refusing to partition /dev/nvme0n1: /dev/nvme0n1p3 is mounted at /"},
        {"an md array holds the first disk's ESP",
         {"/dev/sda"},
         [](DiskTree& t) { t.hold("sda2", "md127"); },
         "refusing to partition /dev/sda: /dev/sda2 is a member of the md array /dev/md127"},
        {"a link to a disk already named",
         {"/dev/sda", "/dev/disk/by-id/ata-WD"},
         [](DiskTree& t) { t.alias("/dev/disk/by-id/ata-WD", "/dev/sda"); },
         "refusing to partition /dev/disk/by-id/ata-WD: it is /dev/sda again — name each disk "
         "once"},
    };
    for (const auto& c : cases) {
        for (bool authorised : {false, true}) {
            SCOPED_TRACE(c.note);
            TempDir tmp;
            FakeBin bin(tmp / "bin");
            for (const char* p : {"sgdisk", "mdadm", "wipefs", "mkfs.vfat"}) {
                bin.add(p);
            }
            DiskTree t;
            t.add_disk("sda", 8, 0, 3);
            t.add_disk("nvme0n1", 259, 0, 3);
            c.setup(t);
            PartitionArgs args{c.disks, authorised, "+512M", "vorlune-esp", {}};
            // The tree's own probe replaces free_host, so the mount, holder or alias set up above
            // is what the runner sees.
            auto ran = run_in_process(args, false, bin, serial_table, t.probe());
            ASSERT_FALSE(ran.result.has_value());
            EXPECT_EQ(ran.result.error().message(), c.message);
            EXPECT_EQ(ran.out, "");
            // An empty log means the refusal came before any step was even planned, not just
            // before one ran.
            EXPECT_TRUE(ran.log.empty()); // nothing planned either
            EXPECT_TRUE(bin.calls().empty());
        }
    }
}

// What the real run needs is checked in the dry run too, before anything
// runs: every program on the search path, every partition within its disk,
// an ESP serial that names a disk (the refusal lists the disks' serials).
TEST(PartitionCommand, TheDryRunRefusesWhatTheRealRunCannotDo) {
    struct Case {
        const char* note;
        Argv fakes;
        std::uint64_t sda_bytes;
        std::string esp_size;
        Argv esp_serials;
        std::string message;
    };
    // The four programs whose presence is checked; each case drops one or keeps all.
    const Argv all{"sgdisk", "mdadm", "wipefs", "mkfs.vfat"};
    // Sizes: 1ull << 40 is 1 TiB, ample for any layout, and 1ull << 30 is 1024 MiB. In the second
    // case +2G needs 2067 MiB, so 19 MiB goes to everything but the ESP, and the largest ESP that
    // fits is 1024 - 19 = 1005 MiB, as the message says.
    const Case cases[] = {
        {"mdadm is not installed",
         {"sgdisk", "wipefs", "mkfs.vfat"},
         1ull << 40,
         "+512M",
         {},
         "refusing to partition: mdadm not found on the search path — the layout runs sgdisk, "
         "mdadm (the ESP is a RAID1 array), wipefs and mkfs.vfat"},
        {"an ESP larger than the disk",
         all,
         1ull << 30,
         "+2G",
         {},
         "refusing to partition /dev/sda: the layout does not fit its 1024 MiB — BIOS boot, an "
         "ESP of +2G and at least 16 MiB for the data partition need 2067 MiB; an ESP of at "
         "most +1005M fits"},
        {"an ESP serial of no disk given",
         all,
         1ull << 40,
         "+512M",
         {"NOPE"},
         "no boot-capable (ESP) disk in the topology — at least one data/spare disk must carry "
         "the ESP; no --esp-serial names a serial of the disks given: WD-WX12_34.56 (/dev/sda), "
         "S3Z9NB0K (/dev/nvme0n1)"},
    };
    for (const auto& c : cases) {
        for (bool authorised : {false, true}) {
            SCOPED_TRACE(c.note);
            TempDir tmp;
            FakeBin bin(tmp / "bin");
            for (const auto& p : c.fakes) {
                bin.add(p);
            }
            DiskTree t;
            t.add_disk("sda", 8, 0, 3);
            t.add_disk("nvme0n1", 259, 0, 3);
            // Only sda is resized; nvme0n1 keeps the size add_disk gave it.
            t.resize("sda", c.sda_bytes);
            // With the search path checked through the probe, a missing program is named before
            // anything runs rather than failing at spawn.
            t.use_search_path();
            PartitionArgs args{
                {"/dev/sda", "/dev/nvme0n1"}, authorised, c.esp_size, "vorlune-esp", c.esp_serials};
            auto ran = run_in_process(args, false, bin, serial_table, t.probe());
            ASSERT_FALSE(ran.result.has_value());
            EXPECT_EQ(ran.result.error().message(), c.message);
            EXPECT_EQ(ran.out, "");
            EXPECT_TRUE(ran.log.empty());
            EXPECT_TRUE(bin.calls().empty());
        }
    }
}

// A bare name is the device node under /dev, in the programs' arguments and
// in the outcome, never a file in the working directory.
TEST(PartitionCli, BareNamesAreDeviceNodes) {
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    for (const char* p : {"sgdisk", "mdadm", "wipefs", "mkfs.vfat"}) {
        bin.add(p);
    }
    // Copies the shared free host probe into the grammar built for this run.
    auto probe = free_host();
    // The support library's in-process runner, not the local one: it parses a real command line
    // through add_partition, with the serial table and PATH set to the fakes.
    auto r = vl::test::run_in_process(
        [&](CLI::App& root, vl::cli::Registry& reg) {
            vl::cli::add_partition(root, reg, probe, serial_table);
        },
        {"partition", "--wipe", "sda"}, bin.path_only());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("partitioned 1 disk(s)\n  /dev/sda\nESP array: "
                                  "/dev/md/vorlune-esp (members: /dev/sda2)\n"))
        << r.out;
    auto calls = bin.calls();
    ASSERT_FALSE(calls.empty());
    // The bare "sda" reached sgdisk as /dev/sda, and zapping is the first change made.
    EXPECT_EQ(calls.front(), (Argv{"sgdisk", "--zap-all", "/dev/sda"}));
    for (const auto& call : calls) {
        for (const auto& arg : call) {
            // No argument is the bare name, alone or at the end of a joined argument, so nothing
            // could resolve to a file in the working directory.
            EXPECT_FALSE(arg == "sda" || arg.ends_with(" sda")) << vl::process::join(call);
        }
    }
}

} // namespace
