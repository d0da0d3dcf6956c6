#include "keyfile/backend.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <libcryptsetup.h>
#include <sys/stat.h>

#include "crypt/library.hpp"
#include "keyfile/passphrase.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vl::keyfile {

namespace {

constexpr std::string_view k_target = "vorlune::keyfile::backend";
// How long one key derivation of a container slot takes, in seconds (the
// container's slots are made with 5000 ms of iteration time).
constexpr int k_derivation_s = 5;
constexpr int k_slots = 8;

// A failure of the library call named by `prefix` ("" for none) returning `code`.
Error library_error(std::string_view prefix, int code) {
    if (prefix.empty()) {
        return Error::cryptsetup(crypt::failure_text(code));
    }
    return Error::cryptsetup(fmt::format("{}: {}", prefix, crypt::failure_text(code)));
}

// A failure of the call named by `prefix` whose cause is known and said in words.
Error worded(std::string_view prefix, std::string_view cause) {
    if (prefix.empty()) {
        return Error::cryptsetup(std::string(cause));
    }
    return Error::cryptsetup(fmt::format("{}: {}", prefix, cause));
}

bool device_mapper_present() {
    std::ifstream misc("/proc/misc");
    std::string line;
    while (std::getline(misc, line)) {
        if (line.find("device-mapper") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// `s` as a C string for the library: UTF-8 without NUL bytes, or the
// conversion failure (the library is then never called).
Result<std::string> to_c_text(const std::string& s) {
    if (auto bad = text::check_utf8(s)) {
        return std::unexpected(Error::cryptsetup("Utf8 error occurred: " + bad->describe()));
    }
    if (auto pos = s.find('\0'); pos != std::string::npos) {
        return std::unexpected(Error::cryptsetup(fmt::format(
            "Null error occurred: nul byte found in provided data at position: {}", pos)));
    }
    return s;
}

// Never a null pointer, so that an empty passphrase is handed over as "" of length 0.
const char* secret_ptr(std::string_view s) {
    return s.empty() ? "" : s.data();
}

// One library context, freed on every path.
class Context {
  public:
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() {
        if (m_cd != nullptr) {
            crypt::Guard g;
            crypt_free(m_cd);
        }
    }
    crypt_device* get() const { return m_cd; }
    crypt_device** out() { return &m_cd; }

  private:
    crypt_device* m_cd = nullptr;
};

// crypt_init on `path` (failure: the bare text).
Result<void> init_path(Context& cd, const std::string& path) {
    auto c_path = TRY(to_c_text(path));
    int r;
    {
        crypt::Guard g;
        r = crypt_init(cd.out(), c_path.c_str());
    }
    if (r < 0) {
        struct stat st {};
        if (::stat(c_path.c_str(), &st) != 0 && errno == ENOENT) {
            // The library calls that "Block device required".
            return std::unexpected(worded("", fmt::format("{} does not exist", path)));
        }
        return std::unexpected(library_error("", r));
    }
    return {};
}

// crypt_init and crypt_load of whatever LUKS version the header has.
Result<void> init_and_load(Context& cd, const std::string& path) {
    TRY(init_path(cd, path));
    int r;
    {
        crypt::Guard g;
        r = crypt_load(cd.get(), nullptr, nullptr);
    }
    if (r == -EINVAL) {
        return std::unexpected(worded("load", fmt::format("{} is not a LUKS device", path)));
    }
    if (r < 0) {
        return std::unexpected(library_error("load", r));
    }
    return {};
}

bool slot_active(const crypt::Guard& /*held*/, crypt_device* cd, int slot) {
    crypt_keyslot_info state = crypt_keyslot_status(cd, slot);
    return state == CRYPT_SLOT_ACTIVE || state == CRYPT_SLOT_ACTIVE_LAST;
}

// How many key derivations a call makes: `fixed` of its own and, when it
// tries the active slots in turn until one opens, one to all of those.
struct Derivations {
    int fixed = 0;
    bool tries_slots = false;
};

// Tells a person at a terminal how long the derivations of a call take.
void announce(const crypt::Guard& held, crypt_device* cd, Derivations d) {
    int least = d.fixed;
    int most = d.fixed;
    if (d.tries_slots) {
        int active = 0;
        for (int slot = 0; slot < k_slots; ++slot) {
            active += slot_active(held, cd, slot) ? 1 : 0;
        }
        least += 1;
        most += std::max(active, 1);
    }
    if (most == 0) {
        return;
    }
    tell_on_terminal(least == most
                         ? fmt::format("deriving the key, about {} s…", least * k_derivation_s)
                         : fmt::format("deriving the key, about {}–{} s…", least * k_derivation_s,
                                       most * k_derivation_s));
}

// Loads the header at `path` and makes the library call `call` on it under
// the lock, after telling how long its derivations `d` take; a negative return
// is worded by `word` (context, return code).
template <class Call, class Word>
Result<int> call_loaded(const std::string& path, Derivations d, Call&& call, Word&& word) {
    Context cd;
    TRY(init_and_load(cd, path));
    int r;
    {
        crypt::Guard g;
        announce(g, cd.get(), d);
        r = call(cd.get());
        if (r < 0) {
            return std::unexpected(word(g, cd.get(), r));
        }
    }
    return r;
}

// The fewest PBKDF2 iterations a LUKS1 key slot takes.
constexpr std::uint32_t k_minimal_iterations = 1000;

// Makes the next slot of `cd` (and the volume key digest of a format) with
// the fewest iterations and without the library's timing benchmark, for a
// test backend. `hash` is the header's. Called with the lock held.
int use_minimal_kdf(crypt_device* cd, const char* hash) {
    crypt_pbkdf_type kdf{};
    kdf.type = CRYPT_KDF_PBKDF2;
    kdf.hash = hash;
    kdf.iterations = k_minimal_iterations;
    kdf.flags = CRYPT_PBKDF_NO_BENCHMARK;
    return crypt_set_pbkdf_type(cd, &kdf);
}

// The same for a loaded header, whose hash the library knows.
int use_minimal_kdf(crypt_device* cd) {
    const crypt_pbkdf_type* loaded = crypt_get_pbkdf_type(cd);
    return loaded == nullptr ? -EINVAL : use_minimal_kdf(cd, loaded->hash);
}

// What the debug line of a slot-making call adds for a test backend.
std::string minimal_kdf_text(bool minimal) {
    return minimal ? fmt::format(" ({} iterations)", k_minimal_iterations) : std::string();
}

std::uint8_t slot_or(int r, std::uint8_t fallback) {
    return r >= 0 && r < 256 ? static_cast<std::uint8_t>(r) : fallback;
}

std::string no_slot_opens(const std::string& path) {
    return fmt::format("no key slot of {} opens with this passphrase", path);
}

} // namespace

Result<std::uint8_t> FfiBackend::format_and_add_first_key(const std::string& path,
                                                          const FormatParams& params,
                                                          std::string_view passphrase) {
    LOG_DEBUG(k_target, "format {} as LUKS1 ({}, {} bits, {}, {} ms){}", path, params.cipher,
              params.key_bits, params.kdf_hash, params.iter_ms, minimal_kdf_text(m_minimal_kdf));
    Context cd;
    TRY(init_path(cd, path));
    std::string cipher = params.cipher;
    std::string mode = "xts-plain64";
    if (auto dash = params.cipher.find('-'); dash != std::string::npos) {
        cipher = params.cipher.substr(0, dash);
        mode = params.cipher.substr(dash + 1);
    }
    crypt_params_luks1 luks1{};
    luks1.hash = params.kdf_hash.c_str();
    luks1.data_alignment = 0;
    luks1.data_device = nullptr;
    int r;
    {
        crypt::Guard g;
        tell_on_terminal(fmt::format("deriving the key, about {} s…",
                                     std::max<std::uint32_t>(params.iter_ms / 1000, 1)));
        if (m_minimal_kdf) {
            r = use_minimal_kdf(cd.get(), luks1.hash);
        } else {
            crypt_set_iteration_time(cd.get(), params.iter_ms);
            r = 0;
        }
        if (r >= 0) {
            r = crypt_format(cd.get(), CRYPT_LUKS1, cipher.c_str(), mode.c_str(), nullptr, nullptr,
                             params.key_bits / 8, &luks1);
        }
    }
    if (r < 0) {
        return std::unexpected(library_error("format", r));
    }
    {
        crypt::Guard g;
        r = crypt_keyslot_add_by_key(cd.get(), 0, nullptr, 0, secret_ptr(passphrase),
                                     passphrase.size(), 0);
    }
    if (r < 0) {
        return std::unexpected(library_error("add slot 0", r));
    }
    return slot_or(r, 0);
}

namespace {

// crypt_activate_by_passphrase as `name`, or (null) only checking the
// passphrase; returns the slot it opened, failures worded alike.
Result<int> activate(const std::string& path, std::string_view passphrase, const char* name) {
    return call_loaded(
        path, {.tries_slots = true},
        [&](crypt_device* cd) {
            return crypt_activate_by_passphrase(cd, name, CRYPT_ANY_SLOT, secret_ptr(passphrase),
                                                passphrase.size(), 0);
        },
        [&](const crypt::Guard&, crypt_device*, int r) {
            if (r == -EPERM) {
                return worded("activate", no_slot_opens(path));
            }
            if (r == -ENOTSUP && !device_mapper_present()) {
                return worded("activate",
                              "device-mapper is not available (is the dm_mod module loaded?)");
            }
            return library_error("activate", r);
        });
}

} // namespace

Result<std::string> FfiBackend::open(const std::string& path, std::string_view passphrase,
                                     const std::string& name) {
    LOG_DEBUG(k_target, "activate {} as {}", path, name);
    auto c_name = TRY(to_c_text(name));
    TRY(activate(path, passphrase, c_name.c_str()));
    return "/dev/mapper/" + name;
}

Result<std::uint8_t> FfiBackend::verify(const std::string& path, std::string_view passphrase) {
    LOG_DEBUG(k_target, "check a passphrase against {}", path);
    int r = TRY(activate(path, passphrase, nullptr));
    return slot_or(r, 0);
}

Result<DataDisk> FfiBackend::data_disk(const std::string& device) {
    DataDisk disk;
    struct stat st {};
    if (device.find('\0') != std::string::npos) {
        return disk;
    }
    if (::stat(device.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return disk;
        }
        return fail_os(fmt::format("stat {}", device), errno);
    }
    disk.exists = true;
    disk.block_device = S_ISBLK(st.st_mode);
    if (!disk.block_device) {
        return disk;
    }
    disk.device_number = st.st_rdev;
    Context cd;
    TRY(init_path(cd, device));
    crypt::Guard g;
    int r = crypt_load(cd.get(), nullptr, nullptr);
    if (r == -EINVAL) {
        return disk; // no LUKS header
    }
    if (r < 0) {
        return std::unexpected(library_error(fmt::format("load {}", device), r));
    }
    disk.luks = true;
    const int max = crypt_keyslot_max(crypt_get_type(cd.get()));
    disk.slot_count = max > 0 ? static_cast<std::uint32_t>(max) : 0;
    for (int slot = 0; slot < max; ++slot) {
        if (slot_active(g, cd.get(), slot)) {
            disk.occupied.push_back(static_cast<std::uint32_t>(slot));
        }
    }
    return disk;
}

Result<void> FfiBackend::close(const std::string& name) {
    LOG_DEBUG(k_target, "deactivate {}", name);
    auto c_name = TRY(to_c_text(name));
    Context cd;
    int r;
    {
        crypt::Guard g;
        r = crypt_init_by_name_and_header(cd.out(), c_name.c_str(), nullptr);
    }
    if (r < 0) {
        return std::unexpected(library_error("", r));
    }
    {
        crypt::Guard g;
        r = crypt_deactivate_by_name(cd.get(), c_name.c_str(), 0);
    }
    if (r < 0) {
        return std::unexpected(library_error("deactivate", r));
    }
    return {};
}

Result<void> FfiBackend::add_recovery_passphrase(const std::string& path, std::string_view existing,
                                                 std::string_view new_passphrase,
                                                 std::uint8_t slot) {
    LOG_DEBUG(k_target, "add key slot {} to {}{}", slot, path, minimal_kdf_text(m_minimal_kdf));
    const std::string what = fmt::format("add recovery slot {}", slot);
    TRY(call_loaded(
        path, {.fixed = 1, .tries_slots = true},
        [&](crypt_device* cd) {
            if (int r = m_minimal_kdf ? use_minimal_kdf(cd) : 0; r < 0) {
                return r;
            }
            return crypt_keyslot_add_by_passphrase(cd, slot, secret_ptr(existing), existing.size(),
                                                   secret_ptr(new_passphrase),
                                                   new_passphrase.size());
        },
        [&](const crypt::Guard& held, crypt_device* cd, int r) {
            if (r == -EPERM) {
                return worded(what, no_slot_opens(path));
            }
            if (r == -EINVAL && slot >= k_slots) {
                return worded(what,
                              fmt::format("{} has no key slot {} (its slots are 0-7)", path, slot));
            }
            if (r == -EINVAL && slot_active(held, cd, slot)) {
                return worded(what, fmt::format("key slot {0} of {1} is in use; change it with "
                                                "`keyfile passwd --slot {0}`",
                                                slot, path));
            }
            return library_error(what, r);
        }));
    return {};
}

Result<std::uint8_t> FfiBackend::change_passphrase(const std::string& path,
                                                   std::string_view old_passphrase,
                                                   std::string_view new_passphrase,
                                                   std::uint8_t slot) {
    LOG_DEBUG(k_target, "change key slot {} of {}{}", slot, path, minimal_kdf_text(m_minimal_kdf));
    const std::string what = fmt::format("change slot {}", slot);
    int r = TRY(call_loaded(
        path, {.fixed = 2},
        [&](crypt_device* cd) {
            if (int r = m_minimal_kdf ? use_minimal_kdf(cd) : 0; r < 0) {
                return r;
            }
            return crypt_keyslot_change_by_passphrase(
                cd, slot, slot, secret_ptr(old_passphrase), old_passphrase.size(),
                secret_ptr(new_passphrase), new_passphrase.size());
        },
        [&](const crypt::Guard&, crypt_device*, int r) {
            if (r == -ENOENT) {
                return worded(what, fmt::format("key slot {} of {} is empty", slot, path));
            }
            if (r == -EPERM) {
                return worded(what, fmt::format("key slot {} of {} does not open with this "
                                                "passphrase",
                                                slot, path));
            }
            return library_error(what, r);
        }));
    return slot_or(r, slot);
}

Result<void> FfiBackend::destroy_slot(const std::string& path, std::uint8_t slot) {
    LOG_DEBUG(k_target, "destroy key slot {} of {}", slot, path);
    const std::string what = fmt::format("destroy slot {}", slot);
    TRY(call_loaded(
        path, {}, [&](crypt_device* cd) { return crypt_keyslot_destroy(cd, slot); },
        [&](const crypt::Guard&, crypt_device*, int r) { return library_error(what, r); }));
    return {};
}

Result<HeaderInfo> FfiBackend::header_info(const std::string& path) {
    Context cd;
    TRY(init_and_load(cd, path));
    crypt::Guard g;
    crypt::HeaderSummary summary = crypt::summarise_header(g, cd.get());
    return HeaderInfo{.uuid = std::move(summary.uuid),
                      .luks_version = crypt::LuksVersion::Luks1,
                      .occupied = std::move(summary.occupied)};
}

Result<std::optional<std::uint8_t>> FfiBackend::key_slot_of(const std::string& device,
                                                            const std::string& key_file) {
    LOG_DEBUG(k_target, "find the key slot of {} that {} opens", device, key_file);
    auto c_key_file = TRY(to_c_text(key_file));
    Context cd;
    TRY(init_and_load(cd, device));
    int r;
    {
        crypt::Guard g;
        // The disk's own iteration times decide; they are not known here.
        tell_on_terminal(fmt::format("deriving the key for {}…", device));
        // No name: the key is checked, nothing is activated.
        r = crypt_activate_by_keyfile_device_offset(cd.get(), nullptr, CRYPT_ANY_SLOT,
                                                    c_key_file.c_str(), 32, 0, 0);
    }
    if (r == -EPERM) {
        return std::nullopt;
    }
    if (r < 0) {
        return std::unexpected(library_error("check key", r));
    }
    return slot_or(r, 0);
}

} // namespace vl::keyfile
