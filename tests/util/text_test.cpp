/*
 * Checks the string helpers that clean, validate, parse and split program output, each as a table
 * of inputs and expected results run through EXPECT_EQ in a loop. The cases cover valid text,
 * invalid or cut-off UTF-8, control bytes and empty input side by side, so a single table shows
 * how every helper treats each of these. Where an input holds raw bytes, a failure message labels
 * the case with quote(), so the bad input prints as escapes.
 */
#include <gtest/gtest.h>

#include "util/escape.hpp"
#include "util/text.hpp"

using namespace vl::text;

namespace {

// Each case checks how many replacement characters one bad stretch becomes. A cut-off sequence
// that could still have been valid becomes a single replacement, but an overlong form or a
// surrogate becomes one replacement per byte.
TEST(LossyUtf8, ReplacesEachMaximalInvalidSequence) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"}, // valid two-byte sequence kept
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"}, // lone invalid byte
        {"a\xE2\x82"
         "b",
         "a\xEF\xBF\xBD"
         "b"},                                    // truncated three-byte sequence: one U+FFFD
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"}, // overlong encoding: two bytes, two U+FFFD
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"end\xF0\x9F\x98", "end\xEF\xBF\xBD"},                   // incomplete tail
        {"", ""},
        {"ab\xFF"
         "cd\xFF",
         "ab\xEF\xBF\xBD"
         "cd\xEF\xBF\xBD"},                       // valid runs around two errors
        {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"}, // errors only
    };
    for (const auto& c : cases) {
        // quote() labels a failure with an escaped form of the input, so invalid bytes show up
        // readably in the test log.
        EXPECT_EQ(lossy_utf8(c.in), c.out) << quote(c.in);
    }
}

// Only the first error is reported. A sequence broken by a following ASCII byte is called invalid,
// with the count of bytes read so far. A sequence cut off by the end of the input is called
// incomplete, with only its start index.
TEST(CheckUtf8, DescribesTheFirstError) {
    struct Case {
        std::string in;
        std::string detail; // empty: valid
    };
    const Case cases[] = {
        {"ok \xE2\x80\x94 dash", ""},
        {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xE2\x28\xA1", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"x\xF0\x9F\x98"
         "x",
         "invalid utf-8 sequence of 3 bytes from index 1"},
        {"abc\xE2\x82", "incomplete utf-8 byte sequence from index 3"},
        {"\xC3", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        auto e = check_utf8(c.in);
        // check_utf8 gives nothing for valid input, and that empty result is compared with the
        // empty detail.
        EXPECT_EQ(e ? e->describe() : "", c.detail) << quote(c.in);
    }
}

// White space is recognised by Unicode class, including multi-byte spaces. Invalid bytes stop the
// trimming.
TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim("  a b \n\t"), "a b");
    EXPECT_EQ(trim("\xC2\xA0x\xE2\x80\x83"), "x"); // no-break space, em space
    EXPECT_EQ(trim(" \r\n "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("\xFF "), "\xFF"); // invalid bytes are not white space
}

TEST(Quote, EscapesQuotesBackslashesAndControls) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"abc", "\"abc\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"\x1b[0m", "\"\\u{1b}[0m\""},
        {"caf\xC3\xA9 =", "\"caf\xC3\xA9 =\""},
        {"it's", "\"it's\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote(c.in), c.out);
    }
}

TEST(EscapeControls, ShowsEveryControlAndStrayByteAsAnEscape) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Samsung SSD 870", "Samsung SSD 870"},
        {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"}, // clear screen, window title
        {"a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"csi\xC2\x9b"
         "2J nel\xC2\x85",
         "csi\\u{9b}2J nel\\u{85}"},                                                // C1 characters
        {"bad\xFF\xFE", "bad\\xff\\xfe"},                                           // not UTF-8
        {"\xC0\xAF", "\\xc0\\xaf"},                                                 // overlong
        {"end\xF0\x9F\x98", "end\\xf0\\x9f\\x98"},                                  // cut short
        {"caf\xC3\xA9 \xE2\x80\x8B \xC2\xA0", "caf\xC3\xA9 \xE2\x80\x8B \xC2\xA0"}, // not controls
        {"C:\\x1b", "C:\\x1b"}, // a backslash stays
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_controls(c.in), c.out) << quote(c.in);
    }
}

