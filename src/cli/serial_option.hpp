// The check every option that names a disk by its serial number carries.
#pragma once

#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "util/text.hpp"

namespace vl::cli {

// How an option's values spell a serial.
enum class SerialSpelling {
    Bare,     // the serial exactly
    Prefixed, // bare or with the prefix "sn-", removed once before matching
};

// Refuses a value that names no serial at all (empty, white space only, or
// the prefix alone) as a usage error: "empty serial {value} — name a disk by
// its serial number". Resolved serials are never empty.
inline CLI::Validator non_empty_serial(SerialSpelling spelling) {
    return CLI::Validator(
        [spelling](std::string& value) -> std::string {
            std::string_view serial = value;
            if (spelling == SerialSpelling::Prefixed && serial.starts_with("sn-")) {
                serial.remove_prefix(3);
            }
            if (!text::trim(serial).empty()) {
                return {};
            }
            return "empty serial " + text::quote(value) + " — name a disk by its serial number";
        },
        "");
}

} // namespace vl::cli
