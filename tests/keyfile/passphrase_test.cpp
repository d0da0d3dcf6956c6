/*
 * Tests reading passphrases one line per call, from standard input or from a given descriptor, and
 * the SecretString that holds them. StdinFeed replaces standard input with fixed bytes, and its
 * rest() shows what a read left unconsumed, so each test checks both the passphrase returned and
 * how far the read went. Confirmation reads two lines and requires them to be byte for byte equal.
 * SecretString is checked for zeroing its buffer on growth, truncation and wipe, and for leaving a
 * moved-from value empty.
 */
#include "keyfile/passphrase.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "keyfile/fakes.hpp"

namespace vl::keyfile {
namespace {

using test::StdinFeed;

// One stdin case: a label shown on failure, the bytes fed, and the passphrase expected.
struct PipedCase {
    const char* what;
    std::string input;
    std::string expected;
};

TEST(PassphrasePiped, StripsEveryTrailingLineEnd) {
    // Only the trailing CRs and the LF are stripped: "abc\r\r\r\n" loses all four, while "a\rb\n"
    // keeps its inner CR. Input with no line end is taken whole.
    const PipedCase cases[] = {
        {"CR LF line end", "abc\r\n", "abc"},
        {"no line end at all", "abc", "abc"},
        {"LF only", "abc\n", "abc"},
        {"CR only, at end of input", "abc\r", "abc"},
        {"several CRs before the LF", "abc\r\r\r\n", "abc"},
        {"a lone line feed is an empty passphrase", "\n", ""},
        {"CR LF alone is an empty passphrase", "\r\n", ""},
        {"a CR inside the line is kept", "a\rb\n", "a\rb"},
        {"spaces are kept", "  pass phrase \n", "  pass phrase "},
        {"only the first line is read", "one\ntwo\n", "one"},
        {"bytes that are not UTF-8 are kept", "\xff\xfe\n", "\xff\xfe"},
    };
    for (const auto& c : cases) {
        StdinFeed feed(c.input);
        auto got = keyfile::read_passphrase("keyfile");
        ASSERT_TRUE(got) << c.what << ": " << got.error().message();
        EXPECT_EQ(std::string(got->view()), c.expected) << c.what;
    }
}

TEST(PassphrasePiped, EmptyInputNamesTheLabel) {
    StdinFeed feed("");
    auto got = keyfile::read_passphrase("keyfile");
    ASSERT_FALSE(got);
    // Empty input is an error of kind Other, and its message quotes the label.
    EXPECT_EQ(got.error().kind(), ErrorKind::Other);
    EXPECT_EQ(got.error().message(), "no passphrase on stdin (expected one for 'keyfile')");
}

TEST(PassphrasePiped, ConsecutiveReadsConsumeConsecutiveLines) {
    StdinFeed feed("first\nsecond\r\nthird\nfourth\n");
    // Each read stops right after its own LF, so the next call starts on the following line. The
    // CR LF after "second" is stripped too.
    EXPECT_EQ(std::string(keyfile::read_passphrase("a")->view()), "first");
    EXPECT_EQ(std::string(keyfile::read_passphrase("b")->view()), "second");
    EXPECT_EQ(std::string(keyfile::read_passphrase("c")->view()), "third");
    // Nothing after the third line was consumed.
    EXPECT_EQ(feed.rest(), "fourth\n");
}

TEST(PassphrasePiped, LongLinesAreReadWhole) {
    // 5000 bytes with a distinct last byte show that no fixed-size buffer cuts the line short.
    std::string longer(5000, 'x');
    longer[4999] = 'y';
    StdinFeed feed(longer + "\nnext\n");
    auto got = keyfile::read_passphrase("keyfile");
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->view()), longer);
    EXPECT_EQ(feed.rest(), "next\n");
}

TEST(PassphrasePiped, ReadErrorCarriesTheSystemText) {
    // A descriptor open for writing only cannot be read from.
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // read_passphrase_piped takes the descriptor directly. The failed read's message is the system
    // text for EBADF with its number.
    auto got = keyfile::read_passphrase_piped(fd, "keyfile");
    ::close(fd);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Bad file descriptor (os error 9)");
}

