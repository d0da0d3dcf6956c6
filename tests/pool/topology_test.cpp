// The topology grammar and resolver: one table of whole resolutions, plus the
// building blocks (group parsing, the pool) on their own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pool/grammar.hpp"
#include "pool/plan.hpp"
#include "pool/topology.hpp"
#include "support/zpool_vdevs.hpp"

using namespace vl::pool;

namespace {

// Absent texts stay nullopt; everything expected is written compactly:
// groups "mirror A B | mirror C D ; special stripe E ; log … ; cache … ; spare …",
// roles "A:Data E:Special", esp "A B", args joined by spaces.
struct Case {
    // Passed to SCOPED_TRACE so that a failing row can be identified.
    const char* note;
    // Discovered serials, in discovery order. A leading "sn-" is stripped once, case-sensitively,
    // before matching or rendering, so "sn-12" and "12" name the same disk.
    std::vector<std::string> disks;
    // When absent, the layout comes from the template if one is given, otherwise from the default
    // for the disk count. The defaults are 1 → stripe, 2 → mirror, and 3 or more → one raidz1.
    std::optional<std::string> topology = std::nullopt;
    // Consulted only when topology is absent: with topology set, even an unknown template name is
    // ignored.
    std::optional<std::string> template_name = std::nullopt;
    // Special and log use the group grammar ("mirror 2"), while cache and spare take a bare count
    // or a list of names. An empty special or log text is an error, whereas cache "0" or a blank
    // spare adds nothing.
    std::optional<std::string> special = std::nullopt;
    std::optional<std::string> log = std::nullopt;
    std::optional<std::string> cache = std::nullopt;
    std::optional<std::string> spare = std::nullopt;
    // Prepended to each serial by zpool_vdev_args. The short "/m/" keeps the expected args
    // readable.
    std::string prefix = "/m/";
    // Either the exact error...
    std::optional<std::string> error = std::nullopt;
    // ...or the resolution.
    std::string groups = "";
    // Serial:role pairs in the order resolve lists them, as rendered by roles_text.
    std::string roles = "";
    // ESP members. The rows show data and spare disks here but never special, log or cache disks.
    std::string esp = "";
    // The zpool vdev arguments joined by spaces. Stripe vdevs carry no keyword and their disks
    // come first, because zpool puts every later bare disk into the preceding typed vdev.
    std::string args = "";
    // Compared as an ordered vector, so the order and repeats of warnings matter. For example, two
    // data stripes give k_no_redundancy_1 twice.
    std::vector<std::string> warnings = {};
};

// Always writes the keyword, including "stripe", even though zpool_vdev_args omits that word for
// stripes.
std::string group_text(const ResolvedGroup& g) {
    return fmt::format("{} {}", vdev_keyword(g.vdev_type), fmt::join(g.devices, " "));
}

// Data groups are joined by " | ". Each extra class is appended after " ; " only when present, so
// the worked example renders as "mirror A B | mirror C D ; special mirror E F".
std::string groups_text(const ResolvedTopology& t) {
    std::vector<std::string> data;
    for (const auto& g : t.data) {
        data.push_back(group_text(g));
    }
    std::string out = fmt::format("{}", fmt::join(data, " | "));
    if (t.special) {
        out += " ; special " + group_text(*t.special);
    }
    if (t.log) {
        out += " ; log " + group_text(*t.log);
    }
    if (!t.cache.empty()) {
        out += fmt::format(" ; cache {}", fmt::join(t.cache, " "));
    }
    if (!t.spare.empty()) {
        out += fmt::format(" ; spare {}", fmt::join(t.spare, " "));
    }
    return out;
}

// Each entry becomes serial:DisplayName, joined by single spaces in the order held in t.roles.
std::string roles_text(const ResolvedTopology& t) {
    std::vector<std::string> parts;
    for (const auto& r : t.roles) {
        parts.push_back(fmt::format("{}:{}", r.serial, role_display_name(r.role)));
    }
    return fmt::format("{}", fmt::join(parts, " "));
}

// Keeps "absent" distinct from "empty": nullopt stays nullopt, while an empty string becomes an
// empty view. The rows rely on this, e.g. "nothing at all" versus a missing topology. The view
// points into k_cases, which lives for the whole run.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (!s) {
        return std::nullopt;
    }
    return std::string_view(*s);
}

// The warning for a one-disk data stripe. The count in the text follows the vdev's width, as
// k_no_redundancy_2 shows.
const std::string k_no_redundancy_1 =
    "NO REDUNDANCY: data vdev 'stripe' (1 disk(s)) has no parity/mirror — disk loss = data loss";
const std::string k_no_redundancy_2 =
    "NO REDUNDANCY: data vdev 'stripe' (2 disk(s)) has no parity/mirror — disk loss = data loss";
// Issued for a special vdev without redundancy, after any data-stripe warnings.
const std::string k_special_1 = "!!! NON-REDUNDANT SPECIAL VDEV (1 disk(s)): losing it loses the "
                                "ENTIRE POOL, not just redundancy — mirror it";
// Raised when one group uses a count and another uses names, and it takes precedence over unknown
// disks.
const std::string k_mix = "--topology may not mix count form (mirror 2) and explicit form "
                          "(mirror sn-a sn-b)";

