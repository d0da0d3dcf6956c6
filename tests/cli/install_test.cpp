// End-to-end runs of `install` and `vorlune list|promote|rollback` into temp
// boot and grub directories. Every run that may write uses a PATH of fake
// programs only, so no real GRUB generator can be reached.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include "support/esp_fixture.hpp"
#include "support/grub_check.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using vl::test::FakeBin;
using vl::test::read_file;
using vl::test::run_cli;
using vl::test::RunOptions;
using vl::test::TempDir;
using vl::test::write_file;

// The command line the CLI builds when neither --cmdline nor --mode is given; --mode replaces only
// its first key's value, and --cmdline text goes after it, trimmed and joined with a single space
// (the dry-run test passes " quiet " and expects this text followed by " quiet").
const std::string k_cmdline = "vorlune.mode=boot vorlune.config=/etc/vorlune/host.conf "
                              "vorlune.debug=0 console=ttyS0,115200 console=tty1";

// The fake blkid's whole output; the slot tests expect the UUID and the partition UUID to reappear
// in the snippet's comparisons, so changing either value changes those expectations.
const std::string k_blkid =
    "UUID=1A2B-3C4D\nTYPE=vfat\nPART_ENTRY_UUID=0b5c1e7a-3c2d-4e5f-8a9b-0c1d2e3f4a5b\n";

// A fresh temp tree for one test; each loop iteration builds its own so no run sees another's
// files. Members initialise in declaration order, so `t` must come before every member built from
// it.
struct Scene {
    TempDir t;
    // Holds the fake programs; its calls.log records every fake run, and tree() lists that log, so
    // a fake call shows up as a change to the tree.
    FakeBin fakes{t / "fakes"};
    std::string boot = (t / "boot").string();
    std::string grub = (t / "grub.d").string();
    std::string kernel = (t / "src" / "vmlinuz").string();
    std::string initramfs = (t / "src" / "initramfs.img").string();
    // Empty until mount_esp(); only tests of the slot form, which want the boot directory to be a
    // mount point, mount a tmpfs there.
    std::optional<vl::test::TmpfsMountPoint> esp;

