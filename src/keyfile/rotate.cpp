// Key rotation. The order is what keeps every disk openable: the new key is
// added to every disk first, then the container payload is rewritten, and only
// then is the old key removed from the disks.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <limits>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "keyfile/container.hpp"
#include "keyfile/enroll.hpp"
#include "keyfile/rotate.hpp"
#include "keyfile/secret.hpp"
#include "util/defer.hpp"
#include "util/log.hpp"
#include "util/signals.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace vl::keyfile {

namespace {

constexpr std::string_view k_target = k_enroll_log_target;

// Overwrites the staged key with zeros (the last staging directory may be
// disk-backed) and deletes it; failures are only logged.
void remove_staged(const std::string& path) {
    if (auto file = sys::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC)) {
        const std::string zeros(keyfile::k_payload_len, '\0');
        if (sys::write_all(file->get(), zeros)) {
            (void)sys::fsync(file->get());
        }
    }
    if (::unlink(path.c_str()) != 0) {
        LOG_DEBUG(k_target, "delete staged key {}: {}", path, os_error_text(errno));
    }
}

// A staged key file, removed when the object goes.
class StagedKey {
  public:
    explicit StagedKey(std::string path) : m_path(std::move(path)) {}
    StagedKey(const StagedKey&) = delete;
    StagedKey& operator=(const StagedKey&) = delete;
    ~StagedKey() { remove_staged(m_path); }
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

} // namespace

Result<std::string> read_payload_to_tmpfs(const std::string& mapper,
                                          std::span<const std::string> dirs) {
    auto device = sys::open(mapper, O_RDONLY | O_CLOEXEC);
    if (!device) {
        return fail(device.error().context(fmt::format("open {} to read payload", mapper)));
    }
    std::array<std::uint8_t, keyfile::k_payload_len> payload{};
    Defer wipe([&] { wipe_bytes(payload.data(), payload.size()); });
    std::size_t got = 0;
    while (got < payload.size()) {
        ssize_t n = ::read(device->get(), payload.data() + got, payload.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail_os(fmt::format("read payload from {}", mapper), errno);
        }
        if (n == 0) {
            return fail("read payload from {}: failed to fill whole buffer", mapper);
        }
        got += static_cast<std::size_t>(n);
    }
    return write_tmpfs_key(payload, dirs);
}

namespace {

// rewrite_payload; `touched` turns true once a byte may have reached the device.
Result<void> rewrite_payload_noting(const std::string& mapper, std::span<const std::uint8_t> key,
                                    bool& touched) {
    auto device = sys::open(mapper, O_WRONLY | O_CLOEXEC);
    if (!device) {
        return fail(device.error().context(fmt::format("open {} for payload rewrite", mapper)));
    }
    if (auto s = sys::lseek_set(device->get(), 0); !s) {
        return fail(s.error().context(fmt::format("seek {}", mapper)));
    }
    touched = true;
    std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    if (auto w = sys::write_all(device->get(), bytes); !w) {
        return fail(w.error().context(fmt::format("write payload to {}", mapper)));
    }
    if (auto f = sys::fsync(device->get()); !f) {
        return fail(f.error().context(fmt::format("sync {}", mapper)));
    }
    return {};
}

// `word` as one word of a shell command line: quoted when it holds anything
// but letters, digits and / . _ - + : , @ =.
std::string shell_word(std::string_view word) {
    const std::string shown = text::printable(word);
    const bool plain = !shown.empty() && std::all_of(shown.begin(), shown.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("/._-+:,@=").find(c) != std::string_view::npos;
    });
    if (plain) {
        return shown;
    }
    std::string quoted = "'";
    for (char c : shown) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The command that retires key slot `slot` of `disk`; it needs no key.
std::string kill_slot_command(const std::string& disk, std::uint8_t slot) {
    return fmt::format("`cryptsetup luksKillSlot --batch-mode {} {}`", shell_word(disk), slot);
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += i + 1 == items.size() ? " and " : ", ";
        }
        out += items[i];
    }
    return out;
}

// The argument vector that takes the key in `key_file` off `disk`.
std::vector<std::string> remove_key_args(const std::string& disk, const std::string& key_file) {
    return {"luksRemoveKey",        "--batch-mode",
            "--keyfile-size",       "32",
            text::lossy_utf8(disk), text::lossy_utf8(key_file)};
}

// Where a key stays on a disk that could not be rid of it: its slot as the
// disk tells it now, else as it was found before (`known`); nothing when the
// disk no longer opens with the key at all.
struct Remaining {
    bool stays = true;
    std::optional<std::uint8_t> slot = {};
    std::string unknown_because = {}; // why the slot is not known
};

Remaining remaining(Backend& backend, const std::string& disk, const std::string& key_file,
                    std::optional<std::uint8_t> known) {
    auto now = backend.key_slot_of(disk, key_file);
    if (now && !*now) {
        return {.stays = false};
    }
    if (now) {
        return {.slot = **now};
    }
    return {.slot = known, .unknown_because = now.error().message()};
}

