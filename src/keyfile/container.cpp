#include "keyfile/container.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keyfile/generate.hpp"
#include "keyfile/passphrase.hpp"
#include "util/defer.hpp"
#include "util/log.hpp"
#include "util/signals.hpp"
#include "util/sys.hpp"

namespace vl::keyfile {

namespace {

constexpr std::string_view k_target = "vorlune::keyfile::container";
constexpr std::uint8_t k_max_slot = 7;

bool occupied(const HeaderInfo& info, std::uint8_t slot) {
    return std::find(info.occupied.begin(), info.occupied.end(), slot) != info.occupied.end();
}

// Which file a run created, so that it removes that file and no other.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
};

// Removes `path` if it is still the file `id` names (a failed run cleans up
// after itself, and only after itself).
void remove_created(const std::string& path, const FileId& id) {
    struct stat st {};
    if (!id.known || ::lstat(path.c_str(), &st) != 0 || st.st_dev != id.dev ||
        st.st_ino != id.ino) {
        return;
    }
    if (::unlink(path.c_str()) != 0) {
        LOG_DEBUG(k_target, "remove {}: {}", path, os_error_text(errno));
    }
}

// Creates the container file exclusively with mode 0600 and sizes it; an
// existing path (even a dangling symbolic link) is never opened or truncated.
// `created` names the file as soon as it exists.
Result<void> create_file(const std::string& path, FileId& created) {
    if (path.find('\0') != std::string::npos) {
        // The system would see a shorter name than the one asked for.
        return std::unexpected(Error::io(EINVAL));
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            return fail("{} exists; refusing to overwrite", path);
        }
        return std::unexpected(Error::io(errno));
    }
    Fd file(fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        int code = errno;
        ::unlink(path.c_str()); // created exclusively a moment ago
        return std::unexpected(Error::io(code));
    }
    created = FileId{.dev = st.st_dev, .ino = st.st_ino, .known = true};
    // The umask may have taken bits away; the header must be private to root
    // in any case, and the library must be able to write it.
    TRY(sys::fchmod(file.get(), 0600));
    TRY(sys::ftruncate(file.get(), static_cast<off_t>(k_container_size)));
    TRY(file.close());
    return {};
}

// Writes a fresh payload through a bootstrap mapping, which is closed again on every path.
Result<void> seed_payload_bytes(Backend& backend, const std::string& path,
                                std::string_view passphrase) {
    Key payload = TRY(generate_key());
    // The name is visible to every local user (and in logs), so it comes from
    // randomness of its own rather than from the payload's bytes.
    std::string name;
    {
        Key randomness = TRY(generate_key());
        name = "vorlune-key-bootstrap-" + randomness.hex_prefix(4);
    }
    std::string mapper = TRY(backend.open(path, passphrase, name));
    auto written = [&]() -> Result<void> {
        auto device = sys::open(mapper, O_WRONLY | O_CLOEXEC);
        if (!device) {
            return fail(
                device.error().context(fmt::format("open mapper {} for payload seed", mapper)));
        }
        std::string_view bytes(reinterpret_cast<const char*>(payload.bytes.data()),
                               payload.bytes.size());
        if (auto w = sys::write_all(device->get(), bytes); !w) {
            return fail(w.error().context("write payload"));
        }
        (void)sys::fsync(device->get());
        return {};
    }();
    auto closed = backend.close(name);
    if (!written) {
        return written;
    }
    return closed;
}

} // namespace

FormatParams container_format_params() {
    return FormatParams{
        .cipher = "aes-xts-plain64", .kdf_hash = "sha512", .key_bits = 512, .iter_ms = 5000};
}

Result<CreateOutcome> create_default(const std::string& path) {
    SecretString secret = TRY(read_secret("keyfile"));
    FfiBackend backend;
    auto outcome = create_with_backend(backend, path, secret.view());
    secret.wipe();
    return outcome;
}

