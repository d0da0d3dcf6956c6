// Feeds arbitrary bytes to the reader of `blkid -o export` output. Keys are
// never empty and hold no '=' or line feed, values no line feed; a map whose
// values do not end in a carriage return reads back the same from its own
// KEY=VALUE lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "boot/esp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto fields = vl::boot::parse_blkid_export(bytes);
    std::string lines;
    bool round_trips = true;
    for (const auto& [key, value] : fields) {
        if (key.empty() || key.find_first_of("=\n") != std::string::npos ||
            value.find('\n') != std::string::npos) {
            std::abort();
        }
        round_trips = round_trips && !value.ends_with('\r') && !key.starts_with('\r');
        lines += key + "=" + value + "\n";
    }
    if (round_trips && vl::boot::parse_blkid_export(lines) != fields) {
        std::abort();
    }
    return 0;
}
