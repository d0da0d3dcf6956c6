/*
 * Enrolls a keyfile container's payload into LUKS data disks by running the cryptsetup program. An
 * enrollment runs check_enrollment, defers termination signals, unlocks the container as a fresh
 * mapping through the runner, builds a luksFormat or luksAddKey call that reads the key from that
 * mapping, runs it and always closes the mapping afterwards. A planning runner opens nothing, so
 * the call names a placeholder and no close is run. The same file also holds the cryptsetup
 * runner, the random mapper names and the exclusive staging of key files in tmpfs directories,
 * which key rotation uses as well.
 */
#include "keyfile/enroll.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "keyfile/container.hpp"
#include "keyfile/enroll_testing.hpp"
#include "util/dir.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/runner.hpp"
#include "util/signals.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace vl::keyfile {

namespace {

constexpr std::string_view k_target = k_enroll_log_target;
constexpr std::string_view k_program = "cryptsetup";
constexpr std::string_view k_mapper_prefix = "vorlune-enroll-";
constexpr std::string_view k_staged_prefix = "vorlune-newkey-";

// Creates `path` exclusively (a planted file or link makes this fail), writes
// the key, and leaves it readable by its owner only. A partial file is removed.
bool stage_at(const std::string& path, std::span<const std::uint8_t> key) {
    // O_EXCL with O_NOFOLLOW makes the open fail on any existing entry, a symlink included, so the
    // key is never written into a file someone else prepared; mode 0400 still allows this write
    // because the descriptor was opened for writing at creation.
    int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    if (raw < 0) {
        LOG_DEBUG(k_target, "cannot stage key at {}: {}", path, os_error_text(errno));
        return false;
    }
    Fd file(raw);
    std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    bool ok = sys::write_all(file.get(), bytes).has_value();
    // The umask may have taken the owner's read bit; nothing more is ever granted.
    (void)sys::fchmod(file.get(), 0400);
    // A failed close can mean the data never reached the file, so it counts as a failure just like
    // a short write, and either one removes the file.
    ok = file.close().has_value() && ok;
    if (!ok) {
        ::unlink(path.c_str());
    }
    return ok;
}

} // namespace

std::string render_text(const EnrollOutcome& o) {
    std::string s = fmt::format("enrolled keyfile {} into {}", o.keyfile, o.disk);
    if (o.slot) {
        s += fmt::format(" (slot {})", *o.slot);
    }
    if (o.formatted) {
        s += " [fresh luksFormat]";
    }
    s += output::dry_run_suffix(o.dry_run);
    return s;
}

Json to_json(const EnrollOutcome& o) {
    Json j = Json::object();
    j["disk"] = o.disk;
    j["keyfile"] = o.keyfile;
    j["slot"] = output::or_null(o.slot);
    j["formatted"] = o.formatted;
    j["dry_run"] = o.dry_run;
    return j;
}

const std::vector<std::string>& default_staging_dirs() {
    static const std::vector<std::string> dirs{"/run", "/dev/shm", "/tmp"};
    return dirs;
}

// A start failure returns an error with signaled left false; a run that ends badly carries the
// exit status's signaled flag, so callers can tell a program killed midway from one that refused.
CryptsetupRun run_cryptsetup(process::Runner& runner, const CryptsetupCall& call) {
    process::Command cmd;
    cmd.argv.reserve(call.args.size() + 1);
    cmd.argv.emplace_back(k_program);
    cmd.argv.insert(cmd.argv.end(), call.args.begin(), call.args.end());
    // With input the bytes are piped in, for example the disk passphrase that luksAddKey reads
    // from "-"; without input cryptsetup shares the terminal so it can prompt.
    if (call.input) {
        cmd.in = process::Input::Bytes;
        cmd.input = *call.input;
    } else {
        cmd.in = process::Input::Inherit;
    }
    cmd.forward_signals = call.forward_signals;
    cmd.log_target = k_target;
    cmd.planned_as = call.planned_as;
    const process::Wording wording{.name = process::Wording::Name::ProgramAndArgs};
    auto ran = runner.run(cmd);
    if (!ran) {
        return {std::unexpected(process::describe_failure(cmd.argv, ran.error(), wording))};
    }
    if (!ran->success()) {
        return {std::unexpected(process::describe_failure(cmd.argv, *ran, wording)),
                ran->status.signaled};
    }
    return {};
}

void close_mapping(process::Runner& runner, const std::string& name) {
    // Output is inherited and the result is dropped: a close that fails must not hide the error of
    // the cryptsetup run that came before it.
    process::Command cmd({std::string(k_program), "luksClose", name});
    cmd.in = process::Input::Inherit;
    cmd.out = process::Output::Inherit;
    cmd.err = process::Output::Inherit;
    cmd.forward_signals = false; // the mapping must close even while the process is stopping
    (void)process::run_checked(runner, cmd, {.log_target = k_target});
}

