#include "util/escape.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace vl::text {

std::string escape_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::string_view c = char_at(s, i);
        const auto b0 = static_cast<unsigned char>(c[0]);
        if (c.size() == 1 && b0 >= 0x80) {
            // Not part of valid UTF-8.
            out += fmt::format("\\x{:02x}", b0);
        } else if (b0 < 0x20 || b0 == 0x7f) {
            out += fmt::format("\\x{:02x}", b0);
        } else if (c.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(c[1]) <= 0x9F) {
            // U+0080 to U+009F, the C1 controls: C2 80 to C2 9F, the code
            // point being the second byte.
            out += fmt::format("\\u{{{:02x}}}", static_cast<unsigned char>(c[1]));
        } else {
            out += c;
        }
        i += c.size();
    }
    return out;
}

} // namespace vl::text
