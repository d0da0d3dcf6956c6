// The environment block reader and writer, checked against hand-made blocks
// and against GRUB's own grub-editenv.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "boot/grubenv.hpp"
#include "boot/grubenv_testing.hpp"
#include "support/support.hpp"
#include "util/text.hpp"

namespace {

using vl::boot::GrubEnv;
using vl::test::TempDir;
namespace boot = vl::boot;

const std::string k_header = "# GRUB Environment Block\n";

std::string block(const std::string& lines) {
    std::string b = k_header + lines;
    if (b.size() < 1024) {
        b.resize(1024, '#');
    }
    return b;
}

std::string parse_error(std::string_view bytes) {
    auto r = boot::parse_grubenv(bytes);
    return r ? std::string("<parsed>") : r.error().message();
}

std::string render_error(const GrubEnv& env) {
    auto r = boot::render_grubenv(env);
    return r ? std::string("<rendered>") : r.error().message();
}

bool have_grub_editenv() {
    return vl::test::run({"sh", "-c", "command -v grub-editenv"}).status == 0;
}

TEST(GrubenvRender, EmptyMapIsHeaderAndFill) {
    auto r = boot::render_grubenv({});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, k_header + std::string(999, '#'));
}

TEST(GrubenvRender, KeysComeOutSortedWithOneLineEach) {
    GrubEnv env{
        {"vorlune_try_left", "1"}, {"vorlune_try", "B"}, {"vorlune_slot", "A"}, {"Zed", "x y"}};
    auto r = boot::render_grubenv(env);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, block("Zed=x y\nvorlune_slot=A\nvorlune_try=B\nvorlune_try_left=1\n"));
    EXPECT_EQ(r->size(), 1024u);
}

TEST(GrubenvRender, ExactlyFullBlockHasNoFillAndOneMoreByteIsRefused) {
    // header 25 + "k=" 2 + value + "\n" 1 = 1024 when the value is 996 bytes.
    GrubEnv full{{"k", std::string(996, 'v')}};
    auto r = boot::render_grubenv(full);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1024u);
    EXPECT_EQ(r->back(), '\n');
    EXPECT_EQ(r->find('#', 1), std::string::npos);

    GrubEnv over{{"k", std::string(997, 'v')}};
    EXPECT_EQ(render_error(over), "grubenv content (1025 bytes) exceeds the 1024-byte block");
}

TEST(GrubenvRender, RefusesKeysAndValuesThatBreakTheFormat) {
    struct Case {
        GrubEnv env;
        std::string message;
    };
    const Case cases[] = {
        {{{"", "x"}}, "invalid grubenv key \"\""},                   // empty key
        {{{"a=b", "x"}}, "invalid grubenv key \"a=b\""},             // '=' in key
        {{{"a\nb", "x"}}, "invalid grubenv key \"a\\nb\""},          // line feed in key
        {{{"#k", "x"}}, "invalid grubenv key \"#k\""},               // would read back as a comment
        {{{"b", "x\n"}, {"a=", "y"}}, "invalid grubenv key \"a=\""}, // first in key order wins
        {{{"k\"\\", "v"}, {"k\"\\=", "v"}},
         "invalid grubenv key \"k\\\"\\\\=\""}, // quoting of the key
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_error(c.env), c.message);
    }
    // Allowed: spaces, '#', non-ASCII in keys; '=' and empty values.
    auto ok = boot::render_grubenv({{"a #ü", ""}, {"k", "a=b=c"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, block("a #ü=\nk=a=b=c\n"));
}

TEST(GrubenvParse, ReadsEntriesAndSkipsFillAndComments) {
    struct Case {
        std::string bytes;
        GrubEnv expected;
    };
    const Case cases[] = {
        {block(""), {}},                                    // empty block
        {block("a=1\nb=2\n"), {{"a", "1"}, {"b", "2"}}},    // plain entries
        {block("b=2\na=1\n"), {{"a", "1"}, {"b", "2"}}},    // any order in the file
        {block("k=a=b\n"), {{"k", "a=b"}}},                 // split at the first '='
        {block("=x\n"), {{"", "x"}}},                       // empty key parses
        {block(" k = v \n"), {{" k ", " v "}}},             // nothing trimmed
        {block("k=v##\n"), {{"k", "v##"}}},                 // a value may end in '#'
        {k_header + "k=v###", {{"k", "v"}}},                // fill right after an unterminated line
        {block(std::string("k=v\0\0\n", 6)), {{"k", "v"}}}, // trailing NULs removed
        {block("k=v\r\nl=w\n"), {{"k", "v\r"}, {"l", "w"}}},     // CR kept, as GRUB keeps it
        {block("a=1\r\n\r\nb=2\n"), {{"a", "1\r"}, {"b", "2"}}}, // a blank CRLF line is skipped
        {block("a=1\n# comment\n\n#####\nb=2\n"),
         {{"a", "1"}, {"b", "2"}}},          // comments, blank lines
        {block("k=1\nk=2\n"), {{"k", "2"}}}, // later duplicate wins
        {k_header + "k=v", {{"k", "v"}}},    // last line unterminated
        {k_header, {}},                      // header only
        {k_header + "k=v\n" + std::string(2000, '#') + "\nz=1\n",
         {{"k", "v"}, {"z", "1"}}}, // longer than a block
    };
    for (const auto& c : cases) {
        auto r = boot::parse_grubenv(c.bytes);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.expected) << c.bytes.substr(0, 60);
    }
}

