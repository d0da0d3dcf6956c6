// Host installation: command line, grub.d snippets (also run through sh and
// grub-script-check), atomic file replacement, single-slot and A/B installs.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "boot/host.hpp"
#include "support/support.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl::boot;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

const std::string k_fixed = "vorlune.mode=boot vorlune.config=/etc/vorlune/host.conf "
                            "vorlune.debug=0 console=ttyS0,115200 console=tty1";

// An ESP of one FAT on a RAID1 array of two GPT partitions.
const EspIdentity k_esp{
    "1A2B-3C4D", {"0b5c1e7a-3c2d-4e5f-8a9b-0c1d2e3f4a5b", "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a"}};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) {
        out.push_back(l);
    }
    return out;
}

bool have(const std::string& program) {
    return vl::test::run({"sh", "-c", "command -v " + program}).status == 0;
}

TEST(HostCmdline, FixedKeysThenTrimmedExtra) {
    struct Case {
        std::string mode, extra, expected;
    };
    const Case cases[] = {
        {"boot", "", k_fixed},                     // nothing extra
        {"boot", " \t \n", k_fixed},               // blank extra
        {"boot", "  quiet  ", k_fixed + " quiet"}, // trimmed word
        {"boot", " a  b ", k_fixed + " a  b"},     // inner spacing kept
        {"rescue", "",
         "vorlune.mode=rescue vorlune.config=/etc/vorlune/host.conf vorlune.debug=0 "
         "console=ttyS0,115200 console=tty1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_cmdline(c.mode, c.extra), c.expected);
    }
}

// Text that the shell's here-document or GRUB's script would not carry
// unchanged never reaches a snippet: command substitution, a line that ends
// the here-document, a command separator, a brace, a quote, a comment.
TEST(HostCmdline, RefusesWhatTheShellOrGrubWouldNotCarryUnchanged) {
    const std::string words = "words of letters, digits and - _ . , : = / + @ % separated by "
                              "spaces";
    const auto bad = [&](const std::string& c) {
        return c +
               " is not allowed — the kernel "
               "command line takes " +
               words;
    };
    struct Case {
        std::string extra, refusal;
    };
    const Case cases[] = {
        {"quiet $(touch /tmp/PWNED)", bad("\"$\"")}, // command substitution as root
        {"quiet `reboot`", bad("\"`\"")},            // the old form of the same
        {"quiet\nMENU\nreboot", bad("\"\\n\"")},     // ends the here-document
        {"quiet; reboot", bad("\";\"")},             // a second GRUB command
        {"a }", bad("\"}\"")},                       // closes the menu entry
        {"a {", bad("\"{\"")},
        {"x && y", bad("\"&\"")},
        {"x | y", bad("\"|\"")},
        {"x < y", bad("\"<\"")},
        {"x > y", bad("\">\"")},
        {"acpi_osi=\"Linux\"", bad("\"\\\"\"")},
        {"it's", bad("\"'\"")},
        {"a\\b", bad("\"\\\\\"")},
        {"a\tb", bad("\"\\t\"")}, // a control character
        {"a\x1b[2Jb", bad("\"\\u{1b}\"")},
        {"vga=*", bad("\"*\"")}, // a wildcard once regexp is loaded
        {"a?", bad("\"?\"")},
        {"root=(hd0)", bad("\"(\"")},
        {"caf\u00e9", bad("\"\u00e9\"")}, // named as the whole character
        {"quiet #x", bad("\"#\"")},       // a comment
        {"a#b", bad("\"#\"")},
        {"[[ x", bad("\"[\"")}, // GRUB's test brackets: grub.cfg no longer parses
        {"x ]]", bad("\"]\"")},
        {"ip=[fe80::1]", bad("\"[\"")}, // a wildcard once regexp is loaded
        {"acpi_osi=!Linux", bad("\"!\"")},
        {"x~y", bad("\"~\"")},
        // Words that contradict the menu entry's own keys, or hide them from
        // the boot stage.
        {"quiet -- single", "\"--\" is not allowed — the kernel hands every word after it to "
                            "init, and the menu entry's own keys come after it"},
        {"vorlune.slot=B", "\"vorlune.slot=B\" is not allowed — the menu entry sets "
                           "vorlune.slot itself"},
        {"quiet vorlune.mode=rescue", "\"vorlune.mode=rescue\" is not allowed — the menu entry "
                                      "sets vorlune.mode itself"},
        {"vorlune.config=/x", "\"vorlune.config=/x\" is not allowed — the menu entry sets "
                              "vorlune.config itself"},
        {"vorlune.debug", "\"vorlune.debug\" is not allowed — the menu entry sets vorlune.debug "
                          "itself"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cmdline_refusal(c.extra), c.refusal) << vl::text::quote(c.extra);
    }
    const std::string accepted[] = {
        "",
        "  quiet \n", // trimmed, as the menu entry gets it
        "quiet splash",
        "console=ttyS0,115200n8 ip=::::eth0:dhcp crashkernel=256M@16M dyndbg=+p",
        "50% vorlune.slots=1 my.vorlune.slot=2 -x --x",
    };
    for (const auto& a : accepted) {
        EXPECT_EQ(cmdline_refusal(a), std::nullopt) << vl::text::quote(a);
    }
}

// The kernel takes 2047 bytes of command line: with GRUB's BOOT_IMAGE= in
// front and the entry's own keys, the slot key must still be in it.
TEST(HostCmdline, ALineMustFitTheKernelWithWhatTheEntryAdds) {
    const std::string image = "/vorlune/A/vmlinuz";
    const std::string per_entry = " vorlune.slot=A";
    // BOOT_IMAGE=/vorlune/A/vmlinuz + space: 30 bytes; the slot key 15.
    const std::size_t room = 2047 - 30 - 15 - k_fixed.size() - 1;
    const std::string fits = build_cmdline("boot", std::string(room, 'x'));
    EXPECT_EQ(cmdline_length_refusal(fits, image, per_entry), std::nullopt);
    const std::string over = build_cmdline("boot", std::string(room + 1, 'x'));
    EXPECT_EQ(cmdline_length_refusal(over, image, per_entry),
              "the kernel would get a command line of 2048 bytes with what the menu entry adds "
              "(BOOT_IMAGE=/vorlune/A/vmlinuz and its own keys) — it takes at most 2047; shorten "
              "--cmdline by 1");
    EXPECT_TRUE(
        cmdline_length_refusal(build_cmdline("boot", std::string(5000, 'x')), image, per_entry));
}

TEST(HostCmdline, ModeIsOneWord) {
    const std::string word = "one word of letters, digits and - _ . , : = / + @ %";
    struct Case {
        std::string mode;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"boot", std::nullopt},
        {"rescue-2", std::nullopt},
        {"boot rd.break", "\" \" is not allowed — the mode is " + word}, // two kernel words
        {"boot\nMENU", "\"\\n\" is not allowed — the mode is " + word},
        {"$(reboot)", "\"$\" is not allowed — the mode is " + word},
        {"", "the mode is empty — it is " + word},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mode_refusal(c.mode), c.refusal) << vl::text::quote(c.mode);
    }
}

