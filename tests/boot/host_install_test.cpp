// install_host and install_host_ab on temp boot and grub directories; the
// generator lookup on a PATH of fake programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "boot/grubenv.hpp"
#include "boot/grubenv_testing.hpp"
#include "boot/host.hpp"
#include "boot/host_render.hpp"
#include "support/env.hpp"
#include "support/esp_fixture.hpp"
#include "support/grub_check.hpp"
#include "support/support.hpp"
#include "util/atomic_file.hpp"
#include "util/atomic_file_testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl::boot;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

// A fixture: a TempDir with one-letter kernel, initramfs and signature sources and an ESP fixture
// registered as partition vdz2; the boot and grub directories are only paths until an install
// makes them.
struct Host {
    TempDir t;
    std::string boot = (t / "boot").string();
    std::string grub = (t / "grub.d").string();
    std::string kernel = (t / "src" / "vmlinuz").string();
    std::string initramfs = (t / "src" / "initramfs.img").string();
    std::string sig = (t / "src" / "initramfs.img.sig").string();
    vl::test::FakeEsp esp{t / "esp"};
    // The file-system UUID and single partition UUID given to the ESP fixture in the constructor;
    // the confirmed A/B test renders the expected snippet from this same identity.
    const EspIdentity esp_id{"1A2B-3C4D", {"0b5c1e7a-3c2d-4e5f-8a9b-0c1d2e3f4a5b"}};
    // Lets ab() create the boot directory and mount the ESP on it just once, when a test builds
    // both a dry and a confirmed request.
    bool mounted = false;

    Host() {
        // Contents of one letter let tests tell each installed copy by what it holds, e.g. "K" in
        // vorlune-vmlinuz.
        write_file(kernel, "K", 0600);
        write_file(initramfs, "I", 0600);
        write_file(sig, "S", 0600);
        esp.partition(t.path().string(), "vdz2", esp_id.fs_uuid, esp_id.part_uuids[0]);
    }
    // A single-slot request with no signature, no memtest, no regeneration and an empty cmdline;
    // dry_run picks Writes::Planned over Writes::Made, and tests change fields on the copy
    // afterwards.
    HostInstallRequest req(bool dry_run) const {
        return HostInstallRequest{.signature = std::nullopt,
                                  .kernel = kernel,
                                  .initramfs = initramfs,
                                  .boot_dir = boot,
                                  .grub_dir = grub,
                                  .mode = "boot",
                                  .cmdline = "",
                                  .regenerate_grub = false,
                                  .memtest = false,
                                  .writes =
                                      dry_run ? vl::boot::Writes::Planned : vl::boot::Writes::Made};
    }
    // The A/B form: the boot directory is the mount point of the ESP.
    AbInstallRequest ab(bool dry_run) {
        if (!mounted) {
            fs::create_directories(boot);
            esp.mount(boot, "/dev/vdz2");
            mounted = true;
        }
        // Targets the inactive slot without promoting it, so a confirmed install leaves the
        // default slot in the grub environment as it was.
        return AbInstallRequest{
            .slot = {.version_tag = std::nullopt,
                     .kernel = kernel,
                     .initramfs = initramfs,
                     .boot_dir = boot,
                     .slot = SlotTarget::Inactive,
                     .promote = false,
                     .writes = dry_run ? vl::boot::Writes::Planned : vl::boot::Writes::Made},
            .grub_dir = grub,
            .mode = "boot",
            .cmdline = "",
            .regenerate_grub = false,
            .esp = esp.lookup()};
    }
    // Lists every path under the TempDir except those beneath the ESP fixture, one per line; tests
    // compare two listings to show a dry run made or changed no path.
    std::string tree() const {
        std::string out;
        for (auto& e : fs::recursive_directory_iterator(t.path())) {
            // A plain prefix test, so any sibling whose name starts with "esp" would be skipped
            // too.
            if (e.path().string().starts_with((t / "esp").string())) {
                continue;
            }
            out += e.path().string() + "\n";
        }
        return out;
    }
};

// Follows symlinks and keeps only the permission bits, so 0644 compares equal to fs::perms(0644).
fs::perms mode_of(const std::string& p) {
    return fs::status(p).permissions();
}