// The add phase failed with `cause` after the new key went onto the first
// `count` disks: takes it off them again (a signal does not stop this) and
// words what that left.
Error take_back(process::Runner& runner, Backend& backend, const std::vector<std::string>& disks,
                std::size_t count, const std::string& new_key_file, const Error& cause) {
    std::vector<std::string> undone;
    std::vector<std::string> left;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& disk = disks[i];
        auto ran = run_cryptsetup(
            runner, {.args = remove_key_args(disk, new_key_file), .forward_signals = false});
        if (ran.result) {
            undone.push_back(text::printable(disk));
            continue;
        }
        Remaining stays = remaining(backend, disk, new_key_file, std::nullopt);
        if (!stays.stays) {
            continue; // it never got the key, or lost it after all
        }
        std::string what =
            stays.slot
                ? fmt::format("{} keeps the discarded new key in key slot {} (retire it "
                              "with {}; taking it off failed: {})",
                              text::printable(disk), *stays.slot,
                              kill_slot_command(disk, *stays.slot), ran.result.error().message())
                : fmt::format("{} keeps the discarded new key in a key slot that could not "
                              "be found ({}; taking it off failed: {})",
                              text::printable(disk), stays.unknown_because,
                              ran.result.error().message());
        left.push_back(std::move(what));
    }
    std::string message = cause.message();
    if (!undone.empty() && left.empty()) {
        message +=
            fmt::format("; the new key was taken off {} again, so no disk changed", listed(undone));
    } else if (!left.empty()) {
        if (!undone.empty()) {
            message += fmt::format("; the new key was taken off {} again", listed(undone));
        }
        message += "; " + listed(left);
    }
    return Error::other(std::move(message));
}

} // namespace

Result<void> rewrite_payload(const std::string& mapper, std::span<const std::uint8_t> key) {
    bool touched = false;
    return rewrite_payload_noting(mapper, key, touched);
}

Result<void> rotate_inner(process::Runner& runner, Backend& backend, const RotateRequest& req,
                          const std::string& old_key_file, const std::string& mapper,
                          const std::string& new_key_file, std::span<const std::uint8_t> new_key) {
    const std::vector<std::string>& disks = req.disks;
    const std::string old_text = text::lossy_utf8(old_key_file);
    const std::string new_text = text::lossy_utf8(new_key_file);

    // Which slot of each disk the current key opens: a disk that does not
    // open with it is refused before anything changes, and a removal that
    // fails at the end can name the slot that still holds the old key.
    // The check needs the staged old key, which a dry run does not stage.
    std::vector<std::uint8_t> old_slots(disks.size());
    TRY(runner.change({}, [&]() -> Result<void> {
        for (std::size_t i = 0; i < disks.size(); ++i) {
            auto slot = backend.key_slot_of(disks[i], old_key_file);
            if (!slot) {
                return fail(
                    slot.error().context(fmt::format("check {}", text::printable(disks[i]))));
            }
            if (!*slot) {
                return fail("check {}: no key slot of it opens with the current key of {}",
                            text::printable(disks[i]), req.path);
            }
            old_slots[i] = **slot;
            TRY(signals::check());
        }
        return {};
    }));

    for (std::size_t i = 0; i < disks.size(); ++i) {
        auto ran = run_cryptsetup(
            runner,
            {.args = {"luksAddKey", "--batch-mode", "--key-file", old_text, "--keyfile-size", "32",
                      "--new-keyfile-size", "32", text::lossy_utf8(disks[i]), new_text},
             .planned_as = fmt::format("cryptsetup luksAddKey {} <new-key> --key-file <old-key>",
                                       text::lossy_utf8(disks[i]))});
        if (!ran.result) {
            // A program that a signal ended may have written its slot all the same.
            return std::unexpected(take_back(runner, backend, disks, i + (ran.signaled ? 1 : 0),
                                             new_key_file, ran.result.error()));
        }
    }
    if (auto go_on = signals::check(); !go_on) {
        // Nothing changed yet that the disks depend on.
        return std::unexpected(
            take_back(runner, backend, disks, disks.size(), new_key_file, go_on.error()));
    }
    bool touched = false;
    if (auto written =
            runner.change(fmt::format("overwrite {} payload with a fresh 32-byte key",
                                      text::lossy_utf8(req.path)),
                          [&] { return rewrite_payload_noting(mapper, new_key, touched); });
        !written) {
        if (!touched) {
            return std::unexpected(
                take_back(runner, backend, disks, disks.size(), new_key_file, written.error()));
        }
        return fail("{}; the container may hold the old or the new key, so every disk keeps both",
                    written.error().message());
    }

    // From here on the container holds the new key. Nothing but SIGKILL stops
    // the removals part-way: a signal is neither passed on to cryptsetup nor
    // looked at between the disks, so that no disk is left with the old key
    // by an interruption. A failed removal does not stop the others.
    std::vector<std::string> failed;
    std::vector<std::string> still;
    std::vector<std::string> commands;
    for (std::size_t i = 0; i < disks.size(); ++i) {
        const std::string& disk = disks[i];
        auto ran = run_cryptsetup(
            runner, {.args = remove_key_args(disk, old_key_file),
                     .forward_signals = false,
                     .planned_as = fmt::format("cryptsetup luksRemoveKey {} <old-key>",
                                               text::lossy_utf8(disk))});
        if (ran.result) {
            continue;
        }
        Remaining stays = remaining(backend, disk, old_key_file, old_slots[i]);
        if (!stays.stays) {
            LOG_WARN(k_target,
                     "{} no longer opens with the old key although removing it failed: {}",
                     text::printable(disk), ran.result.error().message());
            continue;
        }
        failed.push_back(
            fmt::format("{} ({})", text::printable(disk), ran.result.error().message()));
        still.push_back(text::printable(disk));
        commands.push_back(kill_slot_command(disk, *stays.slot));
    }
    if (!failed.empty()) {
        return fail("the new key is in {} and opens every disk, but removing the old key failed "
                    "on {}: {} still {} the old key; retire it with {}",
                    req.path, listed(failed), listed(still),
                    still.size() == 1 ? "accepts" : "accept", listed(commands));
    }
    return {};
}