const std::vector<std::string> k_abc = {"A", "B", "C"};
const std::vector<std::string> k_abcd = {"A", "B", "C", "D"};
const std::vector<std::string> k_abcdef = {"A", "B", "C", "D", "E", "F"};

// Both TopologyResolve table tests iterate over these rows. The rows establish a precedence among
// errors. An empty disk list comes first, then grammar errors, then the count/name mix, then
// duplicate discovered serials. After those, errors run in class order: data, special, log, cache,
// spare. Leftover disks come last. Within a group, disks are taken before the width is checked.
const Case k_cases[] = {
    // The worked example: two data mirrors and a mirrored special vdev.
    {.note = "worked example",
     .disks = k_abcdef,
     .topology = "mirror 2 | mirror 2",
     .special = "mirror 2",
     .prefix = "/dev/mapper/sn-",
     .groups = "mirror A B | mirror C D ; special mirror E F",
     .roles = "A:Data B:Data C:Data D:Data E:Special F:Special",
     .esp = "A B C D",
     .args = "mirror /dev/mapper/sn-A /dev/mapper/sn-B mirror /dev/mapper/sn-C /dev/mapper/sn-D "
             "special mirror /dev/mapper/sn-E /dev/mapper/sn-F"},

    // Defaults by disk count.
    {.note = "default, one disk: stripe with the warning and no keyword",
     .disks = {"A"},
     .groups = "stripe A",
     .roles = "A:Data",
     .esp = "A",
     .args = "/m/A",
     .warnings = {k_no_redundancy_1}},
    {.note = "default, two disks: mirror",
     .disks = {"A", "B"},
     .groups = "mirror A B",
     .roles = "A:Data B:Data",
     .esp = "A B",
     .args = "mirror /m/A /m/B"},
    {.note = "default, three disks: raidz1 at the recommended width",
     .disks = k_abc,
     .groups = "raidz1 A B C",
     .roles = "A:Data B:Data C:Data",
     .esp = "A B C",
     .args = "raidz1 /m/A /m/B /m/C"},
    {.note = "default, four disks: one wide raidz1",
     .disks = k_abcd,
     .groups = "raidz1 A B C D",
     .roles = "A:Data B:Data C:Data D:Data",
     .esp = "A B C D",
     .args = "raidz1 /m/A /m/B /m/C /m/D"},

    // Templates: the six spellings, and what is not one.
    {.note = "template single",
     .disks = {"A", "B"},
     .template_name = "single",
     .groups = "stripe A B",
     .roles = "A:Data B:Data",
     .esp = "A B",
     .args = "/m/A /m/B",
     .warnings = {k_no_redundancy_2}},
    {.note = "template single-luks-zfs",
     .disks = {"A"},
     .template_name = "single-luks-zfs",
     .groups = "stripe A",
     .roles = "A:Data",
     .esp = "A",
     .args = "/m/A",
     .warnings = {k_no_redundancy_1}},
    {.note = "template mirror over three disks",
     .disks = k_abc,
     .template_name = "mirror",
     .groups = "mirror A B C",
     .roles = "A:Data B:Data C:Data",
     .esp = "A B C",
     .args = "mirror /m/A /m/B /m/C"},
    {.note = "template mirror-luks-zfs",
     .disks = {"A", "B"},
     .template_name = "mirror-luks-zfs",
     .groups = "mirror A B",
     .roles = "A:Data B:Data",
     .esp = "A B",
     .args = "mirror /m/A /m/B"},
    {.note = "template raidz1",
     .disks = k_abc,
     .template_name = "raidz1",
     .groups = "raidz1 A B C",
     .roles = "A:Data B:Data C:Data",
     .esp = "A B C",
     .args = "raidz1 /m/A /m/B /m/C"},
    {.note = "template raidz1-luks-zfs over two disks is narrow",
     .disks = {"A", "B"},
     .template_name = "raidz1-luks-zfs",
     .groups = "raidz1 A B",
     .roles = "A:Data B:Data",
     .esp = "A B",
     .args = "raidz1 /m/A /m/B",
     .warnings = {"narrow vdev: Raidz1 with 2 disk(s) is below the recommended 3"}},
    {.note = "templates are case-sensitive",
     .disks = {"A", "B"},
     .template_name = "Mirror",
     .error = "unknown template: Mirror"},
    {.note = "unknown template",
     .disks = {"A"},
     .template_name = "bogus",
     .error = "unknown template: bogus"},
    {.note = "a template still needs the type's width",
     .disks = {"A"},
     .template_name = "mirror",
     .error = "data vdev: Mirror needs at least 2 disk(s), got 1"},
    {.note = "--topology wins; the template is not even checked",
     .disks = {"A", "B"},
     .topology = "mirror 2",
     .template_name = "bogus",
     .groups = "mirror A B",
     .roles = "A:Data B:Data",
     .esp = "A B",
     .args = "mirror /m/A /m/B"},

    // Group grammar.
    {.note = "raidz means raidz1; two disks are narrow",
     .disks = {"A", "B"},
     .topology = "raidz 2",
     .groups = "raidz1 A B",
     .roles = "A:Data B:Data",
     .esp = "A B",
     .args = "raidz1 /m/A /m/B",
     .warnings = {"narrow vdev: Raidz1 with 2 disk(s) is below the recommended 3"}},
    {.note = "raidz2 of three is narrow",
     .disks = k_abc,
     .topology = "raidz2 3",
     .groups = "raidz2 A B C",
     .roles = "A:Data B:Data C:Data",
     .esp = "A B C",
     .args = "raidz2 /m/A /m/B /m/C",
     .warnings = {"narrow vdev: Raidz2 with 3 disk(s) is below the recommended 4"}},
    {.note = "raidz3 of four is narrow",
     .disks = k_abcd,
     .topology = "raidz3 A B C D",
     .groups = "raidz3 A B C D",
     .roles = "A:Data B:Data C:Data D:Data",
     .esp = "A B C D",
     .args = "raidz3 /m/A /m/B /m/C /m/D",
     .warnings = {"narrow vdev: Raidz3 with 4 disk(s) is below the recommended 5"}},
    {.note = "keywords are case-sensitive",
     .disks = k_abc,
     .topology = "RAIDZ1 3",
     .error = "unknown vdev type: RAIDZ1"},
    {.note = "a count first is not a type",
     .disks = k_abc,
     .topology = "2 mirror",
     .error = "unknown vdev type: 2"},
    {.note = "type alone",
     .disks = {"A", "B"},
     .topology = "mirror",
     .error = "vdev group 'mirror' has no devices/count"},
    {.note = "the message quotes the trimmed piece",
     .disks = {"A", "B"},
     .topology = "mirror 2 |  mirror  ",
     .error = "vdev group 'mirror' has no devices/count"},
    {.note = "empty pieces are skipped",
     .disks = k_abcd,
     .topology = "mirror 2 |  | mirror 2 |",
     .groups = "mirror A B | mirror C D",
     .roles = "A:Data B:Data C:Data D:Data",
     .esp = "A B C D",
     .args = "mirror /m/A /m/B mirror /m/C /m/D"},
    {.note = "only a bar", .disks = {"A"}, .topology = "|", .error = "--topology is empty"},
    {.note = "only blanks", .disks = {"A"}, .topology = "   ", .error = "--topology is empty"},
    {.note = "nothing at all", .disks = {"A"}, .topology = "", .error = "--topology is empty"},
    {.note = "Unicode white space separates tokens and is trimmed",
     .disks = {"A", "B"},
     .topology = "\u3000mirror\u00a0A\u2003B\u2029",
     .groups = "mirror A B",
     .roles = "A:Data B:Data",
     .esp = "A B",
     .args = "mirror /m/A /m/B"},
    {.note = "count and names mixed across groups",
     .disks = k_abcd,
     .topology = "mirror 2 | mirror sn-C sn-D",
     .error = k_mix},
    {.note = "count then a name in one group",
     .disks = k_abc,
     .topology = "mirror 2 sn-A",
     .error = "vdev group 'mirror 2 sn-A' mixes a bare count with device names — a serial of "
              "digits is written sn-2"},
    {.note = "a name then a count in one group",
     .disks = k_abc,
     .topology = "mirror sn-A 2",
     .error = "vdev group 'mirror sn-A 2' mixes a bare count with device names — a serial of "
              "digits is written sn-2"},
    {.note = "two counts are a mix too",
     .disks = k_abcd,
     .topology = "mirror 2 2",
     .error = "vdev group 'mirror 2 2' mixes a bare count with device names — a serial of digits "
              "is written sn-2"},
    {.note = "digits-only serials need sn-",
     .disks = {"12", "34"},
     .topology = "mirror sn-12 sn-34",
     .groups = "mirror 12 34",
     .roles = "12:Data 34:Data",
     .esp = "12 34",
     .args = "mirror /m/12 /m/34"},
    {.note = "digits-only serials written bare are a mix, and the answer says how to write them",
     .disks = {"12", "34"},
     .topology = "mirror 12 34",
     .error = "vdev group 'mirror 12 34' mixes a bare count with device names — a serial of "
              "digits is written sn-12"},
    {.note = "a bare count that is also a disk's serial, too many disks",
     .disks = {"12", "34"},
     .topology = "mirror 12",
     .error = "data vdev: not enough disks — needs 12, 2 left unassigned of 2 discovered; the "
              "disk whose serial is 12 is written sn-12"},
    {.note = "a bare count that is also a disk's serial, too narrow",
     .disks = {"1", "2"},
     .topology = "stripe 1 | mirror 1",
     .error = "data vdev: Mirror needs at least 2 disk(s), got 1; the disk whose serial is 1 is "
              "written sn-1"},
    {.note = "mirror 3 over two disks says how many it needs and has",
     .disks = {"A", "B"},
     .topology = "mirror 3",
     .error = "data vdev: not enough disks — needs 3, 2 left unassigned of 2 discovered"},
    {.note = "a later group says how many are left",
     .disks = {"A", "B", "C"},
     .topology = "mirror 2 | mirror 2",
     .error = "data vdev: not enough disks — needs 2, 1 left unassigned of 3 discovered"},
    {.note = "digits-only serials discovered with sn-",
     .disks = {"sn-12", "sn-34"},
     .topology = "mirror sn-34 sn-12",
     .groups = "mirror 34 12",
     .roles = "34:Data 12:Data",
     .esp = "34 12",
     .args = "mirror /m/34 /m/12"},
    {.note = "sn- is removed once, case-sensitively",
     .disks = {"sn-sn-A", "SN-B"},
     .topology = "mirror sn-sn-A SN-B",
     .groups = "mirror sn-A SN-B",
     .roles = "sn-A:Data SN-B:Data",
     .esp = "sn-A SN-B",
     .args = "mirror /m/sn-A /m/SN-B"},
    {.note = "mirror 0 is too narrow",
     .disks = {"A"},
     .topology = "mirror 0",
     .error = "data vdev: Mirror needs at least 2 disk(s), got 0"},
    {.note = "stripe 0 is too narrow",
     .disks = {"A"},
     .topology = "stripe 0",
     .error = "data vdev: Stripe needs at least 1 disk(s), got 0"},
    {.note = "a named group below the minimum",
     .disks = k_abc,
     .topology = "raidz2 A B | stripe C",
     .error = "data vdev: Raidz2 needs at least 3 disk(s), got 2"},
    {.note = "a count beyond 64 bits",
     .disks = {"A"},
     .topology = "mirror 99999999999999999999",
     .error = "bad count"},
    {.note = "the largest count parses, then runs out of disks",
     .disks = {"A"},
     .topology = "mirror 18446744073709551615",
     .error = "data vdev: not enough disks — needs 18446744073709551615, 1 left unassigned of 1 "
              "discovered"},
    {.note = "one past the largest count",
     .disks = {"A"},
     .topology = "mirror 18446744073709551616",
     .error = "bad count"},
    {.note = "names match after sn- is removed on both sides",
     .disks = {"sn-A", "sn-B"},
     .topology = "mirror A B",
     .groups = "mirror A B",
     .roles = "A:Data B:Data",
     .esp = "A B",
     .args = "mirror /m/A /m/B"},
    {.note = "names are case-sensitive",
     .disks = {"sn-A", "sn-B"},
     .topology = "mirror a b",
     .error = "data vdev: disk 'a' is not in the discovered set"},
    {.note = "a disk named twice in one group",
     .disks = {"A", "B"},
     .topology = "mirror A A",
     .error = "data vdev: disk 'A' assigned more than once"},
    {.note = "a disk named in two groups",
     .disks = k_abcd,
     .topology = "mirror A B | mirror B C",
     .error = "data vdev: disk 'B' assigned more than once"},
    {.note = "names are taken in order: the repeat comes first",
     .disks = {"A", "B"},
     .topology = "mirror A A Z",
     .error = "data vdev: disk 'A' assigned more than once"},
    {.note = "names are taken in order: the stranger comes first",
     .disks = {"A", "B"},
     .topology = "mirror Z A A",
     .error = "data vdev: disk 'Z' is not in the discovered set"},

    // Leftovers.
    {.note = "one disk left over",
     .disks = {"A", "B", "C", "D", "E"},
     .topology = "mirror 2 | mirror 2",
     .error = "1 discovered disk(s) not assigned to any vdev: E — assign them or remove them"},
    {.note = "leftovers in discovery order",
     .disks = {"A", "B", "C", "D"},
     .topology = "mirror D A",
     .error = "2 discovered disk(s) not assigned to any vdev: B, C — assign them or remove them"},

    // Plain disks beside grouped data vdevs: zpool puts every disk after a
    // type keyword into that vdev, so plain disks come first.
    {.note = "a stripe after a mirror stays two plain disks",
     .disks = k_abcd,
     .topology = "mirror 2 | stripe 2",
     .groups = "mirror A B | stripe C D",
     .roles = "A:Data B:Data C:Data D:Data",
     .esp = "A B C D",
     .args = "/m/C /m/D mirror /m/A /m/B",
     .warnings = {k_no_redundancy_2}},
    {.note = "stripes between raidz and mirror all move to the front, in grammar order",
     .disks = {"A", "B", "C", "D", "E", "F", "G"},
     .topology = "stripe 1 | raidz1 3 | stripe 1 | mirror 2",
     .groups = "stripe A | raidz1 B C D | stripe E | mirror F G",
     .roles = "A:Data B:Data C:Data D:Data E:Data F:Data G:Data",
     .esp = "A B C D E F G",
     .args = "/m/A /m/E raidz1 /m/B /m/C /m/D mirror /m/F /m/G",
     .warnings = {k_no_redundancy_1, k_no_redundancy_1}},
    {.note = "named groups with every class: each class keyword ends the vdev before it",
     .disks = {"A", "B", "C", "D", "E", "F", "G", "H"},
     .topology = "mirror A B | stripe C",
     .special = "stripe D",
     .log = "mirror E F",
     .cache = "G",
     .spare = "H",
     .groups = "mirror A B | stripe C ; special stripe D ; log mirror E F ; cache G ; spare H",
     .roles = "A:Data B:Data C:Data D:Special E:Log F:Log G:Cache H:Spare",
     .esp = "A B C H",
     .args = "/m/C mirror /m/A /m/B special /m/D log mirror /m/E /m/F cache /m/G spare /m/H",
     .warnings = {k_no_redundancy_1, k_special_1}},
    {.note = "plain special and log disks after a mirror",
     .disks = k_abcdef,
     .topology = "mirror 2",
     .special = "stripe 2",
     .log = "stripe 2",
     .groups = "mirror A B ; special stripe C D ; log stripe E F",
     .roles = "A:Data B:Data C:Special D:Special E:Log F:Log",
     .esp = "A B",
     .args = "mirror /m/A /m/B special /m/C /m/D log /m/E /m/F",
     .warnings = {"!!! NON-REDUNDANT SPECIAL VDEV (2 disk(s)): losing it loses the ENTIRE POOL, "
                  "not just redundancy — mirror it"}},
    {.note = "a plain data stripe before a mirrored special",
     .disks = k_abcd,
     .topology = "stripe 2",
     .special = "mirror 2",
     .groups = "stripe A B ; special mirror C D",
     .roles = "A:Data B:Data C:Special D:Special",
     .esp = "A B",
     .args = "/m/A /m/B special mirror /m/C /m/D",
     .warnings = {k_no_redundancy_2}},

    // Special, log, cache and spare.
    {.note = "non-redundant special warns; log is silent; cache and spare by count",
     .disks = {"A", "B", "C", "D", "E", "F", "G"},
     .topology = "mirror 2",
     .special = "stripe 1",
     .log = "stripe 1",
     .cache = "2",
     .spare = "1",
     .groups = "mirror A B ; special stripe C ; log stripe D ; cache E F ; spare G",
     .roles = "A:Data B:Data C:Special D:Log E:Cache F:Cache G:Spare",
     .esp = "A B G",
     .args = "mirror /m/A /m/B special /m/C log /m/D cache /m/E /m/F spare /m/G",
     .warnings = {k_special_1}},
    {.note = "mirrored log keeps its keyword; named cache and spare lists",
     .disks = {"A", "B", "C", "D", "7", "3", "4"},
     .topology = "mirror A B",
     .log = "mirror sn-C D",
     .cache = "sn-7",
     .spare = "3 4",
     .groups = "mirror A B ; log mirror C D ; cache 7 ; spare 3 4",
     .roles = "A:Data B:Data C:Log D:Log 7:Cache 3:Spare 4:Spare",
     .esp = "A B 3 4",
     .args = "mirror /m/A /m/B log mirror /m/C /m/D cache /m/7 spare /m/3 /m/4"},
    {.note = "a bare 7 alone is a count, not the disk 7",
     .disks = {"A", "B", "7"},
     .topology = "mirror A B",
     .cache = "7",
     .error = "cache vdev: not enough disks — needs 7, 1 left unassigned of 3 discovered; the "
              "disk whose serial is 7 is written sn-7"},
    {.note = "cache 0 and an empty spare list add nothing",
     .disks = {"A", "B"},
     .cache = "0",
     .spare = " ",
     .groups = "mirror A B",
     .roles = "A:Data B:Data",
     .esp = "A B",
     .args = "mirror /m/A /m/B"},
    {.note = "stripes in data and special warn in that order",
     .disks = {"A", "B"},
     .topology = "stripe A",
     .special = "stripe B",
     .groups = "stripe A ; special stripe B",
     .roles = "A:Data B:Special",
     .esp = "A",
     .args = "/m/A special /m/B",
     .warnings = {k_no_redundancy_1, k_special_1}},
    {.note = "after a default, a cache count runs out",
     .disks = {"A", "B"},
     .cache = "1",
     .error = "cache vdev: not enough disks — needs 1, 0 left unassigned of 2 discovered"},
    {.note = "after a template, a named spare is taken twice",
     .disks = {"A", "B"},
     .template_name = "mirror",
     .spare = "sn-A",
     .error = "spare: disk 'A' assigned more than once"},
    {.note = "after a default, special needs disks",
     .disks = {"A", "B"},
     .special = "mirror 2",
     .error = "special vdev: not enough disks — needs 2, 0 left unassigned of 2 discovered"},
    {.note = "the special text is quoted untrimmed",
     .disks = {"A", "B"},
     .special = " mirror ",
     .error = "vdev group ' mirror ' has no devices/count"},
    {.note = "an empty special group",
     .disks = {"A", "B"},
     .special = "",
     .error = "empty vdev group"},
    {.note = "an empty log group", .disks = {"A", "B"}, .log = "  ", .error = "empty vdev group"},
    {.note = "a log below the minimum",
     .disks = {"A", "B", "C"},
     .topology = "mirror 2",
     .log = "mirror 1",
     .error = "log vdev: Mirror needs at least 2 disk(s), got 1"},
    {.note = "a cache count beyond 64 bits",
     .disks = {"A", "B"},
     .cache = "99999999999999999999",
     .error = "bad count"},

    // Precedence between errors.
    {.note = "no disks comes before everything",
     .disks = {},
     .topology = "bogus",
     .error = "no disks discovered"},
    {.note = "the first parse error wins",
     .disks = {"A"},
     .topology = "bogus 2 | mirror",
     .error = "unknown vdev type: bogus"},
    {.note = "a parse error in a later group beats the mix",
     .disks = k_abcd,
     .topology = "mirror 2 | mirror C D | raidz9 1",
     .error = "unknown vdev type: raidz9"},
    {.note = "the mix beats disks that are not there",
     .disks = {"A"},
     .topology = "mirror X Y | mirror 2",
     .error = k_mix},
    {.note = "a data error beats a bad special text",
     .disks = {"A", "B"},
     .topology = "mirror A Z",
     .special = "bogus",
     .error = "data vdev: disk 'Z' is not in the discovered set"},
    {.note = "taking disks comes before the width check",
     .disks = {"A"},
     .topology = "mirror 3",
     .error = "data vdev: not enough disks — needs 3, 1 left unassigned of 1 discovered"},
    {.note = "special beats log",
     .disks = {"A", "B"},
     .topology = "stripe 1",
     .special = "x",
     .log = "y",
     .error = "unknown vdev type: x"},
    {.note = "log beats cache",
     .disks = {"A", "B"},
     .topology = "stripe 1",
     .log = "y",
     .cache = "Z",
     .error = "unknown vdev type: y"},
    {.note = "cache beats spare",
     .disks = {"A", "B"},
     .topology = "stripe 1",
     .cache = "Y",
     .spare = "Z",
     .error = "cache vdev: disk 'Y' is not in the discovered set"},
    {.note = "spare beats leftovers",
     .disks = {"A", "B", "C"},
     .topology = "stripe 1",
     .spare = "Z",
     .error = "spare: disk 'Z' is not in the discovered set"},
    {.note = "width beats the special warning",
     .disks = {"A", "B"},
     .topology = "stripe 1",
     .special = "stripe 0",
     .error = "special vdev: Stripe needs at least 1 disk(s), got 0"},

    // A disk listed twice in the discovered set would reach zpool twice.
    {.note = "the same serial discovered twice",
     .disks = {"A", "A"},
     .error = "discovered disk 'A' is listed more than once"},
    {.note = "the same serial with and without sn-",
     .disks = {"sn-A", "B", "A"},
     .topology = "stripe 3",
     .error = "discovered disk 'A' is listed more than once"},
    {.note = "grammar errors still come before the repeat",
     .disks = {"A", "A"},
     .topology = "bogus 2",
     .error = "unknown vdev type: bogus"},
};

