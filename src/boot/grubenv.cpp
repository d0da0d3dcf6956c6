/*
 * Reads, checks and writes the GRUB environment block. Reading goes through read_grubenv_in, which
 * reads the file up to k_grubenv_max_read bytes and hands the bytes to parse_grubenv. Writing
 * first renders the map with render_grubenv, which escapes values and pads the block to 1024 bytes
 * with '#'. write_block then either overwrites an existing block of 1024 bytes or more in place,
 * or stages a temporary file and renames it over the entry.
 */
#include "boot/grubenv.hpp"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include "boot/grubenv_testing.hpp"
#include "util/atomic_file.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace vl::boot {

namespace {

std::string_view trim_trailing(std::string_view s, char c) {
    while (!s.empty() && s.back() == c) {
        s.remove_suffix(1);
    }
    return s;
}

// The end of the line starting at `pos`: the first line feed not preceded by
// an escaping backslash, or the end of the bytes.
std::size_t escaped_line_end(std::string_view bytes, std::size_t pos) {
    while (pos < bytes.size() && bytes[pos] != '\n') {
        // A backslash moves two bytes, so an escaped line feed never ends the line. A backslash as
        // the very last byte moves only one, so the scan cannot run past the end.
        pos += bytes[pos] == '\\' && pos + 1 < bytes.size() ? 2 : 1;
    }
    return pos;
}

// `raw` with each backslash escape replaced by the byte it escapes.
std::string unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A lone backslash at the end of `raw` has nothing to escape and is kept as it is.
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            ++i;
        }
        out += raw[i];
    }
    return out;
}

// `value` as GRUB's own tools write it: backslash and line feed escaped.
void append_escaped(std::string& out, std::string_view value) {
    for (char c : value) {
        if (c == '\\' || c == '\n') {
            out += '\\';
        }
        out += c;
    }
}

Result<GrubEnv> read_grubenv_in(int dirfd, const std::string& name, const std::string& display) {
    auto bytes = dir::read_regular(dirfd, name, k_grubenv_max_read);
    if (!bytes) {
        return std::unexpected(bytes.error().context(fmt::format("read {}", display)));
    }
    return parse_grubenv(*bytes);
}

// Rewrites the existing block in place, keeping the file's identity.
Result<void> rewrite_in_place(const dir::DirFd& d, const std::string& name,
                              const std::string& display, std::string_view block) {
    // There is no O_TRUNC here: the file is cut only after the new block is written, by the
    // ftruncate below.
    auto fd = sys::openat(d.fd.get(), name, O_WRONLY | O_NOFOLLOW | O_NOCTTY);
    if (!fd) {
        return std::unexpected(fd.error().context(fmt::format("open {}", display)));
    }
    auto step = [&]() -> Result<void> {
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0) {
            return std::unexpected(Error::io(errno));
        }
        if (!S_ISREG(st.st_mode)) {
            return fail("not a regular file — refusing to write it");
        }
        // The block is written from the start, then cut to exactly 1024 bytes. For example, a
        // 4096-byte file ends up as the new 1024-byte block.
        TRY(sys::lseek_set(fd->get(), 0));
        TRY(sys::write_all(fd->get(), block));
        TRY(sys::ftruncate(fd->get(), static_cast<off_t>(k_grubenv_block_size)));
        TRY(sys::fsync(fd->get()));
        return {};
    }();
    if (!step) {
        return std::unexpected(step.error().context(fmt::format("write {}", display)));
    }
    return {};
}

Result<void> write_block(const dir::DirFd& d, const std::string& name, std::string_view block) {
    const std::string display = d.child(name);
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a link is seen as a link and refused, not followed.
    if (::fstatat(d.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            return fail_os(fmt::format("open {}", display), errno);
        }
        // A missing entry is treated as an empty regular file with mode 0644. Its size of 0 sends
        // it down the staged path.
        st.st_mode = S_IFREG | 0644;
        st.st_size = 0;
    } else if (S_ISLNK(st.st_mode)) {
        return fail("open {}: {}", display, dir::k_link_refusal);
    } else if (!S_ISREG(st.st_mode)) {
        return fail("open {}: not a regular file — refusing to write it", display);
    }
    // For example, an existing 1024-byte block is rewritten in place, while a 500-byte one is
    // replaced through a temporary file.
    if (static_cast<std::size_t>(st.st_size) >= k_grubenv_block_size) {
        return rewrite_in_place(d, name, display, block);
    }
    // A new block, or one too short to be rewritten without growing it: a
    // failure half way (a full disk) must not leave a broken block behind.
    const std::string tmp = atomic_file::temp_path(name, "vltmp");
    // Only the permission bits of the old file (or 0644) carry over to the staged one.
    auto staged = TRY(atomic_file::stage_write(d, block, name, tmp, st.st_mode & 07777));
    return staged.commit();
}

} // namespace

