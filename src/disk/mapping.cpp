#include "disk/mapping.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace vl::disk {

namespace {

// A C0 control, DEL, or a C1 control (U+0080 to U+009F, C2 80 to C2 9F in
// UTF-8) starting at byte `i`. Bytes that are not valid UTF-8 are no
// characters at all and count as none of these.
bool control_at(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) {
        return true;
    }
    return b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

// What device-mapper keeps of a name as it is; every other byte its name
// handling (udev's rules, dmsetup) writes as \xNN, so /dev/mapper/sn-{serial}
// would not exist under the name planned for it.
constexpr std::string_view k_mapping_punctuation = "#+-.:=@_";

// The character at byte `i` for a message: a printable ASCII character
// quoted, anything else as the \xNN escapes of its bytes.
std::string shown_char(std::string_view s, std::size_t i) {
    std::string_view c = text::char_at(s, i);
    if (c.size() == 1 && c[0] > 0x20 && c[0] < 0x7F) {
        return fmt::format("{} (\\x{:02x})", text::quote(c), static_cast<unsigned char>(c[0]));
    }
    std::string out;
    for (char b : c) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(b));
    }
    return out;
}

} // namespace

std::optional<std::string> mapping_serial_problem(std::string_view serial) {
    if (serial.empty()) {
        return "it is empty";
    }
    if (serial == "." || serial == "..") {
        return fmt::format("\"{}\" names a directory, not a device", serial);
    }
    if (serial.size() > k_max_mapping_serial) {
        return fmt::format("it is longer than {} bytes", k_max_mapping_serial);
    }
    for (std::size_t i = 0; i < serial.size(); ++i) {
        if (serial[i] == '/') {
            return "it contains \"/\"";
        }
        if (text::white_space_at(serial, i) != 0) {
            return "it contains white space";
        }
        if (control_at(serial, i)) {
            return "it contains a control character";
        }
    }
    if (auto i = text::first_outside_alphabet(serial, k_mapping_punctuation)) {
        return fmt::format("it contains {}, which device-mapper renames; a mapping name keeps only "
                           "A-Z, a-z, 0-9 and {}",
                           shown_char(serial, *i), k_mapping_punctuation);
    }
    return std::nullopt;
}

std::string mapping_serial_refusal(std::string_view serial, std::string_view problem) {
    return fmt::format("serial {} cannot name a device — {}", text::quote(serial), problem);
}

} // namespace vl::disk
