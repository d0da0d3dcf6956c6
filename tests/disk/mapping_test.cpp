// Which serials may name a device mapping (sn-{serial} under /dev/mapper).
#include <gtest/gtest.h>

#include "disk/mapping.hpp"

namespace {

TEST(MappingSerial, WhatAMappingNameMayHold) {
    struct Case {
        std::string serial;
        std::optional<std::string> problem;
    };
    const std::string long_ok(124, 'A');
    const std::string renamed = ", which device-mapper renames; a mapping name keeps only A-Z, "
                                "a-z, 0-9 and #+-.:=@_";
    const Case cases[] = {
        {"WD-WX12_34.56", std::nullopt},                // what disks report
        {"0QEMU_QEMU_HARDDISK_SCSI2", std::nullopt},    // udev's long form
        {"S3Z9:NB0K+#@=", std::nullopt},                // udev-safe punctuation
        {"...", std::nullopt},                          // only "." and ".." are directories
        {long_ok, std::nullopt},                        // sn- + 124 = 127 bytes
        {long_ok + "B", "it is longer than 124 bytes"}, // past the device-mapper limit
        {"", "it is empty"},
        {".", "\".\" names a directory, not a device"},
        {"..", "\"..\" names a directory, not a device"},
        {"../../vdb", "it contains \"/\""}, // /dev/mapper/sn-../../vdb is /dev/vdb
        {"a/b", "it contains \"/\""},
        {"x y", "it contains white space"}, // splits a zpool vdev word
        {"x\ty", "it contains white space"},
        {"x\n", "it contains white space"},
        {"x\u00a0y", "it contains white space"}, // no-break space
        {"x\u2028y", "it contains white space"}, // line separator
        {std::string("x\0y", 3), "it contains a control character"},
        {"x\x1b[2J", "it contains a control character"},
        {"x\x7f", "it contains a control character"},
        {"x\u0085y", "it contains white space"},         // NEL is white space too
        {"x\u009by", "it contains a control character"}, // C1 CSI
        // device-mapper renames everything outside its alphabet (as \xNN)
        {"A\\B", "it contains \"\\\\\" (\\x5c)" + renamed},
        {"A*", "it contains \"*\" (\\x2a)" + renamed},
        {"A,B", "it contains \",\" (\\x2c)" + renamed},
        {"A\u200bB", "it contains \\xe2\\x80\\x8b" + renamed}, // zero-width space
        {"\u00c41", "it contains \\xc3\\x84" + renamed},       // non-ASCII text
        {"A\xff", "it contains \\xff" + renamed},              // not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vl::disk::mapping_serial_problem(c.serial), c.problem) << c.serial;
    }
}

TEST(MappingSerial, RefusalQuotesTheSerial) {
    EXPECT_EQ(vl::disk::mapping_serial_refusal("x\ny", "it contains white space"),
              "serial \"x\\ny\" cannot name a device — it contains white space");
}

} // namespace
