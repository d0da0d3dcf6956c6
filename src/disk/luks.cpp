#include "disk/luks.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <libcryptsetup.h>

#include "crypt/library.hpp"
#include "disk/luks_testing.hpp"
#include "util/dir_stream.hpp"
#include "util/log.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace vl::disk {

namespace {

constexpr std::string_view k_target = "vorlune::disk::luks";
constexpr unsigned char k_magic[6] = {0x4C, 0x55, 0x4B, 0x53, 0xBA, 0xBE};

struct CryptFree {
    void operator()(crypt_device* cd) const {
        crypt::Guard g;
        crypt_free(cd);
    }
};

// A header the library refused: the error to return, and the library's own
// words for it (the error's text when it logged none).
struct Refusal {
    Error error;
    std::string reason;
};

std::unexpected<Refusal> refused(int rc) {
    Error error = Error::cryptsetup(crypt::failure_text(rc));
    std::string reason = crypt::take_errors();
    if (reason.empty()) {
        reason = error.text();
    }
    return std::unexpected(Refusal{std::move(error), std::move(reason)});
}

// Loads the header at `path`, whose signature names `version`, read-only.
std::expected<LuksInfo, Refusal> load_header(const std::string& path, crypt::LuksVersion version) {
    LuksInfo info;
    info.device = path;
    info.version = version;

    crypt_device* raw = nullptr;
    {
        crypt::Guard g;
        (void)crypt::take_errors(); // only this header's messages count
        int rc = crypt_init(&raw, path.c_str());
        if (rc < 0) {
            return refused(rc);
        }
    }
    // Freed (under the lock) after the guard below has been released.
    std::unique_ptr<crypt_device, CryptFree> cd(raw);
    {
        crypt::Guard g;
        // No type: the library tells LUKS1 from LUKS2 itself. Loading only reads the header.
        int rc = crypt_load(cd.get(), nullptr, nullptr);
        if (rc < 0) {
            return refused(rc);
        }
        crypt::HeaderSummary summary = crypt::summarise_header(g, cd.get());
        info.uuid = std::move(summary.uuid);
        if (const char* cipher = crypt_get_cipher(cd.get())) {
            info.cipher = text::lossy_utf8(cipher);
        }
        info.occupied_slots.assign(summary.occupied.begin(), summary.occupied.end());
    }
    return info;
}

// Adds the summary of `node` when it carries a LUKS signature: a header the
// library cannot load (damaged, or of a version it does not know) is
// reported with the reason rather than left out. Devices that cannot be
// read, and devices that are not LUKS, are left out.
void probe_into(const std::string& node, std::vector<LuksInfo>& out) {
    auto version = sniff_version(node);
    if (!version) {
        LOG_DEBUG(k_target, "{}: {}", node, version.error().message());
        return;
    }
    if (!*version) {
        return;
    }
    auto info = load_header(node, **version);
    if (!info) {
        LOG_DEBUG(k_target, "{}: {}", node, info.error().error.message());
        LuksInfo unreadable;
        unreadable.device = node;
        unreadable.version = **version;
        unreadable.error = std::move(info.error().reason);
        out.push_back(std::move(unreadable));
        return;
    }
    out.push_back(std::move(*info));
}

} // namespace

std::optional<crypt::LuksVersion> sniff_bytes(std::string_view head) {
    if (head.size() < 8 || std::memcmp(head.data(), k_magic, sizeof k_magic) != 0) {
        return std::nullopt;
    }
    unsigned version =
        (static_cast<unsigned char>(head[6]) << 8) | static_cast<unsigned char>(head[7]);
    switch (version) {
    case 1:
        return crypt::LuksVersion::Luks1;
    case 2:
        return crypt::LuksVersion::Luks2;
    default:
        return crypt::LuksVersion::Unknown;
    }
}

Result<std::optional<crypt::LuksVersion>> sniff_version(const std::string& path) {
    Fd fd = TRY(sys::open(path, O_RDONLY | O_CLOEXEC));
    char head[8];
    ssize_t n;
    do {
        n = ::read(fd.get(), head, sizeof head);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return std::unexpected(Error::io(errno));
    }
    return sniff_bytes(std::string_view(head, static_cast<std::size_t>(n)));
}

Result<std::optional<LuksInfo>> probe_full(const std::string& path) {
    auto version = TRY(sniff_version(path));
    if (!version) {
        return std::optional<LuksInfo>();
    }
    auto info = load_header(path, *version);
    if (!info) {
        return std::unexpected(std::move(info.error().error));
    }
    return std::optional<LuksInfo>(std::move(*info));
}

Result<std::vector<LuksInfo>> scan_luks_in(const std::string& block_root,
                                           const std::string& dev_root) {
    std::vector<LuksInfo> found;
    Dir dir(::opendir(block_root.c_str()));
    if (!dir) {
        return found;
    }
    auto entries = read_dir_names(dir.get());
    if (!entries) {
        return std::unexpected(entries.error());
    }
    for (const std::string& raw : *entries) {
        std::string name = text::lossy_utf8(raw);
        probe_into(dev_root + "/" + name, found);

        Dir sub(::opendir((block_root + "/" + name).c_str()));
        if (!sub) {
            continue;
        }
        for (;;) {
            errno = 0;
            dirent* part = ::readdir(sub.get());
            if (part == nullptr) {
                break; // an unreadable entry ends this device's partitions
            }
            std::string part_name = text::lossy_utf8(part->d_name);
            if (part_name.starts_with(name)) {
                probe_into(dev_root + "/" + part_name, found);
            }
        }
    }
    return found;
}

Result<std::vector<LuksInfo>> scan_luks() {
    return scan_luks_in("/sys/block", "/dev");
}

} // namespace vl::disk
