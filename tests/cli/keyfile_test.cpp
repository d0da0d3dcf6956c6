// The keyfile command from end to end, with passphrases piped on standard
// input: prompts in order, dry-run outputs and hints, parse errors, and the
// passphrase subcommands on a real LUKS1 container made by cryptsetup.
#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "keyfile/luks_tools.hpp"
#include "support/loopdev.hpp"
#include "support/support.hpp"

namespace vl::test {
namespace {

// Log lines with their time stamp replaced by "<t>".
std::string untimed(const std::string& out) {
    // Static so the pattern is compiled once for all tests. It matches a UTC time stamp with six
    // fractional digits and a trailing Z, as the log prints it. Every match becomes "<t>", so
    // expected output can be written as fixed text.
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
    return std::regex_replace(out, stamp, "<t>");
}

// Wraps run_cli: the given text becomes the child's standard input, one line per prompt. When
// path_env is set, PATH is replaced by exactly that string rather than extended, so the CLI finds
// external programs only there. Without it the environment is left as RunOptions sets it by
// default.
RunResult cli(const std::vector<std::string>& args, const std::string& input,
              const std::optional<std::string>& path_env = std::nullopt) {
    RunOptions o;
    o.stdin_data = input;
    if (path_env) {
        o.env["PATH"] = *path_env;
    }
    return run_cli(args, o);
}

// A LUKS1 container of the test's own with "daily" in slot 0 (fast key derivation).
struct RealContainer {
    // Declared before path because members are initialised in declaration order, and path is built
    // from tmp.
    TempDir tmp;
    std::string path = (tmp / "keyfile.luks").string();
    // cryptsetup reads the key from standard input through "--key-file -" and takes the input as
    // given. That is why "daily" has no trailing newline: the passphrase is exactly those five
    // bytes. EXPECT rather than ASSERT lets the test go on and report its own failures too.
    RealContainer() {
        make_blank(path);
        RunOptions o;
        o.stdin_data = "daily";
        auto r = run({"cryptsetup", "luksFormat", "--type", "luks1", "--batch-mode",
                      "--pbkdf-force-iterations", "1000", "--key-file", "-", path},
                     o);
        EXPECT_EQ(r.status, 0) << r.err;
    }
};

// A data disk: a loop device over a file of the test's own, blank or a LUKS1
// disk whose slot 0 opens with "disk" (fast key derivation).
struct LoopDisk {
    TempDir tmp;
    // Declared before dev so the string already exists when LoopDevice::scratch writes its reason
    // into it. If dev were declared first, scratch would write into an unconstructed string.
    std::string why;
    // The backing file is 8u << 20 bytes, that is 8 MiB. dev stays empty when no loop device can
    // be set up.
    std::optional<LoopDevice> dev = LoopDevice::scratch(tmp / "disk.img", 8u << 20, why);
    explicit LoopDisk(bool luks) {
        // The disk is formatted only if a device was actually created. When dev is empty the test
        // later skips through SKIP_WITHOUT_LOOP instead of failing here.
        if (dev && luks) {
            RunOptions o;
            o.stdin_data = "disk";
            auto r = run({"cryptsetup", "luksFormat", "--type", "luks1", "--batch-mode",
                          "--pbkdf-force-iterations", "1000", "--key-file", "-", dev->node()},
                         o);
            EXPECT_EQ(r.status, 0) << r.err;
        }
    }
    // Dereferences dev without a check, so call it only after SKIP_WITHOUT_LOOP has confirmed the
    // device exists.
    const std::string& node() const { return dev->node(); }
};

// Must be used directly in a test body, because GTEST_SKIP returns from the enclosing function. It
// checks for cryptsetup first, then for the loop device, and names the reason for a missing
// device.
#define SKIP_WITHOUT_LOOP(disk)                                                                    \
    SKIP_WITHOUT_CRYPTSETUP();                                                                     \
    if (!(disk).dev) {                                                                             \
        GTEST_SKIP() << "no loop device: " << (disk).why;                                          \
    }

TEST(KeyfileCli, EnrollDryRunPromptsTwiceAndHints) {
    RealContainer c;
    LoopDisk d(true);
    SKIP_WITHOUT_LOOP(d);
    const std::string& kf = c.path;
    // A third line, "left", is supplied on purpose. The dry run must still succeed with exactly
    // the expected output, which shows enroll reads only its two prompts: container, then disk.
    auto r = cli({"keyfile", "enroll", d.node(), "--keyfile", kf}, "daily\ndisk\nleft\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The planned luksAddKey shows "<new-key=keyfile-mapper>" instead of key material. The outcome
    // line and the --confirm hint follow it; the hint is separated by a blank line.
    EXPECT_EQ(untimed(r.out), "<t>  INFO [dry-run] cryptsetup luksAddKey  " + d.node() +
                                  " <new-key=keyfile-mapper>\n"
                                  "enrolled keyfile " +
                                  kf + " into " + d.node() +
                                  " (dry-run)\n"
                                  "\nPass --confirm to actually enroll.\n");
    // The container passphrase was piped in, so searching the output for it checks that no prompt
    // echo or log line leaks it.
    EXPECT_EQ(r.out.find("daily"), std::string::npos) << "no secret in the output";
}

TEST(KeyfileCli, EnrollDryRunJson) {
    RealContainer c;
    LoopDisk d(true);
    SKIP_WITHOUT_LOOP(d);
    const std::string& kf = c.path;
    // --json is a global flag and goes before the subcommand. --slot 3 appears in the planned
    // command as "--key-slot 3". In the JSON, "formatted" is false because --init was not given.
    auto r = cli({"--json", "keyfile", "enroll", d.node(), "--keyfile", kf, "--slot", "3"},
                 "daily\ndisk\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(untimed(r.out), "<t>  INFO [dry-run] cryptsetup luksAddKey --key-slot 3  " +
                                  d.node() +
                                  " <new-key=keyfile-mapper>\n"
                                  "{\n  \"disk\": \"" +
                                  d.node() + "\",\n  \"keyfile\": \"" + kf +
                                  "\",\n  \"slot\": 3,\n  \"formatted\": false,\n  "
                                  "\"dry_run\": true\n}\n"
                                  "\nPass --confirm to actually enroll.\n");
}

TEST(KeyfileCli, EnrollPromptsInOrder) {
    TempDir tmp;
    std::string kf = (tmp / "k.luks").string();
    // The file only has to exist and is never opened as LUKS. Each case fails earlier, either on a
    // prompt or on the missing disk, or points --keyfile at another path.
    write_file(kf, "x");
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        std::string input;
        int status;
        std::string err;
    };
    // Each case supplies one line fewer than, or just as many lines as, the step it targets needs.
    // The error then names the step the CLI reached: no input fails at 'keyfile'; one line fails
    // at 'existing disk'. With --init, one line is enough to get past the prompts to the disk
    // check. Two lines plus an absent container show that the container is checked only after both
    // prompts.
    const Case cases[] = {
        {"keyfile is asked first",
         {},
         "",
         1,
         "vorlune-install: no passphrase on stdin (expected one for 'keyfile')\n"},
        {"then the existing disk passphrase",
         {},
         "kf\n",
         1,
         "vorlune-install: no passphrase on stdin (expected one for 'existing disk')\n"},
        {"--init asks once",
         {"--init"},
         "kf\n",
         1,
         "vorlune-install: " + (tmp / "no-disk").string() + " does not exist\n"},
        {"the container is checked after the prompts",
         {"--keyfile", (tmp / "absent").string()},
         "kf\nd\n",
         1,
         "vorlune-install: keyfile container " + (tmp / "absent").string() + " does not exist\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"keyfile", "enroll", (tmp / "no-disk").string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // The default --keyfile is added only when a case does not bring its own, so the "absent"
        // case keeps its path. Adding both would give the option twice.
        if (std::find(args.begin(), args.end(), "--keyfile") == args.end()) {
            args.insert(args.end(), {"--keyfile", kf});
        }
        auto r = cli(args, c.input);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

TEST(KeyfileCli, EnrollInitWithSlotDryRunText) {
    RealContainer c;
    LoopDisk d(false);
    SKIP_WITHOUT_LOOP(d);
    const std::string& kf = c.path;
    // Only the container passphrase is piped. With --init nothing on the disk has to be unlocked,
    // so there is no second prompt.
    auto r =
        cli({"keyfile", "enroll", d.node(), "--keyfile", kf, "--init", "--slot", "1"}, "daily\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // The outcome still reports "(slot 1)", even though the next test shows the CLI warns that
    // --init ignores the slot.
    EXPECT_NE(r.out.find("enrolled keyfile " + kf + " into " + d.node() +
                         " (slot 1) [fresh luksFormat] (dry-run)\n"),
              std::string::npos)
        << r.out;
    // The planned format writes the keyfile payload through "<keyfile-mapper>" as a 32-byte key,
    // matching "--keyfile-size 32". The other luksFormat parameters are fixed by the CLI, not
    // taken from options.
    EXPECT_NE(untimed(r.out).find(
                  "<t>  INFO [dry-run] cryptsetup luksFormat --type luks1 --cipher aes-xts-plain64 "
                  "--key-size 512 --hash sha512 --iter-time 5000 --key-file <keyfile-mapper> "
                  "--keyfile-size 32 " +
                  d.node() + "\n"),
              std::string::npos)
        << r.out;
}

// Every event of a dry run, in order: the warning, the plan under its own log
// target, the outcome.
TEST(KeyfileCli, DryRunEventsInOrderAtDebugLevel) {
    RealContainer c;
    LoopDisk blank(false);
    LoopDisk luks(true);
    SKIP_WITHOUT_LOOP(blank);
    SKIP_WITHOUT_LOOP(luks);
    const std::string& kf = c.path;
    RunOptions o;
    // Turns every log target off except vorlune::install, at debug. Even at debug level the
    // expected output is exactly three lines, so nothing else may log under that target during a
    // dry run.
    o.env["VORLUNE_LOG"] = "off,vorlune::install=debug";
    // The same options are reused for the rotate run below. The single line serves as its
    // container passphrase too.
    o.stdin_data = "daily\n";
    auto r =
        run_cli({"keyfile", "enroll", blank.node(), "--keyfile", kf, "--init", "--slot", "1"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(
        untimed(r.out),
        "<t>  WARN --slot 1 has no effect with --init: luksFormat puts the keyfile in slot 0\n"
        "<t>  INFO [dry-run] cryptsetup luksFormat --type luks1 --cipher aes-xts-plain64 "
        "--key-size 512 --hash sha512 --iter-time 5000 --key-file <keyfile-mapper> "
        "--keyfile-size 32 " +
            blank.node() + "\n" + "enrolled keyfile " + kf + " into " + blank.node() +
            " (slot 1) [fresh luksFormat] (dry-run)\n"
            "\nPass --confirm to actually enroll.\n");
    // Only the filter changes; stdin_data is still "daily\n".
    o.env["VORLUNE_LOG"] = "off,vorlune::install=info";
    r = run_cli({"keyfile", "rotate", kf, "--disk", luks.node()}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The planned order is: add the new key to the disk while it is still unlocked by the old one,
    // then overwrite the container payload, then remove the old key. A disk always keeps one
    // working slot between the steps.
    EXPECT_EQ(untimed(r.out), "<t>  INFO [dry-run] cryptsetup luksAddKey " + luks.node() +
                                  " <new-key> --key-file <old-key>\n"
                                  "<t>  INFO [dry-run] overwrite " +
                                  kf +
                                  " payload with a fresh 32-byte key\n"
                                  "<t>  INFO [dry-run] cryptsetup luksRemoveKey " +
                                  luks.node() +
                                  " <old-key>\n"
                                  "rotated " +
                                  kf +
                                  " (1 disk re-enrolled) (dry-run)\n"
                                  "\nPass --confirm to actually rotate the keyfile + re-enroll "
                                  "the disks.\n");
}

TEST(KeyfileCli, EnrollDefaultContainerPath) {
    // A real container at the default path would change the outcome from "does not exist".
    // Skipping avoids asserting against that machine's state.
    if (fs::exists("/etc/vorlune/keyfile.luks")) {
        GTEST_SKIP() << "this machine has a real container at the default path";
    }
    // The disk path is never touched: the run stops at the missing default container after reading
    // both passphrases.
    auto r = cli({"keyfile", "enroll", "/dev/sdb3"}, "kf\nd\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "vorlune-install: keyfile container /etc/vorlune/keyfile.luks does not exist\n");
}

TEST(KeyfileCli, EnrollConfirmConsumesBothLinesAndStopsAtTheContainer) {
    SKIP_WITHOUT_CRYPTSETUP();
    // With device-mapper the container would really be activated and the run would go further.
    // This test needs the open to fail.
    if (have_device_mapper()) {
        GTEST_SKIP() << "device-mapper present: the container would really open";
    }
    RealContainer c;
    LoopDisk d(true);
    SKIP_WITHOUT_LOOP(d);
    // The fake cryptsetup goes first on a PATH of its own. Any data-disk command the CLI starts
    // would be recorded by bin.calls() instead of running.
    FakeBin bin(c.tmp / "bin");
    bin.add("cryptsetup");
    auto r = cli({"keyfile", "enroll", d.node(), "--keyfile", c.path, "--confirm"}, "daily\ndisk\n",
                 bin.path_only());
    EXPECT_EQ(r.status, 1);
    // The prefix names the step ("open keyfile <path>"). The library's own detail follows
    // "activate: " and is not pinned down.
    EXPECT_TRUE(r.err.starts_with("vorlune-install: open keyfile " + c.path +
                                  ": cryptsetup operation failed: activate: "))
        << r.err;
    EXPECT_TRUE(bin.calls().empty()) << "no data-disk command after a failed open";
    // Only the library's own complaints are logged; nothing is printed as an outcome.
    EXPECT_EQ(r.out.find("enrolled"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("daily"), std::string::npos) << r.out;
}

TEST(KeyfileCli, RotateNeedsADiskAfterThePrompt) {
    TempDir tmp;
    std::string kf = (tmp / "k.luks").string();
    write_file(kf, "x");
    // With no input the prompt fails first, before any check on disks or on the file.
    auto r = cli({"keyfile", "rotate", kf}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vorlune-install: no passphrase on stdin (expected one for 'keyfile')\n");
    // With a passphrase and --confirm, the missing --disk is reported and nothing is printed on
    // standard output.
    r = cli({"keyfile", "rotate", kf, "--confirm"}, "kf\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vorlune-install: rotate needs at least one --disk to re-enroll\n");
    EXPECT_EQ(r.out, "");
}

TEST(KeyfileCli, RotateDryRun) {
    RealContainer c;
    LoopDisk d1(true);
    LoopDisk d2(true);
    SKIP_WITHOUT_LOOP(d1);
    SKIP_WITHOUT_LOOP(d2);
    const std::string& kf = c.path;
    auto r = cli({"keyfile", "rotate", kf, "--disk", d1.node(), "--disk", d2.node()}, "daily\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string a = d1.node();
    const std::string b = d2.node();
    // Adds run in the order the --disk options were given. The payload is overwritten once, then
    // removals follow in the same order. The count "2 disks" uses the plural, while the
    // single-disk run above says "1 disk".
    EXPECT_EQ(untimed(r.out),
              "<t>  INFO [dry-run] cryptsetup luksAddKey " + a +
                  " <new-key> --key-file <old-key>\n"
                  "<t>  INFO [dry-run] cryptsetup luksAddKey " +
                  b +
                  " <new-key> --key-file <old-key>\n"
                  "<t>  INFO [dry-run] overwrite " +
                  kf +
                  " payload with a fresh 32-byte key\n"
                  "<t>  INFO [dry-run] cryptsetup luksRemoveKey " +
                  a + " <old-key>\n<t>  INFO [dry-run] cryptsetup luksRemoveKey " + b +
                  " <old-key>\n"
                  "rotated " +
                  kf +
                  " (2 disks re-enrolled) (dry-run)\n"
                  "\nPass --confirm to actually rotate the keyfile + re-enroll the disks.\n");
    r = cli({"--json", "keyfile", "rotate", kf, "--disk", a}, "daily\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // ends_with is used because the dry-run log lines come before the JSON on the same stream.
    EXPECT_TRUE(
        r.out.ends_with("{\n  \"path\": \"" + kf +
                        "\",\n  \"disks_reenrolled\": 1,\n  \"dry_run\": true\n}\n"
                        "\nPass --confirm to actually rotate the keyfile + re-enroll the disks.\n"))
        << r.out;
}

// A dry run fails where the real run would, with the same message and exit
// status, and prints no outcome; no data-disk command runs either way. Where
// the real run would need device-mapper to get as far, only the dry run is run.
TEST(KeyfileCli, DryRunFailsWhereTheRealRunWould) {
    RealContainer c;
    LoopDisk luks(true);
    SKIP_WITHOUT_LOOP(luks);
    FakeBin bin(c.tmp / "bin");
    bin.add("cryptsetup");
    const std::string plain = (c.tmp / "plain").string();
    // 4096 bytes of 'p': a regular file that holds no LUKS header, used where a block device is
    // expected.
    write_file(plain, std::string(4096, 'p'));
    const std::string missing = (c.tmp / "missing").string();
    const std::string& kf = c.path;
    const std::string& disk = luks.node();
    // Shared by both wrong-container-passphrase cases, so enroll and rotate are held to one
    // message.
    const std::string refused = "cryptsetup operation failed: activate: no key slot of " + kf +
                                " opens with this passphrase";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        std::string err;
        bool real_too; // the real run gets as far without device-mapper
    };
    const Case cases[] = {
        {"enroll: a wrong container passphrase",
         {"keyfile", "enroll", disk, "--keyfile", kf},
         "wrong\ndisk\n",
         "open keyfile " + kf + ": " + refused,
         false},
        {"enroll: a disk that does not exist",
         {"keyfile", "enroll", missing, "--keyfile", kf},
         "daily\ndisk\n",
         missing + " does not exist",
         true},
        {"enroll: a disk that is not a block device",
         {"keyfile", "enroll", plain, "--keyfile", kf},
         "daily\ndisk\n",
         plain + " is not a block device",
         true},
        {"enroll: --slot 40",
         {"keyfile", "enroll", disk, "--keyfile", kf, "--slot", "40"},
         "daily\ndisk\n",
         disk + " has no key slot 40 (its slots are 0-7)",
         true},
        {"enroll: --init on a disk that already holds LUKS",
         {"keyfile", "enroll", disk, "--keyfile", kf, "--init"},
         "daily\n",
         disk + " already holds a LUKS header; refusing to format it (without --init the key is "
                "added to it)",
         true},
        {"enroll: a wrong existing disk passphrase",
         {"keyfile", "enroll", disk, "--keyfile", kf},
         "daily\nwrong\n",
         "check " + disk + ": cryptsetup operation failed: activate: no key slot of " + disk +
             " opens with this passphrase",
         true},
        {"rotate: a wrong container passphrase",
         {"keyfile", "rotate", kf, "--disk", disk},
         "wrong\n",
         "open keyfile " + kf + ": " + refused,
         false},
        {"rotate: the same disk twice",
         {"keyfile", "rotate", kf, "--disk", disk, "--disk", disk},
         "daily\n",
         disk + " is named twice",
         true},
        {"rotate: a disk that is not a block device",
         {"keyfile", "rotate", kf, "--disk", plain},
         "daily\n",
         plain + " is not a block device",
         true},
        {"rekey: a wrong current secret",
         {"keyfile", "rekey", kf},
         "wrong\nfresh\nfresh\n",
         "the current secret does not open " + kf + ": " + refused,
         true},
    };
    // A header dump taken before all runs. Comparing it afterwards shows that no case, dry or
    // real, changed the disk's key slots.
    const std::string before = luks_dump(disk);
    for (const auto& k : cases) {
        // Each case runs as a dry run first, then with --confirm only when real_too is set. The
        // real run would otherwise need device-mapper to reach the same check.
        for (bool confirm : {false, true}) {
            if (confirm && !k.real_too) {
                continue;
            }
            // Names the case and mode in any failure message raised inside this scope.
            SCOPED_TRACE(std::string(k.what) + (confirm ? ", real run" : ", dry run"));
            auto args = k.args;
            if (confirm) {
                args.push_back("--confirm");
            }
            // All runs share the fake-only PATH, so no data-disk cryptsetup command runs for real
            // in any case.
            auto r = cli(args, k.input, bin.path_only());
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "vorlune-install: " + k.err + "\n");
            EXPECT_EQ(r.out, "");
            // Checked after every run: no failure may reach a data-disk command.
            EXPECT_TRUE(bin.calls().empty());
        }
    }
    EXPECT_EQ(luks_dump(disk), before);
    // The container itself must also be unchanged: slot 0 still opens with "daily".
    EXPECT_TRUE(opens_slot(kf, 0, "daily"));
}

TEST(KeyfileCli, ParseErrors) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    // Parse-level slot limits are 0-255: 300, -1 and 256 are rejected here, while 9 passes parsing
    // and fails later (see PasswdSlotNineFailsAfterThePrompts). "--slot=-1" uses the = form so the
    // value is attached to the option rather than read as another flag.
    const Case cases[] = {
        {"slot above 255", {"keyfile", "passwd", "/k", "--slot", "300"}},
        {"negative slot", {"keyfile", "add-recovery", "/k", "--slot=-1"}},
        {"non-numeric slot", {"keyfile", "enroll", "/dev/x", "--slot", "a"}},
        {"retire slot too large", {"keyfile", "rekey", "/k", "--retire-slot", "256"}},
        {"missing positional", {"keyfile", "rotate"}},
        {"missing disk", {"keyfile", "enroll"}},
        {"option of another subcommand", {"keyfile", "passwd", "/k", "--confirm"}},
    };
    for (const auto& c : cases) {
        auto r = cli(c.args, "");
        // Parse errors exit with 2, unlike runtime failures, which exit with 1. The usage text
        // goes to standard error, which is printed on failure.
        EXPECT_EQ(r.status, 2) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.what;
    }
}

TEST(KeyfileCli, HelpTexts) {
    // Only the first help call has its exit status checked. The others are checked by substring,
    // so wording around those phrases may change freely.
    auto r = cli({"keyfile", "rekey", "--help"}, "");
    EXPECT_EQ(r.status, 0);
    for (const char* s :
         {"RETIRE_SLOT", "The slot to retire (e.g. the bootstrap slot 0)", "NEW_SLOT",
          "The free slot the new secret lands in",
          "Authorize the destructive rekey. Default is dry-run", "Remote-safe slot overwrite"}) {
        EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    }
    r = cli({"keyfile", "enroll", "--help"}, "");
    for (const char* s :
         {"DISK", "The LUKS data disk (e.g. /dev/nvme0n1p3)", "/etc/vorlune/keyfile.luks",
          "Requested slot on the data disk. cryptsetup picks if omitted", "--init", "--confirm"}) {
        EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    }
    r = cli({"keyfile", "--help"}, "");
    for (const char* s :
         {"create", "enroll", "add-recovery", "enroll-automation", "passwd", "rekey", "rotate"}) {
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
    }
}

TEST(KeyfileCli, RekeyDryRunPromptsLikeTheRealRun) {
    SKIP_WITHOUT_CRYPTSETUP();
    RealContainer c;
    // With no input the first prompt fails, and it is named by its full label.
    auto r = cli({"keyfile", "rekey", c.path}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vorlune-install: no passphrase on stdin (expected one for 'current (slot "
                     "being retired)')\n");
    // Three lines: the current secret, then the new one twice. The dry run defaults to new slot 2
    // and retired slot 0, and states that the payload is kept.
    r = cli({"keyfile", "rekey", c.path}, "daily\nfresh\nfresh\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "rekeyed " + c.path +
                         ": new secret in slot 2, retired slot 0 (dry-run) (payload unchanged)\n"
                         "\nPass --confirm to actually rekey (add slot 2, retire slot 0).\n");
    // --new-slot 5 replaces the default 2 in both the JSON and the hint.
    r = cli({"--json", "keyfile", "rekey", c.path, "--new-slot", "5"}, "daily\nfresh\nfresh\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"path\": \"" + c.path +
                         "\",\n  \"new_slot\": 5,\n  \"retired_slot\": 0,\n  \"dry_run\": true\n}\n"
                         "\nPass --confirm to actually rekey (add slot 5, retire slot 0).\n");
    // After both dry runs, slot 0 still opens with the old secret and slot 2 has not been written.
    EXPECT_TRUE(opens_slot(c.path, 0, "daily"));
    EXPECT_FALSE(opens_slot(c.path, 2, "fresh"));
}

TEST(KeyfileCli, PassphraseSubcommandsOnARealContainer) {
    SKIP_WITHOUT_CRYPTSETUP();
    RealContainer c;
    // Each passphrase subcommand reads an existing passphrase, then the new one twice. With no
    // --slot given, the new key landed in slot 1 here.
    auto r = cli({"keyfile", "add-recovery", c.path}, "daily\nrec\nrec\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "added recovery key in slot 1 of " + c.path + "\n");
    EXPECT_TRUE(opens_slot(c.path, 1, "rec"));

    // The existing passphrase can be that of any slot: the recovery key from slot 1 authorises
    // this one. The automation key lands in slot 2.
    r = cli({"--json", "keyfile", "enroll-automation", c.path}, "rec\nauto\nauto\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"path\": \"" + c.path + "\",\n  \"slot\": 2\n}\n");
    EXPECT_TRUE(opens_slot(c.path, 2, "auto"));

    // passwd without --slot changes slot 0. The old passphrase stops opening it.
    r = cli({"keyfile", "passwd", c.path}, "daily\nnew-daily\nnew-daily\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "changed passphrase in slot 0 of " + c.path + "\n");
    EXPECT_TRUE(opens_slot(c.path, 0, "new-daily"));
    EXPECT_FALSE(opens_slot(c.path, 0, "daily"));

    // The automation passphrase authorises adding a key to the explicitly requested slot 5.
    r = cli({"keyfile", "add-recovery", c.path, "--slot", "5"}, "auto\nfive\nfive\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(opens_slot(c.path, 5, "five"));
}

TEST(KeyfileCli, PasswdSlotNineFailsAfterThePrompts) {
    SKIP_WITHOUT_CRYPTSETUP();
    RealContainer c;
    // Slot 9 passes parsing, but the range check comes after all prompts, so one line fails at the
    // 'new' prompt.
    auto r = cli({"keyfile", "passwd", c.path, "--slot", "9"}, "daily\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vorlune-install: no passphrase on stdin (expected one for 'new')\n");
    // With all three lines the LUKS1 limit of 0-7 is reported, and slot 0 is left as it was.
    r = cli({"keyfile", "passwd", c.path, "--slot", "9"}, "daily\nx\nx\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vorlune-install: slot must be 0-7\n");
    EXPECT_TRUE(opens_slot(c.path, 0, "daily"));
}

// What is wrong, in words, behind the prefix that names the operation; the
// container is left as it was.
TEST(KeyfileCli, FailuresSayWhatIsWrong) {
    SKIP_WITHOUT_CRYPTSETUP();
    RealContainer c;
    // Occupies slot 2 with "auto" and leaves slot 1 empty. The cases below rely on this layout:
    // passwd on slot 2 with the wrong passphrase, enroll-automation finding slot 2 taken, and the
    // slot-1 check at the end.
    ASSERT_EQ(cli({"keyfile", "add-recovery", c.path, "--slot", "2"}, "daily\nauto\nauto\n").status,
              0);
    const std::string missing = (c.tmp / "absent.luks").string();
    const std::string plain = (c.tmp / "plain").string();
    write_file(plain, std::string(4096, 'p'));
    const std::string failed = "vorlune-install: cryptsetup operation failed: ";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        std::string err;
    };
    // Every message is the common "cryptsetup operation failed: " prefix, followed by the step
    // (for example "add recovery slot 1" or "change slot 5") and the specific reason. The
    // enroll-automation case reuses the "add recovery slot 2" step name. The missing-container
    // cases show the dry-run rekey reporting the same as passwd.
    const Case cases[] = {
        {"an existing passphrase that opens no slot",
         {"keyfile", "add-recovery", c.path},
         "wrong\nr\nr\n",
         failed + "add recovery slot 1: no key slot of " + c.path + " opens with this passphrase"},
        {"passwd with a passphrase of another slot",
         {"keyfile", "passwd", c.path, "--slot", "2"},
         "daily\nn\nn\n",
         failed + "change slot 2: key slot 2 of " + c.path + " does not open with this passphrase"},
        {"passwd on an empty slot",
         {"keyfile", "passwd", c.path, "--slot", "5"},
         "daily\nn\nn\n",
         failed + "change slot 5: key slot 5 of " + c.path + " is empty"},
        {"the automation slot is taken",
         {"keyfile", "enroll-automation", c.path},
         "daily\na\na\n",
         failed + "add recovery slot 2: key slot 2 of " + c.path +
             " is in use; change it with `keyfile passwd --slot 2`"},
        {"a slot LUKS1 does not have",
         {"keyfile", "add-recovery", c.path, "--slot", "9"},
         "daily\nr\nr\n",
         failed + "add recovery slot 9: " + c.path + " has no key slot 9 (its slots are 0-7)"},
        {"a missing container",
         {"keyfile", "passwd", missing},
         "x\nn\nn\n",
         failed + missing + " does not exist"},
        {"a missing container, dry-run rekey",
         {"keyfile", "rekey", missing},
         "x\nn\nn\n",
         failed + missing + " does not exist"},
        {"a file that is not LUKS",
         {"keyfile", "add-recovery", plain},
         "x\nr\nr\n",
         failed + "load: " + plain + " is not a LUKS device"},
    };
    for (const auto& k : cases) {
        auto r = cli(k.args, k.input);
        EXPECT_EQ(r.status, 1) << k.what;
        EXPECT_EQ(r.err, k.err + "\n") << k.what;
        EXPECT_EQ(r.out, "") << k.what;
    }
    // Both enabled slots still open with their passphrases. Slot 1 is not shown as enabled in the
    // LUKS1 dump, so the failed add-recovery wrote nothing.
    EXPECT_TRUE(opens_slot(c.path, 0, "daily"));
    EXPECT_TRUE(opens_slot(c.path, 2, "auto"));
    EXPECT_EQ(luks_dump(c.path).find("Key Slot 1: ENABLED"), std::string::npos);
}

// Opening the container for a data-disk command: a wrong passphrase, and a
// machine without device-mapper, say so; no data-disk command runs.
TEST(KeyfileCli, OpeningTheContainerSaysWhatIsWrong) {
    SKIP_WITHOUT_CRYPTSETUP();
    RealContainer c;
    FakeBin bin(c.tmp / "bin");
    bin.add("cryptsetup");
    LoopDisk d(true);
    SKIP_WITHOUT_LOOP(d);
    // The branch depends on the machine. With device-mapper the passphrase is actually tested, so
    // the wrong one is reported. The early return keeps the branch without device-mapper from
    // running as well.
    if (have_device_mapper()) {
        auto r = cli({"keyfile", "rotate", c.path, "--disk", d.node(), "--confirm"}, "wrong\n",
                     bin.path_only());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "vorlune-install: open keyfile " + c.path +
                             ": cryptsetup operation failed: activate: no key slot of " + c.path +
                             " opens with this passphrase\n");
        EXPECT_TRUE(bin.calls().empty()) << "no data-disk command after a failed open";
        return;
    }
    // Without device-mapper the library refuses before it tries the passphrase.
    auto r = cli({"keyfile", "enroll", d.node(), "--keyfile", c.path, "--confirm"}, "daily\ndisk\n",
                 bin.path_only());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vorlune-install: open keyfile " + c.path +
                         ": cryptsetup operation failed: activate: device-mapper is not available "
                         "(is the dm_mod module loaded?)\n");
    EXPECT_TRUE(bin.calls().empty()) << "no data-disk command after a failed open";
}

TEST(KeyfileCli, CreateRefusesAnExistingPathAfterThePrompt) {
    TempDir tmp;
    std::string kf = (tmp / "k.luks").string();
    write_file(kf, "mine");
    // The prompt comes before the existence check, so empty input fails on 'keyfile' even though
    // the path exists.
    auto r = cli({"keyfile", "create", kf}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vorlune-install: no passphrase on stdin (expected one for 'keyfile')\n");
    r = cli({"keyfile", "create", kf}, "pw\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vorlune-install: " + kf + " exists; refusing to overwrite\n");
    // The existing file's contents are untouched by the refused create.
    EXPECT_EQ(read_file(kf), "mine");
}

// A run that fails after creating its file removes it: the retry fails for
// the same reason, not with "exists".
TEST(KeyfileCli, FailedCreateLeavesNoFile) {
    TempDir tmp;
    // tmp's path plus a raw 0xff byte: the CLI accepts the argument, and the library rejects it as
    // it is not valid UTF-8.
    const std::string kf = (tmp / "k\xff.luks").string(); // the library takes UTF-8 paths only
    // The byte offset of 0xff in the full path. The library's error reports this index, so the
    // expected text follows whatever length tmp's path has.
    const std::size_t bad_at = kf.find('\xff');
    // Two attempts. If the first left a file behind, the second would fail with "exists" instead
    // of the same UTF-8 error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = cli({"keyfile", "create", kf}, "pw\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fmt::format("vorlune-install: cryptsetup operation failed: Utf8 error "
                                     "occurred: invalid utf-8 sequence of 1 bytes from index {}\n",
                                     bad_at))
            << attempt;
        // The temporary directory must be empty after each attempt: the file the failed create
        // made has been removed.
        EXPECT_TRUE(fs::is_empty(tmp.path())) << attempt;
    }
}

} // namespace
} // namespace vl::test