    // Writes only the fakes' log and the two sources; nothing goes under `boot`, so a tmpfs
    // mounted there later hides nothing.
    Scene() {
        write_file(fakes.dir() / "calls.log", ""); // the fakes expect it to exist
        // Distinct short contents, so reading an installed file back shows which source it came
        // from.
        write_file(kernel, "kernel bytes");
        write_file(initramfs, "initramfs bytes");
        // The slot commands identify the ESP of the boot directory; here its
        // file system passes for an ESP partition.
        fakes.add("blkid", k_blkid);
    }
    // The boot directory as the slot form wants it: the mount point of its
    // file system (a tmpfs here, which the fake blkid passes for an ESP).
    void mount_esp() {
        // Mounts over `boot`; anything a test wants on the ESP must be written after this call, or
        // the mount hides it.
        esp.emplace(boot);
        // A fatal assertion here returns from mount_esp() only; the calling test keeps running,
        // and its later expectations then report the failures.
        ASSERT_TRUE(esp->ok()) << "mounting a tmpfs on " << boot << " needs root";
    }
    // The fixed leading options in this order, then `extra`, so a test's own options always follow
    // --grub-dir.
    std::vector<std::string> install(std::vector<std::string> extra) const {
        std::vector<std::string> args{"install",     "--kernel",   kernel,
                                      "--initramfs", initramfs,    "--boot-dir",
                                      boot,          "--grub-dir", grub};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // PATH holds only the fakes' directory: any program the CLI looks up by name is a fake or is
    // not found.
    RunOptions fake_path() const {
        RunOptions o;
        o.env["PATH"] = fakes.path_only();
        return o;
    }
    // Every path under the scene with its mode and content.
    std::string tree() const {
        // Covers the whole temp tree, sources and fake log included, so an equal result before and
        // after a run means no write and no fake call.
        std::string out;
        for (auto& e : fs::recursive_directory_iterator(t.path())) {
            // fs::status follows symlinks; the mode is the permission bits as a decimal number, so
            // 0644 prints as 420.
            auto perms = static_cast<unsigned>(fs::status(e.path()).permissions());
            // Directories get "/" as their content, which keeps them apart from empty files.
            out += fmt_entry(e.path(), perms, e.is_regular_file() ? read_file(e.path()) : "/");
        }
        return out;
    }
    // One line per path: path, decimal mode, content.
    static std::string fmt_entry(const fs::path& p, unsigned perms, const std::string& content) {
        return p.string() + " " + std::to_string(perms) + " " + content + "\n";
    }
};

// Only the permission bits, compared in the tests with octal literals such as 0644u.
unsigned mode_of(const std::string& p) {
    return static_cast<unsigned>(fs::status(p).permissions());
}

// `command -v` exits non-zero when the name resolves to nothing, so this is true only when the
// program is on the test's own PATH.
bool have(const std::string& program) {
    return vl::test::run({"sh", "-c", "command -v " + program}).status == 0;
}

// Full path of a system tool, for runs whose PATH holds only fakes.
std::string tool(const std::string& name) {
    // Looked up on the test process's PATH; the first output line is the path. A name not found is
    // returned unchanged, and a run whose PATH holds only fakes will then fail to start it.
    auto r = vl::test::run({"sh", "-c", "command -v " + name});
    return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : name;
}

// Runs `true` inside a new private mount namespace; a non-zero status means such a namespace
// cannot be made here, and the tests that need one skip.
bool can_unshare() {
    return vl::test::run({"unshare", "-m", "--propagation", "private", "true"}).status == 0;
}

// A run without --confirm prints its plan, writes nothing and runs no program.
TEST(InstallCli, DryRunPrintsThePlanAnEmptyLineAndTheHint) {
    Scene s;
    const std::string before = s.tree();
    // --cmdline " quiet " appears in the plan as the default line plus " quiet": the surrounding
    // spaces are dropped.
    auto r = run_cli(s.install({"--cmdline", " quiet "}), s.fake_path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              fmt::format("vorlune host install (dry-run):\n"
                          "  kernel    -> {boot}/vorlune-vmlinuz\n"
                          "  initramfs -> {boot}/vorlune-initramfs.img\n"
                          "  grub.d    -> {grub}/10_vorlune\n"
                          "  cmdline   :  {cmdline} quiet\n"
                          "  grub.cfg  :  NOT regenerated — run grub-mkconfig (e.g. update-grub)\n"
                          "\n"
                          "Pass --confirm to write /boot + the grub.d snippet.\n",
                          fmt::arg("boot", s.boot), fmt::arg("grub", s.grub),
                          fmt::arg("cmdline", k_cmdline)));
    // Equal trees prove that neither the boot nor the grub directory was created and the fake log
    // stayed empty.
    EXPECT_EQ(s.tree(), before);
    // No fake was run: without --regenerate-grub no GRUB generator is looked up.
    EXPECT_TRUE(s.fakes.calls().empty());
}

// With --confirm every planned file is written with fixed modes, and --memtest adds a second
// snippet.
TEST(InstallCli, ConfirmWritesFilesWithModes) {
    Scene s;
    write_file(s.t / "src" / "sig", "signature");
    // --mode rescue replaces the first key's value; the rest of the default line is kept, as the
    // expected plan shows.
    auto r = run_cli(s.install({"--signature", (s.t / "src" / "sig").string(), "--memtest",
                                "--mode", "rescue", "--confirm"}),
                     s.fake_path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, fmt::format(
                         "vorlune host install:\n"
                         "  kernel    -> {boot}/vorlune-vmlinuz\n"
                         "  initramfs -> {boot}/vorlune-initramfs.img\n"
                         "  signature -> {boot}/vorlune-initramfs.img.sig\n"
                         "  grub.d    -> {grub}/10_vorlune\n"
                         "  grub.d    -> {grub}/11_vorlune_memtest\n"
                         "  cmdline   :  vorlune.mode=rescue vorlune.config=/etc/vorlune/host.conf "
                         "vorlune.debug=0 console=ttyS0,115200 console=tty1\n"
                         "  grub.cfg  :  NOT regenerated — run grub-mkconfig (e.g. update-grub)\n",
                         fmt::arg("boot", s.boot), fmt::arg("grub", s.grub)));
    EXPECT_EQ(read_file(s.boot + "/vorlune-vmlinuz"), "kernel bytes");
    EXPECT_EQ(read_file(s.boot + "/vorlune-initramfs.img"), "initramfs bytes");
    EXPECT_EQ(read_file(s.boot + "/vorlune-initramfs.img.sig"), "signature");
    // Boot files get 0644 and the grub.d snippets 0755, whatever the sources' modes were.
    EXPECT_EQ(mode_of(s.boot + "/vorlune-vmlinuz"), 0644u);
    EXPECT_EQ(mode_of(s.boot + "/vorlune-initramfs.img"), 0644u);
    EXPECT_EQ(mode_of(s.boot + "/vorlune-initramfs.img.sig"), 0644u);
    EXPECT_EQ(mode_of(s.grub + "/10_vorlune"), 0755u);
    EXPECT_EQ(mode_of(s.grub + "/11_vorlune_memtest"), 0755u);
    // The mode reaches the snippet's linux line, right after the kernel path variable.
    EXPECT_NE(read_file(s.grub + "/10_vorlune").find("\tlinux $krel vorlune.mode=rescue "),
              std::string::npos);
    vl::test::expect_grub_parses(s.grub + "/10_vorlune");
    vl::test::expect_grub_parses(s.grub + "/11_vorlune_memtest");
    // No generator ran, since --regenerate-grub was not given.
    EXPECT_TRUE(s.fakes.calls().empty());
}

// Text from the command line that would run as shell or GRUB script, or
// split into two kernel words, is a usage error naming the character, and
// nothing is written, in both layouts.
TEST(InstallCli, HostileCmdlineAndModeAreUsageErrors) {
    // The tail of every --cmdline refusal: the character classes that are allowed.
    const std::string words = "words of letters, digits and - _ . , : = / + @ % separated by "
                              "spaces";
    // The same list for --mode, which must be a single word.
    const std::string word = "one word of letters, digits and - _ . , : = / + @ %";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // A marker file; each injection case would create it if its text ever reached a shell, so its
    // existence after a run means the text ran. A file left there by another run would fail the
    // check too.
    const std::string pwned = "/tmp/vorlune-test-PWNED";
    // Each case names the first offending character or word: "quiet; reboot" is refused for ";",
    // "quiet -- single" for the whole word "--", and a user vorlune.slot key for the key itself.
    const Case cases[] = {
        {{"--cmdline", "quiet $(touch " + pwned + ")"},
         "--cmdline: \"$\" is not allowed — the kernel command line takes " + words},
        {{"--cmdline", "quiet\nMENU\ntouch " + pwned},
         "--cmdline: \"\\n\" is not allowed — the kernel command line takes " + words},
        {{"--cmdline", "quiet; reboot"},
         "--cmdline: \";\" is not allowed — the kernel command line takes " + words},
        {{"--cmdline", "a }"},
         "--cmdline: \"}\" is not allowed — the kernel command line takes " + words},
        {{"--cmdline", "quiet #rest"},
         "--cmdline: \"#\" is not allowed — the kernel command line takes " + words},
        {{"--cmdline", "[[ x ]]"},
         "--cmdline: \"[\" is not allowed — the kernel command line takes " + words},
        {{"--cmdline", "quiet -- single"},
         "--cmdline: \"--\" is not allowed — the kernel hands every word after it to init, and "
         "the menu entry's own keys come after it"},
        {{"--cmdline", "vorlune.slot=B"},
         "--cmdline: \"vorlune.slot=B\" is not allowed — the menu entry sets vorlune.slot "
         "itself"},
        {{"--mode", "boot rd.break"}, "--mode: \" \" is not allowed — the mode is " + word},
        {{"--mode", ""}, "--mode: the mode is empty — it is " + word},
    };
    // Every case runs in both layouts, each on a fresh Scene.
    for (const auto& c : cases) {
        for (const std::vector<std::string>& layout :
             {std::vector<std::string>{}, std::vector<std::string>{"--slot", "inactive"}}) {
            // c.args[1] is the offending value, which names the trace.
            SCOPED_TRACE(c.args[1] + (layout.empty() ? " (single-slot)" : " (slot)"));
            Scene s;
            const std::string before = s.tree();
            std::vector<std::string> extra = c.args;
            extra.insert(extra.end(), layout.begin(), layout.end());
            extra.push_back("--confirm");
            // No ESP is mounted for the slot layout: the refusal comes before the boot directory
            // is looked at, and the unchanged tree shows blkid was never run.
            auto r = run_cli(s.install(extra), s.fake_path());
            // Status 2 marks a usage error; refusals found after parsing exit with 1.
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err + "\nRun with --help for more information.\n");
            EXPECT_EQ(s.tree(), before);
            EXPECT_FALSE(fs::exists(pwned));
        }
    }
}

// The dry-run JSON object lists its members in a fixed order and leaves out members whose files
// are not planned.
TEST(InstallCli, JsonMembersInOrderAndOmittedWhenAbsent) {
    Scene s;
    // Without --confirm the object ends with "dry_run": true.
    auto r = run_cli(s.install({"--json"}), s.fake_path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n"
                     "  \"kernel\": \"" +
                         s.boot +
                         "/vorlune-vmlinuz\",\n"
                         "  \"initramfs\": \"" +
                         s.boot +
                         "/vorlune-initramfs.img\",\n"
                         "  \"snippet\": \"" +
                         s.grub +
                         "/10_vorlune\",\n"
                         "  \"cmdline\": \"" +
                         k_cmdline +
                         "\",\n"
                         "  \"dry_run\": true\n"
                         "}\n");
    // With a signature its member sits between initramfs and snippet.
    write_file(s.t / "src" / "sig", "signature");
    r = run_cli(s.install({"--json", "--signature", (s.t / "src" / "sig").string()}),
                s.fake_path());
    EXPECT_NE(r.out.find("  \"initramfs\": \"" + s.boot +
                         "/vorlune-initramfs.img\",\n"
                         "  \"signature\": \"" +
                         s.boot +
                         "/vorlune-initramfs.img.sig\",\n"
                         "  \"snippet\""),
              std::string::npos)
        << r.out;
    // The memory tester's snippet follows the main one.
    r = run_cli(s.install({"--json", "--memtest"}), s.fake_path());
    // memtest_snippet sits right after snippet and before cmdline.
    EXPECT_NE(r.out.find("  \"snippet\": \"" + s.grub +
                         "/10_vorlune\",\n"
                         "  \"memtest_snippet\": \"" +
                         s.grub +
                         "/11_vorlune_memtest\",\n"
                         "  \"cmdline\""),
              std::string::npos)
        << r.out;
}

