// Feeds arbitrary bytes to the environment block parser. Whatever parses and
// renders must parse again; maps free of the bytes the format never writes
// (NUL, carriage return) must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "grubenv.hpp"

namespace {

bool format_safe(const vl::grubenv::Env& env) {
    for (const auto& [k, v] : env) {
        if (k.find_first_of(std::string_view("\0\r", 2)) != std::string::npos ||
            v.find_first_of(std::string_view("\0\r", 2)) != std::string::npos) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto env = vl::grubenv::parse(bytes);
    if (!env) {
        return 0;
    }
    auto block = vl::grubenv::render(*env);
    if (!block) {
        return 0;
    }
    if (block->size() != vl::grubenv::k_block_size) {
        std::abort();
    }
    auto again = vl::grubenv::parse(*block);
    if (!again) {
        std::abort();
    }
    if (format_safe(*env) && *again != *env) {
        std::abort();
    }
    return 0;
}
