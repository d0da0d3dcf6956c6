// The LUKS header versions that the disk and keyfile parts tell apart.
#pragma once

#include <string_view>

namespace vl::crypt {

// Version of a LUKS header, in the order Luks1, Luks2, Unknown.
enum class LuksVersion { Luks1, Luks2, Unknown };

// The version's name, exactly as spelled in the enumeration.
constexpr std::string_view luks_version_name(LuksVersion v) {
    switch (v) {
    case LuksVersion::Luks1:
        return "Luks1";
    case LuksVersion::Luks2:
        return "Luks2";
    case LuksVersion::Unknown:
        break;
    }
    return "Unknown";
}

} // namespace vl::crypt
