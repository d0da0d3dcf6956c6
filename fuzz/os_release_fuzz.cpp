// The os-release reader that picks the package manager of `upgrade`. Any
// content gives a value or none, and a choice or an error, without a crash;
// and as in a shell, an assignment on a line of its own after the content
// is the value that counts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "upgrade/os_release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string content(reinterpret_cast<const char*>(data), size);
    (void)vl::upgrade::os_release_value(content, "ID");
    (void)vl::upgrade::os_release_value(content, "ID_LIKE");
    (void)vl::upgrade::choose_package_manager(std::nullopt, content, "/etc/os-release");
    if (vl::upgrade::os_release_value(content + "\nID=\"last one\"\n", "ID") != "last one") {
        std::abort();
    }
    return 0;
}
