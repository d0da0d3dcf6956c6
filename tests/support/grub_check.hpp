// The menu a written grub.d snippet gives GRUB, checked with GRUB's own
// parser: the snippet's here-document is run by sh as grub-mkconfig runs the
// snippet, with what GRUB's helper library would have set for a single-slot
// snippet (the device preparation and the paths).
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace vl::test {

// Runs the here-document of the snippet at `path` through sh; its output.
inline RunResult grub_menu_of(const std::string& path) {
    return run({"sh", "-c",
                "prep=\"$(printf '\\tinsmod fat')\" krel=/vorlune-vmlinuz "
                "irel=/vorlune-initramfs.img\n"
                "eval \"$(sed -n '/^cat <</,/^MENU$/p' \"$1\")\"",
                "sh", path});
}

// Fails the test when GRUB would not parse the menu of the snippet at `path`
// (skipped where grub-script-check is not installed).
inline void expect_grub_parses(const std::string& path) {
    if (run({"sh", "-c", "command -v grub-script-check"}).status != 0) {
        return;
    }
    auto menu = grub_menu_of(path);
    ASSERT_EQ(menu.status, 0) << menu.err;
    ASSERT_NE(menu.out.find("menuentry "), std::string::npos) << menu.out;
    TempDir t;
    write_file(t / "menu.cfg", menu.out);
    auto check = run({"grub-script-check", (t / "menu.cfg").string()});
    EXPECT_EQ(check.status, 0) << path << ": " << check.out << check.err << "\n" << menu.out;
}

} // namespace vl::test
