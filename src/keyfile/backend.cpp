#include "keyfile/backend.hpp"

#include <cstring>
#include <libcryptsetup.h>

#include "crypt/library.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vl::keyfile {

namespace {

constexpr std::string_view k_target = "vorlune::keyfile::backend";

// A failure of the library call named by `prefix` ("" for none) returning `code`.
Error library_error(std::string_view prefix, int code) {
    if (prefix.empty()) {
        return Error::cryptsetup(library_failure_text(code));
    }
    return Error::cryptsetup(fmt::format("{}: {}", prefix, library_failure_text(code)));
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
    if (r < 0) {
        return std::unexpected(library_error("load", r));
    }
    return {};
}

// Loads the header at `path` and makes the library call `call` on it under
// the lock; a negative return is the failure of `what`.
template <class Call>
Result<int> call_loaded(const std::string& path, std::string_view what, Call&& call) {
    Context cd;
    TRY(init_and_load(cd, path));
    int r;
    {
        crypt::Guard g;
        r = call(cd.get());
    }
    if (r < 0) {
        return std::unexpected(library_error(what, r));
    }
    return r;
}

std::uint8_t slot_or(int r, std::uint8_t fallback) {
    return r >= 0 && r < 256 ? static_cast<std::uint8_t>(r) : fallback;
}

} // namespace

std::string library_failure_text(int code) {
    return "IO error occurred: " + os_error_text(code < 0 ? -code : code);
}

Result<std::uint8_t> FfiBackend::format_and_add_first_key(const std::string& path,
                                                          const FormatParams& params,
                                                          std::string_view passphrase) {
    LOG_DEBUG(k_target, "format {} as LUKS1 ({}, {} bits, {}, {} ms)", path, params.cipher,
              params.key_bits, params.kdf_hash, params.iter_ms);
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
        crypt_set_iteration_time(cd.get(), params.iter_ms);
        r = crypt_format(cd.get(), CRYPT_LUKS1, cipher.c_str(), mode.c_str(), nullptr, nullptr,
                         params.key_bits / 8, &luks1);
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

Result<std::string> FfiBackend::open(const std::string& path, std::string_view passphrase,
                                     const std::string& name) {
    LOG_DEBUG(k_target, "activate {} as {}", path, name);
    auto c_name = TRY(to_c_text(name));
    TRY(call_loaded(path, "activate", [&](crypt_device* cd) {
        return crypt_activate_by_passphrase(cd, c_name.c_str(), CRYPT_ANY_SLOT,
                                            secret_ptr(passphrase), passphrase.size(), 0);
    }));
    return "/dev/mapper/" + name;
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
    LOG_DEBUG(k_target, "add key slot {} to {}", slot, path);
    TRY(call_loaded(path, fmt::format("add recovery slot {}", slot), [&](crypt_device* cd) {
        return crypt_keyslot_add_by_passphrase(cd, slot, secret_ptr(existing), existing.size(),
                                               secret_ptr(new_passphrase), new_passphrase.size());
    }));
    return {};
}

Result<std::uint8_t> FfiBackend::change_passphrase(const std::string& path,
                                                   std::string_view old_passphrase,
                                                   std::string_view new_passphrase,
                                                   std::uint8_t slot) {
    LOG_DEBUG(k_target, "change key slot {} of {}", slot, path);
    int r = TRY(call_loaded(path, fmt::format("change slot {}", slot), [&](crypt_device* cd) {
        return crypt_keyslot_change_by_passphrase(cd, slot, slot, secret_ptr(old_passphrase),
                                                  old_passphrase.size(), secret_ptr(new_passphrase),
                                                  new_passphrase.size());
    }));
    return slot_or(r, slot);
}

Result<void> FfiBackend::destroy_slot(const std::string& path, std::uint8_t slot) {
    LOG_DEBUG(k_target, "destroy key slot {} of {}", slot, path);
    TRY(call_loaded(path, fmt::format("destroy slot {}", slot),
                    [&](crypt_device* cd) { return crypt_keyslot_destroy(cd, slot); }));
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

} // namespace vl::keyfile
