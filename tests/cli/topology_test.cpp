// End-to-end runs of `topology plan`: text and JSON output, resolver errors,
// usage errors, with exact streams and exit statuses.
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "util/text.hpp"

using vl::test::run_cli;

namespace {

// Prepends "topology plan" to the given options.
std::vector<std::string> plan(std::vector<std::string> args) {
    args.insert(args.begin(), {"topology", "plan"});
    return args;
}

// With an explicit prefix, the zpool paths are the prefix plus the bare serial, with no "sn-"
// added.
TEST(TopologyCli, TextOutputWithCustomPrefix) {
    auto r = run_cli(plan({"--disk", "A", "--disk", "B", "--disk", "C", "--topology", "raidz1 3",
                           "--mapper-prefix", "/dev/mapper/"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "zpool vdev: raidz1 /dev/mapper/A /dev/mapper/B /dev/mapper/C\n"
                     "ESP members: A, B, C\n"
                     "  A -> Data\n"
                     "  B -> Data\n"
                     "  C -> Data\n");
}

// Serials written "sn-A" lose the prefix in ESP members and roles. The default prefix
// "/dev/mapper/" adds it back as sn-A.
TEST(TopologyCli, PrefixedSerialsReachZpoolOnlyThroughTheDefaultPrefix) {
    auto r = run_cli(plan({"--disk", "sn-A", "--disk", "sn-B"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "zpool vdev: mirror /dev/mapper/sn-A /dev/mapper/sn-B\n"
                     "ESP members: A, B\n"
                     "  A -> Data\n"
                     "  B -> Data\n");
}

// A single disk with no topology becomes a stripe with no type keyword. The warning goes to
// standard output, and status stays 0.
TEST(TopologyCli, WarningsEndTheTextOutputAndStillSucceed) {
    auto r = run_cli(plan({"--disk", "A"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "zpool vdev: /dev/mapper/sn-A\n"
                     "ESP members: A\n"
                     "  A -> Data\n"
                     "WARN: NO REDUNDANCY: data vdev 'stripe' (1 disk(s)) has no parity/mirror — "
                     "disk loss = data loss\n");
}

// zpool takes every disk after "mirror" into the mirror: the plain disks come
// first, or the pool would be one four-way mirror. Roles and ESP members keep
// the grammar's order.
TEST(TopologyCli, PlainDisksComeBeforeTheFirstTypeKeyword) {
    // "mirror 2 | stripe 2" puts A and B in the mirror and C and D in the stripe. In the zpool
    // arguments, the stripe disks are moved first.
    auto r = run_cli(plan({"--disk", "A", "--disk", "B", "--disk", "C", "--disk", "D", "--topology",
                           "mirror 2 | stripe 2", "--mapper-prefix", "/m/"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "zpool vdev: /m/C /m/D mirror /m/A /m/B\n"
                     "ESP members: A, B, C, D\n"
                     "  A -> Data\n"
                     "  B -> Data\n"
                     "  C -> Data\n"
                     "  D -> Data\n"
                     "WARN: NO REDUNDANCY: data vdev 'stripe' (2 disk(s)) has no parity/mirror — "
                     "disk loss = data loss\n");
}

// Explicit groups accept both bare names (C) and sn- names (sn-A, sn-F). Only data and spare disks
// (A, B, F) are ESP members. A single-disk special vdev gets the pool-loss warning, not the plain
// redundancy one.
TEST(TopologyCli, EveryRoleInTextOutput) {
    auto r = run_cli(plan({"--disk",          "A",
                           "--disk",          "B",
                           "--disk",          "C",
                           "--disk",          "D",
                           "--disk",          "E",
                           "--disk",          "F",
                           "--topology",      "mirror sn-A sn-B",
                           "--special",       "stripe C",
                           "--log",           "stripe D",
                           "--cache",         "E",
                           "--spare",         "sn-F",
                           "--mapper-prefix", "m/"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "zpool vdev: mirror m/A m/B special m/C log m/D cache m/E spare m/F\n"
                     "ESP members: A, B, F\n"
                     "  A -> Data\n"
                     "  B -> Data\n"
                     "  C -> Special\n"
                     "  D -> Log\n"
                     "  E -> Cache\n"
                     "  F -> Spare\n"
                     "WARN: !!! NON-REDUNDANT SPECIAL VDEV (1 disk(s)): losing it loses the "
                     "ENTIRE POOL, not just redundancy — mirror it\n");
}

// An empty cache list, a spare count of 0 and an empty prefix are all accepted. The empty prefix
// leaves the bare serials A and B as zpool arguments.
TEST(TopologyCli, EmptyListsAndPrefixAreAccepted) {
    auto r = run_cli(
        plan({"--disk", "A", "--disk", "B", "--cache", "", "--spare", "0", "--mapper-prefix", ""}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "zpool vdev: mirror A B\n"
                     "ESP members: A, B\n"
                     "  A -> Data\n"
                     "  B -> Data\n");
}

// --spare comes before --cache on the command line, yet cache takes B and spare takes C. Cache
// also comes before spare in vdev_args, so the order of these options does not decide the
// assignment.
TEST(TopologyCli, JsonKeysAreAlphabetical) {
    auto r = run_cli(plan({"--json", "--disk", "A", "--disk", "B", "--disk", "C", "--topology",
                           "stripe 1", "--spare", "1", "--cache", "1"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, R"({
  "esp_serials": [
    "A",
    "C"
  ],
  "roles": [
    {
      "role": "data",
      "serial": "A"
    },
    {
      "role": "cache",
      "serial": "B"
    },
    {
      "role": "spare",
      "serial": "C"
    }
  ],
  "vdev_args": [
    "/dev/mapper/sn-A",
    "cache",
    "/dev/mapper/sn-B",
    "spare",
    "/dev/mapper/sn-C"
  ],
  "warnings": [
    "NO REDUNDANCY: data vdev 'stripe' (1 disk(s)) has no parity/mirror — disk loss = data loss"
  ]
}
)");
}

TEST(TopologyCli, JsonWithoutWarningsHasAnEmptyArray) {
    // The global switch is accepted after the subcommand's options too.
    auto r = run_cli(plan({"--disk", "A", "--disk", "B", "--json"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, R"({
  "esp_serials": [
    "A",
    "B"
  ],
  "roles": [
    {
      "role": "data",
      "serial": "A"
    },
    {
      "role": "data",
      "serial": "B"
    }
  ],
  "vdev_args": [
    "mirror",
    "/dev/mapper/sn-A",
    "/dev/mapper/sn-B"
  ],
  "warnings": []
}
)");
}

// Each case must exit with status 1, print nothing on standard output, and print exactly this line
// on standard error, in text and JSON mode alike.
TEST(TopologyCli, ResolverErrorsGoToStderrWithStatus1) {
    struct Case {
        const char* note;
        std::vector<std::string> args;
        std::string err;
    };
    // "bad count" is a 20-digit number. "leftovers" leaves C unassigned by "mirror 2". "repeated
    // disk" names A twice, once bare and once as sn-A. In "mirror 7", the 7 is read as a count, so
    // the message shows how to write that serial.
    const Case cases[] = {
        {"undiscovered disk",
         {"--disk", "A", "--disk", "B", "--topology", "mirror A X"},
         "vorlune-install: data vdev: disk 'X' is not in the discovered set\n"},
        {"undiscovered disk, JSON",
         {"--json", "--disk", "A", "--topology", "stripe X"},
         "vorlune-install: data vdev: disk 'X' is not in the discovered set\n"},
        {"mix",
         {"--disk", "A", "--disk", "B", "--topology", "mirror 2 | mirror sn-c sn-d"},
         "vorlune-install: --topology may not mix count form (mirror 2) and explicit form "
         "(mirror sn-a sn-b)\n"},
        {"empty topology",
         {"--disk", "A", "--topology", " | "},
         "vorlune-install: --topology is empty\n"},
        {"empty value",
         {"--disk", "A", "--topology", ""},
         "vorlune-install: --topology is empty\n"},
        {"unknown template",
         {"--disk", "A", "--template", "raid10"},
         "vorlune-install: unknown template: raid10\n"},
        {"type alone",
         {"--disk", "A", "--topology", "mirror"},
         "vorlune-install: vdev group 'mirror' has no devices/count\n"},
        {"bad count",
         {"--disk", "A", "--spare", "99999999999999999999"},
         "vorlune-install: bad count\n"},
        {"leftovers",
         {"--disk", "A", "--disk", "B", "--disk", "C", "--topology", "mirror 2"},
         "vorlune-install: 1 discovered disk(s) not assigned to any vdev: C — assign them or "
         "remove them\n"},
        {"repeated disk",
         {"--disk", "A", "--disk", "sn-A"},
         "vorlune-install: discovered disk 'A' is listed more than once\n"},
        // Refusals that name the next step.
        {"digit serials written bare",
         {"--disk", "123", "--disk", "456", "--topology", "mirror 123 456"},
         "vorlune-install: vdev group 'mirror 123 456' mixes a bare count with device names — "
         "a serial of digits is written sn-123\n"},
        {"a count that is a disk's serial",
         {"--disk", "sn-7", "--disk", "8", "--topology", "mirror 7"},
         "vorlune-install: data vdev: not enough disks — needs 7, 2 left unassigned of 2 "
         "discovered; the disk whose serial is 7 is written sn-7\n"},
        {"a count beyond the disks",
         {"--disk", "A", "--disk", "B", "--topology", "mirror 3"},
         "vorlune-install: data vdev: not enough disks — needs 3, 2 left unassigned of 2 "
         "discovered\n"},
        {"a spare count after the default took every disk",
         {"--disk", "A", "--disk", "B", "--spare", "1"},
         "vorlune-install: spare: not enough disks — needs 1, 0 left unassigned of 2 "
         "discovered\n"},
        {"a disk argument zpool reads as a keyword",
         {"--disk", "A", "--disk", "log", "--mapper-prefix", ""},
         "vorlune-install: disk argument \"log\" would be read by zpool as a keyword, not a "
         "device — give a --mapper-prefix that makes it a path\n"},
        {"a disk argument zpool reads as an option, JSON",
         {"--json", "--disk", "A", "--disk=-f", "--mapper-prefix", ""},
         "vorlune-install: disk argument \"-f\" would be read by zpool as an option, not a "
         "device — give a --mapper-prefix that makes it a path\n"},
    };
    // SCOPED_TRACE labels each failing expectation with the case's note.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        auto r = run_cli(plan(c.args));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// Usage errors exit with status 2. Only a substring of the message is checked, e.g. "--disk: " for
// a missing value.
TEST(TopologyCli, UsageErrorsExitWith2) {
    struct Case {
        const char* note;
        std::vector<std::string> args;
        std::string err_start;
    };
    const Case cases[] = {
        {"no --disk", plan({"--topology", "mirror 2"}), "--disk is required\n"},
        {"one value per --disk", plan({"--disk", "A", "B"}),
         "The following argument was not expected: B\n"},
        {"--topology given twice", plan({"--disk", "A", "--topology", "a", "--topology", "b"}),
         "--topology: "},
        {"--disk without a value", plan({"--disk"}), "--disk: "},
        {"short forms do not exist", plan({"--disk", "A", "-d", "B"}), "-d"},
        {"no subcommand", {"topology"}, "Resolve a topology grammar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        auto r = run_cli(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.err_start), std::string::npos) << r.err;
    }
}

// A serial that names nothing (empty, white space, or the prefix alone) is a
// usage error, never a disk "/dev/mapper/sn-".
TEST(TopologyCli, EmptySerialsAreUsageErrors) {
    // The list covers an empty string, the prefix alone, white space, and the prefix followed by
    // white space.
    const std::vector<std::string> empty = {"", "sn-", " ", "sn- \t"};
    for (const auto& serial : empty) {
        // Each bad serial is tried as the only disk, as the second disk, and as the first disk in
        // JSON mode; all three must give the same usage error.
        for (const auto& args : {plan({"--disk", serial}), plan({"--disk", "A", "--disk", serial}),
                                 plan({"--json", "--disk", serial, "--disk", "B"})}) {
            auto r = run_cli(args);
            EXPECT_EQ(r.status, 2) << "[" << serial << "]";
            EXPECT_EQ(r.out, "");
            // text::quote builds the quoted serial the message is expected to contain.
            EXPECT_EQ(r.err, "--disk: empty serial " + vl::text::quote(serial) +
                                 " — name a disk by its serial number\n"
                                 "Run with --help for more information.\n");
        }
    }
    // The prefix is removed once: "sn-sn-" names the disk "sn-".
    auto r = run_cli(plan({"--disk", "sn-sn-", "--mapper-prefix", "/m/"}));
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the first output line is checked: the remaining serial "sn-" is joined to the prefix to
    // give /m/sn-.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "zpool vdev: /m/sn-");
}

// A serial becomes a device path (/dev/mapper/sn-{serial}): one that would
// name another device or split a vdev word is a usage error, and nothing is
// planned.
TEST(TopologyCli, SerialsThatCannotNameADeviceAreUsageErrors) {
    struct Case {
        std::string serial;
        std::string why;
    };
    // Suffix shared by the cases whose bytes fall outside the character set listed in it.
    const std::string renamed = ", which device-mapper renames; a mapping name keeps only A-Z, "
                                "a-z, 0-9 and #+-.:=@_";
    // An "sn-" prefix is removed before the check, so messages quote the rest, e.g. "sn-.." is
    // reported as "..". A serial of 125 bytes exceeds the 124-byte limit, with or without the
    // prefix.
    const Case cases[] = {
        {"../../vdb", "serial \"../../vdb\" cannot name a device — it contains \"/\""},
        {"sn-../../vdb", "serial \"../../vdb\" cannot name a device — it contains \"/\""},
        {"x y", "serial \"x y\" cannot name a device — it contains white space"},
        {"a\tb", "serial \"a\\tb\" cannot name a device — it contains white space"},
        {".", "serial \".\" cannot name a device — \".\" names a directory, not a device"},
        {"sn-..", "serial \"..\" cannot name a device — \"..\" names a directory, not a device"},
        {"A\x1b]0;x\x07",
         "serial \"A\\u{1b}]0;x\\u{7}\" cannot name a device — it contains a control character"},
        {std::string(125, 'A'), "serial \"" + std::string(125, 'A') +
                                    "\" cannot name a device — it is longer than 124 bytes"},
        {"sn-" + std::string(125, 'A'),
         "serial \"" + std::string(125, 'A') +
             "\" cannot name a device — it is longer than 124 bytes"},
        // device-mapper would name these mappings otherwise (\xNN for each byte)
        {"A\\B", "serial \"A\\\\B\" cannot name a device — it contains \"\\\\\" (\\x5c)" + renamed},
        {"sn-A*", "serial \"A*\" cannot name a device — it contains \"*\" (\\x2a)" + renamed},
        {"A\u200bB",
         "serial \"A\u200bB\" cannot name a device — it contains \\xe2\\x80\\x8b" + renamed},
        {"A\xff", "serial \"A\\xff\" cannot name a device — it contains \\xff" + renamed},
        {"B\xc3", "serial \"B\\xc3\" cannot name a device — it contains \\xc3" + renamed},
    };
    // Each case runs in the same three positions as the empty-serial test, and all must give the
    // same "--disk:" error plus the help hint.
    for (const auto& c : cases) {
        for (const auto& args :
             {plan({"--disk", c.serial}), plan({"--disk", "A", "--disk", c.serial}),
              plan({"--json", "--disk", c.serial, "--disk", "B"})}) {
            auto r = run_cli(args);
            EXPECT_EQ(r.status, 2) << c.serial;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "--disk: " + c.why + "\nRun with --help for more information.\n");
        }
    }
}

// Each listed option and its help text must appear somewhere in the plan command's --help output.
TEST(TopologyCli, HelpListsEveryOption) {
    auto r = run_cli({"topology", "plan", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* text :
         {"Resolve a topology grammar against a disk set (read-only planner)", "--disk SERIAL",
          "Discovered disk serials, in discovery order (bare or `sn-` prefixed)",
          "--topology TOPOLOGY",
          "Data vdev grammar, e.g. \"mirror 2 | mirror 2\" or \"raidz2 sn-a sn-b …\"",
          "--template TEMPLATE",
          "Legacy single-group template (single|mirror|raidz1); used if --topology absent",
          "--special SPECIAL", "Special (metadata) vdev group, e.g. \"mirror 2\"", "--log LOG",
          "SLOG vdev group, e.g. \"mirror 2\"", "--cache CACHE",
          "L2ARC cache devices (count or explicit list)", "--spare SPARE",
          "Hot spares (count or explicit list)", "--mapper-prefix MAPPER_PREFIX",
          "Mapper-path prefix for the emitted zpool args"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
    // The help of the topology group alone must describe the group.
    auto group = run_cli({"topology", "--help"});
    EXPECT_NE(
        group.out.find("Plan a vdev topology (data + special/log/cache/spare) over a disk set"),
        std::string::npos);
}

} // namespace
