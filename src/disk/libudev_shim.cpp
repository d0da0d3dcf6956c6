// The libudev functions this program uses, resolved from the library on
// first call, so that commands which never look up udev properties start
// without loading it. When the library cannot be loaded, constructors return
// null and the rest fail as libudev itself does on a null argument.
#include <cerrno>

#include <libudev.h>

#include "util/lazy_lib.hpp"

namespace {
constexpr const char* k_lib = "libudev.so.1";
}

#define VL_SHIM(ret, name, params, args, fallback)                                                 \
    extern "C" ret name params {                                                                   \
        return vl::lazy_lib::call<decltype(&name)>(k_lib, #name, static_cast<ret>(fallback),       \
                                                   VL_UNPAREN args);                               \
    }

// clang-format off
extern "C" struct udev* udev_new(void) {
    auto* fn = reinterpret_cast<decltype(&udev_new)>(vl::lazy_lib::symbol(k_lib, "udev_new"));
    return fn ? fn() : nullptr;
}
VL_SHIM(struct udev*, udev_unref, (struct udev* udev), (udev), nullptr)
VL_SHIM(struct udev_enumerate*, udev_enumerate_new, (struct udev* udev), (udev), nullptr)
VL_SHIM(struct udev_enumerate*, udev_enumerate_unref, (struct udev_enumerate* e), (e), nullptr)
VL_SHIM(int, udev_enumerate_add_match_subsystem, (struct udev_enumerate* e, const char* subsystem),
        (e, subsystem), -ENOSYS)
VL_SHIM(int, udev_enumerate_scan_devices, (struct udev_enumerate* e), (e), -ENOSYS)
VL_SHIM(struct udev_list_entry*, udev_enumerate_get_list_entry, (struct udev_enumerate* e), (e),
        nullptr)
VL_SHIM(struct udev_list_entry*, udev_list_entry_get_next, (struct udev_list_entry* entry),
        (entry), nullptr)
VL_SHIM(const char*, udev_list_entry_get_name, (struct udev_list_entry* entry), (entry), nullptr)
VL_SHIM(struct udev_device*, udev_device_new_from_syspath, (struct udev* udev, const char* syspath),
        (udev, syspath), nullptr)
VL_SHIM(struct udev_device*, udev_device_new_from_subsystem_sysname,
        (struct udev* udev, const char* subsystem, const char* sysname), (udev, subsystem, sysname),
        nullptr)
VL_SHIM(const char*, udev_device_get_syspath, (struct udev_device* d), (d), nullptr)
VL_SHIM(struct udev_device*, udev_device_unref, (struct udev_device* d), (d), nullptr)
VL_SHIM(const char*, udev_device_get_devnode, (struct udev_device* d), (d), nullptr)
VL_SHIM(const char*, udev_device_get_property_value, (struct udev_device* d, const char* key),
        (d, key), nullptr)
// clang-format on