std::string unique_mapper_name_from(const RandomFill& fill) {
    // 8 random bytes give 16 hex characters; if the random source fails, the process id still
    // keeps names apart between concurrent runs.
    std::array<std::uint8_t, 8> bytes{};
    if (fill(bytes)) {
        return std::string(k_mapper_prefix) + text::hex_lower(bytes);
    }
    return fmt::format("{}pid{}", k_mapper_prefix, ::getpid());
}

std::string unique_mapper_name() {
    return unique_mapper_name_from([](std::span<std::uint8_t> out) { return fill_random(out); });
}

Result<std::string> write_tmpfs_key(std::span<const std::uint8_t> key,
                                    std::span<const std::string> dirs) {
    // The random part of a mapper name is reused: "vorlune-enroll-" plus hex becomes
    // "vorlune-newkey-" plus the same hex, or "vorlune-newkey-pid1234" on the fallback path.
    std::string name =
        std::string(k_staged_prefix) + unique_mapper_name().substr(k_mapper_prefix.size());
    return write_tmpfs_key_named(key, dirs, name);
}

Result<std::string> write_tmpfs_key_named(std::span<const std::uint8_t> key,
                                          std::span<const std::string> dirs,
                                          const std::string& name) {
    // Entries that are not directories are skipped, and a directory where staging fails (not
    // writable, name taken) passes on to the next one; the first success wins.
    for (const auto& dir : dirs) {
        if (!dir::is_directory(dir)) {
            continue;
        }
        std::string path = dir + "/" + name;
        if (stage_at(path, key)) {
            return path;
        }
    }
    return fail("no writable tmpfs dir (/run, /dev/shm, /tmp) for the new key");
}

Result<void> require_container(const std::string& path) {
    struct stat st {};
    // An embedded NUL would cut the path that stat sees, so such a path is reported as missing
    // rather than checked under a shorter name.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
        return fail("keyfile container {} does not exist", path);
    }
    return {};
}

Result<DataDisk> check_data_disk(Backend& backend, const std::string& disk) {
    // The printable form goes into every message, so odd bytes in the disk argument cannot garble
    // the output.
    const std::string shown = text::printable(disk);
    DataDisk found = TRY(backend.data_disk(disk));
    if (!found.exists) {
        return fail("{} does not exist", shown);
    }
    if (!found.block_device) {
        return fail("{} is not a block device", shown);
    }
    return found;
}

Result<std::optional<std::string>> unlock_container(process::Runner& runner, Backend& backend,
                                                    const std::string& path,
                                                    std::string_view passphrase,
                                                    const std::string& name) {
    std::optional<std::string> mapper;
    // The real action opens the container as mapping `name` and records its path; the check only
    // verifies the passphrase, so a plan leaves `mapper` empty and returns none.
    const auto open = [&]() -> Result<void> {
        auto opened = open_with_backend(backend, path, passphrase, name);
        if (!opened) {
            return fail(opened.error().context(fmt::format("open keyfile {}", path)));
        }
        mapper = text::lossy_utf8(opened->mapper_path);
        return {};
    };
    const auto check = [&]() -> Result<void> {
        if (auto checked = backend.verify(path, passphrase); !checked) {
            return fail(checked.error().context(fmt::format("open keyfile {}", path)));
        }
        return {};
    };
    TRY(runner.change({}, open, check));
    return mapper;
}

Result<void> check_enrollment(Backend& backend, const EnrollRequest& req) {
    // This precondition makes the later dereference of `existing` safe on every path that does not
    // init.
    if (!req.init && !req.existing) {
        return fail("an existing disk passphrase is required unless --init is set");
    }
    TRY(require_container(req.keyfile));
    const std::string shown = text::printable(req.disk);
    const DataDisk disk = TRY(check_data_disk(backend, req.disk));
    if (req.init) {
        if (disk.luks) {
            return fail("{} already holds a LUKS header; refusing to format it (without --init "
                        "the key is added to it)",
                        shown);
        }
        return {};
    }
    if (!disk.luks) {
        return fail("{} holds no LUKS header; pass --init to format it", shown);
    }
    const auto taken = [&](std::uint32_t slot) {
        return std::find(disk.occupied.begin(), disk.occupied.end(), slot) != disk.occupied.end();
    };
    // The range is checked before occupancy so that an out-of-range slot gets its own message;
    // with slot_count 8, asking for slot 8 reports "its slots are 0-7".
    if (req.slot && *req.slot >= disk.slot_count) {
        return fail("{} has no key slot {} (its slots are 0-{})", shown, *req.slot,
                    disk.slot_count == 0 ? 0 : disk.slot_count - 1);
    }
    if (req.slot && taken(*req.slot)) {
        return fail("key slot {} of {} is in use; pick a free one, or leave out --slot", *req.slot,
                    shown);
    }
    // With no slot asked for, cryptsetup picks one, so only a completely full table is refused,
    // for example 8 occupied out of 8.
    if (!req.slot && disk.occupied.size() >= disk.slot_count) {
        return fail("every key slot of {} is in use", shown);
    }
    // The existing passphrase is tried last, after the cheaper checks, so a wrong passphrase is
    // reported before any change in both dry runs and real runs.
    if (auto opens = backend.verify(req.disk, *req.existing); !opens) {
        return fail(opens.error().context(fmt::format("check {}", shown)));
    }
    return {};
}

