/*
 * Writes files atomically: the content goes to a temporary in the target directory, which is
 * chmodded, synced and closed, and commit then renames it over the destination and syncs the
 * directory. stage_copy and stage_write both build the temporary through create_temp and finish,
 * and return a Staged that owns a duplicate of the directory descriptor. A Staged that is never
 * committed unlinks its temporary when destroyed, and a signal registration covers the time before
 * commit. Every fsync goes through one replaceable function, which ScopedFsyncOverride swaps for
 * the length of a scope.
 */
#include "util/atomic_file.hpp"
#include "util/atomic_file_testing.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/log.hpp"
#include "util/sys.hpp"

namespace vl::atomic_file {

namespace {

constexpr std::string_view k_target = "vorlune::atomic_file";

// A function-local static, set up on first use and shared by finish, commit and sync_dir; by
// default it calls sys::fsync.
FsyncFn& current_fsync() {
    static FsyncFn f = [](int fd) { return sys::fsync(fd); };
    return f;
}

// The OS error of `r` worded as "{prefix}: {os error}".
std::unexpected<Error> worded(const Error& e, std::string_view prefix) {
    return std::unexpected(e.context(prefix));
}

Result<void> copy_bytes(int from, int to) {
    // A 1 MiB buffer: a 2.5 MiB file takes three reads and then the read of 0 bytes that ends the
    // loop.
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0) {
            // A read cut short by a signal is retried; any other error ends the copy.
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(Error::io(errno));
        }
        if (n == 0) {
            return {};
        }
        TRY(sys::write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n))));
    }
}

