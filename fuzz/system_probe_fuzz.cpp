// Host-supplied bytes the system snapshot reads: an efivarfs SecureBoot file
// and the version output of a probed tool.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "system/firmware.hpp"
#include "system/partition.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)vl::system::secure_boot_from_bytes(bytes);

    // The input is standard output, a NUL, then standard error.
    auto nul = bytes.find('\0');
    std::string_view out = bytes.substr(0, nul);
    std::string_view err =
        nul == std::string_view::npos ? std::string_view() : bytes.substr(nul + 1);
    auto version = vl::system::version_from_output(out, err);
    if (version) {
        // One trimmed, non-empty line of valid UTF-8.
        if (version->empty() || version->find('\n') != std::string::npos ||
            vl::text::trim(*version) != *version || vl::text::check_utf8(*version)) {
            std::abort();
        }
    }
    return 0;
}