Result<EnrollOutcome> keyfile_enroll(const EnrollRequest& req, process::Runner& runner) {
    FfiBackend backend;
    return keyfile_enroll_with_backend(backend, req, runner);
}

Result<EnrollOutcome> keyfile_enroll_with_backend(Backend& backend, const EnrollRequest& req,
                                                  process::Runner& runner) {
    const bool init = req.init;
    const auto& slot = req.slot;
    const std::string& keyfile = req.keyfile;
    // The dry run makes every check of the real run before its first change.
    TRY(check_enrollment(backend, req));
    const std::string disk_text = text::lossy_utf8(req.disk);
    if (init && slot) {
        LOG_WARN(k_target,
                 "--slot {} has no effect with --init: luksFormat puts the keyfile in slot 0",
                 *slot);
    }
    // Data disks get the container's own format parameters.
    const FormatParams params = container_format_params();
    EnrollOutcome outcome{.disk = req.disk, .keyfile = keyfile, .slot = slot, .formatted = init};

    // A signal from here on ends the process only after the mapping is closed.
    signals::DeferTermination deferred;
    const std::string name = unique_mapper_name();
    const std::optional<std::string> mapper =
        TRY(unlock_container(runner, backend, keyfile, req.keyfile_passphrase, name));
    // The plan names the mapping that a dry run does not open.
    const std::string key_file = mapper.value_or("<keyfile-mapper>");
    CryptsetupCall call;
    if (init) {
        // The key is read from the opened container mapping, limited to its first 32 bytes, so the
        // payload itself never lands in a file.
        call.args = {
            "luksFormat", "--batch-mode",  "--type",         "luks1",
            "--cipher",   params.cipher,   "--key-size",     std::to_string(params.key_bits),
            "--hash",     params.kdf_hash, "--iter-time",    std::to_string(params.iter_ms),
            "--key-file", key_file,        "--keyfile-size", "32",
            disk_text};
        call.planned_as =
            fmt::format("cryptsetup luksFormat --type luks1 --cipher {} --key-size {} --hash {} "
                        "--iter-time {} --key-file <keyfile-mapper> --keyfile-size 32 {}",
                        params.cipher, params.key_bits, params.kdf_hash, params.iter_ms, disk_text);
    } else {
        // "--key-file -" takes the existing passphrase from standard input (call.input below); the
        // new key is the mapper path given after the disk and is cut to 32 bytes.
        call.args = {"luksAddKey", "--batch-mode", "--key-file", "-", "--keyfile-size", "0"};
        if (slot) {
            call.args.insert(call.args.end(), {"--key-slot", std::to_string(*slot)});
        }
        call.args.insert(call.args.end(), {"--new-keyfile-size", "32", disk_text, key_file});
        // Set only when not init, where check_enrollment has already required `existing`.
        call.input = *req.existing;
        std::string slot_part = slot ? fmt::format("--key-slot {} ", *slot) : std::string();
        call.planned_as = fmt::format("cryptsetup luksAddKey {} {} <new-key=keyfile-mapper>",
                                      slot_part, disk_text);
    }
    // The mapping is closed before the result is looked at, so it is closed on failure too; only a
    // real run opened one.
    const Result<void> ran = run_cryptsetup(runner, call).result;
    if (mapper) {
        close_mapping(runner, name);
    }
    if (!ran) {
        return std::unexpected(ran.error());
    }
    // Only a real run (mapper set) rewrites the slot; a dry run keeps the operator's number in its
    // outcome.
    if (init && slot && mapper) {
        // The format that ran put the payload into slot 0 whatever was asked
        // for; a plan keeps the slot as the operator named it.
        outcome.slot = 0;
    }
    return outcome;
}

} // namespace vl::keyfile
