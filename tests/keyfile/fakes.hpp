// Test doubles for the keyfile code: a LUKS backend kept in memory whose
// mapping is a plain file, and standard input replaced by given bytes
// (support/stdin_feed.hpp).
#pragma once

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "keyfile/backend.hpp"
#include "support/stdin_feed.hpp"

namespace vl::test {

// A backend that models key slots as passphrases in memory. `open` hands out
// `mapping_path` (a plain file of the test's own) instead of a device.
class FakeBackend : public keyfile::Backend {
  public:
    std::map<std::uint8_t, std::string> slots;
    std::string mapping_path;
    // One line per call: "format", "open {name}", "close {name}", "add {slot}",
    // "change {slot}", "destroy {slot}", "header".
    std::vector<std::string> calls;
    std::vector<std::string> open_names;
    // The passphrases `open` was given (test data only).
    std::vector<std::string> open_secrets;
    // Forced failures, returned instead of doing the operation.
    std::optional<Error> fail_format, fail_open, fail_close, fail_add, fail_destroy, fail_header;

    static Error refused(std::string_view prefix) {
        return Error::cryptsetup(
            fmt::format("{}: IO error occurred: Operation not permitted (os error 1)", prefix));
    }

    bool opens(std::string_view pass) const {
        for (const auto& [slot, p] : slots) {
            if (p == pass) {
                return true;
            }
        }
        return false;
    }

    Result<std::uint8_t> format_and_add_first_key(const std::string&,
                                                  const keyfile::FormatParams& p,
                                                  std::string_view pass) override {
        calls.push_back("format");
        format_params = p;
        if (fail_format) {
            return std::unexpected(*fail_format);
        }
        slots = {{0, std::string(pass)}};
        return 0;
    }
    Result<std::string> open(const std::string&, std::string_view pass,
                             const std::string& name) override {
        calls.push_back("open " + name);
        open_names.push_back(name);
        open_secrets.emplace_back(pass);
        if (fail_open) {
            return std::unexpected(*fail_open);
        }
        if (!opens(pass)) {
            return std::unexpected(refused("activate"));
        }
        return mapping_path;
    }
    Result<void> close(const std::string& name) override {
        calls.push_back("close " + name);
        if (fail_close) {
            return std::unexpected(*fail_close);
        }
        return {};
    }
    Result<void> add_recovery_passphrase(const std::string&, std::string_view existing,
                                         std::string_view fresh, std::uint8_t slot) override {
        calls.push_back(fmt::format("add {}", slot));
        if (fail_add) {
            return std::unexpected(*fail_add);
        }
        if (slots.contains(slot) || !opens(existing)) {
            return std::unexpected(refused(fmt::format("add recovery slot {}", slot)));
        }
        slots[slot] = std::string(fresh);
        return {};
    }
    Result<std::uint8_t> change_passphrase(const std::string&, std::string_view old,
                                           std::string_view fresh, std::uint8_t slot) override {
        calls.push_back(fmt::format("change {}", slot));
        if (!slots.contains(slot) || slots[slot] != old) {
            return std::unexpected(refused(fmt::format("change slot {}", slot)));
        }
        slots[slot] = std::string(fresh);
        return slot;
    }
    Result<void> destroy_slot(const std::string&, std::uint8_t slot) override {
        calls.push_back(fmt::format("destroy {}", slot));
        if (fail_destroy) {
            return std::unexpected(*fail_destroy);
        }
        slots.erase(slot);
        return {};
    }
    Result<keyfile::HeaderInfo> header_info(const std::string&) override {
        calls.push_back("header");
        if (fail_header) {
            return std::unexpected(*fail_header);
        }
        keyfile::HeaderInfo info;
        info.uuid = "0b3c5a7e-2f4d-4e6a-9c1b-3d5e7f9a1b2c";
        for (const auto& [slot, p] : slots) {
            info.occupied.push_back(slot);
        }
        return info;
    }

    // What key_slot_of answers for a data disk, in order (the last answer
    // repeats); a disk not listed opens with any key in slot 1. Each call is
    // noted as "slot-of {disk} {first 4 bytes of the key file}" in `calls`.
    using SlotAnswer = Result<std::optional<std::uint8_t>>;
    std::map<std::string, std::deque<SlotAnswer>> disk_slots;
    SlotAnswer key_slot_of(const std::string& device, const std::string& key_file) override {
        std::ifstream in(key_file, std::ios::binary);
        std::string head(4, '\0');
        in.read(head.data(), 4);
        head.resize(static_cast<std::size_t>(in.gcount()));
        calls.push_back(fmt::format("slot-of {} {}", device, head));
        auto it = disk_slots.find(device);
        if (it == disk_slots.end() || it->second.empty()) {
            return std::optional<std::uint8_t>(1);
        }
        SlotAnswer answer = it->second.front();
        if (it->second.size() > 1) {
            it->second.pop_front();
        }
        return answer;
    }

    // Data disks by path, with the passphrases their slots open with. A disk
    // not listed is a LUKS1 block device with slot 0 taken that opens with
    // any passphrase, its device number drawn from its path.
    struct FakeDisk {
        keyfile::DataDisk disk;
        std::vector<std::string> passphrases = {};
    };
    std::map<std::string, FakeDisk> disks;

    static keyfile::DataDisk luks_disk(std::uint64_t number, std::vector<std::uint32_t> occupied) {
        return {.exists = true,
                .block_device = true,
                .device_number = number,
                .luks = true,
                .slot_count = 8,
                .occupied = std::move(occupied)};
    }

    // Checks a data disk's passphrase (a path under /dev/ that `disks` does
    // not list opens with any), or else the container's, as `open` does
    // (`fail_open` aside).
    Result<std::uint8_t> verify(const std::string& path, std::string_view pass) override {
        calls.push_back("verify " + path);
        if (auto it = disks.find(path); it != disks.end()) {
            const auto& known = it->second.passphrases;
            if (std::find(known.begin(), known.end(), pass) == known.end()) {
                return std::unexpected(refused("activate"));
            }
            return 0;
        }
        if (path.starts_with("/dev/")) {
            return 0;
        }
        for (const auto& [slot, p] : slots) {
            if (p == pass) {
                return slot;
            }
        }
        return std::unexpected(refused("activate"));
    }

    Result<keyfile::DataDisk> data_disk(const std::string& device) override {
        calls.push_back("disk " + device);
        if (auto it = disks.find(device); it != disks.end()) {
            return it->second.disk;
        }
        return luks_disk(std::hash<std::string>{}(device), {0});
    }

    keyfile::FormatParams format_params;
};

} // namespace vl::test
