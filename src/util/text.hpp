// Text helpers shared by every subsystem: UTF-8 handling, trimming, quoting,
// integer parsing and hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::text {

// Where and how a byte string stops being valid UTF-8.
struct Utf8Error {
    std::size_t valid_up_to = 0;
    // Length of the invalid sequence; absent when the input ends inside a sequence.
    std::optional<std::size_t> error_len;
    // "invalid utf-8 sequence of {n} bytes from index {i}" or
    // "incomplete utf-8 byte sequence from index {i}".
    std::string describe() const;
};

// The first UTF-8 error of `bytes`, or nothing when all of it is valid.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

// `bytes` decoded as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A field of a mount table or of /proc/swaps with its octal escapes ("\040"
// for a space) decoded; a backslash not followed by three octal digits stays.
std::string unescape_octal(std::string_view field);

// `bytes` as text that is safe to show on one line: decoded as lossy_utf8
// does, then every control character (C0, DEL, C1; line ends and escape
// sequences included) replaced by U+FFFD.
std::string printable(std::string_view bytes);

// The lines of `text`, split at LF, each without a CR before its LF.
std::vector<std::string_view> split_lines(std::string_view text);

// Every field of `s` between single `sep` characters, empty ones included:
// "a\t\tb" has three fields, "" has one. For tab-separated program output.
std::vector<std::string_view> split(std::string_view s, char sep);

// The fields of `s` separated by runs of the ASCII `separators`, never empty:
// the columns of a mount table, of fstab or of /proc/swaps.
std::vector<std::string_view> fields(std::string_view s, std::string_view separators = " \t");

// The words of `s` separated by runs of Unicode white space, never empty:
// tokens of text a person wrote.
std::vector<std::string_view> words(std::string_view s);

// `items` with `sep` between each two.
std::string join(const std::vector<std::string>& items, std::string_view sep);

// `s` without Unicode white space at either end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// The length in bytes of the Unicode white-space character that starts at byte
// `i` of `s`, or 0 when none starts there.
std::size_t white_space_at(std::string_view s, std::size_t i);

// `s` in double quotes, with backslash escapes for quotes, backslashes and
// control characters (\t \r \n \0 and \u{..} for the rest).
std::string quote(std::string_view s);

// Why an unsigned decimal failed to parse: "cannot parse integer from empty
// string", "invalid digit found in string" or "number too large to fit in target type".
using ParseIntError = std::string;

// Parses an unsigned decimal (a leading '+' is accepted, nothing else) no larger than `max`.
std::expected<std::uint64_t, ParseIntError> parse_unsigned(std::string_view s, std::uint64_t max);

inline std::expected<std::uint64_t, ParseIntError> parse_u64(std::string_view s) {
    return parse_unsigned(s, UINT64_MAX);
}

// The index of the first byte of `s` that is neither an ASCII letter or digit
// nor one of `punctuation` (ASCII), or nothing when there is none: the check
// for text that lands in a file another program runs or in a device name.
std::optional<std::size_t> first_outside_alphabet(std::string_view s, std::string_view punctuation);

// The character that starts at byte `i` of `s`: one UTF-8 sequence, or the
// single byte where `s` is not UTF-8 there. For naming it in a message.
std::string_view char_at(std::string_view s, std::size_t i);

// Lower-case hexadecimal of `bytes`.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// A UUID (hyphenated, 32 plain digits, braced or URN form, any case) in
// lower-case hyphenated form, or nothing when `s` is not one.
std::optional<std::string> normalise_uuid(std::string_view s);

} // namespace vl::text
