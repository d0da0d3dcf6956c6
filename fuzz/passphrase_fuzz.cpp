// Piped passphrase reading over arbitrary bytes: never crashes, each result is
// its line without the trailing CR/LF run, never contains a line feed or ends
// with a carriage return, and consecutive reads consume consecutive lines.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include "keyfile/passphrase.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// What one read should return from `rest`, and how many bytes it consumes.
std::string_view expected_line(std::string_view rest, std::size_t& consumed) {
    std::size_t lf = rest.find('\n');
    consumed = lf == std::string_view::npos ? rest.size() : lf + 1;
    std::string_view line = rest.substr(0, consumed);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int fd = ::memfd_create("passphrase-fuzz", MFD_CLOEXEC);
    check(fd >= 0);
    check(::ftruncate(fd, 0) == 0);
    check(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
    check(::lseek(fd, 0, SEEK_SET) == 0);

    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t offset = 0;
    for (int reads = 0; reads < 64; ++reads) {
        auto got = vl::keyfile::read_passphrase_piped(fd, "fuzz");
        if (offset == input.size()) {
            check(!got);
            check(got.error().message() == "no passphrase on stdin (expected one for 'fuzz')");
            break;
        }
        check(got.has_value());
        std::size_t consumed = 0;
        std::string_view want = expected_line(input.substr(offset), consumed);
        std::string_view line = got->view();
        check(line == want);
        check(line.find('\n') == std::string_view::npos);
        check(line.empty() || line.back() != '\r');
        offset += consumed;
        check(::lseek(fd, 0, SEEK_CUR) == static_cast<off_t>(offset));
    }
    return 0;
}
