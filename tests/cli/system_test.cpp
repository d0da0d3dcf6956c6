// The `system` command: exact text and JSON of its four subcommands against
// fixture sysfs trees and search paths of fake tools, and the command line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/system.hpp"
#include "support/support.hpp"

namespace vl::cli {
namespace {

using test::FakeBin;
using test::run_cli;
using test::TempDir;
using test::write_file;

// A sysfs fixture: EFI with the given SecureBoot bytes, or BIOS.
struct SysFixture {
    // Root of the fake sysfs tree; path() hands it to system::Host in place of the real one.
    TempDir root;
    // With efi false and no bytes, the tree has no firmware/efi at all, which is the BIOS case.
    // With efi true and no bytes, efivars exists but is empty, which gives "unknown".
    explicit SysFixture(std::optional<std::string> secure_boot_bytes, bool efi = true) {
        if (efi) {
            std::filesystem::create_directories(root / "firmware/efi/efivars");
        }
        if (secure_boot_bytes) {
            // The variable's file name comes from system::k_secure_boot_var, so the fixture writes
            // exactly the name the code under test reads.
            write_file(root / "firmware/efi/efivars" / std::string(system::k_secure_boot_var),
                       *secure_boot_bytes);
        }
    }
    std::string path() const { return root.path().string(); }
};

// The literal's length of 5 is given explicitly because a literal with embedded NUL bytes would
// otherwise end at the first \0. The "disabled" case below differs from this value only in its
// last byte.
const std::string k_enabled("\x06\0\0\0\x01", 5);

// Calls system_output directly with the fixture tree, the given Which and a real process runner.
// An empty optional fails the test and becomes "", so the caller's EXPECT_EQ still prints the
// mismatch.
std::string output_of(SystemCmd cmd, bool json, const SysFixture& sys, const system::Which& which) {
    auto out =
        system_output(cmd, json, system::Host{sys.path(), which, vl::process::system_runner()});
    EXPECT_TRUE(out.has_value());
    return out.value_or("");
}

TEST(SystemCommand, BootModeAndSecureBoot) {
    struct Case {
        const char* what;
        bool efi;
        std::optional<std::string> bytes;
        const char* mode_text;
        const char* sb_text;
        const char* sb_json;
    };
    // On BIOS the text form says "n/a (bios)" but JSON says "not_applicable", so text and JSON are
    // listed separately per case.
    const Case cases[] = {
        {"efi, enabled", true, k_enabled, "efi\n", "enabled\n", "\"enabled\"\n"},
        {"efi, disabled", true, std::string("\x06\0\0\0\0", 5), "efi\n", "disabled\n",
         "\"disabled\"\n"},
        {"efi, no variable", true, std::nullopt, "efi\n", "unknown\n", "\"unknown\"\n"},
        {"bios", false, std::nullopt, "bios\n", "n/a (bios)\n", "\"not_applicable\"\n"},
    };
    // No tool directory is given; these cases only read the sysfs tree.
    system::PathWhich none("");
    for (const auto& c : cases) {
        SysFixture sys(c.bytes, c.efi);
        EXPECT_EQ(output_of(SystemCmd::BootMode, false, sys, none), c.mode_text) << c.what;
        // In JSON the boot mode is a bare JSON string followed by a newline, e.g. "efi" in quotes.
        EXPECT_EQ(output_of(SystemCmd::BootMode, true, sys, none),
                  std::string("\"") + (c.efi ? "efi" : "bios") + "\"\n")
            << c.what;
        EXPECT_EQ(output_of(SystemCmd::SecureBoot, false, sys, none), c.sb_text) << c.what;
        EXPECT_EQ(output_of(SystemCmd::SecureBoot, true, sys, none), c.sb_json) << c.what;
    }
}

TEST(SystemCommand, InfoTextAndJson) {
    SysFixture sys(k_enabled);
    TempDir t;
    FakeBin bin(t / "bin");
    // sgdisk prints a version line; wipefs prints nothing, which shows up as "(no version)" in
    // text and null in JSON.
    bin.add("sgdisk", "GPT fdisk (sgdisk) version 1.0.9\n");
    bin.add("wipefs", "");
    system::PathWhich which(bin.path_only());
    std::string sg = (bin.dir() / "sgdisk").string();
    std::string wf = (bin.dir() / "wipefs").string();
    // The expected arch comes from build_arch itself, so this test holds on any build target.
    std::string arch(system::build_arch());

    // Tool rows pad the name to 12 columns and the path to 28, e.g. "  sgdisk" plus six spaces,
    // then the path. sgdisk alone makes "can gpt" true while "can mbr" stays false.
    EXPECT_EQ(
        output_of(SystemCmd::Info, false, sys, which),
        "boot mode:     efi\n"
        "secure boot:   enabled\n"
        "arch:          " +
            arch +
            "\n"
            "can gpt:       true\n"
            "can mbr:       false\n"
            "tools:\n" +
            fmt::format("  {:<12} {:<28} {}\n", "sgdisk", sg, "GPT fdisk (sgdisk) version 1.0.9") +
            fmt::format("  {:<12} {:<28} {}\n", "wipefs", wf, "(no version)"));

    // JSON carries five partitioning flags although the text shows only two. The expected text
    // fixes key order, two-space indent and the trailing newline.
    std::string expected_json = R"({
  "boot_mode": "efi",
  "secure_boot": "enabled",
  "arch": ")" + arch + R"(",
  "partitioning": {
    "can_gpt": true,
    "can_mbr": false,
    "can_format_esp": false,
    "can_format_boot": false,
    "can_mdraid": false,
    "tools": [
      {
        "name": "sgdisk",
        "path": ")" + sg + R"(",
        "version": "GPT fdisk (sgdisk) version 1.0.9"
      },
      {
        "name": "wipefs",
        "path": ")" + wf + R"(",
        "version": null
      }
    ]
  }
}
)";
    EXPECT_EQ(output_of(SystemCmd::Info, true, sys, which), expected_json);
}

