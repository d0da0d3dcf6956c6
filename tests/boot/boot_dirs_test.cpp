// One boot directory for the single-slot layout and the slots: the
// single-slot snippet names the directory its files were installed in, a
// single-slot install never replaces the A/B snippet, and a command that
// finds no slot tree in its default directory names the other default when
// the tree is there. The defaults are pointed at a temp tree.
#include <gtest/gtest.h>

#include <filesystem>

#include "boot/grubenv.hpp"
#include "boot/grubenv_testing.hpp"
#include "boot/host.hpp"
#include "boot/host_render.hpp"
#include "boot/slots.hpp"
#include "boot/slots_render.hpp"
#include "support/grub_check.hpp"
#include "support/slot_fixture.hpp"
#include "support/support.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl::boot;
using vl::test::install_slot;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

// The two defaults nested as on a host (the ESP mounted inside /boot), a
// build to install and a grub.d directory.
struct Dirs {
    TempDir t;
    std::string host = (t / "boot").string();
    std::string esp = (t / "boot" / "efi").string();
    // Built from host and esp, so it must stay declared after them: members are initialized in
    // declaration order, and moving it up would read those strings before they exist.
    DefaultBootDirs defaults{.host = host, .esp = esp};
    std::string grub = (t / "grub.d").string();
    std::string kernel = (t / "src" / "vmlinuz").string();
    std::string initramfs = (t / "src" / "initramfs.img").string();

    Dirs() {
        // Creating the ESP directory also creates /boot around it. grub.d is left absent, so a
        // test can check that a refused install never created it.
        fs::create_directories(esp);
        write_file(kernel, "new kernel");
        write_file(initramfs, "new initramfs");
    }
    // A/B slots in `dir`: A known-good and staged, B staged.
    void slots_in(const std::string& dir) const {
        fs::create_directories(dir + "/vorlune");
        // A fatal assertion here returns from slots_in only, not from the calling test.
        // vorlune_slot=A makes A the active slot, so an "inactive" target resolves to B.
        ASSERT_TRUE(write_grubenv(dir + "/vorlune/vorlune.env", {{"vorlune_slot", "A"}}));
        for (auto slot : {"A", "B"}) {
            // The placeholder contents differ from the fixture's "new kernel", so a later
            // overwrite of a slot shows up in read_file.
            write_file(dir + "/vorlune/" + slot + "/vmlinuz", "kernel");
            write_file(dir + "/vorlune/" + slot + "/initramfs.img", "initramfs");
        }
    }
    // A single-slot install request into boot_dir. dry_run maps to Writes::Planned and otherwise
    // to Writes::Made. Regeneration stays off, so no grub-mkconfig runs; memtest is on unless a
    // test changes it.
    HostInstallRequest single(const std::string& boot_dir, bool dry_run) const {
        return HostInstallRequest{.signature = std::nullopt,
                                  .kernel = kernel,
                                  .initramfs = initramfs,
                                  .boot_dir = boot_dir,
                                  .grub_dir = grub,
                                  .mode = "boot",
                                  .cmdline = "",
                                  .regenerate_grub = false,
                                  .memtest = true,
                                  .writes =
                                      dry_run ? vl::boot::Writes::Planned : vl::boot::Writes::Made,
                                  .defaults = defaults};
    }
    // Every path under the temp directory with its content.
    std::string tree() const {
        std::string out;
        // Each entry gives one line: regular files as path=content, anything else as path/. Equal
        // snapshots taken before and after a call mean no file was created, removed or changed.
        for (auto& e : fs::recursive_directory_iterator(t.path())) {
            out +=
                e.path().string() + (e.is_regular_file() ? "=" + read_file(e.path()) : "/") + "\n";
        }
        return out;
    }
};

// The message for a directory with no slot tree while the other default holds one. For example,
// elsewhere(d.esp, d.host) gives "no vorlune.env under <t>/boot/efi — the A/B slots are under
// <t>/boot: pass --boot-dir <t>/boot".
std::string elsewhere(const std::string& dir, const std::string& other) {
    return "no vorlune.env under " + dir + " — the A/B slots are under " + other +
           ": pass --boot-dir " + other;
}

