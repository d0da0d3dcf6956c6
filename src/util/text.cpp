/*
 * UTF-8 checking and decoding, plus small text helpers for messages and parsing. step classifies
 * the sequence at one index; check_utf8 and lossy_utf8 walk input with it, and decode_at adds the
 * code point, which printable, quote, the trimming functions and words use. Invalid bytes are
 * reported, replaced with U+FFFD or escaped, depending on the caller. The rest handles unsigned
 * integers, UUID normalisation, hex output, splitting on lines, separators or white space, and
 * octal escapes.
 */
#include "util/text.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vl::text {

namespace {

// Width of the UTF-8 sequence that starts with byte `b`, 0 for a byte that cannot start one.
int sequence_width(unsigned char b) {
    if (b < 0x80) {
        return 1;
    }
    // 0xC0 and 0xC1 could only start overlong encodings of ASCII, so they start no sequence.
    if (b >= 0xC2 && b <= 0xDF) {
        return 2;
    }
    if (b >= 0xE0 && b <= 0xEF) {
        return 3;
    }
    // Lead bytes above 0xF4 would encode values beyond U+10FFFF.
    if (b >= 0xF0 && b <= 0xF4) {
        return 4;
    }
    return 0;
}

bool is_cont(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Valid range of the second byte after lead byte `b`.
bool second_ok(unsigned char lead, unsigned char b) {
    // 0xE0 and 0xF0 need a high second byte to reject overlong forms, 0xED stops at 0x9F to
    // exclude the surrogates U+D800 to U+DFFF, and 0xF4 stops at 0x8F to stay below U+110000.
    switch (lead) {
    case 0xE0:
        return b >= 0xA0 && b <= 0xBF;
    case 0xED:
        return b >= 0x80 && b <= 0x9F;
    case 0xF0:
        return b >= 0x90 && b <= 0xBF;
    case 0xF4:
        return b >= 0x80 && b <= 0x8F;
    default:
        return is_cont(b);
    }
}

// Examines the sequence at `i`: returns its length when valid; otherwise
// sets `bad` to the length of the maximal invalid prefix (0 when the input ends inside it).
std::size_t step(std::string_view s, std::size_t i, std::size_t& bad) {
    auto lead = static_cast<unsigned char>(s[i]);
    int w = sequence_width(lead);
    bad = 0;
    if (w == 1) {
        return 1;
    }
    if (w == 0) {
        bad = 1;
        return 0;
    }
    for (int k = 1; k < w; ++k) {
        // Input that ends inside a sequence is incomplete, not invalid: "\xE2\x82" at the end
        // returns 0 with bad 0.
        if (i + k >= s.size()) {
            bad = 0; // incomplete
            return 0;
        }
        auto b = static_cast<unsigned char>(s[i + k]);
        bool ok = k == 1 ? second_ok(lead, b) : is_cont(b);
        if (!ok) {
            // The lead and the k-1 bytes that passed form the invalid prefix: "\xE2\x82A" gives
            // bad 2, "\xE0\x80" gives bad 1.
            bad = static_cast<std::size_t>(k);
            return 0;
        }
    }
    return static_cast<std::size_t>(w);
}

// Returns 0 and leaves cp unchanged for an invalid or incomplete sequence.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    std::size_t bad = 0;
    std::size_t n = step(s, i, bad);
    if (n == 0) {
        return 0;
    }
    auto b0 = static_cast<unsigned char>(s[i]);
    if (n == 1) {
        cp = b0;
    } else if (n == 2) {
        // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    } else if (n == 3) {
        cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
             (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    } else {
        cp = ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
             ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
             (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
    }
    return n;
}

// The set matches the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

} // namespace

std::string Utf8Error::describe() const {
    // error_len is set for an invalid sequence and empty when the input ended inside one.
    if (error_len) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len,
                           valid_up_to);
    }
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

// Stops at the first problem; valid_up_to is its lead byte's index, so "ab\xFF" gives 2 with
// error_len 1.
std::optional<Utf8Error> check_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        std::size_t n = step(s, i, bad);
        if (n == 0) {
            Utf8Error e;
            e.valid_up_to = i;
            if (bad != 0) {
                e.error_len = bad;
            }
            return e;
        }
        i += n;
    }
    return std::nullopt;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // Each valid run is copied in one piece: names read by the thousand
        // (directory entries, device properties) are nearly always one run.
        std::size_t end = i;
        std::size_t bad = 0;
        // The run ends at the first invalid or incomplete sequence, leaving bad as step set it
        // there.
        for (std::size_t n; end < s.size() && (n = step(s, end, bad)) != 0;) {
            end += n;
        }
        out.append(s.substr(i, end - i));
        if (end == s.size()) {
            break;
        }
        out.append("\xEF\xBF\xBD");
        // "\xE2\x82A" skips 2 bytes, then copies "A"; "a\xE2\x82" ends with one replacement for
        // both tail bytes.
        i = end + (bad != 0 ? bad : s.size() - end); // an incomplete tail is one replacement
    }
    return out;
}