TEST(SystemCommand, InfoOnABiosHostWithoutTools) {
    SysFixture sys(std::nullopt, false);
    // The "empty" directory is never created, so no tool is found and the text ends with the bare
    // "tools:" heading.
    system::PathWhich none((sys.root / "empty").string());
    EXPECT_EQ(output_of(SystemCmd::Info, false, sys, none), "boot mode:     bios\n"
                                                            "secure boot:   n/a (bios)\n"
                                                            "arch:          " +
                                                                std::string(system::build_arch()) +
                                                                "\n"
                                                                "can gpt:       false\n"
                                                                "can mbr:       false\n"
                                                                "tools:\n");
}

// Only an x86_64 build has a known exact name; any other target must at least not report
// "unknown".
TEST(SystemCommand, ArchIsTheBuildTarget) {
#if defined(__x86_64__)
    EXPECT_EQ(system::build_arch(), "x86_64");
#else
    EXPECT_NE(system::build_arch(), "unknown");
#endif
}

TEST(SystemCommand, PartitionToolsEndToEndWithFakeTools) {
    TempDir t;
    FakeBin bin(t / "bin");
    // fdisk's version text is passed as the fourth argument with an empty second one, yet it still
    // appears as the listed version.
    bin.add("fdisk", "", 0, "fdisk from util-linux 2.38.1\n");
    bin.add("mkfs.ext4", "");
    std::string fd = (bin.dir() / "fdisk").string();
    std::string mk = (bin.dir() / "mkfs.ext4").string();
    test::RunOptions opts;
    // PATH holds only the fake directory, so tools installed on the host cannot show up.
    opts.env["PATH"] = bin.path_only();

    auto text = run_cli({"system", "partition-tools"}, opts);
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.err, "");
    // fdisk alone makes both "can gpt" and "can mbr" true, and mkfs.ext4 makes "can mkfs.ext4"
    // true.
    EXPECT_EQ(text.out,
              "can gpt:       true\n"
              "can mbr:       true\n"
              "can mkfs.vfat: false\n"
              "can mkfs.ext4: true\n"
              "can mdadm:     false\n"
              "tools:\n" +
                  fmt::format("  {:<12} {:<28} {}\n", "fdisk", fd, "fdisk from util-linux 2.38.1") +
                  fmt::format("  {:<12} {:<28} {}\n", "mkfs.ext4", mk, "(no version)"));

    // The global switch is accepted after the subcommand too.
    auto json = run_cli({"system", "partition-tools", "--json"}, opts);
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.err, "");
    auto doc = nlohmann::ordered_json::parse(json.out);
    // In JSON the mkfs.ext4 capability is named can_format_boot.
    EXPECT_EQ(doc["can_format_boot"], true);
    // Tools are listed fdisk first, then mkfs.ext4, so index 1 is the tool without a version.
    EXPECT_EQ(doc["tools"][1]["version"], nullptr);
    EXPECT_EQ(doc["tools"][0]["path"], fd);
    EXPECT_EQ(json.out.back(), '\n');
    EXPECT_EQ(json.out, doc.dump(2) + "\n");
}

