/*
 * Maps the serial-source and bus enumerations to their lower-case names and renders Serial,
 * LuksInfo and Disk records as JSON objects or single text lines, for the commands that list
 * disks.
 */
#include "disk/disk.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vl::disk {

std::string_view serial_source_name(SerialSource s) {
    switch (s) {
    case SerialSource::UdevShort:
        return "udev_short";
    case SerialSource::UdevLong:
        return "udev_long";
    case SerialSource::Sysfs:
        return "sysfs";
    case SerialSource::Lsblk:
        return "lsblk";
    case SerialSource::Smartctl:
        return "smartctl";
    }
    // Reached only by a value outside the enumeration; it gets the first source's name.
    return "udev_short";
}

Json to_json(const Serial& s) {
    Json j = Json::object();
    j["value"] = s.value;
    j["source"] = serial_source_name(s.source);
    return j;
}

std::string_view bus_name(Bus b) {
    switch (b) {
    case Bus::Nvme:
        return "nvme";
    case Bus::Sata:
        return "sata";
    case Bus::Virtual:
        return "virtual";
    case Bus::Other:
        return "other";
    }
    // A value outside the enumeration is reported as "other".
    return "other";
}

Json to_json(const LuksInfo& l) {
    Json j = Json::object();
    j["device"] = l.device;
    j["version"] = crypt::luks_version_name(l.version);
    if (l.uuid) {
        j["uuid"] = *l.uuid;
    }
    if (l.cipher) {
        j["cipher"] = *l.cipher;
    }
    // An empty slot list is left out, just like the absent optionals.
    if (!l.occupied_slots.empty()) {
        j["occupied_slots"] = l.occupied_slots;
    }
    if (l.error) {
        j["error"] = *l.error;
    }
    return j;
}

std::string render_text(const LuksInfo& l) {
    if (l.error) {
        // A header that could not be loaded shows only its device, version and reason.
        return fmt::format("{} {} unreadable: {}", l.device, crypt::luks_version_name(l.version),
                           *l.error);
    }
    // Example: uuid absent and slots {0, 3} give "uuid=? slots=[0, 3]".
    return fmt::format("{} {} uuid={} slots=[{}]", l.device, crypt::luks_version_name(l.version),
                       l.uuid.value_or("?"), fmt::join(l.occupied_slots, ", "));
}

Json to_json(const Disk& d) {
    Json j = Json::object();
    j["name"] = d.name;
    j["path"] = d.path;
    j["bus"] = bus_name(d.bus);
    j["size_bytes"] = d.size_bytes;
    j["rotational"] = d.rotational;
    j["manufacturer"] = d.manufacturer;
    j["model"] = d.model;
    j["serial"] = to_json(d.serial);
    if (d.luks) {
        j["luks"] = to_json(*d.luks);
    }
    return j;
}

std::string render_text(const Disk& d) {
    // Binary gibibytes: 500107862016 bytes / 1073741824 = 465.76, printed as "465.8" by {:>8.1f}.
    double gib = static_cast<double>(d.size_bytes) / static_cast<double>(1ULL << 30);
    return fmt::format("{:<14} {:<22} {:>8.1f} GiB  {:<10} {} {}", d.path, d.serial.value, gib,
                       bus_name(d.bus), d.manufacturer, d.model);
}

} // namespace vl::disk