// The slot form's JSON puts the slot first, nests the planned state, and ends with the snippet and
// cmdline members, with no hint line.
TEST(InstallCli, SlotJsonIsOneObjectWithoutHint) {
    Scene s;
    // The slot form needs the boot directory to be a mount point.
    s.mount_esp();
    auto r = run_cli(s.install({"--slot", "inactive", "--json"}), s.fake_path());
    EXPECT_EQ(r.status, 0) << r.err;
    // On an empty ESP "inactive" picks A, and because no block exists yet the dry run plans to
    // mark A good.
    EXPECT_EQ(r.out, "{\n"
                     "  \"slot\": \"A\",\n"
                     "  \"kernel\": \"" +
                         s.boot +
                         "/vorlune/A/vmlinuz\",\n"
                         "  \"initramfs\": \"" +
                         s.boot +
                         "/vorlune/A/initramfs.img\",\n"
                         "  \"env\": \"" +
                         s.boot +
                         "/vorlune/vorlune.env\",\n"
                         "  \"adopted_legacy\": false,\n"
                         "  \"bootstrapped_good\": true,\n"
                         "  \"promoted\": false,\n"
                         "  \"state\": {\n"
                         "    \"good\": \"A\",\n"
                         "    \"trial\": null,\n"
                         "    \"try_left\": 0\n"
                         "  },\n"
                         "  \"dry_run\": true,\n"
                         "  \"snippet\": \"" +
                         s.grub +
                         "/10_vorlune\",\n"
                         "  \"cmdline\": \"" +
                         k_cmdline +
                         "\"\n"
                         "}\n");
    // The dry run wrote nothing onto the tmpfs.
    EXPECT_TRUE(fs::is_empty(s.boot));
}

// Walks one ESP through a first install, staging B, promote, list and rollback, checking what each
// step prints and leaves.
TEST(InstallCli, SlotRunsThroughTheWholeCycle) {
    Scene s;
    s.mount_esp();
    auto opts = s.fake_path();
    // First install bootstraps A.
    auto r = run_cli(s.install({"--slot", "inactive", "--confirm", "--version-tag", "v1"}), opts);
    // ASSERT stops the test here, since every later step depends on this install.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              fmt::format("vorlune slot install:\n"
                          "  kernel    -> {boot}/vorlune/A/vmlinuz\n"
                          "  initramfs -> {boot}/vorlune/A/initramfs.img\n"
                          "  grubenv   :  {boot}/vorlune/vorlune.env\n"
                          "  state     :  slot A is the first install — marked good\n"
                          "  grub.d    -> {grub}/10_vorlune\n"
                          "  cmdline   :  {cmdline} vorlune.slot=<A|B>\n"
                          "  grub.cfg  :  NOT regenerated — run grub-mkconfig (e.g. update-grub)\n",
                          fmt::arg("boot", s.boot), fmt::arg("grub", s.grub),
                          fmt::arg("cmdline", k_cmdline)));
    EXPECT_EQ(mode_of(s.boot + "/vorlune/A/vmlinuz"), 0644u);
    EXPECT_EQ(mode_of(s.grub + "/10_vorlune"), 0755u);
    // The menu text sits in a quoted heredoc, so the generator's shell does not expand the `$`
    // variables in it.
    EXPECT_NE(read_file(s.grub + "/10_vorlune").find("cat <<'MENU'"), std::string::npos);
    vl::test::expect_grub_parses(s.grub + "/10_vorlune");
    // Bound to the ESP that blkid described.
    EXPECT_NE(read_file(s.grub + "/10_vorlune")
                  .find("\tif [ \"$vldevuuid\" = \"1A2B-3C4D\" ]; then\n"
                        "\t\tprobe --set=vlpart --part-uuid \"$vldev\"\n"
                        "\tfi\n"
                        "\tif [ \"$vlpart\" = \"0b5c1e7a-3c2d-4e5f-8a9b-0c1d2e3f4a5b\" ]; then\n"),
              std::string::npos);

    // Dry run of the next stage: plan, empty line, hint.
    r = run_cli(s.install({"--slot", "b", "--promote"}), opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        fmt::format("vorlune slot install (dry-run):\n"
                    "  kernel    -> {boot}/vorlune/B/vmlinuz\n"
                    "  initramfs -> {boot}/vorlune/B/initramfs.img\n"
                    "  grubenv   :  {boot}/vorlune/vorlune.env\n"
                    "  state     :  trial armed — next boot tries slot B once, then reverts to A\n"
                    "  grub.d    -> {grub}/10_vorlune\n"
                    "  cmdline   :  {cmdline} vorlune.slot=<A|B>\n"
                    "  grub.cfg  :  NOT regenerated — run grub-mkconfig (e.g. update-grub)\n"
                    "\n"
                    "Pass --confirm to write the slot + the grub.d snippet.\n",
                    fmt::arg("boot", s.boot), fmt::arg("grub", s.grub),
                    fmt::arg("cmdline", k_cmdline)));
    // The dry run created no directory for B.
    EXPECT_FALSE(fs::exists(s.boot + "/vorlune/B"));

    // Staged without --promote: the block is left alone and the output names the promote command.
    r = run_cli(s.install({"--slot", "b", "--confirm"}), opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.out.find(
            "  state     :  staged only — promote with `vorlune-install vorlune promote B`\n"),
        std::string::npos);

    // Sizes round down to whole MiB, so the few-byte sources show 0; B has no version because no
    // --version-tag was given.
    r = run_cli({"vorlune", "list", "--boot-dir", s.boot}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "slot A: present [good]  size=0 MiB  version=v1\n"
                     "slot B: present  size=0 MiB  version=-\n");

    // Without --confirm promote only describes the trial it would arm.
    r = run_cli({"vorlune", "promote", "B", "--boot-dir", s.boot}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "trial armed (dry-run): next boot tries slot B (1 attempt(s)), reverting to "
                     "slot A on failure\n"
                     "Pass --confirm to write vorlune.env.\n");

    // The slot argument of promote is also accepted in lower case.
    r = run_cli({"vorlune", "promote", "b", "--boot-dir", s.boot, "--confirm"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "trial armed: next boot tries slot B (1 attempt(s)), reverting to slot A on failure\n");

    // --json goes before the subcommand; the nested state shows B on trial with one try left.
    r = run_cli({"--json", "vorlune", "list", "--boot-dir", s.boot}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.out.find(
            "\"state\": {\n    \"good\": \"A\",\n    \"trial\": \"B\",\n    \"try_left\": 1\n  }"),
        std::string::npos)
        << r.out;
    // The plain listing marks B as the trial and adds a trial line.
    r = run_cli({"vorlune", "list", "--boot-dir", s.boot}, opts);
    EXPECT_TRUE(r.out.ends_with(
        "slot B: present [trial]  size=0 MiB  version=-\ntrial: slot B (1 attempt(s) left)\n"))
        << r.out;

    // The rollback dry run prints the state it would write: A good, no trial.
    r = run_cli({"vorlune", "rollback", "--boot-dir", s.boot, "--json"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "{\n  \"state\": {\n    \"good\": \"A\",\n    \"trial\": null,\n    \"try_left\": 0\n  },\n"
        "  \"env\": \"" +
            s.boot + "/vorlune/vorlune.env\",\n  \"dry_run\": true\n}\n");
    r = run_cli({"vorlune", "rollback", "--boot-dir", s.boot, "--confirm"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "trial cleared: GRUB boots the known-good slot A\n");
    // The block stays 1024 bytes: a 25-byte header line, the 15-byte "vorlune_slot=A\n", and 984
    // '#' of padding. The trial keys are gone.
    EXPECT_EQ(read_file(s.boot + "/vorlune/vorlune.env"),
              "# GRUB Environment Block\nvorlune_slot=A\n" + std::string(1024 - 25 - 15, '#'));

    // Staging over the known-good slot is refused.
    r = run_cli(s.install({"--slot", "A", "--confirm"}), opts);
    // Exit status 1 with nothing on stdout: a refusal found after parsing.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "vorlune-install: slot A is the known-good slot; staging over it would leave no fallback "
        "(ADR 0009). Target the inactive slot, or `vorlune rollback` + re-point first.\n");
}

// Slot names outside A/B/inactive are runtime errors, while options that need --slot or a SLOT
// argument are usage errors.
TEST(InstallCli, BadSlotValuesAndParserRequirements) {
    Scene s;
    const std::string before = s.tree();
    // "INACTIVE" passes the parser and is refused with status 1 once the value is read.
    auto r = run_cli(s.install({"--slot", "INACTIVE", "--confirm"}), s.fake_path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorlune-install: bad slot \"INACTIVE\" (want A or B)\n");

    r = run_cli({"vorlune", "promote", "C", "--boot-dir", s.boot, "--confirm"}, s.fake_path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vorlune-install: bad slot \"C\" (want A or B)\n");

    // --promote and --version-tag without --slot are usage errors that name --slot.
    for (auto extra :
         {std::vector<std::string>{"--promote"}, std::vector<std::string>{"--version-tag", "x"}}) {
        r = run_cli(s.install(extra), s.fake_path());
        EXPECT_EQ(r.status, 2) << extra[0];
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("--slot"), std::string::npos) << r.err;
    }
    // promote without its slot argument is a usage error that names SLOT.
    r = run_cli({"vorlune", "promote", "--boot-dir", s.boot}, s.fake_path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("SLOT"), std::string::npos) << r.err;
    // None of the refusals above wrote anything.
    EXPECT_EQ(s.tree(), before);
}