Result<CreateOutcome> create_with_backend(Backend& backend, const std::string& path,
                                          std::string_view passphrase) {
    if (passphrase.empty()) {
        return fail("passphrase must not be empty");
    }
    struct stat st {};
    if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0) {
        return fail("{} exists; refusing to overwrite", path);
    }
    // A signal ends the process only after a file this run created is removed.
    signals::DeferTermination deferred;
    FileId created;
    // A run that fails after creating the file removes it, so that a retry is
    // not refused by what the failure left behind.
    Defer remove([&] { remove_created(path, created); });
    TRY(create_file(path, created));
    TRY(signals::check());
    FormatParams params = container_format_params();
    std::uint8_t slot = TRY(backend.format_and_add_first_key(path, params, passphrase));
    TRY(signals::check());
    TRY(seed_payload_bytes(backend, path, passphrase));
    TRY(signals::check());
    remove.disarm();
    LOG_DEBUG(k_target, "created container {}", path);
    return CreateOutcome{
        .path = path,
        .size_bytes = k_container_size,
        .luks_version = crypt::LuksVersion::Luks1,
        .cipher = params.cipher,
        .key_bits = params.key_bits,
        .kdf_hash = params.kdf_hash,
        .iter_ms = params.iter_ms,
        .slot_used = slot,
    };
}

Result<AddRecoveryOutcome> add_recovery(const std::string& path, std::uint8_t slot) {
    FfiBackend backend;
    return add_recovery_with_backend(backend, path, slot);
}

Result<AddRecoveryOutcome> enroll_automation(const std::string& path) {
    FfiBackend backend;
    return enroll_automation_with_backend(backend, path);
}

Result<PasswdOutcome> passwd(const std::string& path, std::uint8_t slot) {
    FfiBackend backend;
    return passwd_with_backend(backend, path, slot);
}

Result<AddRecoveryOutcome> add_recovery_with_backend(Backend& backend, const std::string& path,
                                                     std::uint8_t slot) {
    SecretString existing = TRY(read_secret("existing"));
    SecretString recovery = TRY(prompt_passphrase_confirm_named("recovery"));
    if (recovery.empty()) {
        return fail("recovery passphrase must not be empty");
    }
    if (slot == k_daily_slot) {
        return fail("slot 0 is reserved for the daily passphrase; pick 1-7");
    }
    TRY(backend.add_recovery_passphrase(path, existing.view(), recovery.view(), slot));
    return AddRecoveryOutcome{.path = path, .slot = slot};
}

Result<AddRecoveryOutcome> enroll_automation_with_backend(Backend& backend,
                                                          const std::string& path) {
    SecretString existing = TRY(read_secret("existing (daily or recovery)"));
    SecretString automation = TRY(prompt_passphrase_confirm_named("automation"));
    if (automation.empty()) {
        return fail("recovery passphrase must not be empty");
    }
    TRY(backend.add_recovery_passphrase(path, existing.view(), automation.view(),
                                        k_automation_slot));
    return AddRecoveryOutcome{.path = path, .slot = k_automation_slot};
}

Result<PasswdOutcome> passwd_with_backend(Backend& backend, const std::string& path,
                                          std::uint8_t slot) {
    SecretString existing = TRY(read_secret("existing"));
    SecretString fresh = TRY(prompt_passphrase_confirm_named("new"));
    if (fresh.empty()) {
        return fail("new passphrase must not be empty");
    }
    if (slot > k_max_slot) {
        return fail("slot must be 0-7");
    }
    std::uint8_t reported =
        TRY(backend.change_passphrase(path, existing.view(), fresh.view(), slot));
    return PasswdOutcome{.path = path, .slot = reported};
}