TEST(SlotTreeElsewhere, PromoteAndRollbackNameTheOtherDefault) {
    Dirs d;
    // other_dir exists but is neither default, so the last case gets the plain message even though
    // slots sit under /boot.
    const std::string other_dir = (d.t / "other").string();
    fs::create_directories(other_dir);
    struct Case {
        const char* what;
        std::string reads;
        std::string slots_in; // empty: nowhere
        std::string promote_message, rollback_message;
    };
    // In the trailing-slash case the expected message echoes the directory as given, slash
    // included. The match against the default must ignore the slash, but the text keeps the
    // caller's spelling.
    const Case cases[] = {
        {"the ESP default, slots under /boot", d.esp, d.host, elsewhere(d.esp, d.host),
         elsewhere(d.esp, d.host)},
        {"the /boot default, slots on the ESP", d.host, d.esp, elsewhere(d.host, d.esp),
         elsewhere(d.host, d.esp)},
        {"the ESP default spelled with a trailing slash", d.esp + "/", d.host,
         elsewhere(d.esp + "/", d.host), elsewhere(d.esp + "/", d.host)},
        {"no slots anywhere", d.esp, "", "no vorlune.env — stage a slot first",
         "no vorlune.env — nothing to roll back"},
        {"a directory that is not a default", other_dir, d.host,
         "no vorlune.env — stage a slot first", "no vorlune.env — nothing to roll back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case may have left a tree in either default, so both are cleared before the
        // case sets up its own.
        fs::remove_all(d.host + "/vorlune");
        fs::remove_all(d.esp + "/vorlune");
        if (!c.slots_in.empty()) {
            d.slots_in(c.slots_in);
        }
        const std::string before = d.tree();
        // Both runs must fail with the same message, so the dry run reports exactly what the real
        // run would refuse.
        for (bool dry_run : {true, false}) {
            auto p =
                promote({.boot_dir = c.reads,
                         .slot = Slot::B,
                         .writes = dry_run ? vl::boot::Writes::Planned : vl::boot::Writes::Made,
                         .defaults = d.defaults});
            ASSERT_FALSE(p);
            EXPECT_EQ(p.error().message(), c.promote_message);
            auto r =
                rollback({.boot_dir = c.reads,
                          .writes = dry_run ? vl::boot::Writes::Planned : vl::boot::Writes::Made,
                          .defaults = d.defaults});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.rollback_message);
        }
        // Even the real runs must leave the tree untouched.
        EXPECT_EQ(d.tree(), before);
    }
}

TEST(SlotTreeElsewhere, ListSaysWhereTheSlotsAre) {
    Dirs d;
    d.slots_in(d.host);
    // Listing the ESP while the slots are under /boot is not an error. It reports no env and
    // points at /boot, and both ESP slots render as empty.
    auto l = list(d.esp, d.defaults);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_FALSE(l->env_present);
    EXPECT_EQ(l->env_elsewhere, d.host);
    EXPECT_EQ(render_text(*l), "no vorlune.env — the A/B slots are under " + d.host +
                                   ": pass --boot-dir " + d.host +
                                   "\n"
                                   "slot A: empty  size=-  version=-\n"
                                   "slot B: empty  size=-  version=-\n");
    // The prefix fixes the key order, with env_present first, env_elsewhere second and state after
    // them.
    EXPECT_TRUE(to_json(*l).dump().starts_with("{\"env_present\":false,\"env_elsewhere\":\"" +
                                               d.host + "\",\"state\":"))
        << to_json(*l).dump();

    // Where the slots are, nothing points elsewhere.
    l = list(d.host, d.defaults);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_TRUE(l->env_present);
    EXPECT_EQ(l->env_elsewhere, std::nullopt);
    // When there is nowhere else to point, the key is left out of the JSON entirely instead of
    // being written as null.
    EXPECT_FALSE(to_json(*l).contains("env_elsewhere"));

    // Without slots anywhere the host is single-slot.
    fs::remove_all(d.host + "/vorlune");
    l = list(d.esp, d.defaults);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->env_elsewhere, std::nullopt);
    EXPECT_TRUE(render_text(*l).starts_with("no vorlune.env — single-slot layout (not yet A/B)\n"));
}

