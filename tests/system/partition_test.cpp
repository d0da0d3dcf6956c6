// Partitioning capabilities probed through a search path of fake tools.
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "system/partition.hpp"

namespace vl::system {
namespace {

using test::FakeBin;
using test::TempDir;
using test::write_file;

// Expected values of the five capability flags, in the order expect_caps checks them.
struct Expect {
    bool gpt, mbr, esp, boot, mdraid;
};

// what labels each failure message with the case it came from.
void expect_caps(const PartitionCapabilities& c, Expect e, const std::string& what) {
    EXPECT_EQ(c.can_gpt, e.gpt) << what;
    EXPECT_EQ(c.can_mbr, e.mbr) << what;
    EXPECT_EQ(c.can_format_esp, e.esp) << what;
    EXPECT_EQ(c.can_format_boot, e.boot) << what;
    EXPECT_EQ(c.can_mdraid, e.mdraid) << what;
}

TEST(PartitionCapabilities, OnlyFdisk) {
    TempDir t;
    FakeBin bin(t / "bin");
    bin.add("fdisk", "fdisk from util-linux 2.38.1\n");
    // PathWhich over the fake directory alone makes the probe see only fakes. The real system
    // runner actually executes them, so calls() shows what was run.
    auto caps = partition_capabilities(PathWhich(bin.path_only()), vl::process::system_runner());
    // fdisk alone gives both GPT and MBR, but no formatting and no RAID.
    expect_caps(caps, {true, true, false, false, false}, "fdisk");
    ASSERT_EQ(caps.tools.size(), 1u);
    EXPECT_EQ(caps.tools[0].name, "fdisk");
    EXPECT_EQ(caps.tools[0].path, (bin.dir() / "fdisk").string());
    // The version is the first output line, without its trailing newline.
    EXPECT_EQ(caps.tools[0].version, "fdisk from util-linux 2.38.1");
    // Tools that are not found are never run: only fdisk appears in the log, called once with
    // --version.
    EXPECT_EQ(bin.calls(), (std::vector<std::vector<std::string>>{{"fdisk", "--version"}}));
}

TEST(PartitionCapabilities, OnlySgdisk) {
    TempDir t;
    FakeBin bin(t / "bin");
    // The extra empty line after the first one does not reach the version.
    bin.add("sgdisk", "GPT fdisk (sgdisk) version 1.0.9\n\n");
    auto caps = partition_capabilities(PathWhich(bin.path_only()), vl::process::system_runner());
    expect_caps(caps, {true, false, false, false, false}, "sgdisk");
    ASSERT_EQ(caps.tools.size(), 1u);
    EXPECT_EQ(caps.tools[0].version, "GPT fdisk (sgdisk) version 1.0.9");
}

TEST(PartitionCapabilities, NoToolsAtAll) {
    TempDir t;
    FakeBin bin(t / "bin");
    // With no fakes present, every flag is false and the tool list is empty.
    auto caps = partition_capabilities(PathWhich(bin.path_only()), vl::process::system_runner());
    expect_caps(caps, {false, false, false, false, false}, "none");
    EXPECT_TRUE(caps.tools.empty());
    // The text form still prints every flag in aligned columns, followed by a bare tools: heading.
    EXPECT_EQ(render_text(caps), "can gpt:       false\n"
                                 "can mbr:       false\n"
                                 "can mkfs.vfat: false\n"
                                 "can mkfs.ext4: false\n"
                                 "can mdadm:     false\n"
                                 "tools:\n");
    // dump() produces compact JSON with the keys in this order.
    EXPECT_EQ(to_json(caps).dump(), R"({"can_gpt":false,"can_mbr":false,"can_format_esp":false,)"
                                    R"("can_format_boot":false,"can_mdraid":false,"tools":[]})");
}

TEST(PartitionCapabilities, EveryToolInProbeOrderWithItsVersionArgument) {
    TempDir t;
    FakeBin bin(t / "bin");
    // Added in reverse so that the order below comes from the probe table alone.
    for (auto it = k_probe_tools.rbegin(); it != k_probe_tools.rend(); ++it) {
        // Each fake prints its own name followed by " 1.0", which the version check below relies
        // on.
        bin.add(std::string(it->name), std::string(it->name) + " 1.0\n");
    }
    auto caps = partition_capabilities(PathWhich(bin.path_only()), vl::process::system_runner());
    expect_caps(caps, {true, true, true, true, true}, "all");
    std::vector<std::vector<std::string>> expected_calls = {
        {"sgdisk", "--version"}, {"gdisk", "--version"},  {"parted", "--version"},
        {"fdisk", "--version"},  {"wipefs", "--version"}, {"mkfs.vfat", "--version"},
        {"mkfs.ext4", "-V"},     {"mdadm", "--version"},
    };
    // Calls follow the k_probe_tools order, not the order the fakes were added. mkfs.ext4 is the
    // one tool probed with -V.
    EXPECT_EQ(bin.calls(), expected_calls);
    ASSERT_EQ(caps.tools.size(), 8u);
    for (std::size_t i = 0; i < caps.tools.size(); ++i) {
        // tools keeps the probe order, and each version is the single output line of its fake.
        EXPECT_EQ(caps.tools[i].name, k_probe_tools[i].name);
        EXPECT_EQ(caps.tools[i].version, std::string(k_probe_tools[i].name) + " 1.0");
    }
}

TEST(PartitionCapabilities, NonExecutableToolEarlierOnThePathIsSkipped) {
    TempDir t;
    // This earlier sgdisk lacks execute bits (0644), so the search has to pass over it to the
    // second directory.
    write_file(t / "first/sgdisk", "#!/bin/sh\necho wrong\n", 0644);
    FakeBin bin(t / "second");
    bin.add("sgdisk", "sgdisk 1.0.9\n");
    auto caps = partition_capabilities(PathWhich((t / "first").string() + ":" + bin.path_only()),
                                       vl::process::system_runner());
    ASSERT_EQ(caps.tools.size(), 1u);
    // The reported path is the qualifying copy, and its version comes from actually running that
    // copy rather than the skipped script.
    EXPECT_EQ(caps.tools[0].path, (t / "second/sgdisk").string());
    EXPECT_EQ(caps.tools[0].version, "sgdisk 1.0.9");
    EXPECT_TRUE(caps.can_gpt);
}

TEST(ToolAt, VersionFromTheOutputs) {
    struct Case {
        const char* what;
        std::string out;
        std::string err;
        int exit_code;
        std::optional<std::string> expected;
    };
    // Per these cases, the first non-blank line of stdout wins, trimmed of white space. stderr is
    // read only when stdout has none, the exit status never matters, and an invalid UTF-8 byte
    // becomes U+FFFD.
    const Case cases[] = {
        {"first line of stdout", "mdadm - v4.2\nsecond\n", "", 0, "mdadm - v4.2"},
        {"blank lines skipped, white space trimmed", "\n  \t\n  parted (GNU parted) 3.5 \r\nx\n",
         "", 0, "parted (GNU parted) 3.5"},
        {"only on stderr", "", "mdadm - v4.2 - 2021-12-30\n", 0, "mdadm - v4.2 - 2021-12-30"},
        {"blank stdout falls back to stderr", "  \n\n", "mke2fs 1.47.0\n", 1, "mke2fs 1.47.0"},
        {"stdout wins over stderr", "out 1\n", "err 1\n", 0, "out 1"},
        {"no trailing newline", "wipefs 2.38", "", 0, "wipefs 2.38"},
        {"exit status ignored", "gdisk 1.0.9\n", "", 3, "gdisk 1.0.9"},
        {"prints nothing", "", "", 0, std::nullopt},
        {"prints only blanks", " \n", "\t\n", 1, std::nullopt},
        {"invalid UTF-8 replaced",
         "v\xff"
         "1\n",
         "", 0,
         "v\xEF\xBF\xBD"
         "1"},
    };
    for (const auto& c : cases) {
        TempDir t;
        FakeBin bin(t / "bin");
        bin.add("tool", c.out, c.exit_code, c.err);
        // tool_at takes the name, path and version argument directly, so no PATH search is
        // involved.
        auto info = tool_at("tool", (bin.dir() / "tool").string(), "--version",
                            vl::process::system_runner());
        EXPECT_EQ(info.name, "tool") << c.what;
        EXPECT_EQ(info.path, (bin.dir() / "tool").string()) << c.what;
        EXPECT_EQ(info.version, c.expected) << c.what;
    }
}

TEST(ToolAt, VersionFromOutputWithoutRunningAnything) {
    // U+00A0 counts as white space here, so a line holding only it is skipped like the other blank
    // lines.
    EXPECT_EQ(version_from_output("\r\n \u00a0\nx 1 \n", "err"),
              "x 1"); // Unicode white space trimmed
    EXPECT_EQ(version_from_output("", "\n\ny 2"), "y 2");
    // Blank output on both streams gives nullopt.
    EXPECT_EQ(version_from_output(" ", " "), std::nullopt);
}

TEST(ToolAt, ToolThatCannotBeStartedHasNoVersion) {
    TempDir t;
    // The file is executable but names an interpreter that does not exist, so starting it fails.
    // tool_at still reports the path, just without a version.
    write_file(t / "broken", "#!/nonexistent/interpreter\n", 0755);
    auto info =
        tool_at("sgdisk", (t / "broken").string(), "--version", vl::process::system_runner());
    EXPECT_EQ(info.path, (t / "broken").string());
    EXPECT_EQ(info.version, std::nullopt);
}

TEST(ToolAt, OutputLinesAndJson) {
    std::vector<ToolInfo> tools = {
        {"sgdisk", "/usr/sbin/sgdisk", "GPT fdisk (sgdisk) version 1.0.9"},
        {"mkfs.vfat", "/usr/sbin/mkfs.vfat", std::nullopt},
    };
    // Name and path are padded to fixed columns. A missing version prints (no version) in the text
    // form and null in the JSON.
    EXPECT_EQ(render_tool_lines(tools),
              "  sgdisk       /usr/sbin/sgdisk             GPT fdisk (sgdisk) version 1.0.9\n"
              "  mkfs.vfat    /usr/sbin/mkfs.vfat          (no version)\n");
    EXPECT_EQ(
        to_json(tools[0]).dump(),
        R"({"name":"sgdisk","path":"/usr/sbin/sgdisk","version":"GPT fdisk (sgdisk) version 1.0.9"})");
    EXPECT_EQ(to_json(tools[1]).dump(),
              R"({"name":"mkfs.vfat","path":"/usr/sbin/mkfs.vfat","version":null})");
}

TEST(Derive, CapabilitiesFromFoundNames) {
    struct Case {
        std::set<std::string> found;
        Expect expected;
    };
    const Case cases[] = {
        {{}, {false, false, false, false, false}},
        {{"sgdisk"}, {true, false, false, false, false}},
        {{"gdisk"}, {true, false, false, false, false}},
        {{"parted"}, {true, true, false, false, false}},
        {{"fdisk"}, {true, true, false, false, false}},
        {{"wipefs"}, {false, false, false, false, false}}, // listed, enters no capability
        {{"mkfs.vfat"}, {false, false, true, false, false}},
        {{"mkfs.ext4"}, {false, false, false, true, false}},
        {{"mdadm"}, {false, false, false, false, true}},
    };
    for (const auto& c : cases) {
        // Each case holds at most one name, so that name labels its failures.
        std::string what = c.found.empty() ? "(none)" : *c.found.begin();
        // derive receives the tool list and the found names separately. The flags come only from
        // found, and the single placeholder x checks that tools passes through unchanged.
        std::vector<ToolInfo> tools = {{"x", "/x", std::nullopt}};
        auto caps = derive(tools, c.found);
        expect_caps(caps, c.expected, what);
        EXPECT_EQ(caps.tools.size(), 1u) << "tools kept unchanged";
    }
}

} // namespace
} // namespace vl::system