// Opens a regular source file without blocking on a FIFO or device.
Result<Fd> open_source(const std::string& src) {
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer until the type has been
    // checked.
    Fd fd = TRY(sys::open(src, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(Error::io(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(Error::other(std::string(dir::k_not_regular_refusal)));
    }
    // The source is switched back to blocking mode once it is known to be a regular file.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(Error::io(errno));
    }
    return fd;
}

} // namespace

// Held through a unique_ptr, so a Staged moves cheaply and a moved-from one has no state and
// removes nothing.
struct Staged::State {
    Fd dirfd; // a duplicate, so the temporary outlives the caller's handle
    std::string dir_path;
    std::string tmp_name;
    std::string dst_name;
    std::string tmp_path;
    std::string dst_path;
    // Removes the temporary on a signal until commit resets it.
    std::optional<signals::Registration> registration;
    bool committed = false;
};

Staged::Staged(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Staged::Staged(Staged&&) noexcept = default;
Staged& Staged::operator=(Staged&&) noexcept = default;

Staged::~Staged() {
    if (m_state && !m_state->committed) {
        ::unlinkat(m_state->dirfd.get(), m_state->tmp_name.c_str(), 0);
    }
}

const std::string& Staged::tmp_path() const {
    return m_state->tmp_path;
}
const std::string& Staged::dst_path() const {
    return m_state->dst_path;
}

Result<void> Staged::commit() {
    State& s = *m_state;
    // The rename comes first; only once it succeeds is the temporary name gone, so the destructor
    // and the signal registration are then disarmed.
    if (::renameat(s.dirfd.get(), s.tmp_name.c_str(), s.dirfd.get(), s.dst_name.c_str()) != 0) {
        return fail_os(fmt::format("rename {} -> {}", s.tmp_path, s.dst_path), errno);
    }
    s.committed = true;
    s.registration.reset();
    // The directory is synced so the rename itself lasts; if that sync fails the file is still in
    // place and committed stays true.
    if (auto r = current_fsync()(s.dirfd.get()); !r) {
        // An empty directory path is shown as ".".
        return worded(r.error(), fmt::format("sync {}", s.dir_path.empty() ? "." : s.dir_path));
    }
    return {};
}

namespace {

// Creates the temporary exclusively, never through a link, replacing a stale
// one; registers it for removal on a signal before signals can arrive.
Result<Staged> create_temp(const dir::DirFd& dir, std::string_view dst_name,
                           std::string_view tmp_name, std::string_view prefix, Fd& out) {
    auto state = std::make_unique<Staged::State>();
    // A close-on-exec duplicate keeps the directory open for the Staged after the caller's handle
    // goes, and is not inherited by children.
    int dup = ::fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
        return fail_os(prefix, errno);
    }
    state->dirfd = Fd(dup);
    state->dir_path = dir.path;
    state->tmp_name = std::string(tmp_name);
    state->dst_name = std::string(dst_name);
    state->tmp_path = dir.child(tmp_name);
    state->dst_path = dir.child(dst_name);
    signals::BlockSignals blocked;
    // At most two tries: a first EEXIST unlinks the stale temporary and tries again; a second
    // EEXIST, or any other error, fails.
    for (int attempt = 0;; ++attempt) {
        auto fd = sys::openat(state->dirfd.get(), state->tmp_name,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
        if (fd) {
            out = std::move(*fd);
            break;
        }
        if (fd.error().os_code() != EEXIST || attempt > 0) {
            return worded(fd.error(), prefix);
        }
        // Left by an interrupted run; the caller's lock rules out a live one.
        LOG_DEBUG(k_target, "removing {} left by an earlier run", state->tmp_path);
        if (::unlinkat(state->dirfd.get(), state->tmp_name.c_str(), 0) != 0) {
            return fail_os(prefix, errno);
        }
    }
    state->registration.emplace(state->dirfd.get(), state->tmp_name);
    return Staged(std::move(state));
}

// chmod, flush and close of a fully written temporary.
Result<void> finish(Fd fd, const std::string& tmp, mode_t mode, std::string_view close_prefix) {
    // fchmod sets the final mode exactly, whatever the umask did at creation.
    if (auto r = sys::fchmod(fd.get(), mode); !r) {
        return worded(r.error(), fmt::format("chmod {}", tmp));
    }
    // The content is synced before commit renames the file into place.
    if (auto r = current_fsync()(fd.get()); !r) {
        return worded(r.error(), fmt::format("sync {}", tmp));
    }
    // A failing close is reported, since close can carry a deferred write error.
    if (auto r = fd.close(); !r) {
        return worded(r.error(), close_prefix);
    }
    return {};
}

} // namespace

// replace_extension swaps the last extension: "/etc/a.conf" with ".tmp" gives "/etc/a.tmp", and
// "x" with "new" gives "x.new", the dot being added.
std::string temp_path(const std::string& path, std::string_view extension) {
    std::filesystem::path p(path);
    p.replace_extension(std::string(extension));
    return p.string();
}

Result<Staged> stage_copy(const dir::DirFd& dir, const std::string& src, std::string_view dst_name,
                          std::string_view tmp_name, mode_t mode) {
    const std::string prefix = fmt::format("copy {} -> {}", src, dir.child(tmp_name));
    // The source is opened before the temporary exists, so an unreadable source creates nothing.
    auto in = open_source(src);
    if (!in) {
        return worded(in.error(), prefix);
    }
    Fd out;
    Staged staged = TRY(create_temp(dir, dst_name, tmp_name, prefix, out));
    // On failure `staged` is destroyed on return and unlinks the partly written temporary.
    if (auto r = copy_bytes(in->get(), out.get()); !r) {
        return worded(r.error(), prefix);
    }
    TRY(finish(std::move(out), staged.tmp_path(), mode, prefix));
    return staged;
}

Result<Staged> stage_write(const dir::DirFd& dir, std::string_view content,
                           std::string_view dst_name, std::string_view tmp_name, mode_t mode) {
    const std::string prefix = fmt::format("write {}", dir.child(tmp_name));
    Fd out;
    Staged staged = TRY(create_temp(dir, dst_name, tmp_name, prefix, out));
    if (auto r = sys::write_all(out.get(), content); !r) {
        return worded(r.error(), prefix);
    }
    TRY(finish(std::move(out), staged.tmp_path(), mode, prefix));
    return staged;
}

Result<void> sync_dir(const dir::DirFd& dir) {
    if (auto r = current_fsync()(dir.fd.get()); !r) {
        return worded(r.error(), fmt::format("sync {}", dir.path));
    }
    return {};
}

// The current function is moved into m_previous and then replaced; the destructor moves it back,
// so nested overrides unwind in reverse order.
ScopedFsyncOverride::ScopedFsyncOverride(FsyncFn f) : m_previous(std::move(current_fsync())) {
    current_fsync() = std::move(f);
}

ScopedFsyncOverride::~ScopedFsyncOverride() {
    current_fsync() = std::move(m_previous);
}

} // namespace vl::atomic_file