// Builds a TopologySpec from each row and runs resolve. Error rows must fail with the exact
// message. Successful rows must match all five renderings.
TEST(TopologyResolve, GrammarTable) {
    for (const auto& c : k_cases) {
        SCOPED_TRACE(c.note);
        // These views refer to strings inside k_cases, which outlive the resolve call.
        std::vector<std::string_view> disks(c.disks.begin(), c.disks.end());
        // The aggregate is filled positionally: disks, topology, special, log, cache, spare,
        // template. Template is therefore last here even though it comes second in Case.
        TopologySpec input{disks,         view(c.topology), view(c.special),      view(c.log),
                           view(c.cache), view(c.spare),    view(c.template_name)};
        auto r = resolve(input);
        if (c.error) {
            // The streamed message is built only when the assertion fails, that is, when r
            // unexpectedly holds a value. Dereferencing r there is therefore valid and shows what
            // was resolved.
            ASSERT_FALSE(r.has_value()) << groups_text(*r);
            EXPECT_EQ(r.error().message(), *c.error);
            continue;
        }
        // Likewise, r.error() is read only when resolution unexpectedly failed.
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(groups_text(*r), c.groups);
        EXPECT_EQ(roles_text(*r), c.roles);
        EXPECT_EQ(fmt::format("{}", fmt::join(r->esp_members, " ")), c.esp);
        // The row's own prefix is used, so the worked example checks full "/dev/mapper/sn-" paths.
        EXPECT_EQ(fmt::format("{}", fmt::join(r->zpool_vdev_args(c.prefix), " ")), c.args);
        // The whole warnings vector is compared, so an extra warning fails the row just as a
        // missing one does.
        EXPECT_EQ(r->warnings, c.warnings);
    }
}

