// What the libudev lookups cost this process so far, for the tests that
// hold them to one device per disk; nothing in the program reads these.
#pragma once

namespace vl::disk {

// How many times this process has enumerated the udev block subsystem (0 or 1):
// only a node that no device of its own name holds makes it enumerate.
int udev_enumerations();

// How many udev devices this process has created for its lookups: one per
// device asked about while each is found by its name.
int udev_devices_created();

} // namespace vl::disk