TEST(GrubenvEscapes, ValuesAreEscapedAsGrubEscapesThem) {
    struct Case {
        std::string value;
        std::string line; // as written in the block
    };
    const Case cases[] = {
        {"abc#", "k=abc#\n"},           // '#' is not escaped and survives
        {"#start", "k=#start\n"},       // nor at the start of a value
        {"a=b", "k=a=b\n"},             // nor '='
        {"C:\\boot", "k=C:\\\\boot\n"}, // a backslash is doubled
        {"one\ntwo", "k=one\\\ntwo\n"}, // a line feed gets a backslash before it
        {"\\\n", "k=\\\\\\\n\n"},       // both at once
        {"x\r", "k=x\r\n"},             // a carriage return is written as it is
        {"tab\there", "k=tab\there\n"}, // and so is a tab
    };
    for (const auto& c : cases) {
        auto r = boot::render_grubenv({{"k", c.value}});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, block(c.line)) << vl::text::quote(c.value);
        auto back = boot::parse_grubenv(*r);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, (GrubEnv{{"k", c.value}})) << vl::text::quote(c.value);
    }
}

TEST(GrubenvEscapes, ABackslashTakesTheNextByteLiterally) {
    struct Case {
        std::string bytes;
        GrubEnv expected;
    };
    const Case cases[] = {
        {block("k=a\\xb\n"), {{"k", "axb"}}}, // an escaped ordinary byte
        {block("k=a\\\nb\nz=1\n"),
         {{"k", "a\nb"}, {"z", "1"}}},      // an escaped line feed continues the value
        {block("k=a\\#\n"), {{"k", "a#"}}}, // an escaped '#'
        {block("#note \\\nhidden=1\nk=v\n"), {{"k", "v"}}}, // a comment continues the same way
        {k_header + "k=a\\", {{"k", "a\\"}}}, // a lone backslash at the very end stays
    };
    for (const auto& c : cases) {
        auto r = boot::parse_grubenv(c.bytes);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.expected) << vl::text::quote(c.bytes.substr(25, 30));
    }
}

TEST(GrubenvParse, RejectsWhatIsNotABlock) {
    struct Case {
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"", "grubenv missing the GRUB header line"},                         // empty file
        {"# GRUB Environment Block", "grubenv missing the GRUB header line"}, // 24 bytes
        {"# GRUB Environment Block\r\nk=v\n",
         "grubenv missing the GRUB header line"},                                 // CRLF header
        {"\n# GRUB Environment Block\n", "grubenv missing the GRUB header line"}, // text before it
        {"# grub environment block\n", "grubenv missing the GRUB header line"},   // different case
        {block("novalue\n"), "grubenv line without '=': \"novalue\""},            // no '='
        {block("tab\there##\n"), "grubenv line without '=': \"tab\\there\""},     // shown escaped
        {block("q\"\\\n"), "grubenv line without '=': \"q\\\"\\\\\""}, // quotes, backslashes
        {k_header + "k=\xff\n",
         "grubenv is not UTF-8: invalid utf-8 sequence of 1 bytes from index 27"},
        {k_header + "k=\xe2\x82",
         "grubenv is not UTF-8: incomplete utf-8 byte sequence from index 27"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.bytes), c.message) << c.bytes.substr(0, 40);
    }
}

TEST(GrubenvFile, WriteRewritesInPlaceAndCutsToOneBlock) {
    TempDir t;
    const std::string path = (t / "env").string();
    vl::test::write_file(path, k_header + "old=1\n" + std::string(3000, '#'), 0600);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    ASSERT_TRUE(boot::write_grubenv(path, {{"new", "2"}}));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // same file, not a replacement
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(vl::test::read_file(path), block("new=2\n"));
    auto back = boot::read_grubenv(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (GrubEnv{{"new", "2"}}));
}