namespace {

// The changes of a rekey, once every check has passed.
Result<void> replace_slot(Backend& backend, const RekeyRequest& req, std::string_view current,
                          std::string_view new_secret) {
    const std::string& path = req.path;
    const std::uint8_t retire = req.retire;
    const std::uint8_t new_slot = req.new_slot;
    // A signal ends the process only after the added slot is undone again.
    signals::DeferTermination deferred;
    TRY(backend.add_recovery_passphrase(path, current, new_secret, new_slot));
    // Until the old slot is touched, a failure takes the added slot out again,
    // so that the container is as before and a retry finds the slot free.
    auto undo = [&](Error e) -> std::unexpected<Error> {
        if (auto undone = backend.destroy_slot(path, new_slot); !undone) {
            return fail("{}; undoing slot {} failed too: {}", e.message(), new_slot,
                        undone.error().message());
        }
        return std::unexpected(std::move(e));
    };
    if (auto go_on = signals::check(); !go_on) {
        return undo(go_on.error());
    }
    std::string name;
    {
        auto randomness = generate_key();
        if (!randomness) {
            return undo(randomness.error());
        }
        name = "vorlune-rekey-verify-" + randomness->hex_prefix(4);
        randomness->wipe();
    }
    if (auto opened = backend.open(path, new_secret, name); !opened) {
        return undo(Error::other(
            fmt::format("new secret failed to open the container after enrollment ({}); slot {} "
                        "left intact",
                        opened.error().message(), retire)));
    }
    if (auto closed = backend.close(name); !closed) {
        return undo(closed.error());
    }
    if (auto go_on = signals::check(); !go_on) {
        return undo(go_on.error());
    }
    // A failed destroy may have wiped part of the old slot: the verified new
    // slot stays, so that the container keeps a working secret.
    TRY(backend.destroy_slot(path, retire));
    LOG_DEBUG(k_target, "rekeyed {}: slot {} replaced by slot {}", path, retire, new_slot);
    return {};
}

} // namespace

Result<RekeyOutcome> rekey(const RekeyRequest& req, process::Runner& runner) {
    FfiBackend backend;
    // A dry run asks for the same secrets: it checks them as the real run does.
    SecretString current = TRY(read_secret("current (slot being retired)"));
    SecretString fresh = TRY(prompt_passphrase_confirm_named("new secret"));
    return rekey_with_backend(backend, req, current.view(), fresh.view(), runner);
}

Result<RekeyOutcome> rekey_with_backend(Backend& backend, const RekeyRequest& req,
                                        std::string_view current, std::string_view new_secret,
                                        process::Runner& runner) {
    const std::string& path = req.path;
    const std::uint8_t retire = req.retire;
    const std::uint8_t new_slot = req.new_slot;
    if (retire > k_max_slot || new_slot > k_max_slot) {
        return fail("slots must be 0-7");
    }
    if (retire == new_slot) {
        return fail("new slot must differ from the slot being retired (rekey adds-then-wipes; "
                    "use `passwd` to change a slot in place)");
    }
    HeaderInfo info = TRY(backend.header_info(path));
    if (!occupied(info, retire)) {
        return fail("slot {} is not enrolled; nothing to retire", retire);
    }
    if (occupied(info, new_slot)) {
        return fail("target slot {} is already occupied; pick a free slot", new_slot);
    }
    if (new_secret.empty()) {
        return fail("new secret must not be empty");
    }
    // The addition is authorised by the current secret: it must open the
    // container, which is checked without activating anything.
    if (auto opens = backend.verify(path, current); !opens) {
        return fail(
            opens.error().context(fmt::format("the current secret does not open {}", path)));
    }
    RekeyOutcome outcome{.path = path, .new_slot = new_slot, .retired_slot = retire};
    TRY(runner.change({}, [&] { return replace_slot(backend, req, current, new_secret); }));
    return outcome;
}

Result<OpenedContainer> open_with_backend(Backend& backend, const std::string& path,
                                          std::string_view passphrase, const std::string& name) {
    std::string mapper = TRY(backend.open(path, passphrase, name));
    return OpenedContainer{
        .path = path, .name = name, .mapper_path = std::move(mapper), .payload_len = k_payload_len};
}

} // namespace vl::keyfile
