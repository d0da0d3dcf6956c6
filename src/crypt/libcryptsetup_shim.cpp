// The libcryptsetup functions this program uses, resolved from the library
// on first call. The program does not link libcryptsetup, so commands that
// never touch LUKS start without loading it (and its crypto libraries).
// A function whose library cannot be loaded fails like the library itself
// would (-ENOSYS, a null pointer, an invalid slot status).
#include <cerrno>

#include <libcryptsetup.h>

#include "util/lazy_lib.hpp"

namespace {
// The library's file name with its major number, passed to every lazy_lib call below as the
// library to resolve symbols from.
constexpr const char* k_lib = "libcryptsetup.so.12";
}

// Defines an extern "C" function with the library's own name and parameters, so calls from the
// rest of the program land here instead of in the library. decltype(&name) takes the function
// pointer type from the declaration in libcryptsetup.h, not from anything written here. `args` is
// written in parentheses at each use and goes through VL_UNPAREN to become the forwarded
// arguments. The fallback is cast to `ret` because it comes in several types: -ENOSYS is an int,
// while crypt_get_uuid returns const char* with nullptr and crypt_keyslot_status returns the enum
// with CRYPT_SLOT_INVALID.
#define VL_SHIM(ret, name, params, args, fallback)                                                 \
    extern "C" ret name params {                                                                   \
        return vl::lazy_lib::call<decltype(&name)>(k_lib, #name, static_cast<ret>(fallback),       \
                                                   VL_UNPAREN args);                               \
    }
// The same forwarding for functions returning void, such as crypt_free and crypt_set_log_callback.
// There is no fallback because there is nothing to return, so call_void takes only the library,
// the symbol name and the arguments.
#define VL_SHIM_VOID(name, params, args)                                                           \
    extern "C" void name params {                                                                  \
        vl::lazy_lib::call_void<decltype(&name)>(k_lib, #name, VL_UNPAREN args);                   \
    }

// clang-format off
VL_SHIM(int, crypt_init, (struct crypt_device** cd, const char* device), (cd, device), -ENOSYS)
VL_SHIM(int, crypt_init_by_name_and_header,
        (struct crypt_device** cd, const char* name, const char* header_device),
        (cd, name, header_device), -ENOSYS)
VL_SHIM_VOID(crypt_free, (struct crypt_device* cd), (cd))
VL_SHIM(int, crypt_load, (struct crypt_device* cd, const char* requested_type, void* params),
        (cd, requested_type, params), -ENOSYS)
VL_SHIM(const char*, crypt_get_uuid, (struct crypt_device* cd), (cd), nullptr)
VL_SHIM(const char*, crypt_get_cipher, (struct crypt_device* cd), (cd), nullptr)
VL_SHIM(const char*, crypt_get_type, (struct crypt_device* cd), (cd), nullptr)
VL_SHIM(int, crypt_keyslot_max, (const char* type), (type), -ENOSYS)
VL_SHIM(crypt_keyslot_info, crypt_keyslot_status, (struct crypt_device* cd, int keyslot),
        (cd, keyslot), CRYPT_SLOT_INVALID)
VL_SHIM(int, crypt_format,
        (struct crypt_device* cd, const char* type, const char* cipher, const char* cipher_mode,
         const char* uuid, const char* volume_key, size_t volume_key_size, void* params),
        (cd, type, cipher, cipher_mode, uuid, volume_key, volume_key_size, params), -ENOSYS)
VL_SHIM_VOID(crypt_set_iteration_time, (struct crypt_device* cd, uint64_t iteration_time_ms),
             (cd, iteration_time_ms))
VL_SHIM(int, crypt_set_pbkdf_type, (struct crypt_device* cd, const struct crypt_pbkdf_type* pbkdf),
        (cd, pbkdf), -ENOSYS)
VL_SHIM(const struct crypt_pbkdf_type*, crypt_get_pbkdf_type, (struct crypt_device* cd), (cd),
        nullptr)
VL_SHIM(int, crypt_keyslot_add_by_key,
        (struct crypt_device* cd, int keyslot, const char* volume_key, size_t volume_key_size,
         const char* passphrase, size_t passphrase_size, uint32_t flags),
        (cd, keyslot, volume_key, volume_key_size, passphrase, passphrase_size, flags), -ENOSYS)
VL_SHIM(int, crypt_keyslot_add_by_passphrase,
        (struct crypt_device* cd, int keyslot, const char* passphrase, size_t passphrase_size,
         const char* new_passphrase, size_t new_passphrase_size),
        (cd, keyslot, passphrase, passphrase_size, new_passphrase, new_passphrase_size), -ENOSYS)
VL_SHIM(int, crypt_keyslot_change_by_passphrase,
        (struct crypt_device* cd, int keyslot_old, int keyslot_new, const char* passphrase,
         size_t passphrase_size, const char* new_passphrase, size_t new_passphrase_size),
        (cd, keyslot_old, keyslot_new, passphrase, passphrase_size, new_passphrase,
         new_passphrase_size), -ENOSYS)
VL_SHIM(int, crypt_keyslot_destroy, (struct crypt_device* cd, int keyslot), (cd, keyslot), -ENOSYS)
VL_SHIM(int, crypt_activate_by_passphrase,
        (struct crypt_device* cd, const char* name, int keyslot, const char* passphrase,
         size_t passphrase_size, uint32_t flags),
        (cd, name, keyslot, passphrase, passphrase_size, flags), -ENOSYS)
VL_SHIM(int, crypt_activate_by_keyfile_device_offset,
        (struct crypt_device* cd, const char* name, int keyslot, const char* keyfile,
         size_t keyfile_size, uint64_t keyfile_offset, uint32_t flags),
        (cd, name, keyslot, keyfile, keyfile_size, keyfile_offset, flags), -ENOSYS)
VL_SHIM(int, crypt_deactivate_by_name, (struct crypt_device* cd, const char* name, uint32_t flags),
        (cd, name, flags), -ENOSYS)
VL_SHIM_VOID(crypt_set_log_callback,
             (struct crypt_device* cd, void (*log)(int level, const char* msg, void* usrptr),
              void* usrptr),
             (cd, log, usrptr))
VL_SHIM_VOID(crypt_set_debug_level, (int level), (level))
// clang-format on