TEST(GrubenvFile, WriteCreatesTheFileButNotItsDirectory) {
    TempDir t;
    const std::string path = (t / "fresh.env").string();
    ASSERT_TRUE(boot::write_grubenv(path, {{"a", "b"}}));
    EXPECT_EQ(vl::test::read_file(path), block("a=b\n"));

    const std::string missing = (t / "no" / "such" / "env").string();
    auto r = boot::write_grubenv(missing, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open " + missing + ": No such file or directory (os error 2)");
}

TEST(GrubenvFile, RenderingErrorLeavesTheFileUntouched) {
    TempDir t;
    const std::string path = (t / "env").string();
    vl::test::write_file(path, block("keep=1\n"));
    auto r = boot::write_grubenv(path, {{"bad=key", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid grubenv key \"bad=key\"");
    EXPECT_EQ(vl::test::read_file(path), block("keep=1\n"));
}

TEST(GrubenvFile, ReadReportsThePathAndTheOsError) {
    TempDir t;
    const std::string missing = (t / "absent").string();
    auto r = boot::read_grubenv(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "read " + missing + ": No such file or directory (os error 2)");
}

TEST(GrubenvFile, ReadsOnlyBoundedRegularFilesAndNeverFollowsALink) {
    TempDir t;
    const std::string victim = (t / "victim").string();
    vl::test::write_file(victim, block("stolen=1\n"));
    std::filesystem::create_symlink(victim, t / "link");
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(t / "dir");
    vl::test::write_file(t / "big", k_header + std::string(64 * 1024, '#')); // one byte over
    vl::test::write_file(t / "fits",
                         k_header + std::string(64 * 1024 - 25, '#')); // exactly the bound
    struct Case {
        std::string name;
        std::string cause; // empty: read fine
    };
    const Case cases[] = {
        {"link", "is a symbolic link — refusing to follow it"},
        {"fifo", "not a regular file — refusing to read it"}, // and no wait for a writer
        {"dir", "not a regular file — refusing to read it"},
        {"big", "larger than 65536 bytes — refusing to read it"},
        {"fits", ""},
    };
    for (const auto& c : cases) {
        const std::string path = (t / c.name).string();
        auto r = boot::read_grubenv(path);
        if (c.cause.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), "read " + path + ": " + c.cause);
    }
}

TEST(GrubenvFile, NeverWritesThroughALinkOrIntoAnotherKindOfFile) {
    TempDir t;
    const std::string victim = (t / "victim").string();
    vl::test::write_file(victim, "precious", 0600);
    std::filesystem::create_symlink(victim, t / "link");
    std::filesystem::create_symlink(t / "nowhere", t / "dangling");
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string name;
        std::string cause;
    };
    const Case cases[] = {
        {"link", "is a symbolic link — refusing to follow it"},
        {"dangling", "is a symbolic link — refusing to follow it"}, // not created through
        {"fifo", "not a regular file — refusing to write it"},      // and no wait for a reader
    };
    for (const auto& c : cases) {
        const std::string path = (t / c.name).string();
        auto r = boot::write_grubenv(path, {{"k", "v"}});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), "open " + path + ": " + c.cause);
    }
    EXPECT_EQ(vl::test::read_file(victim), "precious");
    EXPECT_FALSE(std::filesystem::exists(t / "nowhere"));
    for (auto& e : std::filesystem::directory_iterator(t.path())) {
        EXPECT_NE(e.path().extension(), ".vltmp") << "no temporary left";
    }
}

TEST(GrubenvFile, ANewOrShortBlockIsWrittenToATemporaryAndRenamed) {
    TempDir t;
    const std::string path = (t / "vorlune.env").string();
    ASSERT_TRUE(boot::write_grubenv(path, {{"a", "1"}}));
    EXPECT_EQ(vl::test::read_file(path), block("a=1\n"));
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0644));

    // Too short to be rewritten where it is: a full disk could stop it half way.
    vl::test::write_file(path, k_header + "a=1\n", 0600);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(boot::write_grubenv(path, {{"a", "2"}}));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u); // its mode is kept
    EXPECT_EQ(vl::test::read_file(path), block("a=2\n"));
    for (auto& e : std::filesystem::directory_iterator(t.path())) {
        EXPECT_EQ(e.path().filename(), "vorlune.env");
    }
}