std::string printable(std::string_view s) {
    const std::string lossy = lossy_utf8(s);
    std::string out;
    out.reserve(lossy.size());
    std::size_t i = 0;
    while (i < lossy.size()) {
        char32_t cp = 0;
        // The lossy text is valid UTF-8, so decode_at returns the sequence length; the max with 1
        // still keeps the index moving.
        std::size_t n = std::max<std::size_t>(decode_at(lossy, i, cp), 1);
        // C0 controls, DEL and C1 controls each become one U+FFFD.
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(lossy, i, n);
        }
        i += n;
    }
    return out;
}

std::size_t white_space_at(std::string_view s, std::size_t i) {
    char32_t cp = 0;
    std::size_t n = decode_at(s, i, cp);
    // The width in bytes of a white-space character at i, or 0 for anything else, including
    // invalid bytes.
    return n != 0 && is_white_space(cp) ? n : 0;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t n = decode_at(s, i, cp);
        // Trimming also stops at the first invalid byte.
        if (n == 0 || !is_white_space(cp)) {
            break;
        }
        i += n;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Find the start of the last sequence.
        std::size_t start = end - 1;
        // A sequence is at most 4 bytes, so at most three continuation bytes are stepped over.
        while (start > 0 && end - start < 4 && is_cont(static_cast<unsigned char>(s[start]))) {
            --start;
        }
        char32_t cp = 0;
        std::size_t n = decode_at(s, start, cp);
        // A last sequence that does not decode to exactly the bytes up to end, such as a stray
        // continuation byte, stops trimming. For 61 C2 A0, start stops at 1, decoding gives U+00A0
        // in 2 bytes, and end becomes 1.
        if (n != end - start || !is_white_space(cp)) {
            break;
        }
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t n = decode_at(s, i, cp);
        if (n == 0) {
            // Not UTF-8: show the byte as an escape so the output stays text.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
            } else {
                out.append(s.substr(i, n));
            }
        }
        i += n;
    }
    out += '"';
    return out;
}

