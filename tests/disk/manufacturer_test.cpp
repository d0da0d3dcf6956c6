#include <gtest/gtest.h>

#include "disk/manufacturer.hpp"

namespace vl::disk {
namespace {

TEST(Manufacturer, FromVendorAndModel) {
    struct Case {
        const char *vendor;
        const char *model;
        const char *expected;
    };
    const Case cases[] = {
        {"ATA", "WDC WD40EFRX-68N32N0", "Western Digital"}, // generic vendor: the model decides
        {"ATA", "ST4000VN008-2DR166", "Seagate"},           // "st" prefix
        {"ATA", "Samsung SSD 870 EVO 500GB", "Samsung"},
        {"ata", "WDC WD40EFRX", "Western Digital"},  // "ata" in any case is generic
        {"  ATA  ", "HGST HUS726T4TALA6L4", "HGST"}, // vendor trimmed before the test
        {"", "Samsung SSD 980 PRO 1TB", "Samsung"},  // NVMe: no vendor
        {"", "Virtio Block Device", "Virtio"},
        {"", "  \tKingston SA400  ", "Kingston"}, // model trimmed, first word
        {"QEMU", "QEMU HARDDISK", "QEMU"},
        {"SanDisk", "Ultra", "SanDisk"},
        {"Foo Corp", "Thing", "Foo Corp"}, // unknown vendor kept as given
        {"", "", "Unknown"},
        {"", "   \t ", "Unknown"},
        {"ATA", "", "Unknown"},
        {"ATA", "Mystery\tDrive", "Mystery"}, // tab splits words
    };
    for (const auto &c : cases) {
        EXPECT_EQ(from_vendor_and_model(c.vendor, c.model), c.expected)
            << c.vendor << " / " << c.model;
    }
}

TEST(Manufacturer, CanonicalizeIsAPlainPrefixTest) {
    struct Case {
        const char *input;
        const char *expected;
    };
    const Case cases[] = {
        {"st4000vn008", "Seagate"},
        {"Storage", "Seagate"}, // anything beginning "st"
        {"STORAGE", "Seagate"},
        {"wdc wd40efrx", "Western Digital"},
        {"WD-WCC4E", "Western Digital"},
        {"Western Digital", "Western Digital"},
        {"Hitachi", "HGST"},
        {"KIOXIA", "Kioxia"},
        {"adata", "ADATA"},
        {"virtio", "Virtio"},
        {"SAMSUNGX", "Samsung"},
        {"MiXeD Unknown", "MiXeD Unknown"}, // no key: returned in its own case
        {"", ""},
        {"\xc3\x89tienne", "\xc3\x89tienne"}, // non-ASCII bytes are kept
    };
    for (const auto &c : cases) {
        EXPECT_EQ(canonicalize(c.input), c.expected) << c.input;
    }
}

} // namespace
} // namespace vl::disk