// Whatever the table plans, zpool reading the arguments builds exactly the
// planned vdevs: no disk lands in a vdev it was not planned for.
TEST(TopologyResolve, ZpoolBuildsThePlannedVdevs) {
    // Reruns every successful row. It checks that reading the arguments back with read_zpool_vdevs
    // gives what planned_zpool_vdevs derives from the resolution with the same prefix.
    for (const auto& c : k_cases) {
        if (c.error) {
            continue;
        }
        SCOPED_TRACE(c.note);
        std::vector<std::string_view> disks(c.disks.begin(), c.disks.end());
        TopologySpec input{disks,         view(c.topology), view(c.special),      view(c.log),
                           view(c.cache), view(c.spare),    view(c.template_name)};
        auto r = resolve(input);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(vl::test::read_zpool_vdevs(r->zpool_vdev_args(c.prefix)),
                  vl::test::planned_zpool_vdevs(*r, c.prefix));
    }
}

// The prefix is glued to the serial with nothing in between; arguments stay separate strings.
TEST(TopologyResolve, VdevArgsKeepEachArgumentWhole) {
    // With no topology, two disks resolve to a mirror, and resolve accepts serials containing
    // spaces.
    std::vector<std::string_view> disks = {"disk one", "disk two"};
    auto r = resolve(TopologySpec{.disks = disks});
    ASSERT_TRUE(r.has_value());
    // The prefix is concatenated directly, giving "xdisk one", and each path stays one element
    // even though it contains a space.
    EXPECT_EQ(r->zpool_vdev_args("x"),
              (std::vector<std::string>{"mirror", "xdisk one", "xdisk two"}));
    // An empty prefix leaves each serial unchanged as the argument.
    EXPECT_EQ(r->zpool_vdev_args(""), (std::vector<std::string>{"mirror", "disk one", "disk two"}));
}

