// Checking container files with the real cryptsetup program (luksDump and
// test-passphrase need no device-mapper), and fast format parameters.
#pragma once

#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "keyfile/backend.hpp"
#include "support/support.hpp"

namespace vl::test {

// Format parameters that keep the key derivation short in tests.
inline keyfile::FormatParams fast_params(std::string cipher = "aes-xts-plain64") {
    return keyfile::FormatParams{
        .cipher = std::move(cipher), .kdf_hash = "sha512", .key_bits = 512, .iter_ms = 1};
}

// The library backend whose key slots take the fewest iterations and no
// timing benchmark: what the program's backend does, without seconds of key
// derivation per slot.
class QuickFfiBackend : public keyfile::FfiBackend {
  public:
    QuickFfiBackend() : FfiBackend(MinimalKdf{}) {}
};

// A zero-filled 3 MiB regular file at `path`.
inline void make_blank(const fs::path& path) {
    write_file(path, std::string(3145728, '\0'), 0600);
}

// Whether the real cryptsetup program is available to check results.
inline bool have_cryptsetup() {
    return run({"sh", "-c", "command -v cryptsetup"}).status == 0;
}

// Whether the kernel offers device-mapper (the library may create
// /dev/mapper/control even where it does not, so the kernel's list is asked).
inline bool have_device_mapper() {
    return read_file("/proc/misc").find("device-mapper") != std::string::npos;
}

inline std::string luks_dump(const fs::path& path) {
    return run({"cryptsetup", "luksDump", path.string()}).out;
}

// Whether `pass` opens exactly key slot `slot` of the header at `path`.
inline bool opens_slot(const fs::path& path, int slot, const std::string& pass) {
    RunOptions o;
    o.stdin_data = pass;
    return run({"cryptsetup", "open", "--test-passphrase", "--key-slot", std::to_string(slot),
                "--key-file", "-", path.string()},
               o)
               .status == 0;
}

// Adds `fresh` in `slot` with the real program, the fewest iterations and no
// timing benchmark, as a quick fixture.
inline bool add_fast_slot(const fs::path& path, const std::string& existing, int slot,
                          const std::string& fresh) {
    TempDir keys;
    write_file(keys / "existing", existing, 0600);
    write_file(keys / "fresh", fresh, 0600);
    return run({"cryptsetup", "luksAddKey", "--batch-mode", "--pbkdf-force-iterations", "1000",
                "--key-slot", std::to_string(slot), "--key-file", (keys / "existing").string(),
                path.string(), (keys / "fresh").string()})
               .status == 0;
}

// The header's value for a luksDump field, named by its first words ("Cipher
// name", "UUID", "Hash"): the text after the colon of the first line that
// starts with them, tabs and spaces trimmed.
inline std::string dump_field(const std::string& dump, const std::string& field) {
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(field) || line.size() == field.size() ||
            (line[field.size()] != ':' && line[field.size()] != ' ')) {
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        auto start = line.find_first_not_of(" \t", colon + 1);
        if (start == std::string::npos) {
            return "";
        }
        std::string v = line.substr(start);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
            v.pop_back();
        }
        return v;
    }
    return "";
}

} // namespace vl::test

#define SKIP_WITHOUT_CRYPTSETUP()                                                                  \
    if (!::vl::test::have_cryptsetup()) {                                                          \
        GTEST_SKIP() << "the cryptsetup program is not installed to check results";                \
    }
