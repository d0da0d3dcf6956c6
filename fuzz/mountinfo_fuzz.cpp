// The mount table reader that finds a running root mounted by the initramfs.
// Whatever the table holds, the name it keeps is valid UTF-8 (it goes into
// JSON and into messages) and never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "be/query.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto root = vl::be::parse_mountinfo_root(raw);
    if (root && vl::text::check_utf8(*root)) {
        std::abort();
    }
    return 0;
}