TEST(GrubenvPeer, GrubEditenvListsWhatWeWrite) {
    if (!have_grub_editenv()) {
        GTEST_SKIP() << "grub-editenv is not installed";
    }
    TempDir t;
    const std::string path = (t / "vorlune.env").string();
    ASSERT_TRUE(boot::write_grubenv(path, {{"vorlune_try_left", "1"},
                                           {"vorlune_slot", "A"},
                                           {"vorlune_try", "B"},
                                           {"saved_entry", "gnulinux-advanced"},
                                           {"empty", ""}}));
    auto r = vl::test::run({"grub-editenv", path, "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "empty=\nsaved_entry=gnulinux-advanced\nvorlune_slot=A\nvorlune_try="
                     "B\nvorlune_try_left=1\n");

    // A full block (no fill at all) is still a valid block for GRUB.
    ASSERT_TRUE(boot::write_grubenv(path, {{"k", std::string(996, 'v')}}));
    r = vl::test::run({"grub-editenv", path, "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "k=" + std::string(996, 'v') + "\n");
}

TEST(GrubenvPeer, ReadsBlocksMadeAndEditedByGrubEditenv) {
    if (!have_grub_editenv()) {
        GTEST_SKIP() << "grub-editenv is not installed";
    }
    TempDir t;
    const std::string path = (t / "grubenv").string();
    auto editenv = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"grub-editenv", path});
        auto r = vl::test::run(args);
        ASSERT_EQ(r.status, 0) << r.err;
    };
    editenv({"create"});
    auto empty = boot::read_grubenv(path);
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(*empty, GrubEnv{});

    editenv({"set", "next_entry=rescue", "vorlune_slot=B", "a b=c=d"});
    editenv({"set", "gone=1"});
    editenv({"unset", "gone"});
    auto env = boot::read_grubenv(path);
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(*env, (GrubEnv{{"a b", "c=d"}, {"next_entry", "rescue"}, {"vorlune_slot", "B"}}));

    // Our rewrite of GRUB's block keeps GRUB's own keys and stays readable to it.
    GrubEnv changed = *env;
    changed["vorlune_try"] = "A";
    ASSERT_TRUE(boot::write_grubenv(path, changed));
    auto r = vl::test::run({"grub-editenv", path, "list"});
    EXPECT_EQ(r.out, "a b=c=d\nnext_entry=rescue\nvorlune_slot=B\nvorlune_try=A\n");
}

TEST(GrubenvPeer, EscapedValuesAgreeWithGrubEditenvByteForByte) {
    if (!have_grub_editenv()) {
        GTEST_SKIP() << "grub-editenv is not installed";
    }
    TempDir t;
    const std::string theirs = (t / "theirs").string();
    const std::string ours = (t / "ours").string();
    auto editenv = [&](const std::string& path, std::vector<std::string> args) {
        args.insert(args.begin(), {"grub-editenv", path});
        auto r = vl::test::run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    const GrubEnv foreign{
        {"menu_title", "abc#"}, {"path", "C:\\boot\\x"}, {"two", "line one\nline two"},
        {"cr", "x\r"},          {"eq", "a=b=c"},         {"hash", "#start"},
        {"tail", "ends in \\"}, {"both", "\\\n"}};

    // Written by GRUB's tool, read by ours: every value exactly.
    editenv(theirs, {"create"});
    for (const auto& [k, v] : foreign) {
        editenv(theirs, {"set", k + "=" + v});
    }
    auto read = boot::read_grubenv(theirs);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, foreign);

    // Rewritten by ours: GRUB's tool lists the same values, and each foreign
    // entry is the very line GRUB's tool wrote.
    const std::string before_list = editenv(theirs, {"list"});
    const std::string their_bytes = vl::test::read_file(theirs);
    GrubEnv changed = *read;
    changed["vorlune_slot"] = "A";
    ASSERT_TRUE(boot::write_grubenv(theirs, changed));
    const std::string rewritten = vl::test::read_file(theirs);
    for (const auto& [k, v] : foreign) {
        std::string line = k + "=";
        for (char c : v) {
            if (c == '\\' || c == '\n') {
                line += '\\';
            }
            line += c;
        }
        line += '\n';
        EXPECT_NE(their_bytes.find(line), std::string::npos) << k;
        EXPECT_NE(rewritten.find("\n" + line), std::string::npos) << k;
    }
    EXPECT_EQ(editenv(theirs, {"list"}), before_list + "vorlune_slot=A\n");

    // Written by ours: GRUB's tool sets every key to the value it already
    // holds and leaves the block byte for byte as it was.
    ASSERT_TRUE(boot::write_grubenv(ours, changed));
    const std::string our_bytes = vl::test::read_file(ours);
    for (const auto& [k, v] : changed) {
        editenv(ours, {"set", k + "=" + v});
    }
    EXPECT_EQ(vl::test::read_file(ours), our_bytes);
}

} // namespace