TEST(HostSizeCheck, WarnsWhenTwoSlotsDoNotFit) {
    const std::uint64_t mib = 1024 * 1024;
    auto w = size_warning(100 * mib, 10 * mib, 30 * mib);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, "boot filesystem is 100 MiB but two vorlune A/B slots (ADR 0009) need ~144 MiB — "
                  "enlarge the "
                  "ESP or slim the initramfs (firmware set); self-upgrade staging will not fit");
    EXPECT_FALSE(size_warning(200 * mib, 10 * mib, 30 * mib));
    EXPECT_FALSE(size_warning(144 * mib, 10 * mib, 30 * mib)); // exactly enough
    // have rounds down, need rounds up
    w = size_warning(100 * mib + mib - 1, 10 * mib, 30 * mib + 1);
    ASSERT_TRUE(w);
    EXPECT_NE(w->find("is 100 MiB but"), std::string::npos);
    EXPECT_NE(w->find("need ~145 MiB"), std::string::npos);
}

TEST(HostSnippet, BannerIsSevenQuotedEchoLines) {
    auto lines = lines_of(grub_banner_block());
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_NE(grub_banner_block().back(), '\n');
    for (const auto& l : lines) {
        ASSERT_TRUE(l.starts_with("\techo '")) << l;
        ASSERT_TRUE(l.ends_with("'")) << l;
        const std::string inner = l.substr(7, l.size() - 8);
        EXPECT_EQ(inner.find('\''), std::string::npos) << l;
        // Safe inside the single-slot script's unquoted here-document.
        EXPECT_EQ(inner.find_first_of("$`"), std::string::npos) << l;
        EXPECT_EQ(inner.find("\\\\"), std::string::npos) << l;
    }
    EXPECT_EQ(lines[6], "\techo '            pre-kexec unlock environment'");
}