Result<GrubEnv> read_grubenv(const std::string& path) {
    return read_grubenv_in(AT_FDCWD, path, path);
}

Result<GrubEnv> read_grubenv_at(const dir::DirFd& dir, std::string_view name) {
    return read_grubenv_in(dir.fd.get(), std::string(name), dir.child(name));
}

Result<GrubEnv> parse_grubenv(std::string_view bytes) {
    if (auto bad = text::check_utf8(bytes)) {
        return fail("grubenv is not UTF-8: {}", bad->describe());
    }
    if (!bytes.starts_with(k_grubenv_header)) {
        return fail("grubenv missing the GRUB header line");
    }
    GrubEnv env;
    std::size_t pos = k_grubenv_header.size();
    while (pos < bytes.size()) {
        if (bytes[pos] == '#') {
            // Fill and comments; a backslash escapes a line feed here too, as in GRUB.
            pos = escaped_line_end(bytes, pos) + 1;
            continue;
        }
        std::size_t eq = pos;
        while (eq < bytes.size() && bytes[eq] != '\n' && bytes[eq] != '=') {
            ++eq;
        }
        if (eq == bytes.size() || bytes[eq] == '\n') {
            std::string_view line = bytes.substr(pos, eq - pos);
            // A carriage return is dropped only before a line feed, so Windows line endings read
            // the same.
            if (eq < bytes.size() && line.ends_with('\r')) {
                line.remove_suffix(1);
            }
            pos = eq + 1;
            // Trailing NUL bytes are dropped, and a line that is empty after that is skipped
            // rather than refused.
            line = trim_trailing(line, '\0');
            if (line.empty()) {
                continue;
            }
            // The error quotes the line without trailing '#', which is fill glued onto an
            // unterminated last line.
            return fail("grubenv line without '=': {}", text::quote(trim_trailing(line, '#')));
        }
        const std::size_t end = escaped_line_end(bytes, eq + 1);
        const bool terminated = end < bytes.size();
        std::string value = unescape(bytes.substr(eq + 1, end - eq - 1));
        std::string_view kept = trim_trailing(value, '\0');
        if (!terminated) {
            // For example, an unterminated final "k=v####" gives "v". A terminated value keeps any
            // '#' it ends with.
            kept = trim_trailing(kept, '#'); // the fill right after an unterminated last line
        }
        value.resize(kept.size());
        // A later duplicate key replaces the earlier value.
        env.insert_or_assign(std::string(bytes.substr(pos, eq - pos)), std::move(value));
        pos = end + 1;
    }
    return env;
}

Result<std::string> render_grubenv(const GrubEnv& env) {
    std::string out(k_grubenv_header);
    for (const auto& [key, value] : env) {
        // A key starting with '#' would be read back as a comment.
        if (key.empty() || key.front() == '#' || key.find_first_of("=\n") != std::string::npos) {
            return fail("invalid grubenv key {}", text::quote(key));
        }
        out += key;
        out += '=';
        append_escaped(out, value);
        out += '\n';
    }
    // The 25-byte header leaves 999 bytes for the lines. A block that is exactly 1024 bytes gets
    // no padding.
    if (out.size() > k_grubenv_block_size) {
        return fail("grubenv content ({} bytes) exceeds the {}-byte block", out.size(),
                    k_grubenv_block_size);
    }
    out.resize(k_grubenv_block_size, '#');
    return out;
}

Result<void> write_grubenv(const std::string& path, const GrubEnv& env) {
    std::string block = TRY(render_grubenv(env));
    const std::filesystem::path p(path);
    const std::string parent = p.parent_path().string();
    // A bare name such as "grubenv" has an empty parent, so the current directory is opened
    // instead.
    auto fd = sys::open(parent.empty() ? "." : parent, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return std::unexpected(fd.error().context(fmt::format("open {}", path)));
    }
    return write_block(dir::DirFd{std::move(*fd), parent}, p.filename().string(), block);
}

Result<void> write_grubenv_at(const dir::DirFd& d, std::string_view name, const GrubEnv& env) {
    std::string block = TRY(render_grubenv(env));
    return write_block(d, std::string(name), block);
}

} // namespace vl::boot