// A tool's version line is whatever the program printed: in text its
// control characters are escapes (no window title, no cleared screen), in
// JSON the line stays as it was read.
TEST(SystemCommand, ToolVersionsAreShownEscaped) {
    TempDir t;
    FakeBin bin(t / "bin");
    // The fake prints this string as its version line. The expected text writes each control byte
    // as an escape, while JSON is compared byte for byte.
    const std::string version = "\x1b]0;owned\x07GPT fdisk (sgdisk) 1.0.9\x1b[2J\xC2\x9b";
    bin.add("sgdisk", version + "\n");
    std::string sg = (bin.dir() / "sgdisk").string();
    test::RunOptions opts;
    opts.env["PATH"] = bin.path_only();
    const std::string line =
        fmt::format("  {:<12} {:<28} {}\n", "sgdisk", sg,
                    "\\x1b]0;owned\\x07GPT fdisk (sgdisk) 1.0.9\\x1b[2J\\u{9b}");

    auto tools = run_cli({"system", "partition-tools"}, opts);
    EXPECT_EQ(tools.status, 0);
    EXPECT_EQ(tools.err, "");
    EXPECT_EQ(tools.out, "can gpt:       true\n"
                         "can mbr:       false\n"
                         "can mkfs.vfat: false\n"
                         "can mkfs.ext4: false\n"
                         "can mdadm:     false\n"
                         "tools:\n" +
                             line);

    auto info = run_cli({"system", "info"}, opts);
    EXPECT_EQ(info.status, 0);
    // info ends with the same tools block, escaped the same way as partition-tools.
    EXPECT_TRUE(info.out.ends_with("tools:\n" + line)) << info.out;

    // Here --json comes before the subcommand.
    auto json = run_cli({"--json", "system", "partition-tools"}, opts);
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(nlohmann::ordered_json::parse(json.out)["tools"][0]["version"], version);
}

TEST(SystemCommand, PathUnsetStillFindsToolsInSbin) {
    // Which probed tools this host keeps in /usr/sbin decides what to expect.
    std::vector<std::string> in_sbin;
    // Each probed tool found as an executable in /usr/sbin must still be listed when PATH is
    // unset.
    for (const auto& probe : system::k_probe_tools) {
        std::string p = "/usr/sbin/" + std::string(probe.name);
        if (system::is_executable_file(p)) {
            in_sbin.emplace_back(probe.name);
        }
    }
    if (in_sbin.empty()) {
        GTEST_SKIP() << "no probed tool is installed in /usr/sbin on this host";
    }
    test::RunOptions opts;
    // nullopt removes PATH from the child's environment rather than setting it empty.
    opts.env["PATH"] = std::nullopt;
    auto r = run_cli({"--json", "system", "partition-tools"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> names;
    for (const auto& tool : doc["tools"]) {
        names.push_back(tool["name"]);
        std::string path = tool["path"];
        // Every reported tool path must lie under one of these standard directories.
        EXPECT_TRUE(path.starts_with("/usr/local/") || path.starts_with("/usr/sbin/") ||
                    path.starts_with("/usr/bin/") || path.starts_with("/sbin/") ||
                    path.starts_with("/bin/"))
            << path;
    }
    for (const auto& n : in_sbin) {
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    }
}

TEST(SystemCommand, InfoJsonHasTheFourMembers) {
    // Read-only look at this host: the shape, not the values.
    TempDir t;
    FakeBin bin(t / "bin");
    test::RunOptions opts;
    // An empty fake directory on PATH leaves the tools list as an empty array.
    opts.env["PATH"] = bin.path_only();
    auto r = run_cli({"system", "info", "--json"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    // items() on ordered_json yields keys in output order, so this checks order as well as the set
    // of keys.
    for (const auto& [k, v] : doc.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"boot_mode", "secure_boot", "arch", "partitioning"}));
    EXPECT_EQ(doc["partitioning"]["tools"], nlohmann::ordered_json::array());
}

TEST(SystemCommand, HelpListsTheFourSubcommands) {
    auto r = run_cli({"system", "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* line :
         {"info", "All-in-one snapshot: boot mode, Secure Boot, arch, partitioning capabilities",
          "boot-mode", "Just the boot mode (`efi` or `bios`)", "secure-boot",
          "Just the Secure Boot state", "partition-tools",
          "Partitioning capabilities (can_gpt / can_mbr / tools found)"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
}

// Each subcommand rejects an extra argument with status 2 and writes nothing to standard output.
TEST(SystemCommand, SubcommandsTakeNoArguments) {
    for (std::string sub : {"info", "boot-mode", "secure-boot", "partition-tools"}) {
        auto r = run_cli({"system", sub, "extra"});
        EXPECT_EQ(r.status, 2) << sub;
        EXPECT_EQ(r.out, "") << sub;
    }
}

} // namespace
} // namespace vl::cli