// Without vorlune.env, promote and rollback refuse, each with its own message, and list still
// succeeds.
TEST(InstallCli, SlotCommandsWithoutABlock) {
    Scene s;
    fs::create_directories(s.boot);
    auto r = run_cli({"vorlune", "rollback", "--boot-dir", s.boot}, s.fake_path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vorlune-install: no vorlune.env — nothing to roll back\n");
    r = run_cli({"vorlune", "promote", "A", "--boot-dir", s.boot}, s.fake_path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vorlune-install: no vorlune.env — stage a slot first\n");
    // The JSON listing reports the block as absent, no good or trial slot, and both slots not
    // present with an empty role.
    r = run_cli({"vorlune", "list", "--boot-dir", s.boot, "--json"}, s.fake_path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out,
        "{\n  \"env_present\": false,\n  \"state\": {\n    \"good\": null,\n    \"trial\": null,\n"
        "    \"try_left\": 0\n  },\n  \"slots\": [\n    {\n      \"slot\": \"A\",\n      "
        "\"present\": false,\n"
        "      \"role\": \"\"\n    },\n    {\n      \"slot\": \"B\",\n      \"present\": false,\n"
        "      \"role\": \"\"\n    }\n  ]\n}\n");
}

// The help texts show the default paths, so these tests run without a PATH of fakes.
TEST(InstallCli, DefaultsShownInHelp) {
    auto r = run_cli({"install", "--help"});
    EXPECT_EQ(r.status, 0);
    for (std::string needle :
         {"/usr/share/vorlune/vorlune-vmlinuz", "/usr/share/vorlune/vorlune-initramfs.img",
          "/etc/grub.d", "A|B|inactive", "Authorize writing to /boot + /etc/grub.d"}) {
        EXPECT_NE(r.out.find(needle), std::string::npos) << needle;
    }
    // Each slot subcommand's help names /boot/efi as its default boot directory.
    for (std::string sub : {"list", "promote", "rollback"}) {
        r = run_cli({"vorlune", sub, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("/boot/efi"), std::string::npos) << sub;
    }
}

// With no options the sources default to /usr/share/vorlune; the run checks that the kernel exists
// even as a dry run, and exits 1 when it does not.
TEST(InstallCli, NoOptionsIsADryRunFromUsrShareVorlune) {
    // A real file there would make the run succeed, so the test is skipped on such a host.
    if (fs::exists("/usr/share/vorlune/vorlune-vmlinuz")) {
        GTEST_SKIP() << "this host has a real boot stage in /usr/share/vorlune";
    }
    TempDir t;
    FakeBin fakes(t / "fakes");
    RunOptions o;
    o.env["PATH"] = fakes.path_only();
    auto r = run_cli({"install"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorlune-install: kernel not found: /usr/share/vorlune/vorlune-vmlinuz\n");
}

// Checks which generator the CLI picks, how it calls it, and the grub.cfg it reports, in both
// layouts.
TEST(InstallCliRegen, EachGeneratorOnAPathOfFakes) {
    struct Case {
        std::vector<std::string> present; // fakes on PATH
        std::vector<std::string> call;
        std::string grub_cfg;
    };
    // Each case removes the preferred generator of the one before: update-grub wins over
    // grub-mkconfig, which wins over grub2-mkconfig, and only the chosen one is called.
    const Case cases[] = {
        {{"update-grub", "grub-mkconfig", "grub2-mkconfig"},
         {"update-grub"},
         "/boot/grub/grub.cfg"},
        {{"grub-mkconfig", "grub2-mkconfig"},
         {"grub-mkconfig", "-o", "/boot/grub/grub.cfg"},
         "/boot/grub/grub.cfg"},
        {{"grub2-mkconfig"},
         {"grub2-mkconfig", "-o", "/boot/grub2/grub.cfg"},
         "/boot/grub2/grub.cfg"},
    };
    for (const auto& c : cases) {
        for (bool ab : {false, true}) {
            Scene s;
            if (ab) {
                s.mount_esp();
            }
            for (const auto& p : c.present) {
                // Every fake prints the same line, so the output alone shows only that some
                // generator ran; the call log shows which.
                s.fakes.add(p, "generator says hi\n");
            }
            std::vector<std::string> extra{"--regenerate-grub", "--confirm"};
            if (ab) {
                extra.insert(extra.end(), {"--slot", "inactive"});
            }
            auto r = run_cli(s.install(extra), s.fake_path());
            ASSERT_EQ(r.status, 0) << r.err;
            // The slot form asks blkid about the ESP first.
            auto calls = s.fakes.calls();
            // The slot form also runs the fake blkid; those calls are dropped so both layouts
            // compare against the same single call.
            std::erase_if(calls, [&](const auto& call) { return ab && call[0] == "blkid"; });
            EXPECT_EQ(calls, std::vector<std::vector<std::string>>{c.call});
            // The generator's stdout comes before the CLI's own output.
            EXPECT_TRUE(r.out.starts_with("generator says hi\n")) << r.out; // its output is ours
            EXPECT_NE(r.out.find("  grub.cfg  :  regenerated at " + c.grub_cfg + "\n"),
                      std::string::npos)
                << r.out;
            EXPECT_TRUE(fs::exists(s.grub + "/10_vorlune"));

            // Again in the same form: a single-slot install over the slots is refused.
            extra.push_back("--json");
            // Only the grub_cfg member of this run's output is checked.
            auto j = run_cli(s.install(extra), s.fake_path());
            // The slot form's outcome ends with the snippet's members.
            const std::string tail = ab ? "\"\n}\n" : "\",\n  \"dry_run\": false\n}\n";
            EXPECT_NE(j.out.find("\"grub_cfg\": \"" + c.grub_cfg + tail), std::string::npos)
                << j.out;
        }
    }
}

// A missing or failing generator is reported with status 1, and the snippet already written stays
// where it is.
TEST(InstallCliRegen, FailuresLeaveTheSnippetInPlace) {
    {
        // Found missing before anything is written, by the dry run too.
        SCOPED_TRACE("no generator");
        // The missing generator is found before any write, in both forms and with or without
        // --confirm.
        for (const std::vector<std::string>& form :
             {std::vector<std::string>{}, std::vector<std::string>{"--slot", "inactive"}}) {
            for (bool confirm : {false, true}) {
                SCOPED_TRACE(fmt::format("{} {}", form.empty() ? "single-slot" : "slot",
                                         confirm ? "confirmed" : "dry run"));
                Scene s;
                // The ESP is mounted for the single-slot form too; that form does not need it.
                s.mount_esp();
                const std::string before = s.tree();
                std::vector<std::string> extra = form;
                extra.push_back("--regenerate-grub");
                if (confirm) {
                    extra.push_back("--confirm");
                }
                auto r = run_cli(s.install(extra), s.fake_path());
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, "vorlune-install: no grub config tool found (update-grub / "
                                 "grub-mkconfig / grub2-mkconfig) — install GRUB's tools or leave "
                                 "out --regenerate-grub\n");
                EXPECT_EQ(s.tree(), before);
                // The log holds no blkid call: the generator is looked for before the ESP is
                // identified.
                EXPECT_TRUE(s.fakes.calls().empty()) << "refused before the ESP is looked up";
            }
        }
    }
    {
        SCOPED_TRACE("generator fails");
        Scene s;
        // The fake exits 3 and writes "grub broke" to stderr.
        s.fakes.add("update-grub", "", 3, "grub broke\n");
        auto r = run_cli(s.install({"--regenerate-grub", "--confirm"}), s.fake_path());
        EXPECT_EQ(r.status, 1);
        // The generator's stderr comes first, then the CLI's message with the exit status.
        EXPECT_EQ(r.err, "grub broke\nvorlune-install: update-grub failed (exit status: 3); the "
                         "snippet is in place — "
                         "rerun grub config manually\n");
        // The snippet written before the generator ran is kept.
        EXPECT_TRUE(fs::exists(s.grub + "/10_vorlune"));
    }
    {
        SCOPED_TRACE("generator killed by a signal");
        Scene s;
        // The fake kills itself with signal 9, and the message names the signal rather than an
        // exit status.
        s.fakes.add("update-grub", "", 0, "", "kill -9 $$");
        auto r = run_cli(s.install({"--regenerate-grub", "--confirm"}), s.fake_path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(
            r.err,
            "vorlune-install: update-grub failed (signal: 9 (SIGKILL)); the snippet is in place — "
            "rerun grub config manually\n");
    }
    {
        SCOPED_TRACE("found but cannot start");
        Scene s;
        // The file has no execute bit, so it is found on PATH but cannot be started.
        write_file(s.fakes.dir() / "update-grub", "not a program", 0644);
        auto r = run_cli(s.install({"--regenerate-grub", "--confirm"}), s.fake_path());
        EXPECT_EQ(r.status, 1);
        // Only the prefix is checked; the system's error text follows it.
        EXPECT_TRUE(r.err.starts_with("vorlune-install: run update-grub: ")) << r.err;
    }
    {
        SCOPED_TRACE("dry run never runs the generator");
        Scene s;
        s.fakes.add("update-grub");
        // Without --confirm the generator is never run, and the plan says grub.cfg is not
        // regenerated.
        auto r = run_cli(s.install({"--regenerate-grub"}), s.fake_path());
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(s.fakes.calls().empty());
        EXPECT_NE(r.out.find("NOT regenerated"), std::string::npos);
    }
}

// Runs the CLI in a private mount namespace with a tmpfs of `size` over `mountpoint`.
vl::test::RunResult run_on_small_fs(const Scene& s, const std::string& mountpoint,
                                    const std::string& size, const std::vector<std::string>& args) {
    // Every tool is given by full path because the run's PATH holds only fakes. The script mounts
    // a tmpfs on $1, shifts it off and execs the CLI with the rest; if the mount fails, the &&
    // chain skips the exec and sh exits with mount's status.
    std::vector<std::string> argv{tool("unshare"),
                                  "-m",
                                  "--propagation",
                                  "private",
                                  tool("sh"),
                                  "-c",
                                  tool("mount") + " -t tmpfs -o size=" + size +
                                      " vltest \"$1\" && shift && exec \"$@\"",
                                  "sh",
                                  mountpoint,
                                  vl::test::cli_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The fake-only PATH reaches the CLI through the exec.
    return vl::test::run(argv, s.fake_path());
}

// Too small a boot file system for two slots of these sources gives a warning on stderr and in the
// output, in both forms, even when the install then fails.
TEST(InstallCliSize, SmallBootFileSystemWarns) {
    if (!can_unshare()) {
        GTEST_SKIP() << "needs a private mount namespace (unshare -m)";
    }
    Scene s;
    // Sparse sources: 10 MiB and 30 MiB.
    ASSERT_EQ(::truncate(s.kernel.c_str(), 10 << 20), 0);
    ASSERT_EQ(::truncate(s.initramfs.c_str(), 30 << 20), 0);
    const std::string mnt = (s.t / "mnt").string();
    fs::create_directories(mnt);
    const std::string warning = "boot filesystem is 100 MiB but two vorlune A/B slots (ADR 0009) "
                                "need ~144 MiB — enlarge the ESP or slim "
                                "the initramfs (firmware set); self-upgrade staging will not fit";
    // Index 6 is the value of --boot-dir and index 8 that of --grub-dir; later edits depend on
    // these positions.
    auto args = [&](std::vector<std::string> extra) {
        std::vector<std::string> a{"install",        "--kernel",   s.kernel,
                                   "--initramfs",    s.initramfs,  "--boot-dir",
                                   mnt + "/not/yet", "--grub-dir", (s.t / "grub").string()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    // A 100 MiB tmpfs warns; the plain output carries the warning just before the hint.
    auto r = run_on_small_fs(s, mnt, "100m", args({}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "vorlune-install: WARNING: " + warning + "\n");
    EXPECT_TRUE(r.out.ends_with("  WARNING   :  " + warning +
                                "\n\nPass --confirm to write /boot + the grub.d snippet.\n"))
        << r.out;

    // The slot form stages at the root of the file system, its mount point.
    auto slot_args = args({"--slot", "inactive", "--confirm", "--json"});
    // The slot form needs the mount point itself, so --boot-dir is set to mnt.
    slot_args[6] = mnt; // the value of --boot-dir
    r = run_on_small_fs(s, mnt, "100m", slot_args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "vorlune-install: WARNING: " + warning + "\n");
    // In JSON the warning becomes a warnings array, last in the object.
    EXPECT_TRUE(r.out.ends_with("  \"warnings\": [\n    \"" + warning + "\"\n  ]\n}\n")) << r.out;

    // At 200 MiB no warning is printed anywhere.
    r = run_on_small_fs(s, mnt, "200m", args({}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos);

    // An install that fails after the check still shows the warning first:
    // it is shown when found, not with the outcome.
    const std::string not_a_dir = (s.t / "grub-file").string();
    // A regular file where the grub directory should be, so the write fails after the size check.
    vl::test::write_file(not_a_dir, "");
    auto failing = args({"--confirm"});
    failing[8] = not_a_dir; // the value of --grub-dir
    r = run_on_small_fs(s, mnt, "100m", failing);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("vorlune-install: WARNING: " + warning + "\nvorlune-install: "))
        << r.err;
    EXPECT_EQ(r.out, "");
    // The tmpfs belonged to the private namespace, so mnt as seen here was never written.
    EXPECT_TRUE(fs::is_empty(mnt)); // the tmpfs went away with its namespace
}

// Keys other than the slot keys survive promote and rollback; grub-editenv writes and reads the
// block.
TEST(SlotCliPeer, ForeignKeysSurvivePromoteAndRollback) {
    if (!have("grub-editenv")) {
        GTEST_SKIP() << "grub-editenv is not installed";
    }
    Scene s;
    const std::string env = s.boot + "/vorlune/vorlune.env";
    fs::create_directories(s.boot + "/vorlune");
    // Puts the program and block path before the subcommand, checks it succeeded, and returns its
    // stdout.
    auto editenv = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"grub-editenv", env});
        auto r = vl::test::run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    editenv({"create"});
    // saved_entry and a value with spaces stand for keys the CLI does not own.
    editenv({"set", "vorlune_slot=A", "saved_entry=vorlune-A", "zz_other=1 2 3"});
    write_file(s.boot + "/vorlune/A/vmlinuz", "k");
    write_file(s.boot + "/vorlune/A/initramfs.img", "i");
    write_file(s.boot + "/vorlune/B/vmlinuz", "k");
    write_file(s.boot + "/vorlune/B/initramfs.img", "i");

    // promote adds vorlune_try and vorlune_try_left and keeps every other key.
    auto r = run_cli({"vorlune", "promote", "B", "--boot-dir", s.boot, "--confirm"}, s.fake_path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(editenv({"list"}), "saved_entry=vorlune-A\nvorlune_slot=A\nvorlune_try=B\nvorlune_"
                                 "try_left=1\nzz_other=1 2 3\n");

    // GRUB counts the trial down, as the A/B menu does at boot.
    editenv({"set", "vorlune_try_left=0"});
    // The listing reads the count GRUB left, here 0.
    r = run_cli({"vorlune", "list", "--boot-dir", s.boot}, s.fake_path());
    EXPECT_TRUE(r.out.ends_with("trial: slot B (0 attempt(s) left)\n")) << r.out;

    // rollback removes both trial keys and keeps the rest.
    r = run_cli({"vorlune", "rollback", "--boot-dir", s.boot, "--confirm"}, s.fake_path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(editenv({"list"}), "saved_entry=vorlune-A\nvorlune_slot=A\nzz_other=1 2 3\n");
}

// Without --boot-dir the slot commands read /boot/efi.
TEST(SlotCli, ListDefaultsToBootEfi) {
    if (!can_unshare()) {
        GTEST_SKIP() << "needs a private mount namespace (unshare -m)";
    }
    Scene s;
    // A private tmpfs over /boot holds a slot tree at /boot/efi; the host's /boot is never seen.
    auto r =
        vl::test::run({tool("unshare"), "-m", "--propagation", "private", tool("sh"), "-c",
                       tool("mount") + " -t tmpfs -o size=1m vltest /boot && " + tool("mkdir") +
                           " -p /boot/efi/vorlune/B && : > /boot/efi/vorlune/B/vmlinuz && "
                           ": > /boot/efi/vorlune/B/initramfs.img && exec \"$1\" vorlune list",
                       "sh", vl::test::cli_path()},
                      s.fake_path());
    EXPECT_EQ(r.status, 0) << r.err;
    // No block, B present and A empty, read from the default /boot/efi.
    EXPECT_EQ(r.out, "no vorlune.env — single-slot layout (not yet A/B)\n"
                     "slot A: empty  size=-  version=-\n"
                     "slot B: present  size=0 MiB  version=-\n");
}

// What each command said in a private mount namespace whose /boot is an empty
// tmpfs holding the slot tree at `slots_at` (/boot or /boot/efi) and an empty
// /boot/efi otherwise: the host's /boot is never seen.
struct DefaultRun {
    // One run's stdout, stderr and exit status; -1 until read back.
    std::string out, err;
    int status = -1;
};

// Copies a tree with A good and both slots staged to `slots_at` inside a private /boot tmpfs, runs
// each named command with the default boot directory, and reads each run's output back from files,
// since the namespace's /boot is gone once the script ends.
std::map<std::string, DefaultRun>
run_with_default_dirs(const Scene& s, const std::string& slots_at,
                      const std::vector<std::pair<std::string, std::vector<std::string>>>& runs) {
    // The block is not padded; it holds only the header and vorlune_slot=A.
    write_file(s.t / "tree" / "vorlune" / "vorlune.env",
               "# GRUB Environment Block\nvorlune_slot=A\n");
    write_file(s.t / "tree" / "vorlune" / "A" / "vmlinuz", "k");
    write_file(s.t / "tree" / "vorlune" / "A" / "initramfs.img", "i");
    write_file(s.t / "tree" / "vorlune" / "B" / "vmlinuz", "k");
    write_file(s.t / "tree" / "vorlune" / "B" / "initramfs.img", "i");
    const fs::path out = s.t / "out";
    fs::create_directories(out);
    // set -e stops the script on any failed setup step. With slots_at=/boot, cp -R "$1/vorlune"
    // /boot gives /boot/vorlune; with /boot/efi it gives /boot/efi/vorlune.
    std::string script = "set -e\n" + tool("mount") + " -t tmpfs -o size=4m vltest /boot\n" +
                         tool("mkdir") + " /boot/efi\n" + tool("cp") + " -R \"$1/vorlune\" " +
                         slots_at + "\n";
    // `|| st=$?` keeps a failing command from ending the script under set -e and records its
    // status.
    script += "run() { n=$1; shift; st=0; \"$VL\" \"$@\" > \"$OUT/$n.out\" 2> \"$OUT/$n.err\" || "
              "st=$?; echo $st > \"$OUT/$n.rc\"; }\n";
    for (const auto& [name, args] : runs) {
        script += "run " + name;
        for (const auto& a : args) {
            // Each argument is single-quoted, so the shell passes it as one word.
            script += " '" + a + "'";
        }
        script += "\n";
    }
    RunOptions o = s.fake_path();
    o.env["VL"] = vl::test::cli_path();
    o.env["OUT"] = out.string();
    // $1 is the tree built above, copied into the namespace's /boot.
    auto r = vl::test::run({tool("unshare"), "-m", "--propagation", "private", tool("sh"), "-c",
                            script, "sh", (s.t / "tree").string()},
                           o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, DefaultRun> said;
    for (const auto& [name, args] : runs) {
        // stoi reads the status and stops at the trailing newline: "1\n" gives 1.
        const std::string rc = read_file(out / (name + ".rc"));
        said[name] = {read_file(out / (name + ".out")), read_file(out / (name + ".err")),
                      std::stoi(rc)};
    }
    return said;
}

// With the slots under /boot, the commands that default to /boot/efi refuse to write and point at
// /boot.
TEST(DefaultBootDirs, SlotCommandsOnTheEspNameTheSlotsUnderBoot) {
    if (!can_unshare()) {
        GTEST_SKIP() << "needs a private mount namespace (unshare -m)";
    }
    Scene s;
    const std::string hint =
        "no vorlune.env under /boot/efi — the A/B slots are under /boot: pass --boot-dir /boot";
    auto said = run_with_default_dirs(
        s, "/boot",
        {{"promote", {"vorlune", "promote", "B", "--confirm"}},
         {"promote-dry", {"vorlune", "promote", "B"}},
         {"rollback", {"vorlune", "rollback", "--confirm"}},
         {"rollback-dry", {"vorlune", "rollback"}},
         {"list", {"vorlune", "list"}},
         {"list-json", {"--json", "vorlune", "list"}},
         {"promote-there", {"vorlune", "promote", "B", "--boot-dir", "/boot"}}});
    // Promote and rollback refuse with the same hint with or without --confirm.
    for (auto name : {"promote", "promote-dry", "rollback", "rollback-dry"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(said[name].status, 1);
        EXPECT_EQ(said[name].out, "");
        EXPECT_EQ(said[name].err, "vorlune-install: " + hint + "\n");
    }
    // A read-only command says it and succeeds.
    EXPECT_EQ(said["list"].status, 0) << said["list"].err;
    EXPECT_EQ(said["list"].err, "");
    EXPECT_EQ(said["list"].out,
              "no vorlune.env — the A/B slots are under /boot: pass --boot-dir /boot\n"
              "slot A: empty  size=-  version=-\n"
              "slot B: empty  size=-  version=-\n");
    // The JSON listing names where the block was found, as env_elsewhere.
    EXPECT_EQ(said["list-json"].status, 0) << said["list-json"].err;
    EXPECT_TRUE(said["list-json"].out.starts_with(
        "{\n  \"env_present\": false,\n  \"env_elsewhere\": \"/boot\",\n  \"state\": {"))
        << said["list-json"].out;
    // Where it points, the command works.
    EXPECT_EQ(said["promote-there"].status, 0) << said["promote-there"].err;
    EXPECT_TRUE(said["promote-there"].out.ends_with("Pass --confirm to write vorlune.env.\n"))
        << said["promote-there"].out;
}

// With the slots under /boot/efi, installs into the default /boot are refused in both forms.
TEST(DefaultBootDirs, InstallIntoBootIsRefusedWhileTheEspHoldsTheSlots) {
    if (!can_unshare()) {
        GTEST_SKIP() << "needs a private mount namespace (unshare -m)";
    }
    Scene s;
    // Leaves out --boot-dir, so the CLI uses its default.
    auto install = [&](std::vector<std::string> extra) {
        std::vector<std::string> args{"install",   "--kernel",   s.kernel, "--initramfs",
                                      s.initramfs, "--grub-dir", s.grub};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    auto said = run_with_default_dirs(s, "/boot/efi",
                                      {{"single", install({"--confirm"})},
                                       {"single-dry", install({})},
                                       {"slot", install({"--slot", "inactive", "--confirm"})},
                                       {"slot-dry", install({"--slot", "inactive"})}});
    // The single-slot form is refused because its snippet would replace the A/B one.
    for (auto name : {"single", "single-dry"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(said[name].status, 1);
        EXPECT_EQ(said[name].out, "");
        EXPECT_EQ(said[name].err,
                  "vorlune-install: refusing the single-slot install: /boot/efi holds A/B slots, "
                  "whose grub.d snippet the single-slot one would replace, turning them off — "
                  "stage the build into a slot with `vorlune-install install --slot inactive "
                  "--boot-dir /boot/efi`, or move /boot/efi/vorlune away to go back to the "
                  "single-slot layout\n");
    }
    // The slot form is refused rather than starting a second slot tree under /boot.
    for (auto name : {"slot", "slot-dry"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(said[name].status, 1);
        EXPECT_EQ(said[name].out, "");
        EXPECT_EQ(said[name].err,
                  "vorlune-install: no vorlune.env under /boot — the A/B slots are under "
                  "/boot/efi: pass --boot-dir /boot/efi (staging here would start a second slot "
                  "tree)\n");
    }
    // The grub directory is outside the namespace's /boot, so a snippet written there would still
    // exist now.
    EXPECT_FALSE(fs::exists(s.grub));
    // Both refusals come before blkid is run.
    EXPECT_TRUE(s.fakes.calls().empty());
}

} // namespace

namespace {

// Every path below the boot and grub directories with its content ("-" for
// one that does not exist): what a refused run must leave as it was.
std::string boot_and_grub(const Scene& s) {
    // Unlike Scene::tree, it leaves out modes, sources and the fake log, so a refusal may read the
    // sources or run a fake.
    std::string out;
    for (const std::string& dir : {s.boot, s.grub}) {
        if (!fs::exists(dir)) {
            // A directory that does not exist is listed as "-", so creating it shows as a change.
            out += dir + " -\n";
            continue;
        }
        for (auto& e : fs::recursive_directory_iterator(dir)) {
            out +=
                e.path().string() + " " + (e.is_regular_file() ? read_file(e.path()) : "/") + "\n";
        }
    }
    return out;
}

// A block of exactly 1024 bytes, the header and `entries` padded with '#', the shape the CLI
// itself writes.
void write_env(const Scene& s, const std::string& entries) {
    std::string block = "# GRUB Environment Block\n" + entries;
    // resize pads with '#' up to 1024 bytes, or cuts a longer block down to 1024.
    block.resize(1024, '#');
    write_file(s.boot + "/vorlune/vorlune.env", block);
}

} // namespace

// A refused run changes nothing: each refusal of `install` and of the slot
// commands, with and without --confirm, leaves the boot and grub directories
// as they were (the grub directory is missing, so creating it shows).
TEST(InstallCli, ARefusedRunChangesNothing) {
    struct Case {
        const char* what;
        std::function<void(Scene&)> setup;
        // Placeholders are replaced per run, since each Scene has its own paths.
        std::vector<std::string> args; // {boot} and {grub} stand for the directories
        std::string err;               // {boot} stands for the boot directory
    };
    // A as the known-good slot with its two files staged.
    const auto good_a = [](Scene& s) {
        write_env(s, "vorlune_slot=A\n");
        write_file(s.boot + "/vorlune/A/vmlinuz", "k");
        write_file(s.boot + "/vorlune/A/initramfs.img", "i");
    };
    // A single 5000-byte word, long enough to push the kernel's command line past its limit.
    const std::string long_word(5000, 'x');
    // Leaves out --boot-dir, which each case sets.
    const std::vector<std::string> install_args{
        "install", "--kernel", "{kernel}", "--initramfs", "{initramfs}", "--grub-dir", "{grub}"};
    auto install = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = install_args;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    // Length case: 30 is BOOT_IMAGE=/vorlune/A/vmlinuz with its space, 105 the default line, 1 the
    // space before the user word. That is 30+105+1+5000+15 = 5151 bytes, 3104 over the 2047 limit.
    const Case cases[] = {
        {"staging over the known-good slot", good_a,
         install({"--boot-dir", "{boot}", "--slot", "a"}),
         "slot A is the known-good slot; staging over it would leave no fallback (ADR 0009). "
         "Target the inactive slot, or `vorlune rollback` + re-point first."},
        {"a bad slot in vorlune.env", [](Scene& s) { write_env(s, "vorlune_slot=C\n"); },
         install({"--boot-dir", "{boot}", "--slot", "inactive"}), "bad slot \"C\" (want A or B)"},
        {"a boot directory that does not exist", [](Scene&) {},
         install({"--boot-dir", "{boot}/missing", "--slot", "inactive"}),
         "{boot}/missing does not exist — the A/B slots go at the root of the ESP's file system: "
         "the ESP is usually mounted at /boot/efi (pass --boot-dir /boot/efi)"},
        {"a boot directory below the mount point",
         [](Scene& s) { fs::create_directories(s.boot + "/EFI"); },
         install({"--boot-dir", "{boot}/EFI", "--slot", "inactive"}),
         "{boot}/EFI is not the root of its file system: \"vltest\" is mounted at \"{boot}\" — "
         "GRUB looks for the slots in /vorlune/ from that root; pass --boot-dir {boot}"},
        {"a line the kernel cannot take whole", [](Scene&) {},
         install({"--boot-dir", "{boot}", "--slot", "inactive", "--cmdline", long_word}),
         fmt::format("refusing the kernel command line: the kernel would get a command line of {} "
                     "bytes with what the menu entry adds (BOOT_IMAGE=/vorlune/A/vmlinuz and its "
                     "own keys) — it takes at most 2047; shorten --cmdline by {}",
                     30 + k_cmdline.size() + 1 + 5000 + 15,
                     30 + k_cmdline.size() + 1 + 5000 + 15 - 2047)},
        {"no kernel", [](Scene& s) { fs::remove(s.kernel); },
         install({"--boot-dir", "{boot}", "--slot", "inactive"}), "kernel not found: {kernel}"},
        {"promote without a block",
         [](Scene&) {},
         {"vorlune", "promote", "B", "--boot-dir", "{boot}"},
         "no vorlune.env — stage a slot first"},
        {"promote of the known-good slot",
         good_a,
         {"vorlune", "promote", "A", "--boot-dir", "{boot}"},
         "slot A is already the known-good slot"},
        {"promote of an empty slot",
         good_a,
         {"vorlune", "promote", "B", "--boot-dir", "{boot}"},
         "slot B has no staged artifacts"},
        {"promote with a bad slot in vorlune.env",
         [](Scene& s) { write_env(s, "vorlune_slot=C\n"); },
         {"vorlune", "promote", "B", "--boot-dir", "{boot}"},
         "bad slot \"C\" (want A or B)"},
        {"rollback without a block",
         [](Scene&) {},
         {"vorlune", "rollback", "--boot-dir", "{boot}"},
         "no vorlune.env — nothing to roll back"},
        {"rollback of a directory that does not exist",
         [](Scene&) {},
         {"vorlune", "rollback", "--boot-dir", "{boot}/missing"},
         "{boot}/missing does not exist — the slots are in the directory the ESP is mounted on, "
         "usually /boot/efi (pass --boot-dir /boot/efi)"},
    };
    // Each case runs with and without --confirm; a refusal must not depend on it.
    for (const auto& c : cases) {
        for (bool confirm : {false, true}) {
            SCOPED_TRACE(fmt::format("{}{}", c.what, confirm ? " --confirm" : ""));
            Scene s;
            // Mounted before setup, so setup's files land on the tmpfs, where the slot form looks.
            s.mount_esp();
            c.setup(s);
            const std::string before = boot_and_grub(s);
            std::vector<std::string> args;
            // Replaces every placeholder in each argument; find starts again from the beginning
            // after each replacement.
            for (std::string a : c.args) {
                for (const auto& [key, value] :
                     {std::pair<std::string, std::string>{"{boot}", s.boot},
                      {"{grub}", s.grub},
                      {"{kernel}", s.kernel},
                      {"{initramfs}", s.initramfs}}) {
                    for (auto at = a.find(key); at != std::string::npos; at = a.find(key)) {
                        a.replace(at, key.size(), value);
                    }
                }
                args.push_back(a);
            }
            if (confirm) {
                args.push_back("--confirm");
            }
            auto r = run_cli(args, s.fake_path());
            // Messages use only the boot and kernel placeholders.
            std::string err = c.err;
            for (const auto& [key, value] :
                 {std::pair<std::string, std::string>{"{boot}", s.boot}, {"{kernel}", s.kernel}}) {
                for (auto at = err.find(key); at != std::string::npos; at = err.find(key)) {
                    err.replace(at, key.size(), value);
                }
            }
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "vorlune-install: " + err + "\n");
            // Nothing under the boot or grub directory changed, and the grub directory was not
            // created.
            EXPECT_EQ(boot_and_grub(s), before);
        }
    }
}

// A boot directory that does not exist is said to be missing, with the usual
// place of the ESP; it is not a layout of any kind.
TEST(SlotCli, ListOfAMissingDirectorySaysSo) {
    // A missing directory is an error with status 1 in both the plain and the JSON form, and
    // nothing goes to stdout.
    Scene s;
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
        std::vector<std::string> args{"vorlune", "list", "--boot-dir", s.boot + "/missing"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = run_cli(args, s.fake_path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vorlune-install: " + s.boot +
                             "/missing does not exist — the slots are in the directory the ESP is "
                             "mounted on, usually /boot/efi (pass --boot-dir /boot/efi)\n");
    }
}

// An ESP the menu cannot be bound to (here a tmpfs, which the real blkid
// finds no file system on) is refused with the usual place of the ESP.
TEST(InstallCli, ATmpfsIsNoEspAndTheUsualPlaceIsNamed) {
    // The refusal comes from a dry run; no --confirm is needed.
    Scene s;
    s.mount_esp();
    // The fake exits 2 with no output, so no UUID is found.
    s.fakes.add("blkid", "", 2); // blkid finds nothing there
    auto r = run_cli(s.install({"--slot", "inactive"}), s.fake_path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The message names the mount's source and type, vltest and tmpfs, as the tmpfs was mounted.
    EXPECT_EQ(r.err, "vorlune-install: vltest (tmpfs) carries no file-system UUID — the A/B menu "
                     "finds its ESP at boot by the UUIDs of its file system and partitions; the "
                     "ESP is usually mounted at /boot/efi (pass --boot-dir /boot/efi)\n");
}