// A row for parse_group: either the parsed group expected, or the exact error text when group is
// nullopt.
struct GroupCase {
    const char* note;
    std::string text;
    std::optional<ParsedGroup> group; // or the error below
    std::string error = "";
};

// Each serial becomes a device path (prefix + serial): one that would leave
// the mapper directory, name it, or split an argument never gets that far.
TEST(TopologyPlan, SerialsThatCannotNameADeviceAreRefused) {
    struct Case {
        std::vector<std::string_view> disks;
        std::string message;
    };
    // Appended to each message about a character outside the listed set.
    const std::string renamed = ", which device-mapper renames; a mapping name keeps only A-Z, "
                                "a-z, 0-9 and #+-.:=@_";
    // The longest serial: "sn-" and it fill a device-mapper name (127 bytes and a NUL).
    const std::string long_serial(124, 'L');
    // "sn-" plus 124 bytes is 127 bytes, the longest allowed. One more byte makes the stripped
    // serial 125 bytes long, which is refused.
    const std::string too_long = "sn-" + long_serial + "B";
    const Case cases[] = {
        {{"A", "../../vdb"}, "serial \"../../vdb\" cannot name a device — it contains \"/\""},
        {{"sn-../../vdb"}, "serial \"../../vdb\" cannot name a device — it contains \"/\""},
        {{"x y", "B"}, "serial \"x y\" cannot name a device — it contains white space"},
        {{"sn-.."}, "serial \"..\" cannot name a device — \"..\" names a directory, not a device"},
        {{"A", "B\x1b[2J"},
         "serial \"B\\u{1b}[2J\" cannot name a device — it contains a control character"},
        // device-mapper would write these as \xNN: /dev/mapper/sn-{serial} would not exist
        {{"A", "B\\C"},
         "serial \"B\\\\C\" cannot name a device — it contains \"\\\\\" (\\x5c)" + renamed},
        {{"sn-A*"}, "serial \"A*\" cannot name a device — it contains \"*\" (\\x2a)" + renamed},
        {{"A\u200bB"},
         "serial \"A\u200bB\" cannot name a device — it contains \\xe2\\x80\\x8b" + renamed},
        {{"A", "B\xff"}, "serial \"B\\xff\" cannot name a device — it contains \\xff" + renamed},
        {{too_long},
         "serial \"" + long_serial + "B\" cannot name a device — it is longer than 124 bytes"},
    };
    // Every row must be refused by plan_topology with the default mapper prefix and must produce
    // the exact message.
    for (const auto& c : cases) {
        auto p = vl::pool::plan_topology({.disks = c.disks}, "/dev/mapper/sn-");
        ASSERT_FALSE(p.has_value()) << c.message;
        EXPECT_EQ(p.error().message(), c.message);
    }
    // What disks report stays usable, up to the longest name.
    auto p = vl::pool::plan_topology({.disks = {"WD-WX12_34.56", "sn-S3Z9:NB0K+#@="}},
                                     "/dev/mapper/sn-");
    // Letters, digits and the listed punctuation pass, and "sn-" is stripped before the prefix is
    // added. Two disks plan as a mirror.
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->vdev_args, (std::vector<std::string>{"mirror", "/dev/mapper/sn-WD-WX12_34.56",
                                                      "/dev/mapper/sn-S3Z9:NB0K+#@="}));
    // A 127-byte "sn-" name is the longest accepted. A single disk plans as a stripe, which has no
    // keyword, so vdev_args holds just the path.
    const std::string longest = "sn-" + long_serial;
    p = vl::pool::plan_topology({.disks = {longest}}, "/dev/mapper/sn-");
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->vdev_args, (std::vector<std::string>{"/dev/mapper/sn-" + long_serial}));
}

