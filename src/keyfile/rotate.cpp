// Key rotation. The order is what keeps every disk openable: the new key is
// added to every disk first, then the container payload is rewritten, and only
// then is the old key removed from the disks. Keys stay in this process's
// memory and go to the library directly; an intent record written before the
// first change lets the next run finish or undo a rotation that was killed.
#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "disk/luks.hpp"
#include "keyfile/container.hpp"
#include "keyfile/enroll.hpp"
#include "keyfile/rotate.hpp"
#include "util/log.hpp"
#include "util/signals.hpp"
#include "util/text.hpp"

namespace vl::keyfile {

namespace {

constexpr std::string_view k_target = k_enroll_log_target;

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

std::string slots_text(const std::vector<std::uint8_t>& slots) {
    std::vector<std::string> words;
    for (auto s : slots) {
        words.push_back(std::to_string(s));
    }
    return listed(words);
}

// The slots of `now` that `before` does not have.
std::vector<std::uint8_t> added_since(const std::vector<std::uint32_t>& now,
                                      const std::vector<std::uint8_t>& before) {
    std::vector<std::uint8_t> out;
    for (auto s : now) {
        if (s < 256 && std::find(before.begin(), before.end(), s) == before.end()) {
            out.push_back(static_cast<std::uint8_t>(s));
        }
    }
    return out;
}

std::vector<std::uint8_t> narrow(const std::vector<std::uint32_t>& slots) {
    std::vector<std::uint8_t> out;
    for (auto s : slots) {
        if (s < 256) {
            out.push_back(static_cast<std::uint8_t>(s));
        }
    }
    return out;
}

// Takes the slots `added` of the first `count` disks off again (a failed or
// interrupted add phase) and words what that left after `cause`. True in
// `clean` when every added slot is gone.
Error take_back(Backend& backend, const std::vector<std::string>& disks,
                const std::vector<std::optional<std::uint8_t>>& added, const Error& cause,
                bool& clean) {
    std::vector<std::string> undone;
    std::vector<std::string> left;
    for (std::size_t i = 0; i < disks.size(); ++i) {
        if (!added[i]) {
            continue;
        }
        const std::string shown = text::printable(disks[i]);
        if (auto gone = backend.destroy_slot(disks[i], *added[i]); !gone) {
            left.push_back(fmt::format("{} keeps the discarded new key in key slot {} ({})", shown,
                                       *added[i], gone.error().message()));
            continue;
        }
        undone.push_back(shown);
    }
    clean = left.empty();
    std::string message = cause.message();
    if (!undone.empty()) {
        message += fmt::format("; the new key was taken off {} again", listed(undone));
    }
    if (!left.empty()) {
        message += "; " + listed(left) + "; the next `keyfile rotate` of " +
                   std::string("the container takes it off");
    } else {
        message += ", so no disk changed";
    }
    return Error::other(std::move(message));
}

// Refuses when a LUKS device that is not named opens with `payload`: after
// the rotation it would open from nothing the container holds. One key
// derivation per such device.
Result<void> check_unnamed(Backend& backend, const RotateRequest& req,
                           const std::set<std::uint64_t>& named,
                           const std::optional<std::vector<std::string>>& given,
                           std::span<const std::uint8_t> payload) {
    std::vector<std::string> devices;
    if (given) {
        devices = *given;
    } else {
        auto found = disk::scan_luks();
        if (!found) {
            return fail(found.error().context("find the LUKS devices of this machine"));
        }
        for (const auto& info : *found) {
            devices.push_back(info.device);
        }
    }
    std::vector<std::string> also;
    for (const auto& device : devices) {
        auto what = backend.data_disk(device);
        if (!what || !what->block_device || !what->luks || named.contains(what->device_number)) {
            continue;
        }
        auto slot = backend.slot_of_key(device, payload);
        if (!slot) {
            LOG_WARN(k_target, "could not check {} for the key of {}: {}", text::printable(device),
                     req.path, slot.error().message());
            continue;
        }
        if (*slot) {
            also.push_back(text::printable(device));
        }
    }
    if (!also.empty()) {
        return fail("also enrolled with this key: {}; name {} with --disk", listed(also),
                    also.size() == 1 ? "it" : "them");
    }
    return {};
}

} // namespace

std::vector<std::string> describe_rotation_left(Backend& backend, const Intent& intent) {
    std::vector<std::string> lines;
    for (const auto& d : intent.disks) {
        const std::string shown = text::printable(d.path);
        auto now = backend.data_disk(d.path);
        if (!now || !now->luks) {
            lines.push_back(fmt::format("{}: cannot be read now{}", shown,
                                        now ? "" : " (" + now.error().message() + ")"));
            continue;
        }
        const auto added = added_since(now->occupied, d.before);
        const bool old_there = std::find(now->occupied.begin(), now->occupied.end(), d.old_slot) !=
                               now->occupied.end();
        std::string line = shown + ": ";
        if (!added.empty()) {
            line += fmt::format("key slot{} {} added by it", added.size() == 1 ? "" : "s",
                                slots_text(added));
        } else {
            line += "no key slot added";
        }
        line += old_there ? fmt::format(", the old key still in key slot {}", d.old_slot)
                          : fmt::format(", key slot {} (the old key) already removed", d.old_slot);
        lines.push_back(std::move(line));
    }
    return lines;
}

Result<std::vector<std::string>> heal_rotation(Backend& backend, const Intent& intent,
                                               std::span<const std::uint8_t> payload) {
    std::vector<std::string> lines;
    std::vector<std::string> failures;
    for (const auto& d : intent.disks) {
        const std::string shown = text::printable(d.path);
        auto now = backend.data_disk(d.path);
        if (!now || !now->luks) {
            failures.push_back(fmt::format("{} cannot be read{}", shown,
                                           now ? "" : " (" + now.error().message() + ")"));
            continue;
        }
        auto opens = backend.slot_of_key(d.path, payload);
        if (!opens) {
            failures.push_back(fmt::format("{} ({})", shown, opens.error().message()));
            continue;
        }
        if (!*opens) {
            failures.push_back(
                fmt::format("{} does not open with the key of {}", shown, intent.container));
            continue;
        }
        const auto added = added_since(now->occupied, d.before);
        std::vector<std::uint8_t> drop;
        std::string why;
        if (**opens == d.old_slot) {
            // The payload was never replaced: the new key goes.
            drop = added;
            why = "added by it";
        } else {
            // The payload was replaced: the old key goes, and any other slot it added.
            for (auto s : now->occupied) {
                if (s != **opens &&
                    (s == d.old_slot || std::find(added.begin(), added.end(), s) != added.end())) {
                    drop.push_back(static_cast<std::uint8_t>(s));
                }
            }
            why = "the old key";
        }
        for (auto s : drop) {
            if (auto gone = backend.destroy_slot(d.path, s); !gone) {
                failures.push_back(
                    fmt::format("{} key slot {} ({})", shown, s, gone.error().message()));
                continue;
            }
            lines.push_back(fmt::format("removed key slot {} of {} ({})", s, shown, why));
        }
        if (drop.empty()) {
            lines.push_back(fmt::format("{} needed no change", shown));
        }
    }
    if (!failures.empty()) {
        return fail("{} could not be finished: {}", describe_kind(intent), listed(failures));
    }
    return lines;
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
    return keyfile_rotate_with_backend(backend, req, {.state_dir = state_dir()}, runner);
}

Result<RotateOutcome> keyfile_rotate_with_backend(Backend& backend, const RotateRequest& req,
                                                  const RotateSetting& setting,
                                                  process::Runner& runner) {
    const std::string& path = req.path;
    const std::vector<std::string>& disks = req.disks;
    TRY(check_rotation(backend, req));
    RotateOutcome outcome{.path = path,
                          .disks_reenrolled = static_cast<std::uint32_t>(std::min<std::size_t>(
                              disks.size(), std::numeric_limits<std::uint32_t>::max()))};

    // A signal from here on ends the process only after the work below has
    // unwound: an add phase cut short takes the new key off again.
    signals::DeferTermination deferred;
    const std::optional<Intent> pending = TRY(read_intent(setting.state_dir));
    if (pending && pending->container != path) {
        std::vector<std::string> left = pending->kind == Intent::Kind::Rotate
                                            ? describe_rotation_left(backend, *pending)
                                            : std::vector<std::string>{};
        return fail("{} is unfinished{}{}; run `vorlune-install keyfile {} {}` first",
                    describe_kind(*pending), left.empty() ? "" : ": ", listed(left),
                    pending->kind == Intent::Kind::Rotate ? "rotate" : "rekey",
                    text::printable(pending->container));
    }

    // The current key, read without a mapping: a dry run reads it too.
    Key old_key = TRY([&]() -> Result<Key> {
        auto key = backend.read_payload(path, req.passphrase);
        if (!key) {
            return fail(key.error().context(fmt::format("open keyfile {}", path)));
        }
        return std::move(*key);
    }());

    if (pending) {
        if (pending->kind == Intent::Kind::Rotate) {
            const auto left = describe_rotation_left(backend, *pending);
            TRY(runner.change(
                fmt::format("finish or undo {}", describe_kind(*pending)),
                [&]() -> Result<void> {
                    LOG_WARN(k_target, "{} left: {}", describe_kind(*pending), listed(left));
                    const auto done = TRY(heal_rotation(backend, *pending, old_key.span()));
                    for (const auto& line : done) {
                        LOG_WARN(k_target, "{}: {}", describe_kind(*pending), line);
                    }
                    return clear_intent(setting.state_dir);
                },
                [&]() -> Result<void> {
                    LOG_WARN(k_target, "{} left: {}", describe_kind(*pending), listed(left));
                    return {};
                }));
        } else {
            return fail("{} is unfinished; run `vorlune-install keyfile rekey {}` first",
                        describe_kind(*pending), text::printable(pending->container));
        }
    }

    // The slot the current key opens on every named disk, and no other
    // LUKS device that it opens.
    std::vector<IntentDisk> planned;
    std::set<std::uint64_t> named;
    for (const auto& disk : disks) {
        const std::string shown = text::printable(disk);
        const DataDisk found = TRY(check_data_disk(backend, disk));
        named.insert(found.device_number);
        auto slot = backend.slot_of_key(disk, old_key.span());
        if (!slot) {
            return fail(slot.error().context(fmt::format("check {}", shown)));
        }
        if (!*slot) {
            return fail("check {}: no key slot of it opens with the current key of {}", shown,
                        path);
        }
        planned.push_back({.path = disk, .old_slot = **slot, .before = narrow(found.occupied)});
        TRY(signals::check());
    }
    TRY(check_unnamed(backend, req, named, setting.luks_devices, old_key.span()));

    Key new_key;
    TRY(runner.change({}, [&]() -> Result<void> {
        new_key = TRY(generate_key());
        Intent intent{.kind = Intent::Kind::Rotate, .container = path, .disks = planned};
        return write_intent(setting.state_dir, intent);
    }));

    std::vector<std::optional<std::uint8_t>> added(disks.size());
    for (std::size_t i = 0; i < disks.size(); ++i) {
        auto step =
            runner.change(fmt::format("add the new key to {} (authorised by the current key)",
                                      text::printable(disks[i])),
                          [&]() -> Result<void> {
                              TRY(signals::check());
                              added[i] =
                                  TRY(backend.add_key(disks[i], old_key.span(), new_key.span()));
                              return {};
                          });
        if (!step) {
            // An add cut short may have written its slot all the same.
            if (auto now = backend.data_disk(disks[i]); now && !added[i]) {
                if (auto extra = added_since(now->occupied, planned[i].before); !extra.empty()) {
                    added[i] = extra.front();
                }
            }
            bool clean = false;
            Error e = take_back(backend, disks, added, step.error(), clean);
            if (clean) {
                (void)clear_intent(setting.state_dir);
            }
            return std::unexpected(std::move(e));
        }
    }
    if (auto go_on = signals::check(); !go_on) {
        bool clean = false;
        Error e = take_back(backend, disks, added, go_on.error(), clean);
        if (clean) {
            (void)clear_intent(setting.state_dir);
        }
        return std::unexpected(std::move(e));
    }
    TRY(runner.change(
        fmt::format("overwrite {} payload with a fresh 32-byte key", text::lossy_utf8(path)),
        [&]() -> Result<void> {
            auto written = backend.write_payload(path, req.passphrase, new_key.span());
            if (!written) {
                return fail("{}; every disk keeps both keys, and the next `keyfile rotate` of {} "
                            "finishes or undoes the rotation",
                            written.error().message(), path);
            }
            return {};
        }));

    // From here on the container holds the new key. No signal stops the
    // removals part-way; a failed removal does not stop the others.
    std::vector<std::string> failed;
    for (std::size_t i = 0; i < disks.size(); ++i) {
        const std::string shown = text::printable(disks[i]);
        auto removed = runner.change(
            fmt::format("remove the current key (key slot {}) from {}", planned[i].old_slot, shown),
            [&]() { return backend.destroy_slot(disks[i], planned[i].old_slot); });
        if (!removed) {
            failed.push_back(fmt::format("{} ({})", shown, removed.error().message()));
        }
    }
    if (!failed.empty()) {
        return fail("the new key is in {} and opens every disk, but removing the old key failed "
                    "on {}; the next `keyfile rotate` of {} retires it",
                    path, listed(failed), path);
    }
    TRY(runner.change({}, [&] { return clear_intent(setting.state_dir); }));
    return outcome;
}

std::optional<std::string> unfinished_note(Backend& backend, const std::string& dir) {
    auto pending = read_intent(dir);
    if (!pending) {
        return fmt::format("{}; a key operation may be unfinished", pending.error().message());
    }
    if (!*pending) {
        return std::nullopt;
    }
    const Intent& intent = **pending;
    const std::string container = text::printable(intent.container);
    if (intent.kind == Intent::Kind::Rotate) {
        std::string disks;
        for (const auto& d : intent.disks) {
            disks += " --disk " + text::printable(d.path);
        }
        return fmt::format("{} is unfinished: {}; `vorlune-install keyfile rotate {}{} --confirm` "
                           "finishes or undoes it",
                           describe_kind(intent), listed(describe_rotation_left(backend, intent)),
                           container, disks);
    }
    std::string left;
    if (auto info = backend.header_info(intent.container); info) {
        const auto has = [&](std::uint8_t s) {
            return std::find(info->occupied.begin(), info->occupied.end(), s) !=
                   info->occupied.end();
        };
        left =
            fmt::format(": key slot {} {}, key slot {} (the retired secret) {}", intent.new_slot,
                        has(intent.new_slot) ? "holds the new secret" : "was never written",
                        intent.retire_slot, has(intent.retire_slot) ? "still in use" : "removed");
    }
    return fmt::format("{} is unfinished{}; `vorlune-install keyfile rekey {} --retire-slot {} "
                       "--new-slot {} --confirm` finishes it",
                       describe_kind(intent), left, container, intent.retire_slot, intent.new_slot);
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