TEST(HostSnippet, SingleSlotLineByLine) {
    const std::string expected =
        "#!/bin/sh\n"
        "# /etc/grub.d/10_vorlune — generated by `vorlune-install install`. DO NOT EDIT;\n"
        "# rerun the installer to regenerate. grub-mkconfig appends this script's\n"
        "# stdout to grub.cfg. vorlune is the boot stage, not the bootloader (SPEC §3).\n"
        "set -e\n"
        "\n"
        "VL_KERNEL=/boot/vorlune-vmlinuz\n"
        "VL_INITRD=/boot/vorlune-initramfs.img\n"
        "[ -e \"$VL_KERNEL\" ] && [ -e \"$VL_INITRD\" ] || exit 0\n"
        "\n"
        "lib_ok=0\n"
        "for d in \"${pkgdatadir:-}\" /usr/share/grub /usr/share/grub2 /usr/lib/grub; do\n"
        "    if [ -n \"$d\" ] && [ -r \"$d/grub-mkconfig_lib\" ]; then\n"
        "        . \"$d/grub-mkconfig_lib\"\n"
        "        lib_ok=1\n"
        "        break\n"
        "    fi\n"
        "done\n"
        "\n"
        "if [ \"$lib_ok\" = 1 ]; then\n"
        "    kdev=$(\"${grub_probe:-grub-probe}\" --target=device \"$VL_KERNEL\") || exit 0\n"
        "    krel=$(make_system_path_relative_to_its_root \"$VL_KERNEL\")\n"
        "    irel=$(make_system_path_relative_to_its_root \"$VL_INITRD\")\n"
        "    prep=$(prepare_grub_to_access_device \"$kdev\" | sed 's/^/\\t/')\n"
        "else\n"
        "    # No helper lib: assume GRUB roots from the filesystem holding /boot.\n"
        "    krel=\"$VL_KERNEL\"; irel=\"$VL_INITRD\"\n"
        "    prep=\"$(printf '\\tsearch --no-floppy --file --set=root %s' \"$VL_KERNEL\")\"\n"
        "fi\n"
        "\n"
        "cat <<MENU\n"
        "menuentry 'VORLUNE  -  unlock + kexec (pre-kexec env)' --class vorlune --id vorlune {\n"
        "$prep\n"
        "\tset color_normal=black/yellow\n"
        "\tclear\n" +
        grub_banner_block() +
        "\n"
        "\techo ''\n"
        "\techo 'Loading vorlune - pre-kexec unlock environment ...'\n"
        "\tlinux $krel X Y\n"
        "\tinitrd $irel\n"
        "}\n"
        "MENU\n";
    EXPECT_EQ(render_grub_snippet("/boot", "X Y"), expected);
}

TEST(HostSnippet, AbHasTwoEntriesSlotAFirst) {
    const std::string s = render_grub_snippet_ab("CMD", k_esp);
    auto lines = lines_of(s);
    ASSERT_GE(lines.size(), 31u);
    EXPECT_EQ(lines[0], "#!/bin/sh");
    EXPECT_EQ(lines[1],
              "# /etc/grub.d/10_vorlune — A/B form, generated by `vorlune-install install");
    EXPECT_EQ(lines[2], "# --slot` (ADR 0009). DO NOT EDIT; rerun the installer to regenerate.");
    EXPECT_EQ(lines[4], "cat <<'MENU'");
    EXPECT_EQ(lines.back(), "MENU");
    const std::string entry_a =
        "menuentry 'VORLUNE  -  slot A  -  unlock + kexec' --class vorlune --id vorlune-A {\n"
        "\tif [ -z \"$vlroot\" ]; then\n"
        "\t\techo \"vorlune: the ESP of this menu is not attached\"\n"
        "\tfi\n"
        "\tset root=\"$vlroot\"\n"
        "\tset color_normal=black/yellow\n"
        "\tclear\n" +
        grub_banner_block() +
        "\n"
        "\techo ''\n"
        "\techo 'Loading vorlune (slot A) ...'\n"
        "\tlinux /vorlune/A/vmlinuz CMD vorlune.slot=A\n"
        "\tinitrd /vorlune/A/initramfs.img\n"
        "}\n";
    std::string entry_b = entry_a;
    for (auto [from, to] : {std::pair{"slot A", "slot B"},
                            {"vorlune-A", "vorlune-B"},
                            {"/A/", "/B/"},
                            {"slot=A", "slot=B"}}) {
        for (auto pos = entry_b.find(from); pos != std::string::npos;
             pos = entry_b.find(from, pos)) {
            entry_b.replace(pos, std::string(from).size(), to);
        }
    }
    EXPECT_TRUE(s.ends_with("fi\n" + entry_a + entry_b + "MENU\n")) << s;
    std::size_t menuentries = 0;
    for (const auto& l : lines) {
        menuentries += l.starts_with("menuentry ");
    }
    EXPECT_EQ(menuentries, 2u);
}

