// Feeds arbitrary bytes to the environment block parser. Whatever parses and
// renders must parse again; maps free of NUL (which the format cannot carry
// at the end of a value) must come back unchanged, escaped values included,
// and their block must render again byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "boot/grubenv.hpp"

namespace {

bool format_safe(const vl::boot::GrubEnv& env) {
    for (const auto& [k, v] : env) {
        if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto env = vl::boot::parse_grubenv(bytes);
    if (!env) {
        return 0;
    }
    auto block = vl::boot::render_grubenv(*env);
    if (!block) {
        return 0;
    }
    if (block->size() != vl::boot::k_grubenv_block_size) {
        std::abort();
    }
    auto again = vl::boot::parse_grubenv(*block);
    if (!again) {
        std::abort();
    }
    if (format_safe(*env)) {
        if (*again != *env) {
            std::abort();
        }
        auto twice = vl::boot::render_grubenv(*again);
        if (!twice || *twice != *block) {
            std::abort();
        }
    }
    return 0;
}