TEST(InstallHost, MissingSourcesAreReportedInOrder) {
    Host h;
    struct Case {
        std::string kernel, initramfs;
        std::optional<std::string> sig;
        std::string message;
    };
    const std::string nope = (h.t / "nope").string();
    // Each case makes one more source valid than the case before, so the message names the first
    // missing one in the order kernel, initramfs, signature; the last case passes a directory as
    // the kernel with no signature.
    const Case cases[] = {
        {nope, nope, nope, "kernel not found: " + nope},
        {h.kernel, nope, nope, "initramfs not found: " + nope},
        {h.kernel, h.initramfs, nope, "signature not found: " + nope},
        {h.t.path().string(), h.initramfs, std::nullopt,
         "kernel not found: " + h.t.path().string()}, // a directory
    };
    for (const auto& c : cases) {
        auto req = h.req(false);
        req.kernel = c.kernel;
        req.initramfs = c.initramfs;
        req.signature = c.sig;
        // A confirmed request: the refusal must come before any write.
        auto r = install_host(req, vl::process::system_runner());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
    // After all four refusals the boot directory still does not exist.
    EXPECT_FALSE(fs::exists(h.boot));
}

TEST(InstallHost, DryRunReportsThePlanAndWritesNothing) {
    Host h;
    // An empty update-grub on PATH gives regenerate_grub a generator, yet the dry run still
    // reports no grub.cfg.
    write_file(h.t / "bin" / "update-grub", "", 0755);
    vl::test::ScopedEnv path("PATH", (h.t / "bin").string());
    const std::string before = h.tree();
    auto req = h.req(true);
    req.signature = h.sig;
    req.memtest = true;
    req.regenerate_grub = true;
    // Leading and trailing blanks are dropped: the outcome equals build_cmdline("boot", "quiet").
    req.cmdline = "  quiet ";
    auto r = install_host(req, vl::process::system_runner());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(h.tree(), before);
    EXPECT_EQ(r->kernel, h.boot + "/vorlune-vmlinuz");
    EXPECT_EQ(r->initramfs, h.boot + "/vorlune-initramfs.img");
    EXPECT_EQ(r->signature, h.boot + "/vorlune-initramfs.img.sig");
    EXPECT_EQ(r->snippet, h.grub + "/10_vorlune");
    EXPECT_EQ(r->cmdline, build_cmdline("boot", "quiet"));
    EXPECT_EQ(r->grub_cfg, std::nullopt);
    EXPECT_TRUE(r->dry_run);
}

TEST(InstallHost, ConfirmedInstallWritesFilesWithTheirModes) {
    Host h;
    auto req = h.req(false);
    req.signature = h.sig;
    req.memtest = true;
    auto r = install_host(req, vl::process::system_runner());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_file(h.boot + "/vorlune-vmlinuz"), "K");
    EXPECT_EQ(read_file(h.boot + "/vorlune-initramfs.img"), "I");
    EXPECT_EQ(read_file(h.boot + "/vorlune-initramfs.img.sig"), "S");
    for (auto f : {"/vorlune-vmlinuz", "/vorlune-initramfs.img", "/vorlune-initramfs.img.sig"}) {
        // The sources were written 0600, but each installed copy comes out 0644.
        EXPECT_EQ(mode_of(h.boot + f), fs::perms(0644)) << f;
    }
    EXPECT_EQ(read_file(h.grub + "/10_vorlune"), render_grub_snippet(h.boot, r->cmdline));
    EXPECT_EQ(read_file(h.grub + "/11_vorlune_memtest"), render_memtest_snippet());
    vl::test::expect_grub_parses(h.grub + "/10_vorlune");
    vl::test::expect_grub_parses(h.grub + "/11_vorlune_memtest");
    // grub.d snippets are scripts grub-mkconfig executes, hence 0755.
    EXPECT_EQ(mode_of(h.grub + "/10_vorlune"), fs::perms(0755));
    EXPECT_EQ(mode_of(h.grub + "/11_vorlune_memtest"), fs::perms(0755));
    // No ".vltmp" file is left anywhere after the replacements.
    for (auto& e : fs::recursive_directory_iterator(h.t.path())) {
        EXPECT_NE(e.path().extension(), ".vltmp") << e.path();
    }
}

TEST(InstallHost, EveryReplacedFileIsFlushedWithItsDirectory) {
    Host h;
    int flushes = 0;
    // Counts every fsync instead of performing it and always reports success.
    vl::atomic_file::ScopedFsyncOverride hook([&](int) -> vl::Result<void> {
        ++flushes;
        return {};
    });
    auto req = h.req(false);
    req.memtest = true;
    ASSERT_TRUE(install_host(req, vl::process::system_runner()));
    // No signature here, so four files are replaced: 4 files plus their directories gives 8
    // flushes.
    EXPECT_EQ(flushes, 2 * 4); // kernel, initramfs, two snippets: file and directory each
}