// The boot-time protocol: find the ESP by the UUIDs of its file system and
// partitions (never the first device holding a vorlune tree), read the block
// from it, count a trial down, and make the trial slot the default only when
// the lowered counter reached the disk: through each member partition, and
// not when a member already holds the lowered count.
TEST(HostSnippet, AbBootsTheTrialOnlyAfterSavingItsCounter) {
    const std::string s = render_grub_snippet_ab("CMD", k_esp);
    const std::string expected =
        "cat <<'MENU'\n"
        "# vorlune A/B: grubenv-driven default + decrement-before-boot trial counter.\n"
        "# Bound to the ESP it was installed on: the file system 1A2B-3C4D on the\n"
        "# partition(s) 0b5c1e7a-3c2d-4e5f-8a9b-0c1d2e3f4a5b "
        "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a.\n"
        "set vlroot=\n"
        "set vlmembers=\n"
        "set vlat0=\nset vldup0=\n"
        "set vlat1=\nset vldup1=\n"
        "insmod regexp\n"
        "for vldev in (hd*,*); do\n"
        "\tset vldevuuid=\n"
        "\tset vlpart=\n"
        "\tif [ -e \"$vldev/vorlune/vorlune.env\" ]; then\n"
        "\t\tprobe --set=vldevuuid --fs-uuid \"$vldev\"\n"
        "\tfi\n"
        "\tif [ \"$vldevuuid\" = \"1A2B-3C4D\" ]; then\n"
        "\t\tprobe --set=vlpart --part-uuid \"$vldev\"\n"
        "\tfi\n"
        "\tif [ \"$vlpart\" = \"0b5c1e7a-3c2d-4e5f-8a9b-0c1d2e3f4a5b\" ]; then\n"
        "\t\tif [ -n \"$vlat0\" ]; then set vldup0=1; fi\n"
        "\t\tset vlat0=\"$vldev\"\n"
        "\tfi\n"
        "\tif [ \"$vlpart\" = \"9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a\" ]; then\n"
        "\t\tif [ -n \"$vlat1\" ]; then set vldup1=1; fi\n"
        "\t\tset vlat1=\"$vldev\"\n"
        "\tfi\n"
        "done\n"
        // A partition UUID on two devices: a byte copy is attached, and
        // neither it nor its original is read or written.
        "if [ -n \"$vldup0\" ]; then\n"
        "\techo \"vorlune: two devices carry the ESP partition "
        "0b5c1e7a-3c2d-4e5f-8a9b-0c1d2e3f4a5b - a copy is attached; using neither\"\n"
        "elif [ -n \"$vlat0\" ]; then\n"
        "\tset vlmembers=\"$vlmembers $vlat0\"\n"
        "\tif [ -z \"$vlroot\" ]; then set vlroot=\"$vlat0\"; fi\n"
        "fi\n"
        "if [ -n \"$vldup1\" ]; then\n"
        "\techo \"vorlune: two devices carry the ESP partition "
        "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a - a copy is attached; using neither\"\n"
        "elif [ -n \"$vlat1\" ]; then\n"
        "\tset vlmembers=\"$vlmembers $vlat1\"\n"
        "\tif [ -z \"$vlroot\" ]; then set vlroot=\"$vlat1\"; fi\n"
        "fi\n"
        "if [ -n \"$vlroot\" ]; then\n"
        "\tload_env --file \"$vlroot/vorlune/vorlune.env\" vorlune_slot vorlune_try "
        "vorlune_try_left\n"
        "fi\n"
        "if [ -z \"$vorlune_slot\" ]; then set vorlune_slot=A; fi\n"
        "set default=\"vorlune-$vorlune_slot\"\n"
        "if [ -n \"$vlroot\" -a -n \"$vorlune_try\" ]; then\n"
        "\tif [ \"$vorlune_try_left\" = \"3\" ]; then\n"
        "\t\tset vorlune_try_left=2\n"
        "\telif [ \"$vorlune_try_left\" = \"2\" ]; then\n"
        "\t\tset vorlune_try_left=1\n"
        "\telif [ \"$vorlune_try_left\" = \"1\" ]; then\n"
        "\t\tset vorlune_try_left=0\n"
        "\telse\n"
        "\t\tset vorlune_try=\n"
        "\tfi\n"
        "\tif [ -n \"$vorlune_try\" ]; then\n"
        "\t\t# Boot the trial only once its spent counter is on disk.\n"
        "\t\tset vlsaved=\n"
        "\t\tset vlspent=\n"
        "\t\tset vlleft=\"$vorlune_try_left\"\n"
        "\t\tfor vldev in $vlmembers; do\n"
        "\t\t\t# A member already holding the lowered count saw this attempt.\n"
        "\t\t\tset vorlune_try_left=\n"
        "\t\t\tload_env --file \"$vldev/vorlune/vorlune.env\" vorlune_try_left\n"
        "\t\t\tif [ \"$vorlune_try_left\" = \"$vlleft\" ]; then set vlspent=1; fi\n"
        "\t\t\tset vorlune_try_left=\"$vlleft\"\n"
        "\t\t\tif save_env --file \"$vldev/vorlune/vorlune.env\" vorlune_try_left; then\n"
        "\t\t\t\tset vlsaved=1\n"
        "\t\t\tfi\n"
        "\t\tdone\n"
        "\t\tif [ -n \"$vlspent\" ]; then\n"
        "\t\t\techo \"vorlune: trial of slot $vorlune_try already made; booting slot "
        "$vorlune_slot\"\n"
        "\t\telif [ -n \"$vlsaved\" ]; then\n"
        "\t\t\tset default=\"vorlune-$vorlune_try\"\n"
        "\t\telse\n"
        "\t\t\techo \"vorlune: trial of slot $vorlune_try skipped (counter not saved); booting "
        "slot $vorlune_slot\"\n"
        "\t\tfi\n"
        "\tfi\n"
        "fi\n"
        "menuentry 'VORLUNE  -  slot A";
    const auto start = s.find("cat <<'MENU'\n");
    ASSERT_NE(start, std::string::npos) << s;
    EXPECT_EQ(s.substr(start, expected.size()), expected);
    // One partition: the condition names it alone.
    const std::string single = render_grub_snippet_ab("CMD", {"1A2B-3C4D", {"0b5c1e7a-3c2d"}});
    EXPECT_NE(single.find("\tif [ \"$vlpart\" = \"0b5c1e7a-3c2d\" ]; then\n"), std::string::npos)
        << single;
}

