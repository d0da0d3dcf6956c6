// The one-shot marker on the ESP, which names the boot environment of the
// next boot only: read as a guard by destroy and gc, written by boot-next
// and upgrade between a read-write and a read-only remount.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "be/query.hpp"

namespace vl::be {

struct BootNextOutcome {
    std::string be;
    std::string marker_path;
    bool dry_run = false;
};

Json to_json(const BootNextOutcome& o);
// One line without a final line feed.
std::string render_text(const BootNextOutcome& o);

// The boot environment named by the one-shot marker's first "be=" line; none
// when there is no marker or it names nothing. The marker is read like the
// GRUB environment block: never through a link, never a FIFO or device, at
// most 64 KiB, valid UTF-8. A marker that is there but cannot be read is an
// error naming the cause ("read {path}: ...", "{path} is not UTF-8: ...");
// so is a missing marker while the ESP is not mounted although the fstab
// mounts it at `ctx.esp` ("{esp} is not mounted, though {fstab} mounts it
// there: {path} cannot be checked"), since the marker may be on it.
Result<std::optional<std::string>> read_once_next(const Context& ctx = {});

// The name on the first line of `content` that begins with "be=", trimmed.
std::optional<std::string> parse_once_next(std::string_view content);

// Names `be` for the next boot: refused unless it is an existing file system
// directly below {pool}/ROOT (asked of zfs, in a dry run too), then written
// as write_once_next does.
Result<BootNextOutcome> boot_next(const std::string& be, process::Runner& runner,
                                  const Context& ctx = {});

// Writes the one-shot marker naming `be` between a read-write and a read-only
// remount of the ESP, holding the ESP directory's lock across both; the marker
// is replaced atomically and never through a link. A name that is not a valid
// dataset name is refused before anything runs. Once the read-write remount
// has started, the read-only one runs on every path, signals included (a
// signal ends the process only afterwards). An error says what was left: the
// marker unchanged, or (when the read-only remount fails after the write)
// the ESP read-write with the marker naming `be`, and how to disarm it.
Result<BootNextOutcome> write_once_next(const std::string& be, process::Runner& runner,
                                        const Context& ctx = {});

} // namespace vl::be
