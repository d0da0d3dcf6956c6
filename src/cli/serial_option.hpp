// The check every option that names a disk by its serial number carries.
#pragma once

#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "disk/mapping.hpp"
#include "util/text.hpp"

namespace vl::cli {

// How an option's values spell a serial.
enum class SerialSpelling {
    Bare,     // the serial exactly
    Prefixed, // bare or with the prefix "sn-", removed once before matching
};

// Refuses, as a usage error, a value that names no serial at all (empty,
// white space only, or the prefix alone): "empty serial {value} — name a disk
// by its serial number"; and a serial that cannot name a device, since
// serials become mapping names (/dev/mapper/sn-{serial}): "serial {serial}
// cannot name a device — {why}".
inline CLI::Validator device_serial(SerialSpelling spelling) {
    return CLI::Validator(
        [spelling](std::string& value) -> std::string {
            std::string_view serial = value;
            if (spelling == SerialSpelling::Prefixed && serial.starts_with("sn-")) {
                serial.remove_prefix(3);
            }
            if (text::trim(serial).empty()) {
                return "empty serial " + text::quote(value) + " — name a disk by its serial number";
            }
            if (auto problem = disk::mapping_serial_problem(serial)) {
                return disk::mapping_serial_refusal(serial, *problem);
            }
            return {};
        },
        "");
}

} // namespace vl::cli