TEST(HostSnippet, Memtest) {
    EXPECT_EQ(
        render_memtest_snippet(),
        "#!/bin/sh\n"
        "# /etc/grub.d/11_vorlune_memtest — generated by `vorlune-install install --memtest`.\n"
        "# Chainloads the ESP-staged memtest86+ EFI app directly (ADR 0014).\n"
        "cat <<MENU\n"
        "menuentry 'memtest86+' --class memtest --id vorlune-memtest {\n"
        "\tsearch --no-floppy --file --set=root /EFI/vorlune/memtest.efi\n"
        "\tchainloader /EFI/vorlune/memtest.efi\n"
        "}\n"
        "MENU\n");
}

// Runs a snippet with sh and checks the menu text with GRUB's own parser.
void expect_grub_accepts(const TempDir& t, const std::string& script_text,
                         const std::string& expected_menu) {
    const fs::path script = t / "snippet";
    const fs::path menu = t / "menu.cfg";
    write_file(script, script_text, 0755);
    auto run = vl::test::run({"sh", script.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_menu);
    write_file(menu, run.out);
    auto check = vl::test::run({"grub-script-check", menu.string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// The here-document body of a snippet: everything between "cat <<..." and "MENU".
std::string heredoc_body(const std::string& script) {
    auto start = script.find("\n", script.find("cat <<")) + 1;
    return script.substr(start, script.rfind("MENU\n") - start);
}

TEST(HostSnippetPeer, AbAndMemtestMenusPassGrubScriptCheck) {
    if (!have("grub-script-check")) {
        GTEST_SKIP() << "grub-script-check is not installed";
    }
    TempDir t;
    const std::string ab = render_grub_snippet_ab(build_cmdline("boot", "quiet"), k_esp);
    // The quoted here-document is copied verbatim: GRUB's variables survive for boot time.
    expect_grub_accepts(t, ab, heredoc_body(ab));
    const std::string memtest = render_memtest_snippet();
    expect_grub_accepts(t, memtest, heredoc_body(memtest));
}

// Runs the single-slot snippet in a private mount namespace with a tmpfs over
// /boot (and empty ones over GRUB's library directories when `hide_libs`).
vl::test::RunResult run_single_slot(const TempDir& t, bool hide_libs, const std::string& pkgdatadir,
                                    const std::string& cmdline = build_cmdline("boot", "")) {
    write_file(t / "10_vorlune", render_grub_snippet("/boot", cmdline), 0755);
    std::string inner = "set -e\n"
                        "mount -t tmpfs -o size=4m vltest /boot\n"
                        ": > /boot/vorlune-vmlinuz\n"
                        ": > /boot/vorlune-initramfs.img\n";
    if (hide_libs) {
        inner += "for d in /usr/share/grub /usr/share/grub2 /usr/lib/grub; do\n"
                 "  if [ -d \"$d\" ]; then mount -t tmpfs -o size=1m vltest \"$d\"; fi\n"
                 "done\n";
    }
    inner += "exec sh \"$1\" > \"$2\"\n";
    vl::test::RunOptions opts;
    opts.env["pkgdatadir"] = pkgdatadir;
    opts.env["grub_probe"] = (t / "grub-probe").string();
    return vl::test::run({"unshare", "-m", "--propagation", "private", "sh", "-c", inner, "sh",
                          (t / "10_vorlune").string(), (t / "menu.cfg").string()},
                         opts);
}

bool can_unshare() {
    return vl::test::run({"unshare", "-m", "--propagation", "private", "true"}).status == 0;
}

TEST(HostSnippetPeer, SingleSlotMenuWithStubHelperLibrary) {
    if (!have("grub-script-check") || !can_unshare()) {
        GTEST_SKIP() << "needs grub-script-check and a private mount namespace (unshare -m)";
    }
    TempDir t;
    write_file(t / "lib" / "grub-mkconfig_lib",
               "make_system_path_relative_to_its_root() { echo \"/vl${1#/boot}\"; }\n"
               "prepare_grub_to_access_device() {\n"
               "  echo \"insmod part_gpt\"\n"
               "  echo \"search --no-floppy --fs-uuid --set=root 1234-ABCD # $1\"\n"
               "}\n");
    write_file(t / "grub-probe", "#!/bin/sh\necho /dev/vltest1\n", 0755);
    auto r = run_single_slot(t, false, (t / "lib").string());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string menu = read_file(t / "menu.cfg");
    const std::string expected =
        "menuentry 'VORLUNE  -  unlock + kexec (pre-kexec env)' --class vorlune --id vorlune {\n"
        "\tinsmod part_gpt\n"
        "\tsearch --no-floppy --fs-uuid --set=root 1234-ABCD # /dev/vltest1\n"
        "\tset color_normal=black/yellow\n"
        "\tclear\n" +
        grub_banner_block() +
        "\n"
        "\techo ''\n"
        "\techo 'Loading vorlune - pre-kexec unlock environment ...'\n"
        "\tlinux /vl/vorlune-vmlinuz " +
        k_fixed +
        "\n"
        "\tinitrd /vl/vorlune-initramfs.img\n"
        "}\n";
    EXPECT_EQ(menu, expected);
    auto check = vl::test::run({"grub-script-check", (t / "menu.cfg").string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// The most unusual text the checks let through reaches both menus unchanged,
// through the shell as grub-mkconfig runs the snippets and through GRUB's
// own parser, and runs nothing on the way.
TEST(HostSnippetPeer, AcceptedWordsReachBothMenusUnchanged) {
    if (!have("grub-script-check") || !can_unshare()) {
        GTEST_SKIP() << "needs grub-script-check and a private mount namespace (unshare -m)";
    }
    // Every accepted punctuation character alone, doubled, inside, before
    // and after a word, in the mode and in the extra words.
    std::vector<std::pair<std::string, std::string>> cases;
    for (char c : std::string_view("-_.,:=/+@%")) {
        const std::string p(1, c);
        cases.push_back({"m" + p + "m", p + " x" + p + p + "y a" + p + "b " + p + "a a" + p});
    }
    cases.push_back({"boot", "console=ttyS0,115200n8 ip=::::eth0:dhcp crashkernel=256M@16M 50% "
                             "dyndbg=+p -x --x"});
    cases.push_back({"rescue", "if then fi do done menuentry function"}); // GRUB's words, as
                                                                          // plain arguments
    for (const auto& [mode, extra] : cases) {
        SCOPED_TRACE(mode + " " + extra);
        ASSERT_EQ(mode_refusal(mode), std::nullopt);
        ASSERT_EQ(cmdline_length_refusal(build_cmdline(mode, extra), "/vorlune/A/vmlinuz", ""),
                  std::nullopt);
        ASSERT_EQ(cmdline_refusal(extra), std::nullopt);
        const std::string cmdline = build_cmdline(mode, extra);
        TempDir t;
        write_file(t / "lib" / "grub-mkconfig_lib",
                   "make_system_path_relative_to_its_root() { echo \"$1\"; }\n"
                   "prepare_grub_to_access_device() { echo \"insmod fat\"; }\n");
        write_file(t / "grub-probe", "#!/bin/sh\necho /dev/vltest1\n", 0755);
        auto single = run_single_slot(t, false, (t / "lib").string(), cmdline);
        ASSERT_EQ(single.status, 0) << single.err;
        const std::string menu = read_file(t / "menu.cfg");
        EXPECT_NE(menu.find("\n\tlinux /boot/vorlune-vmlinuz " + cmdline + "\n"), std::string::npos)
            << menu;
        auto check = vl::test::run({"grub-script-check", (t / "menu.cfg").string()});
        EXPECT_EQ(check.status, 0) << check.out << check.err;

        const std::string ab = render_grub_snippet_ab(cmdline, k_esp);
        expect_grub_accepts(t, ab, heredoc_body(ab));
        EXPECT_NE(ab.find("\tlinux /vorlune/B/vmlinuz " + cmdline + " vorlune.slot=B\n"),
                  std::string::npos);
        EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 5)
            << "the snippets made no file of their own";
    }
}

TEST(HostSnippetPeer, SingleSlotMenuWithoutHelperLibrary) {
    if (!have("grub-script-check") || !can_unshare()) {
        GTEST_SKIP() << "needs grub-script-check and a private mount namespace (unshare -m)";
    }
    TempDir t;
    auto r = run_single_slot(t, true, "");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string menu = read_file(t / "menu.cfg");
    EXPECT_TRUE(menu.starts_with(
        "menuentry 'VORLUNE  -  unlock + kexec (pre-kexec env)' --class vorlune --id vorlune {\n"
        "\tsearch --no-floppy --file --set=root /boot/vorlune-vmlinuz\n"
        "\tset color_normal=black/yellow\n"))
        << menu;
    EXPECT_NE(menu.find("\tlinux /boot/vorlune-vmlinuz " + k_fixed +
                        "\n\tinitrd /boot/vorlune-initramfs.img\n}\n"),
              std::string::npos)
        << menu;
    auto check = vl::test::run({"grub-script-check", (t / "menu.cfg").string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST(HostSnippetPeer, SingleSlotPrintsNothingWithoutTheBootFiles) {
    if (!can_unshare()) {
        GTEST_SKIP() << "needs a private mount namespace (unshare -m)";
    }
    TempDir t;
    write_file(t / "10_vorlune", render_grub_snippet("/boot", k_fixed), 0755);
    auto r = vl::test::run({"unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs -o size=1m vltest /boot && exec sh \"$1\"", "sh",
                            (t / "10_vorlune").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

} // namespace