TEST(SlotTreeElsewhere, StagingRefusesToStartASecondTree) {
    Dirs d;
    // The tree sits on the ESP, so staging into /boot would start a second tree beside it.
    d.slots_in(d.esp);
    const std::string before = d.tree();
    for (bool dry_run : {true, false}) {
        auto r =
            install_slot({.version_tag = std::nullopt,
                          .kernel = d.kernel,
                          .initramfs = d.initramfs,
                          .boot_dir = d.host,
                          .slot = SlotTarget::Inactive,
                          .promote = false,
                          .writes = dry_run ? vl::boot::Writes::Planned : vl::boot::Writes::Made,
                          .defaults = d.defaults});
        // Streaming dry_run names the run that failed in the output.
        ASSERT_FALSE(r) << dry_run;
        // The staging error reuses the elsewhere() text and adds the reason in parentheses.
        EXPECT_EQ(r.error().message(),
                  elsewhere(d.host, d.esp) + " (staging here would start a second slot tree)");
    }
    EXPECT_EQ(d.tree(), before);

    // Into the tree itself it stages as ever.
    auto r = install_slot({.version_tag = std::nullopt,
                           .kernel = d.kernel,
                           .initramfs = d.initramfs,
                           .boot_dir = d.esp,
                           .slot = SlotTarget::Inactive,
                           .promote = false,
                           .writes = vl::boot::Writes::Made,
                           .defaults = d.defaults});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_file(d.esp + "/vorlune/B/vmlinuz"), "new kernel");
}

TEST(SingleSlotOverSlots, IsRefusedInTheDryRunAndTheRealRun) {
    Dirs d;
    // The fixture never creates other_dir; slots_in creates it in the first case.
    const std::string other_dir = (d.t / "other").string();
    struct Case {
        const char* what;
        std::string boot_dir, slots_in;
    };
    // The refusal holds both when the boot directory is the tree's own directory and when the tree
    // sits in the other default. Each case reproduces the same layout, so the message can be
    // checked case by case.
    const Case cases[] = {
        {"slots in the boot directory itself", other_dir, other_dir},
        {"slots in /boot, installing into /boot", d.host, d.host},
        {"slots on the ESP, installing into /boot", d.host, d.esp},
        {"slots in /boot, installing onto the ESP", d.esp, d.host},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(d.host + "/vorlune");
        fs::remove_all(d.esp + "/vorlune");
        d.slots_in(c.slots_in);
        // The existing A/B snippet sits at the path the single-slot install would write. The
        // snapshot proves that its content survives both runs.
        write_file(d.grub + "/10_vorlune", "the A/B snippet", 0755);
        const std::string before = d.tree();
        for (bool dry_run : {true, false}) {
            auto r = install_host(d.single(c.boot_dir, dry_run), vl::process::system_runner());
            ASSERT_FALSE(r) << dry_run;
            // The message names the directory holding the slots (c.slots_in), not the boot
            // directory that was asked for. In the third case, for instance, it names the ESP
            // while the install targets /boot.
            EXPECT_EQ(r.error().message(),
                      "refusing the single-slot install: " + c.slots_in +
                          " holds A/B slots, whose grub.d snippet the single-slot one would "
                          "replace, turning them off — stage the build into a slot with "
                          "`vorlune-install install --slot inactive --boot-dir " +
                          c.slots_in + "`, or move " + c.slots_in +
                          "/vorlune away to go back to the single-slot layout");
        }
        EXPECT_EQ(d.tree(), before);
    }
}

