// libudev lookups of block-device properties. A lookup first creates the
// device straight from its name in the block subsystem (the node without its
// "/dev/", a "/" below it written "!" as the kernel names such devices) and
// takes it when the device's node is the wanted node exactly: one device per
// disk asked about, whatever else the host has. Only a node that this does
// not find (a link, a name under /dev/mapper, a missing device) walks the
// block subsystem: it is enumerated once per process, walked in order only as
// far as a lookup needs, and every device created on the way is kept, so
// that no device is created twice.
#include "disk/udev.hpp"

#include <libudev.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "disk/serial.hpp"
#include "disk/udev_testing.hpp"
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

using DevicePtr = std::unique_ptr<udev_device, UdevUnref>;

// What this process has asked libudev so far.
struct Lookups {
    std::unique_ptr<udev, UdevUnref> ctx;
    std::vector<DevicePtr> devices;                        // every device created
    std::unordered_map<std::string, udev_device*> by_node; // those with a node
    std::unordered_set<std::string> syspaths;              // of every device created
    bool enumerated = false;
    std::vector<std::string> walk; // enumeration order; empty when libudev failed
    std::size_t walked = 0;        // entries of `walk` already passed
};

int g_enumerations = 0;
int g_devices_created = 0;

std::optional<std::string> lossy(const char* s) {
    if (s == nullptr) {
        return std::nullopt;
    }
    return text::lossy_utf8(s);
}

Lookups& lookups() {
    static Lookups l = [] {
        Lookups fresh;
        fresh.ctx.reset(udev_new());
        return fresh;
    }();
    return l;
}

// Keeps a device just created; answers it when its node is `node`.
udev_device* keep(Lookups& l, DevicePtr dev, const std::string& node) {
    udev_device* raw = dev.get();
    if (const char* syspath = udev_device_get_syspath(raw)) {
        l.syspaths.emplace(syspath);
    }
    l.devices.push_back(std::move(dev));
    const char* devnode = udev_device_get_devnode(raw);
    if (devnode == nullptr) {
        return nullptr;
    }
    auto [it, added] = l.by_node.emplace(text::lossy_utf8(devnode), raw);
    return it->first == node ? it->second : nullptr;
}

// The kernel's name of the block device whose node is `node`, if the node
// can name one: "/dev/sda" gives sda, "/dev/cciss/c0d0" gives cciss!c0d0.
std::optional<std::string> sysname_of(const std::string& node) {
    constexpr std::string_view k_dev = "/dev/";
    if (!node.starts_with(k_dev)) {
        return std::nullopt;
    }
    std::string name = node.substr(k_dev.size());
    for (char& c : name) {
        if (c == '/') {
            c = '!';
        }
    }
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    return name;
}

void enumerate(Lookups& l) {
    l.enumerated = true;
    ++g_enumerations;
    if (!l.ctx) {
        return;
    }
    std::unique_ptr<udev_enumerate, UdevUnref> scan(udev_enumerate_new(l.ctx.get()));
    if (!scan || udev_enumerate_add_match_subsystem(scan.get(), "block") < 0 ||
        udev_enumerate_scan_devices(scan.get()) < 0) {
        return;
    }
    for (udev_list_entry* e = udev_enumerate_get_list_entry(scan.get()); e != nullptr;
         e = udev_list_entry_get_next(e)) {
        if (const char* syspath = udev_list_entry_get_name(e)) {
            l.walk.emplace_back(syspath);
        }
    }
    LOG_DEBUG(k_target, "udev: {} block devices", l.walk.size());
}

// The block device whose node is `node`: a device created before, then the
// device of that name, then the first enumerated device with that node.
udev_device* device_with_node(const std::string& node) {
    Lookups& l = lookups();
    if (auto it = l.by_node.find(node); it != l.by_node.end()) {
        return it->second;
    }
    if (!l.ctx) {
        return nullptr;
    }
    if (auto name = sysname_of(node)) {
        DevicePtr dev(udev_device_new_from_subsystem_sysname(l.ctx.get(), "block", name->c_str()));
        if (dev) {
            ++g_devices_created;
            const char* syspath = udev_device_get_syspath(dev.get());
            if (syspath == nullptr || !l.syspaths.contains(syspath)) {
                if (udev_device* found = keep(l, std::move(dev), node)) {
                    return found;
                }
            }
        }
    }
    if (!l.enumerated) {
        enumerate(l);
    }
    while (l.walked < l.walk.size()) {
        const std::string& syspath = l.walk[l.walked++];
        if (l.syspaths.contains(syspath)) {
            continue; // created already, and its node is known
        }
        DevicePtr dev(udev_device_new_from_syspath(l.ctx.get(), syspath.c_str()));
        if (!dev) {
            continue;
        }
        ++g_devices_created;
        if (udev_device* found = keep(l, std::move(dev), node)) {
            return found;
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

int udev_devices_created() {
    return g_devices_created;
}

} // namespace vl::disk
