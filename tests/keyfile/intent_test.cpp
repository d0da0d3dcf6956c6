// The intent record of key operations: its text both ways, refusals of what
// is not one, and its file written atomically without following links.
#include "keyfile/intent.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace vl::keyfile {
namespace {

namespace fs = std::filesystem;

// The container path and the second disk path need escaping. The space, % and line feed come out
// as %20, %25 and %0A. The second disk's empty before list is written as '-'.
const Intent k_rotation{
    .container = "/etc/vorlune/key file.luks",
    .disks = {{.path = "/dev/nvme0n1p3", .old_slot = 0, .before = {0}},
              {.path = "/dev/disk/by-id/odd%\nname", .old_slot = 3, .before = {}}}};
// The kind is given only here. The rotation above relies on the default kind, which renders as
// "kind rotate".
const Intent k_rekey{.kind = Intent::Kind::Rekey,
                     .container = "/k.luks",
                     .disks = {},
                     .retire_slot = 0,
                     .new_slot = 2};

TEST(IntentRecord, TextBothWays) {
    EXPECT_EQ(render_intent(k_rotation), "vorlune key intent 1\n"
                                         "kind rotate\n"
                                         "container /etc/vorlune/key%20file.luks\n"
                                         "disk /dev/nvme0n1p3 0 0\n"
                                         "disk /dev/disk/by-id/odd%25%0Aname 3 -\n"
                                         "end\n");
    // A rekey record has no disk lines: retire and then new follow the container line.
    EXPECT_EQ(render_intent(k_rekey),
              "vorlune key intent 1\nkind rekey\ncontainer /k.luks\nretire 0\nnew 2\nend\n");
    // Parsing the rendered text must give back an equal Intent, so render and parse stay inverse
    // for both kinds.
    for (const auto& intent : {k_rotation, k_rekey}) {
        auto back = parse_intent(render_intent(intent));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, intent);
    }
}

TEST(IntentRecord, RefusesWhatIsNotOne) {
    const std::string head = "vorlune key intent 1\nkind rotate\ncontainer /k\n";
    const std::pair<std::string, std::string> cases[] = {
        {"", "intent record: cut short (no end line)"},
        {"vorlune key intent 2\n", "intent record: line 1: not a key intent record"},
        {head + "disk /dev/a 0 0\n", "intent record: cut short (no end line)"},
        {head + "disk /dev/a 0 0\nend", "intent record: line 5: no line end"},
        {head + "end\n", "intent record: a rotation without disks"},
        {head + "disk /dev/a 0 1,0\nend\n", "intent record: line 4: bad disk line"},
        {head + "disk /dev/a 07 0\nend\n", "intent record: line 4: bad disk line"},
        {head + "disk /dev/a 32 0\nend\n", "intent record: line 4: bad disk line"},
        {head + "disk /dev/%41 0 0\nend\n", "intent record: line 4: bad disk line"},
        {head + "disk /dev/%0 0 0\nend\n", "intent record: line 4: bad disk line"},
        {head + "disk /dev/%00 0 0\nend\n", "intent record: line 4: bad disk line"},
        {head + "disk /dev/a 0 0\nend\nend\n", "intent record: line 6: text after the end"},
        {head + "retire 0\nend\n", "intent record: line 4: unexpected line"},
        {"vorlune key intent 1\ncontainer /k\nkind rotate\nend\n",
         "intent record: line 2: unexpected line"},
        {"vorlune key intent 1\nkind rekey\ncontainer /k\nretire 1\nnew 1\nend\n",
         "intent record: a rekey without two different slots"},
        {"vorlune key intent 1\nkind rekey\ncontainer /k\nnew 1\nend\n",
         "intent record: line 4: unexpected line"},
        {std::string(k_intent_max_bytes + 1, 'x'), "intent record: larger than 65536 bytes"},
    };
    // ASSERT_FALSE stops at the first case that parses, and the streamed text names that case.
    for (const auto& [text, message] : cases) {
        auto parsed = parse_intent(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message(), message) << text;
    }
}

TEST(IntentRecord, FileIsReplacedAtomicallyAndNeverThroughALink) {
    test::TempDir tmp;
    const std::string state = (tmp / "state").string();
    // A state directory that does not exist yet is no error: read_intent succeeds with an empty
    // optional.
    auto none = read_intent(state);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(*none) << "no directory, no record";
    ASSERT_TRUE(write_intent(state, k_rotation));
    // The record must not be readable by others: no permission bit for others may be set.
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::others_all, fs::perms::none);
    auto back = read_intent(state);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, k_rotation);
    // A second write replaces the record, and no key-intent.vltmp file may remain beside it
    // afterwards.
    ASSERT_TRUE(write_intent(state, k_rekey));
    EXPECT_EQ(test::read_file(fs::path(state) / "key-intent"), render_intent(k_rekey));
    EXPECT_FALSE(fs::exists(fs::path(state) / "key-intent.vltmp"));
    ASSERT_TRUE(clear_intent(state));
    EXPECT_FALSE(fs::exists(fs::path(state) / "key-intent"));
    ASSERT_TRUE(clear_intent(state)) << "clearing twice is no failure";

    // A link planted as the record is replaced, not written through, and
    // never read.
    test::write_file(tmp / "victim", "precious");
    // A symlink to the victim file is put where the record goes.
    fs::create_symlink(tmp / "victim", fs::path(state) / "key-intent");
    auto refused = read_intent(state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "read intent record " + state +
                  "/key-intent: is a symbolic link — refusing to follow it");
    // This is checked both ways: the victim keeps its text, and the record path is no longer a
    // link.
    ASSERT_TRUE(write_intent(state, k_rekey));
    EXPECT_EQ(test::read_file(tmp / "victim"), "precious");
    EXPECT_FALSE(fs::is_symlink(fs::path(state) / "key-intent"));

    // A root without the state directory's parents (an installer's, a
    // rescue system's) gets them.
    const std::string deep = (tmp / "var" / "lib" / "vorlune-install").string();
    // write_intent creates var and lib as well, and the record reads back equal.
    ASSERT_TRUE(write_intent(deep, k_rekey));
    auto deep_back = read_intent(deep);
    ASSERT_TRUE(deep_back && *deep_back);
    EXPECT_EQ(**deep_back, k_rekey);

    // A state directory that is a link is refused.
    fs::create_directories(tmp / "elsewhere");
    // tmp/linked points at elsewhere. The write must fail, and elsewhere must stay empty, so
    // nothing lands through the link.
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "linked");
    auto linked = write_intent((tmp / "linked").string(), k_rekey);
    ASSERT_FALSE(linked);
    EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));

    // A damaged record is reported, not taken for none.
    test::write_file(fs::path(state) / "key-intent", "vorlune key intent 1\nkind rot");
    auto damaged = read_intent(state);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message(),
              "read intent record " + state + "/key-intent: intent record: line 2: no line end");
}

} // namespace
} // namespace vl::keyfile