TEST(SingleSlotOverSlots, AnUnreadableMarkerIsARefusal) {
    Dirs d;
    // vorlune/ as a file holds no tree.
    write_file(d.host + "/vorlune", "not a directory");
    auto ok = install_host(d.single(d.host, true), vl::process::system_runner());
    EXPECT_TRUE(ok) << ok.error().message();
    // A link loop at vorlune/: whether it holds a block cannot be established.
    fs::remove(d.host + "/vorlune");
    // The link's relative target is its own name, so resolving vorlune/vorlune.env loops. The
    // install cannot tell whether a tree is present, and it fails instead of assuming there is
    // none.
    fs::create_symlink("vorlune", d.host + "/vorlune");
    for (bool dry_run : {true, false}) {
        auto r = install_host(d.single(d.host, dry_run), vl::process::system_runner());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "examine " + d.host +
                                           "/vorlune/vorlune.env: Too many levels of symbolic "
                                           "links (os error 40)");
    }
    // Neither the earlier dry run nor the refused runs created grub.d, so the refusal comes before
    // any snippet is written.
    EXPECT_FALSE(fs::exists(d.grub));
}

TEST(SingleSlotSnippet, BootDirectoryAlphabet) {
    // Relative inputs are expected to come back resolved against the working directory.
    const std::string cwd = fs::current_path().string();
    struct Case {
        std::string dir;
        std::string named;   // the path the snippet names, when accepted
        std::string refused; // the character named, when refused
    };
    // clang-format off
    const Case cases[] = {
        {"/boot", "/boot", ""},
        {"/boot/", "/boot", ""},                    // trailing separator dropped
        {"/boot/efi/..", "/boot", ""},              // made normal
        {"/", "/", ""},
        {"/mnt/b-o_o.t,:=+@%", "/mnt/b-o_o.t,:=+@%", ""},
        {"rel/boot", cwd + "/rel/boot", ""},        // made absolute
        {"/mnt/my boot", "", " "},                  // splits the assignment and GRUB's word
        {"/mnt/$HOME", "", "$"},                    // expanded by both
        {"/mnt/`id`", "", "`"},                     // runs a command
        {"/mnt/a\\b", "", "\\"},
        {"/mnt/a'b", "", "'"},
        {"/mnt/a\"b", "", "\""},
        {"/mnt/a;b", "", ";"},
        {"/mnt/a&b", "", "&"},
        {"/mnt/a|b", "", "|"},
        {"/mnt/a<b", "", "<"},
        {"/mnt/a>b", "", ">"},
        {"/mnt/a{b}", "", "{"},
        {"/mnt/a*", "", "*"},                       // a wildcard for the shell
        {"/mnt/a?", "", "?"},
        {"/mnt/a[b]", "", "["},
        {"/mnt/~b", "", "~"},                       // expanded after = and :
        {"/mnt/a#b", "", "#"},                      // a comment for GRUB
        {"/mnt/a!b", "", "!"},
        {"/mnt/a\nb", "", "\n"},
        {"/mnt/a\tb", "", "\t"},
        {"/mnt/bö", "", "ö"},
        {"/mnt/b\xff", "", "\xff"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Quoting keeps newline, tab and non-ASCII inputs readable in the failure trace.
        SCOPED_TRACE(vl::text::quote(c.dir));
        // Normalizes the directory (absolute, no trailing separator, no ".." parts) and checks
        // every character against the allowed set. The error names the first offending character.
        auto r = snippet_boot_dir(c.dir);
        if (c.refused.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.named);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(),
                      "refusing the boot directory " + vl::text::quote(c.dir) + ": " +
                          vl::text::quote(c.refused) +
                          " is not allowed — the single-slot GRUB snippet names the installed "
                          "files by their path, which takes letters, digits and - _ . , : = / + "
                          "@ %");
        }
    }
}