// Only plain decimal digits with at most one leading plus are accepted, and the result is bounded
// by max. The error texts tell an empty input, a bad character and an overflow apart.
TEST(ParseUnsigned, AcceptsDecimalWithOptionalPlus) {
    struct Case {
        std::string in;
        std::uint64_t max;
        std::uint64_t value; // when why is empty
        std::string why;
    };
    const Case cases[] = {
        {"0", UINT64_MAX, 0, ""},
        {"+42", UINT64_MAX, 42, ""},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX, ""},
        {"18446744073709551616", UINT64_MAX, 0, "number too large to fit in target type"},
        {"255", 255, 255, ""},
        {"256", 255, 0, "number too large to fit in target type"},
        {"", UINT64_MAX, 0, "cannot parse integer from empty string"},
        {"+", UINT64_MAX, 0, "invalid digit found in string"},
        {"-1", UINT64_MAX, 0, "invalid digit found in string"},
        {" 1", UINT64_MAX, 0, "invalid digit found in string"},
        {"12a", UINT64_MAX, 0, "invalid digit found in string"},
        {"0x10", UINT64_MAX, 0, "invalid digit found in string"},
        {"99999999999999999999x", UINT64_MAX, 0, "number too large to fit in target type"},
        // The digits before a stray character decide first, as they are read first.
        {"300x", 255, 0, "number too large to fit in target type"},
        {"25x", 255, 0, "invalid digit found in string"},
        {"+-1", UINT64_MAX, 0, "invalid digit found in string"},
        {"++1", UINT64_MAX, 0, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        // r carries either the value or the error text, which the else branch compares verbatim.
        auto r = parse_unsigned(c.in, c.max);
        if (c.why.empty()) {
            ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
            EXPECT_EQ(*r, c.value) << c.in;
        } else {
            ASSERT_FALSE(r.has_value()) << c.in;
            EXPECT_EQ(r.error(), c.why) << c.in;
        }
    }
}

// The splitters of program output and tables: which separators count, and
// whether empty fields are kept.
TEST(Splitters, FieldsOfEachKind) {
    using Fields = std::vector<std::string_view>;
    // got is built once when the table is initialised. The rows contrast split on a single
    // separator, which keeps empty fields, with fields, which merges runs of spaces and tabs or of
    // a chosen set. words splits at any Unicode white space, and split_lines handles line ends.
    struct Case {
        const char* note;
        Fields got;
        Fields want;
    };
    const Case cases[] = {
        {"split keeps empty fields between tabs", split("a\t\tb", '\t'), {"a", "", "b"}},
        {"split of nothing is one empty field", split("", '\t'), {""}},
        {"split keeps a trailing empty field", split("a\t", '\t'), {"a", ""}},
        {"split leaves other blanks alone", split("a b\tc", '\t'), {"a b", "c"}},
        {"fields skips runs of spaces and tabs", fields("  1 \t 2\t\t3  "), {"1", "2", "3"}},
        {"fields of blanks only is none", fields(" \t "), {}},
        {"fields at spaces only keeps a tab inside", fields("a\tb c", " "), {"a\tb", "c"}},
        {"fields never splits at Unicode white space", fields("a\u00a0b c"), {"a\u00a0b", "c"}},
        {"words split at Unicode white space", words("\u2003a\u00a0b \n c "), {"a", "b", "c"}},
        {"words of white space only is none", words(" \u3000\t"), {}},
        {"words keep bytes that are not UTF-8", words("\xff \xfe"), {"\xff", "\xfe"}},
        {"split_lines drops a CR before LF and the last empty line",
         split_lines("a\r\n\nb\n"),
         {"a", "", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.note;
    }
}

// For n parts the separator appears n-1 times, and empty parts still get their separators.
TEST(Join, PutsTheSeparatorBetweenEachTwo) {
    EXPECT_EQ(join({}, ", "), "");
    EXPECT_EQ(join({"a"}, ", "), "a");
    EXPECT_EQ(join({"a", "", "c"}, ", "), "a, , c");
    EXPECT_EQ(join({"zfs", "list", "-H"}, " "), "zfs list -H");
}

// Each byte becomes two lowercase digits, high half first: 0xa5 gives "a5". The empty span gives
// "".
TEST(HexLower, EncodesEveryByte) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(hex_lower(bytes), "000fa5ff");
    EXPECT_EQ(hex_lower({}), "");
}

// Every accepted form normalises to the lowercase 8-4-4-4-12 hyphenated string: upper case, no
// hyphens, braces or a urn:uuid prefix. A wrong length, a misplaced hyphen or a non-hex digit
// gives nullopt, even when the digit count is right.
TEST(NormaliseUuid, AcceptsEveryFormAndRejectsTheRest) {
    const std::string want = "0123abcd-4567-89ef-0123-456789abcdef";
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"0123abcd-4567-89ef-0123-456789abcdef", want},
        {"0123ABCD-4567-89EF-0123-456789ABCDEF", want},
        {"0123abcd456789ef0123456789abcdef", want},
        {"{0123abcd-4567-89ef-0123-456789abcdef}", want},
        {"urn:uuid:0123abcd-4567-89ef-0123-456789abcdef", want},
        {"", std::nullopt},
        {"0123abcd-4567-89ef-0123-456789abcde", std::nullopt},   // a digit short
        {"0123abcd4-567-89ef-0123-456789abcdef", std::nullopt},  // hyphen misplaced
        {"0123abcd-4567-89ef-0123-456789abcdeg", std::nullopt},  // not hex
        {"0123abcd-4567-89ef-0123-456789abcdef0", std::nullopt}, // too long
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(normalise_uuid(in), out) << in;
    }
}

} // namespace
