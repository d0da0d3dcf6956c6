// The records that describe the host's disks: a resolved serial number, how a
// disk is attached, one physical disk, and a LUKS header summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypt/luks_version.hpp"
#include "util/error.hpp"
#include "util/output.hpp"

namespace vl::disk {

// Which lookup produced a serial number, in the order they are asked.
enum class SerialSource { UdevShort, UdevLong, Sysfs, Lsblk, Smartctl };

// "udev_short", "udev_long", "sysfs", "lsblk" or "smartctl".
std::string_view serial_source_name(SerialSource s);

// A resolved serial: a non-empty value without surrounding white space.
struct Serial {
    std::string value;
    SerialSource source = SerialSource::UdevShort;
};

// {"value": ..., "source": ...}
Json to_json(const Serial& s);

// How a disk is attached.
enum class Bus { Nvme, Sata, Virtual, Other };

// "nvme", "sata", "virtual" or "other".
std::string_view bus_name(Bus b);

// What an enumeration source reports for one device name.
struct DeviceAttrs {
    std::string vendor; // empty when not read
    std::string model;  // empty when not read
    std::uint64_t size_bytes = 0;
    bool rotational = false;
    Bus bus = Bus::Other;
};

// Summary of one LUKS header.
struct LuksInfo {
    std::string device;
    crypt::LuksVersion version = crypt::LuksVersion::Unknown;
    std::optional<std::string> uuid;   // lower-case hyphenated
    std::optional<std::string> cipher; // as the library reports it, without mode
    std::vector<int> occupied_slots;   // ascending
    // Why the header could not be loaded (damaged, unknown version); then
    // nothing but the device and the signature's version is known.
    std::optional<std::string> error;
};

// Members in field order; absent uuid/cipher/error and an empty slot list are left out.
Json to_json(const LuksInfo& l);

// "{device} {version} uuid={uuid or ?} slots=[a, b]", or for a header that
// could not be loaded "{device} {version} unreadable: {error}".
std::string render_text(const LuksInfo& l);

// One physical disk, identified by its serial number.
struct Disk {
    std::string name; // kernel name: sda, nvme0n1
    std::string path; // "/dev/" + name
    Bus bus = Bus::Other;
    std::uint64_t size_bytes = 0;
    bool rotational = false;
    std::string manufacturer; // canonical name; may be empty
    std::string model;
    Serial serial;
    std::optional<LuksInfo> luks; // attached by callers that probed the header
};

// Members in field order; "luks" is left out entirely when absent.
Json to_json(const Disk& d);

// One line: path, serial, size in GiB, bus, manufacturer and model in padded columns.
std::string render_text(const Disk& d);

} // namespace vl::disk
