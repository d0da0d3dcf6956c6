/*
 * Converts the GRUB environment block between its bytes and an Env map. read loads the file and
 * hands the bytes to parse. write calls render first, so nothing is opened when the map cannot be
 * encoded, and then overwrites the file in place.
 */
#include "grubenv.hpp"

#include <fcntl.h>

#include "util/fd.hpp"
#include "util/text.hpp"

namespace vl::grubenv {

namespace {

// Strips every trailing c, not just one: "ab##" with '#' gives "ab".
std::string_view trim_trailing(std::string_view s, char c) {
    while (!s.empty() && s.back() == c) {
        s.remove_suffix(1);
    }
    return s;
}

} // namespace

Result<Env> read(const std::string& path) {
    const std::string prefix = fmt::format("read {}", path);
    auto fd = sys::open(path, O_RDONLY);
    if (!fd) {
        return std::unexpected(fd.error().context(prefix));
    }
    auto bytes = sys::read_all(fd->get(), k_block_size);
    if (!bytes) {
        return std::unexpected(bytes.error().context(prefix));
    }
    return parse(*bytes);
}

Result<Env> parse(std::string_view bytes) {
    if (auto bad = text::check_utf8(bytes)) {
        return fail("grubenv is not UTF-8: {}", bad->describe());
    }
    if (!bytes.starts_with(k_header)) {
        return fail("grubenv missing the GRUB header line");
    }
    std::string_view rest = bytes.substr(k_header.size());
    Env env;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // Only a line ended by '\n' loses a '\r', so a final unterminated "a=1\r" keeps the '\r'
        // in its value.
        if (nl != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        line = trim_trailing(line, '\0');
        // The '#' fill that render appends has no newline, so it arrives here as one last line and
        // is skipped.
        if (line.empty() || line.front() == '#') {
            continue; // fill and comments
        }
        // With this, "k=v##" gives the value "v", and a value that itself ends in '#' loses those
        // characters.
        line = trim_trailing(line, '#');
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            return fail("grubenv line without '=': {}", text::quote(line));
        }
        env.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    return env;
}

Result<std::string> render(const Env& env) {
    std::string out(k_header);
    for (const auto& [key, value] : env) {
        // parse splits at the first '=' and at each newline, so a key "a=b" would come back as key
        // "a" with "b" prepended to its value.
        if (key.empty() || key.find_first_of("=\n") != std::string::npos) {
            return fail("invalid grubenv key {}", text::quote(key));
        }
        if (value.find('\n') != std::string::npos) {
            return fail("invalid grubenv value for {}: embedded newline", key);
        }
        out += key;
        out += '=';
        out += value;
        out += '\n';
    }
    if (out.size() > k_block_size) {
        return fail("grubenv content ({} bytes) exceeds the {}-byte block", out.size(), k_block_size);
    }
    out.resize(k_block_size, '#');
    return out;
}

Result<void> write(const std::string& path, const Env& env) {
    std::string block = TRY(render(env));
    // Without O_TRUNC, the block overwrites the file from offset 0 and ftruncate then cuts any
    // longer tail, so the inode is kept.
    auto fd = sys::open(path, O_WRONLY | O_CREAT, 0666);
    if (!fd) {
        return std::unexpected(fd.error().context(fmt::format("open {}", path)));
    }
    // Running the steps inside one lambda gives any failure the same "write {path}" context. fsync
    // comes last so it covers both the new bytes and the new length.
    auto step = [&]() -> Result<void> {
        TRY(sys::lseek_set(fd->get(), 0));
        TRY(sys::write_all(fd->get(), block));
        TRY(sys::ftruncate(fd->get(), static_cast<off_t>(k_block_size)));
        TRY(sys::fsync(fd->get()));
        return {};
    }();
    if (!step) {
        return std::unexpected(step.error().context(fmt::format("write {}", path)));
    }
    return {};
}

} // namespace vl::grubenv
