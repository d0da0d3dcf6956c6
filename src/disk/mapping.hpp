// Serials become device names: an unlocked data disk appears as
// /dev/mapper/sn-{serial}, and the pool is built from those paths. A serial
// that is to name a device must therefore be a safe device-mapper name and a
// single path component.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vl::disk {

// The prefix of a data disk's mapping name.
inline constexpr std::string_view k_mapping_prefix = "sn-";

// Device-mapper names hold at most 127 bytes, the prefix included.
inline constexpr std::size_t k_max_mapping_serial = 127 - k_mapping_prefix.size();

// Why `serial` cannot name the mapping sn-{serial}, or nothing when it can:
// it may not be empty, "." or "..", longer than k_max_mapping_serial bytes,
// or hold "/", white space, control characters, or anything else that
// device-mapper does not keep as it is in a name: only ASCII letters, digits
// and #+-.:=@_ are kept (the refusal names the first other character).
std::optional<std::string> mapping_serial_problem(std::string_view serial);

// The refusal for a serial that cannot name a mapping:
// "serial {quoted} cannot name a device — {problem}".
std::string mapping_serial_refusal(std::string_view serial, std::string_view problem);

} // namespace vl::disk