TEST(PassphrasePiped, ReadsFromPipesAsWell) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // Seven bytes are written: "pw", a line feed and "rest". The write end is then closed, so a
    // later read ends at end of input.
    ASSERT_EQ(::write(p[1], "pw\nrest", 7), 7);
    ::close(p[1]);
    auto got = keyfile::read_passphrase_piped(p[0], "keyfile");
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->view()), "pw");
    char rest[8] = {};
    // Exactly the 4 bytes after the line feed remain in the pipe, so the reader took nothing past
    // the first line.
    EXPECT_EQ(::read(p[0], rest, sizeof rest), 4);
    EXPECT_STREQ(rest, "rest");
    ::close(p[0]);
}

TEST(PassphraseConfirm, IdenticalLinesSucceedAndConsumeTwoLines) {
    StdinFeed feed("same\nsame\nafter\n");
    // Two identical lines give one passphrase and leave the third line unread.
    auto got = prompt_passphrase_confirm_named("recovery");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::string(got->view()), "same");
    EXPECT_EQ(feed.rest(), "after\n");
}

TEST(PassphraseConfirm, DifferentLinesDoNotMatch) {
    const char* inputs[] = {
        "one\ntwo\n",    // different text
        "same\nsame \n", // one trailing space more
        "abc\nab\n",     // a prefix
    };
    for (const char* input : inputs) {
        StdinFeed feed(input);
        auto got = prompt_passphrase_confirm_named("recovery");
        ASSERT_FALSE(got) << input;
        EXPECT_EQ(got.error().kind(), ErrorKind::Other);
        EXPECT_EQ(got.error().message(), "passphrases do not match");
    }
}

TEST(PassphraseConfirm, EmptyEntriesAreAccepted) {
    // "\n" and "\r\n" both strip to empty, so the two empty entries match.
    StdinFeed feed("\n\r\n");
    auto got = prompt_passphrase_confirm_named("new");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
}

TEST(PassphraseConfirm, MissingConfirmationNamesTheConfirmLabel) {
    StdinFeed feed("only-one\n");
    // The second read's label is the given one with " (confirm)" appended, and the error names it
    // when the second line is missing.
    auto got = prompt_passphrase_confirm_named("new secret");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Other);
    EXPECT_EQ(got.error().message(),
              "no passphrase on stdin (expected one for 'new secret (confirm)')");
}

TEST(SecretString, GrowsWipesAndCompares) {
    SecretString s;
    // Reserving 4 and then appending 8 bytes forces the buffer to grow.
    s.reserve(4);
    s.append("abcd");
    s.append("efgh"); // grows; the old buffer is wiped before it is freed
    EXPECT_EQ(std::string(s.view()), "abcdefgh");
    EXPECT_TRUE(s.equals(SecretString("abcdefgh")));
    EXPECT_FALSE(s.equals(SecretString("abcdefgX")));
    // equals also compares lengths, so a 7-byte prefix is not equal.
    EXPECT_FALSE(s.equals(SecretString("abcdefg")));
    std::size_t cap = s.capacity();
    // The capacity and pointer are taken before wipe, so the test can read the kept buffer
    // afterwards.
    const char* data = s.data();
    s.wipe();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.capacity(), cap);
    for (std::size_t i = 0; i < cap; ++i) {
        EXPECT_EQ(data[i], 0) << i; // the whole capacity, not only the used part
    }
}

TEST(SecretString, MoveLeavesTheSourceEmpty) {
    SecretString a("secret");
    SecretString b(std::move(a));
    EXPECT_EQ(std::string(b.view()), "secret");
    EXPECT_TRUE(a.empty());
    // A moved-from SecretString owns no buffer: data() is null.
    EXPECT_EQ(a.data(), nullptr);
    SecretString c("other");
    // Move assignment into a value that held "other" takes the secret over.
    c = std::move(b);
    EXPECT_EQ(std::string(c.view()), "secret");
}

TEST(SecretString, TruncateWipesTheDroppedBytes) {
    SecretString s("abc\r\n");
    // truncate keeps the buffer, so data still points at the dropped '\r' and '\n', which must now
    // be zero.
    const char* data = s.data();
    s.truncate(3);
    EXPECT_EQ(std::string(s.view()), "abc");
    EXPECT_EQ(data[3], 0);
    EXPECT_EQ(data[4], 0);
}

} // namespace
} // namespace vl::keyfile