TEST(SingleSlotSnippet, ARefusedBootDirectoryRefusesTheInstall) {
    Dirs d;
    // The space is the only character that is not allowed. The directory is never created, and a
    // refusal must come before anything is written.
    const std::string dir = (d.t / "my boot").string();
    const std::string before = d.tree();
    for (bool dry_run : {true, false}) {
        auto r = install_host(d.single(dir, dry_run), vl::process::system_runner());
        ASSERT_FALSE(r) << dry_run;
        // Only the prefix is checked. The rest of the message is covered case by case in
        // BootDirectoryAlphabet.
        EXPECT_TRUE(r.error().message().starts_with(
            "refusing the boot directory " + vl::text::quote(dir) + ": \" \" is not allowed"))
            << r.error().message();
    }
    EXPECT_EQ(d.tree(), before);
}

// The snippet run as grub-mkconfig runs it, with a helper library that passes
// the paths through: GRUB's entry boots the files where they were installed.
TEST(SingleSlotSnippet, NamesTheFilesWhereTheyWereInstalled) {
    Dirs d;
    // The directory name uses every punctuation mark the alphabet allows. A pass here shows they
    // survive both GRUB's parser and the shell unquoted.
    const std::string boot = (d.t / "mnt" / "b-o_o.t,:=+@%").string();
    auto r = install_host(d.single(boot, false), vl::process::system_runner());
    ASSERT_TRUE(r) << r.error().message();
    const std::string snippet = read_file(d.grub + "/10_vorlune");
    EXPECT_EQ(snippet, render_grub_snippet(boot, r->cmdline));
    // The paths are assigned unquoted, which is why the boot-directory alphabet is kept so narrow.
    EXPECT_NE(snippet.find("\nVL_KERNEL=" + boot + "/vorlune-vmlinuz\nVL_INITRD=" + boot +
                           "/vorlune-initramfs.img\n"),
              std::string::npos)
        << snippet;
    vl::test::expect_grub_parses(d.grub + "/10_vorlune");

    write_file(d.t / "lib" / "grub-mkconfig_lib",
               "make_system_path_relative_to_its_root() { echo \"$1\"; }\n"
               "prepare_grub_to_access_device() { echo \"insmod part_gpt\"; }\n");
    // The probe prints a fixed device, so the snippet runs without a real disk.
    write_file(d.t / "grub-probe", "#!/bin/sh\necho /dev/vltest1\n", 0755);
    vl::test::RunOptions opts;
    // The snippet finds the helper library and the probe through these variables, as it would when
    // run under grub-mkconfig.
    opts.env["pkgdatadir"] = (d.t / "lib").string();
    opts.env["grub_probe"] = (d.t / "grub-probe").string();
    // Running it through sh means the test does not rely on the snippet's mode bits.
    auto menu = vl::test::run({"sh", d.grub + "/10_vorlune"}, opts);
    ASSERT_EQ(menu.status, 0) << menu.err;
    EXPECT_NE(menu.out.find("\tlinux " + boot + "/vorlune-vmlinuz " + r->cmdline + "\n\tinitrd " +
                            boot + "/vorlune-initramfs.img\n}\n"),
              std::string::npos)
        << menu.out;

    // Without the files there it offers no entry, wherever /boot stands.
    fs::remove(boot + "/vorlune-vmlinuz");
    menu = vl::test::run({"sh", d.grub + "/10_vorlune"}, opts);
    EXPECT_EQ(menu.status, 0) << menu.err;
    EXPECT_EQ(menu.out, "");
}

TEST(SingleSlotSnippet, TheMemtestSnippetIsReported) {
    Dirs d;
    for (bool memtest : {false, true}) {
        // A dry run is enough here, because the report is expected to name the memtest snippet
        // before anything is written.
        auto req = d.single(d.host, true);
        req.memtest = memtest;
        auto r = install_host(req, vl::process::system_runner());
        ASSERT_TRUE(r) << r.error().message();
        // The path is reported only when memtest is on. It is then named in the text rendering and
        // included as a JSON key, which is left out otherwise.
        EXPECT_EQ(r->memtest_snippet,
                  memtest ? std::optional(d.grub + "/11_vorlune_memtest") : std::nullopt);
        EXPECT_EQ(render_text(*r).find("11_vorlune_memtest") != std::string::npos, memtest);
        EXPECT_EQ(to_json(*r).contains("memtest_snippet"), memtest);
    }
}

} // namespace
