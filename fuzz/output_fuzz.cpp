// Feeds arbitrary bytes to what turns outside text into output: the JSON
// writer (any bytes must give a valid document, decoded as the text output
// decodes them) and the printable form of library messages (one line of
// valid UTF-8 without control characters).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/output.hpp"
#include "util/text.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Whether `s` (valid UTF-8) holds a C0, DEL or C1 control character.
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7f) {
            return true;
        }
        if (b == 0xc2 && i + 1 < s.size()) {
            auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                return true;
            }
        }
    }
    return false;
}

void json_text(std::string_view data) {
    std::string text(data);
    auto doc = vl::output::to_pretty_json(vl::Json::array({text}));
    check(doc.has_value());
    check(vl::Json::accept(*doc));
    auto back = vl::Json::parse(*doc);
    check(back.at(0).get<std::string>() == vl::text::lossy_utf8(data));
}

void printable(std::string_view data) {
    std::string shown = vl::text::printable(data);
    check(!vl::text::check_utf8(shown));
    check(!has_control(shown));
    if (!vl::text::check_utf8(data) && !has_control(data)) {
        check(shown == data);
    }
    check(vl::text::printable(shown) == shown);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view data(reinterpret_cast<const char*>(bytes), size);
    json_text(data);
    printable(data);
    return 0;
}