// A disk argument is prefix + serial; with a short prefix it can become a
// word that zpool reads as a keyword or an option, which would build another
// pool than the plan shows.
TEST(TopologyPlan, DiskArgumentsZpoolWouldMisreadAreRefused) {
    struct Case {
        const char* note;
        std::vector<std::string_view> disks;
        std::string_view prefix;
        std::string error; // empty: planned
    };
    // Builds the expected refusal for a disk argument and what zpool would take it for.
    auto refused = [](std::string_view arg, std::string_view as) {
        return fmt::format("disk argument \"{}\" would be read by zpool as {}, not a device — "
                           "give a --mapper-prefix that makes it a path",
                           arg, as);
    };
    // The check runs on prefix plus stripped serial. So "raid" + "z2" becomes raidz2, "draid" +
    // "2:1d" is refused as well, and the prefix "-" turns A into the option -A. Rows with an empty
    // error must plan: different case, longer words, or a prefix that makes a path or "sn-log".
    const Case cases[] = {
        {"a type keyword", {"A", "mirror"}, "", refused("mirror", "a keyword")},
        {"a class keyword", {"log", "B"}, "", refused("log", "a keyword")},
        {"the sn- prefix removed first", {"A", "sn-spare"}, "", refused("spare", "a keyword")},
        {"prefix and serial form the keyword",
         {"z2", "B", "C"},
         "raid",
         refused("raidz2", "a keyword")},
        {"any raidz or draid word", {"2:1d", "B"}, "draid", refused("draid2:1d", "a keyword")},
        {"the other classes", {"special", "cache", "dedup"}, "", refused("special", "a keyword")},
        {"a serial that is an option", {"A", "-f"}, "", refused("-f", "an option")},
        {"a prefix that makes options", {"A", "B"}, "-", refused("-A", "an option")},
        // Words zpool reads as devices.
        {"keywords are case-sensitive", {"MIRROR", "Log"}, "", ""},
        {"a longer word", {"mirrors", "logs"}, "", ""},
        {"keywords behind the default prefix", {"mirror", "-f"}, "/dev/mapper/sn-", ""},
        {"a relative prefix", {"log", "spare"}, "sn-", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        auto p = plan_topology({.disks = c.disks}, c.prefix);
        // p.error() in the message is evaluated only when planning unexpectedly failed.
        if (c.error.empty()) {
            EXPECT_TRUE(p.has_value()) << p.error().message();
        } else {
            ASSERT_FALSE(p.has_value());
            EXPECT_EQ(p.error().message(), c.error);
        }
    }
}

// Leading zeros still read as a count (007 → 7). "+2" is a name, because only digits make a count.
// Tabs and newlines separate tokens, and a bare "sn-" names the empty serial. A text of only a
// type is quoted untrimmed in the error.
TEST(TopologyParseGroup, Table) {
    const GroupCase cases[] = {
        {"count form", "mirror 2", ParsedGroup{VdevType::Mirror, DiskCount{2}}},
        {"leading zeros are a count", "stripe 007", ParsedGroup{VdevType::Stripe, DiskCount{7}}},
        {"named form strips sn-", "raidz2 sn-a b sn-c",
         ParsedGroup{VdevType::Raidz2, NamedDisks{{"a", "b", "c"}}}},
        {"a single serial", "raidz3 x", ParsedGroup{VdevType::Raidz3, NamedDisks{{"x"}}}},
        {"tabs and newlines separate", "\traidz\n1x\t",
         ParsedGroup{VdevType::Raidz1, NamedDisks{{"1x"}}}},
        {"a plus sign is not a digit", "mirror +2",
         ParsedGroup{VdevType::Mirror, NamedDisks{{"+2"}}}},
        {"bare sn- names the empty serial", "stripe sn-",
         ParsedGroup{VdevType::Stripe, NamedDisks{{""}}}},
        {"nothing", "", std::nullopt, "empty vdev group"},
        {"blanks", " \t ", std::nullopt, "empty vdev group"},
        {"unknown type", "raidz4 2", std::nullopt, "unknown vdev type: raidz4"},
        {"type alone, text quoted as given", " stripe ", std::nullopt,
         "vdev group ' stripe ' has no devices/count"},
        {"too large", "mirror 18446744073709551616", std::nullopt, "bad count"},
        {"mix", "mirror a 2", std::nullopt,
         "vdev group 'mirror a 2' mixes a bare count with device names — a serial of digits is "
         "written sn-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        auto r = parse_group(c.text);
        if (c.group) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(*r, *c.group);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

// take_named removes C. take_n then takes the first unused disks in discovery order, A and B.
// take_n(0) takes nothing. The failing take_n(2) still consumes D, so D then counts as assigned
// twice.
TEST(TopologyPool, TakesInDiscoveryOrderAndNeverGivesBack) {
    Pool pool({"A", "B", "C", "D"});
    ASSERT_EQ(pool.take_named({"C"}, "x").value(), std::vector<std::string>{"C"});
    EXPECT_EQ(pool.take_n(2, "x").value(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(pool.take_n(0, "x").value(), std::vector<std::string>{});
    EXPECT_EQ(pool.unused(), std::vector<std::string>{"D"});
    EXPECT_EQ(pool.take_n(2, "what").error().message(),
              "what: not enough disks — needs 2, 1 left unassigned of 4 discovered");
    // Disks taken before the failure stay taken.
    EXPECT_EQ(pool.unused(), std::vector<std::string>{});
    EXPECT_EQ(pool.take_named({"D"}, "x").error().message(), "x: disk 'D' assigned more than once");
}

// A single all-digit token is a count, while several tokens are always names. After A and 5 are
// taken, "1" takes B, the next unused disk. That leaves only C, so asking for 2 fails, reporting 1
// left of 4.
TEST(TopologyPool, DevlistCountsAndNames) {
    Pool pool({"A", "5", "B", "C"});
    // Several tokens are always names, digits or not.
    EXPECT_EQ(resolve_devlist("sn-A 5", pool, "cache vdev").value(),
              (std::vector<std::string>{"A", "5"}));
    EXPECT_EQ(resolve_devlist("1", pool, "cache vdev").value(), std::vector<std::string>{"B"});
    EXPECT_EQ(resolve_devlist("", pool, "cache vdev").value(), std::vector<std::string>{});
    EXPECT_EQ(resolve_devlist("2", pool, "spare").error().message(),
              "spare: not enough disks — needs 2, 1 left unassigned of 4 discovered");
}

// Display names are capitalised and JSON names lowercase. Raidz1 needs at least 2 disks, while
// mirror has no recommended width, so no narrow-vdev warning applies to mirrors.
TEST(TopologyNames, DisplayAndJsonNames) {
    EXPECT_EQ(role_display_name(Role::Special), "Special");
    EXPECT_EQ(role_json_name(Role::Cache), "cache");
    EXPECT_EQ(vdev_display_name(VdevType::Raidz3), "Raidz3");
    EXPECT_EQ(vdev_keyword(VdevType::Raidz1), "raidz1");
    EXPECT_EQ(vdev_min_width(VdevType::Raidz1), 2u);
    EXPECT_EQ(vdev_recommended_width(VdevType::Mirror), std::nullopt);
}

} // namespace