std::expected<std::uint64_t, ParseIntError> parse_unsigned(std::string_view s, std::uint64_t max) {
    // Messages are fixed strings; a leading '+' is taken once, while '-', spaces and other signs
    // fail in from_chars as invalid digits.
    if (s.empty()) {
        return std::unexpected("cannot parse integer from empty string");
    }
    std::string_view digits = s;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) {
            return std::unexpected("invalid digit found in string");
        }
    }
    std::uint64_t v = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, ec] = std::from_chars(digits.data(), end, v);
    if (ec == std::errc::invalid_argument) {
        return std::unexpected("invalid digit found in string");
    }
    // The digits before a stray character already too large: the number is.
    if (ec == std::errc::result_out_of_range || v > max) {
        return std::unexpected("number too large to fit in target type");
    }
    // Digits followed by anything else, as in "12x", are rejected.
    if (stop != end) {
        return std::unexpected("invalid digit found in string");
    }
    return v;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    // High nibble first: 0xA5 gives "a5".
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 32 hex digits of a UUID in its hyphenated, simple, braced or URN form.
std::optional<std::string> uuid_digits(std::string_view s) {
    if (s.starts_with("urn:uuid:")) {
        s.remove_prefix(9);
    } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
        s = s.substr(1, 36);
    }
    std::string digits;
    if (s.size() == 36) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            // The hyphenated form is 8-4-4-4-12: a dash at each of these positions and nowhere
            // else.
            bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash_pos != (s[i] == '-')) {
                return std::nullopt;
            }
            if (!dash_pos) {
                digits += s[i];
            }
        }
    } else if (s.size() == 32) {
        // The simple form is 32 characters with no dashes.
        digits = s;
    } else {
        return std::nullopt;
    }
    for (char c : digits) {
        if (!is_hex(c)) {
            return std::nullopt;
        }
    }
    return digits;
}

} // namespace

std::optional<std::string> normalise_uuid(std::string_view s) {
    auto digits = uuid_digits(s);
    if (!digits) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < digits->size(); ++i) {
        // The digit indices 8, 12, 16 and 20 rebuild the 8-4-4-4-12 form, and uppercase hex digits
        // are lowered.
        if (i == 8 || i == 12 || i == 16 || i == 20) {
            out += '-';
        }
        char c = (*digits)[i];
        out += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// A trailing newline adds no empty line and one '\r' before each newline is dropped: "a\r\nb\n"
// gives {"a", "b"}, "" gives none, "\n" gives {""}.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Always yields at least one piece, keeping empty ones: "" gives {""}, "a,,b" gives {"a", "",
// "b"}.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) {
            return out;
        }
        s.remove_prefix(at + 1);
    }
}

// Runs of separators count as one and no empty pieces appear; empty or all-separator input gives
// an empty vector.
std::vector<std::string_view> fields(std::string_view s, std::string_view separators) {
    std::vector<std::string_view> out;
    for (;;) {
        auto start = s.find_first_not_of(separators);
        if (start == std::string_view::npos) {
            return out;
        }
        s.remove_prefix(start);
        auto end = s.find_first_of(separators);
        out.push_back(s.substr(0, end));
        s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    }
}

// Words are split on Unicode white space; any other byte, invalid UTF-8 included, belongs to a
// word and is passed one byte at a time.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos; // of the word being scanned
    std::size_t i = 0;
    while (i < s.size()) {
        if (std::size_t space = white_space_at(s, i); space > 0) {
            if (start != std::string_view::npos) {
                out.push_back(s.substr(start, i - start));
                start = std::string_view::npos;
            }
            i += space;
            continue;
        }
        if (start == std::string_view::npos) {
            start = i;
        }
        ++i;
    }
    if (start != std::string_view::npos) {
        out.push_back(s.substr(start));
    }
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    return fmt::format("{}", fmt::join(items, sep));
}

// Only ASCII letters and digits are alphabet by default, so any byte of 0x80 or above is outside
// unless it is in punctuation.
std::optional<std::size_t> first_outside_alphabet(std::string_view s,
                                                  std::string_view punctuation) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && punctuation.find(c) == std::string_view::npos) {
            return i;
        }
    }
    return std::nullopt;
}

// One whole UTF-8 sequence, or the single byte at i when it starts none; i must be less than
// s.size(), since step reads s[i].
std::string_view char_at(std::string_view s, std::size_t i) {
    char32_t cp = 0;
    const std::size_t n = decode_at(s, i, cp);
    return s.substr(i, n == 0 ? 1 : n);
}

std::string unescape_octal(std::string_view field) {
    std::string out;
    auto octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Only a backslash followed by exactly three octal digits is decoded; any other backslash
        // is copied as is.
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) &&
            octal(i + 3)) {
            // "\040" gives 0*64 + 4*8 + 0 = 32, a space.
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

} // namespace vl::text
