// libudev lookups of block-device properties. The block subsystem is
// enumerated once per process, on the first lookup. Its entries are then
// walked in order only as far as a lookup needs, and every device created on
// the way is kept: discovering many disks asks libudev to enumerate once, and
// creates each device and reads its properties at most once, and only for
// entries up to the last disk asked about.
#include <libudev.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/serial.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vl::disk {

namespace {

constexpr std::string_view k_target = "vorlune::disk::serial";

struct UdevUnref {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

// An enumerated device that has a node.
struct UdevEntry {
    std::string node;
    std::unique_ptr<udev_device, UdevUnref> device;
};

// The enumeration and the part of it walked so far.
struct Enumeration {
    std::unique_ptr<udev, UdevUnref> ctx;
    std::vector<std::string> syspaths; // enumeration order; empty when libudev failed
    std::size_t walked = 0;            // syspaths already turned into entries (or passed over)
    std::vector<UdevEntry> entries;    // the devices with a node among them, in order
};

int g_enumerations = 0;

std::optional<std::string> lossy(const char* s) {
    if (s == nullptr) {
        return std::nullopt;
    }
    return text::lossy_utf8(s);
}

Enumeration enumerate_block() {
    ++g_enumerations;
    Enumeration en;
    en.ctx.reset(udev_new());
    if (!en.ctx) {
        return en;
    }
    std::unique_ptr<udev_enumerate, UdevUnref> scan(udev_enumerate_new(en.ctx.get()));
    if (!scan || udev_enumerate_add_match_subsystem(scan.get(), "block") < 0 ||
        udev_enumerate_scan_devices(scan.get()) < 0) {
        return en;
    }
    for (udev_list_entry* e = udev_enumerate_get_list_entry(scan.get()); e != nullptr;
         e = udev_list_entry_get_next(e)) {
        if (const char* syspath = udev_list_entry_get_name(e)) {
            en.syspaths.emplace_back(syspath);
        }
    }
    LOG_DEBUG(k_target, "udev: {} block devices", en.syspaths.size());
    return en;
}

Enumeration& enumeration() {
    static Enumeration en = enumerate_block();
    return en;
}

// The first enumerated device whose node is `node`, walking further only when
// the entries walked so far hold none.
udev_device* device_with_node(const std::string& node) {
    Enumeration& en = enumeration();
    for (const UdevEntry& entry : en.entries) {
        if (entry.node == node) {
            return entry.device.get();
        }
    }
    while (en.walked < en.syspaths.size()) {
        const std::string& syspath = en.syspaths[en.walked++];
        std::unique_ptr<udev_device, UdevUnref> dev(
            udev_device_new_from_syspath(en.ctx.get(), syspath.c_str()));
        if (!dev) {
            continue;
        }
        const char* devnode = udev_device_get_devnode(dev.get());
        if (devnode == nullptr) {
            continue;
        }
        en.entries.push_back({text::lossy_utf8(devnode), std::move(dev)});
        if (en.entries.back().node == node) {
            return en.entries.back().device.get();
        }
    }
    return nullptr;
}

} // namespace

std::optional<std::string> udev_property(const std::string& device, const std::string& property) {
    udev_device* dev = device_with_node(device_node(device));
    if (dev == nullptr) {
        return std::nullopt;
    }
    return lossy(udev_device_get_property_value(dev, property.c_str()));
}

int udev_enumerations() {
    return g_enumerations;
}

} // namespace vl::disk
