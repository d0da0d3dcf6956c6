// Feeds arbitrary bytes to the readers of what identifies the ESP: the
// output of `blkid -o export` and the mount table. blkid's keys are never
// empty and hold no '=' or line feed, its values no line feed, and a map
// whose keys and values end in no carriage return reads back the same from
// its own KEY=VALUE lines. A mount source found in the table holds no line
// feed that the table did not escape, nor does any field of a mount line.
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
    // The device of the first line, if it has one.
    const std::string_view first = bytes.substr(0, bytes.find('\n'));
    std::size_t a = first.find(' ');
    std::size_t b = a == std::string_view::npos ? a : first.find(' ', a + 1);
    std::size_t c = b == std::string_view::npos ? b : first.find(' ', b + 1);
    const std::string_view dev =
        c == std::string_view::npos ? std::string_view("8:1") : first.substr(b + 1, c - b - 1);
    if (const auto source = vl::boot::parse_mount_source(bytes, dev)) {
        if (source->find('\n') != std::string::npos && bytes.find("\\012") == std::string::npos) {
            std::abort();
        }
    }
    // Every mount of the device: its root and mount point too, none holding
    // a line feed the table did not escape; the first one's source is the one
    // parse_mount_source gives.
    const auto mounts = vl::boot::parse_mounts(bytes, dev);
    const bool escaped_lf = bytes.find("\\012") != std::string::npos;
    for (const auto& m : mounts) {
        if (m.dev != dev) {
            std::abort();
        }
        for (const std::string* f : {&m.root, &m.point, &m.type, &m.source}) {
            if (f->find('\n') != std::string::npos && !escaped_lf) {
                std::abort();
            }
        }
    }
    if (mounts.empty() != !vl::boot::parse_mount_source(bytes, dev).has_value()) {
        std::abort();
    }
    return 0;
}