TEST(InstallHost, DirectoryCreationFailure) {
    Host h;
    // A regular file stands where a parent directory should be, so mkdir fails with ENOTDIR, error
    // 20.
    write_file(h.t / "file", "x");
    auto req = h.req(false);
    req.boot_dir = (h.t / "file" / "boot").string();
    auto r = install_host(req, vl::process::system_runner());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mkdir " + req.boot_dir + ": Not a directory (os error 20)");
}

TEST(InstallHostAb, WritesTheAbSnippetOverASingleSlotOneAndNoMemtest) {
    Host h;
    auto single = h.req(false);
    single.memtest = false;
    // First a single-slot install without memtest, which the A/B install must then take over.
    ASSERT_TRUE(install_host(single, vl::process::system_runner()));
    const std::string before = h.tree();

    auto dry = install_host_ab(h.ab(true), h.esp.runner);
    ASSERT_TRUE(dry) << dry.error().message();
    EXPECT_TRUE(dry->slot.dry_run);
    EXPECT_TRUE(dry->slot.adopted_legacy);
    // Inactive resolves to B here; the confirmed run below leaves the adopted single-slot copy in
    // A.
    EXPECT_EQ(dry->slot.slot, vl::boot::Slot::B);
    EXPECT_EQ(h.tree(), before);

    auto ab = h.ab(false);
    ab.cmdline = "x=1";
    auto r = install_host_ab(ab, h.esp.runner);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->snippet, h.grub + "/10_vorlune");
    EXPECT_EQ(r->cmdline, build_cmdline("boot", "x=1"));
    EXPECT_EQ(read_file(h.grub + "/10_vorlune"), render_grub_snippet_ab(r->cmdline, h.esp_id));
    vl::test::expect_grub_parses(h.grub + "/10_vorlune");
    EXPECT_EQ(mode_of(h.grub + "/10_vorlune"), fs::perms(0755));
    // The single-slot install had memtest off and the A/B request has no memtest field, so no
    // memtest snippet appears.
    EXPECT_FALSE(fs::exists(h.grub + "/11_vorlune_memtest"));
    EXPECT_EQ(read_file(h.boot + "/vorlune/B/vmlinuz"), "K");
    EXPECT_EQ(read_file(h.boot + "/vorlune/A/vmlinuz"), "K"); // the adopted single-slot copy
    auto env = vl::boot::read_grubenv(h.boot + "/vorlune/vorlune.env");
    ASSERT_TRUE(env);
    // With promote off the environment keeps A as the default slot after B is written.
    EXPECT_EQ(*env, (vl::boot::GrubEnv{{"vorlune_slot", "A"}}));
}

// A member md does not count as active and in sync is left out of the menu
// and named in the outcome, in its text and its JSON.
TEST(InstallHostAb, MembersMdDoesNotTrustAreLeftOutAndNamed) {
    // Builds its own tree instead of Host, because the ESP here is a RAID1 array of three members.
    TempDir t;
    const std::string boot = (t / "boot").string();
    fs::create_directories(boot);
    write_file(t / "src" / "k", "K");
    write_file(t / "src" / "i", "I");
    vl::test::FakeEsp esp{t / "esp"};
    // vdb2 is left active, vdc2 is marked faulty and vdd2 spare.
    esp.raid1(boot, "md127", "1A2B-3C4D",
              {{"vdb2", "0b5c1e7a-3c2d-4e5f-8a9b-0c1d2e3f4a5b"},
               {"vdc2", "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a"},
               {"vdd2", "11111111-2222-4333-8444-555555555555"}},
              "raid1", "0", {{"vdc2", "faulty"}, {"vdd2", "spare"}});
    // The same request in both modes: left-out members are reported whether or not anything is
    // written.
    for (bool dry_run : {true, false}) {
        SCOPED_TRACE(dry_run ? "dry run" : "confirmed");
        const AbInstallRequest req{.slot = {.version_tag = std::nullopt,
                                            .kernel = (t / "src" / "k").string(),
                                            .initramfs = (t / "src" / "i").string(),
                                            .boot_dir = boot,
                                            .slot = SlotTarget::Inactive,
                                            .promote = false,
                                            .writes = dry_run ? Writes::Planned : Writes::Made},
                                   .grub_dir = (t / "grub.d").string(),
                                   .mode = "boot",
                                   .cmdline = "",
                                   .regenerate_grub = false,
                                   .esp = esp.lookup()};
        auto r = install_host_ab(req, esp.runner);
        ASSERT_TRUE(r) << r.error().message();
        // The text and JSON below are rendered with dry_run set to the loop's value.
        r->slot.dry_run = dry_run;
        const std::vector<EspMemberLeftOut> left{{esp.member_node("vdc2"), "faulty"},
                                                 {esp.member_node("vdd2"), "spare"}};
        EXPECT_EQ(r->members_left_out, left);
        const std::string text = render_text(*r);
        // Each left-out member gets its own line, with its md state in parentheses, between the
        // cmdline line and the grub.cfg line.
        EXPECT_NE(text.find("  cmdline   :  " + r->cmdline +
                            " vorlune.slot=<A|B>\n"
                            "  left out  :  " +
                            esp.member_node("vdc2") +
                            " (md: faulty) — not an active, in-sync member; the menu neither "
                            "reads nor writes it\n"
                            "  left out  :  " +
                            esp.member_node("vdd2") +
                            " (md: spare) — not an active, in-sync member; the menu neither reads "
                            "nor writes it\n"
                            "  grub.cfg  :  NOT regenerated"),
                  std::string::npos)
            << text;
        const auto j = to_json(*r);
        EXPECT_EQ(j["esp_members_left_out"].dump(), "[{\"member\":\"" + esp.member_node("vdc2") +
                                                        "\",\"state\":\"faulty\"},{\"member\":\"" +
                                                        esp.member_node("vdd2") +
                                                        "\",\"state\":\"spare\"}]");
    }
    // Read after the confirmed pass: the menu binds to vdb2's partition UUID alone, and the faulty
    // and spare members' UUIDs never appear.
    const std::string snippet = read_file(t / "grub.d" / "10_vorlune");
    EXPECT_NE(snippet.find("0b5c1e7a-3c2d-4e5f-8a9b-0c1d2e3f4a5b"), std::string::npos);
    EXPECT_EQ(snippet.find("9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a"), std::string::npos);
    EXPECT_EQ(snippet.find("11111111-2222-4333-8444-555555555555"), std::string::npos);
}