Result<void> check_rotation(Backend& backend, const RotateRequest& req) {
    TRY(require_container(req.path));
    if (req.disks.empty()) {
        return fail("rotate needs at least one --disk to re-enroll");
    }
    std::map<std::uint64_t, std::string> seen;
    for (const auto& disk : req.disks) {
        const std::string shown = text::printable(disk);
        const DataDisk found = TRY(check_data_disk(backend, disk));
        if (auto [at, fresh] = seen.emplace(found.device_number, disk); !fresh) {
            if (at->second == disk) {
                return fail("{} is named twice", shown);
            }
            return fail("{} and {} are the same disk", text::printable(at->second), shown);
        }
        if (!found.luks) {
            return fail("{} holds no LUKS header, so no key of {} opens it", shown, req.path);
        }
        if (found.occupied.size() >= found.slot_count) {
            return fail("every key slot of {} is in use, so the new key cannot be added", shown);
        }
    }
    return {};
}

Result<RotateOutcome> keyfile_rotate(const RotateRequest& req, process::Runner& runner) {
    FfiBackend backend;
    return keyfile_rotate_with_backend(backend, req, default_staging_dirs(), runner);
}

Result<RotateOutcome> keyfile_rotate_with_backend(Backend& backend, const RotateRequest& req,
                                                  std::span<const std::string> staging_dirs,
                                                  process::Runner& runner) {
    const std::string& path = req.path;
    const std::vector<std::string>& disks = req.disks;
    TRY(check_rotation(backend, req));
    RotateOutcome outcome{.path = path,
                          .disks_reenrolled = static_cast<std::uint32_t>(std::min<std::size_t>(
                              disks.size(), std::numeric_limits<std::uint32_t>::max()))};

    // A signal from here on ends the process only after the work below has
    // unwound: the old key file deleted, the mapping closed, the new key file
    // deleted and the new key wiped, in this order. A dry run stages no key
    // and opens no mapping: it checks the passphrase and keeps the plan.
    signals::DeferTermination deferred;
    Key new_key = TRY(generate_key());
    std::optional<StagedKey> new_file;
    TRY(runner.change({}, [&]() -> Result<void> {
        new_file.emplace(TRY(write_tmpfs_key(new_key.span(), staging_dirs)));
        return {};
    }));
    const std::string name = unique_mapper_name();
    const std::optional<std::string> mapper =
        TRY(unlock_container(runner, backend, path, req.passphrase, name));
    Defer closing([&] {
        if (mapper) {
            close_mapping(runner, name);
        }
    });
    std::optional<StagedKey> old_file;
    TRY(runner.change({}, [&]() -> Result<void> {
        old_file.emplace(TRY(read_payload_to_tmpfs(*mapper, staging_dirs)));
        return {};
    }));
    const auto path_of = [](const std::optional<StagedKey>& key) {
        return key ? key->path() : std::string();
    };
    TRY(rotate_inner(runner, backend, req, path_of(old_file), mapper.value_or(""),
                     path_of(new_file), new_key.span()));
    return outcome;
}

std::string render_text(const RotateOutcome& o) {
    return fmt::format("rotated {} ({} disk{} re-enrolled){}", o.path, o.disks_reenrolled,
                       o.disks_reenrolled == 1 ? "" : "s", output::dry_run_suffix(o.dry_run));
}

Json to_json(const RotateOutcome& o) {
    Json j = Json::object();
    j["path"] = o.path;
    j["disks_reenrolled"] = o.disks_reenrolled;
    j["dry_run"] = o.dry_run;
    return j;
}

} // namespace vl::keyfile
