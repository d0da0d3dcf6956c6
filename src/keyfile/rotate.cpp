// Key rotation. The order is what keeps every disk openable: the new key is
// added to every disk first, then the container payload is rewritten, and only
// then is the old key removed from the disks.
#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "keyfile/container.hpp"
#include "keyfile/enroll.hpp"
#include "keyfile/secret.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/signals.hpp"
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
        return fail("open {} to read payload: {}", mapper, os_error_text(device.error().os_code()));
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
            return fail("read payload from {}: {}", mapper, os_error_text(errno));
        }
        if (n == 0) {
            return fail("read payload from {}: failed to fill whole buffer", mapper);
        }
        got += static_cast<std::size_t>(n);
    }
    return write_tmpfs_key(payload, dirs);
}

Result<void> rewrite_payload(const std::string& mapper, std::span<const std::uint8_t> key) {
    auto device = sys::open(mapper, O_WRONLY | O_CLOEXEC);
    if (!device) {
        return fail("open {} for payload rewrite: {}", mapper,
                    os_error_text(device.error().os_code()));
    }
    if (auto s = sys::lseek_set(device->get(), 0); !s) {
        return fail("seek {}: {}", mapper, os_error_text(s.error().os_code()));
    }
    std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    if (auto w = sys::write_all(device->get(), bytes); !w) {
        return fail("write payload to {}: {}", mapper, os_error_text(w.error().os_code()));
    }
    if (auto f = sys::fsync(device->get()); !f) {
        return fail("sync {}: {}", mapper, os_error_text(f.error().os_code()));
    }
    return {};
}

Result<void> rotate_inner(const std::vector<std::string>& disks, const std::string& old_key_file,
                          const std::string& mapper, const std::string& new_key_file,
                          std::span<const std::uint8_t> new_key) {
    const std::string old_text = text::lossy_utf8(old_key_file);
    const std::string new_text = text::lossy_utf8(new_key_file);
    for (const auto& disk : disks) {
        TRY(spawn_and_check({"luksAddKey", "--batch-mode", "--key-file", old_text, "--keyfile-size",
                             "32", "--new-keyfile-size", "32", text::lossy_utf8(disk), new_text},
                            std::nullopt));
    }
    TRY(signals::check()); // nothing changed yet that the disks depend on
    TRY(rewrite_payload(mapper, new_key));
    for (const auto& disk : disks) {
        TRY(spawn_and_check({"luksRemoveKey", "--batch-mode", "--keyfile-size", "32",
                             text::lossy_utf8(disk), old_text},
                            std::nullopt));
    }
    return {};
}

Result<RotateOutcome> keyfile_rotate(const RotateRequest& req) {
    FfiBackend backend;
    return keyfile_rotate_with_backend(backend, req, default_staging_dirs());
}

Result<RotateOutcome> keyfile_rotate_with_backend(Backend& backend, const RotateRequest& req,
                                                  std::span<const std::string> staging_dirs) {
    const std::string& path = req.path;
    const std::vector<std::string>& disks = req.disks;
    TRY(require_container(path));
    if (disks.empty()) {
        return fail("rotate needs at least one --disk to re-enroll");
    }
    RotateOutcome outcome{.path = path,
                          .disks_reenrolled = static_cast<std::uint32_t>(std::min<std::size_t>(
                              disks.size(), std::numeric_limits<std::uint32_t>::max())),
                          .dry_run = req.dry_run};
    if (req.dry_run) {
        for (const auto& disk : disks) {
            outcome.plan.push_back(fmt::format(
                "cryptsetup luksAddKey {} <new-key> --key-file <old-key>", text::lossy_utf8(disk)));
        }
        outcome.plan.push_back(
            fmt::format("overwrite {} payload with a fresh 32-byte key", text::lossy_utf8(path)));
        for (const auto& disk : disks) {
            outcome.plan.push_back(
                fmt::format("cryptsetup luksRemoveKey {} <old-key>", text::lossy_utf8(disk)));
        }
        return outcome;
    }

    // A signal from here on ends the process only after the work below has
    // unwound: the old key file deleted, the mapping closed, the new key file
    // deleted and the new key wiped, in this order.
    signals::DeferTermination deferred;
    Key new_key = TRY(generate_key());
    const StagedKey new_file(TRY(write_tmpfs_key(new_key.span(), staging_dirs)));
    const std::string name = unique_mapper_name();
    auto opened = open_with_backend(backend, path, req.passphrase, name);
    if (!opened) {
        return fail("open keyfile {}: {}", path, opened.error().message());
    }
    Defer closing([&] { close_mapping(name); });
    const StagedKey old_file(TRY(read_payload_to_tmpfs(opened->mapper_path, staging_dirs)));
    TRY(rotate_inner(disks, old_file.path(), opened->mapper_path, new_file.path(), new_key.span()));
    return outcome;
}

} // namespace vl::keyfile