TEST(InstallHostAb, SlotErrorsComeFirst) {
    Host h;
    auto ab = h.ab(false);
    ab.slot.initramfs = (h.t / "nope").string();
    auto r = install_host_ab(ab, h.esp.runner);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "initramfs not found: " + ab.slot.initramfs);
    // The missing initramfs is refused before the grub directory is created.
    EXPECT_FALSE(fs::exists(h.grub));
}

TEST(GrubRegen, FirstGeneratorOnPathWins) {
    TempDir t;
    const fs::path one = t / "one", two = t / "two";
    // Mode 0644: the lookup finds the generator though it is not executable.
    write_file(two / "grub2-mkconfig", "", 0644); // execute permission is not checked
    {
        // The first PATH entry does not exist yet; the lookup passes over it to the second.
        vl::test::ScopedEnv p("PATH", one.string() + ":" + two.string());
        auto c = detect_grub_regen();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->program, "grub2-mkconfig");
        EXPECT_EQ(c->args, (std::vector<std::string>{"-o", "/boot/grub2/grub.cfg"}));
        EXPECT_EQ(c->grub_cfg, "/boot/grub2/grub.cfg");
        EXPECT_EQ(which("grub2-mkconfig"), (two / "grub2-mkconfig").string());
    }
    // With grub-mkconfig beside grub2-mkconfig in the same directory, grub-mkconfig is chosen.
    write_file(two / "grub-mkconfig", "");
    {
        vl::test::ScopedEnv p("PATH", one.string() + ":" + two.string());
        auto c = detect_grub_regen();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->program, "grub-mkconfig");
        EXPECT_EQ(c->args, (std::vector<std::string>{"-o", "/boot/grub/grub.cfg"}));
        EXPECT_EQ(c->grub_cfg, "/boot/grub/grub.cfg");
    }
    // A directory named update-grub in the first PATH entry is skipped, so the file in the second
    // entry is found; update-grub takes no arguments but still names /boot/grub/grub.cfg.
    fs::create_directories(one / "update-grub"); // a directory is not a program
    write_file(two / "update-grub", "");
    {
        vl::test::ScopedEnv p("PATH", one.string() + ":" + two.string());
        auto c = detect_grub_regen();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->program, "update-grub");
        EXPECT_TRUE(c->args.empty());
        EXPECT_EQ(c->grub_cfg, "/boot/grub/grub.cfg");
        EXPECT_EQ(which("update-grub"), (two / "update-grub").string());
    }
    {
        // Only the first entry, holding just a directory, is on PATH: no generator is found.
        vl::test::ScopedEnv p("PATH", one.string());
        EXPECT_FALSE(detect_grub_regen());
    }
}

} // namespace
