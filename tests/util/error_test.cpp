#include <cerrno>

#include <gtest/gtest.h>

#include "util/error.hpp"

using vl::Error;

namespace {

TEST(ErrorMessages, EachKindDisplaysItsFixedText) {
    struct Case {
        Error e;
        std::string message;
    };
    const Case cases[] = {
        {Error::io(ENOENT), "io: No such file or directory (os error 2)"},
        {Error::device_not_found("/dev/sdz"), "device not found: /dev/sdz"},
        {Error::invalid_device_path("/"), "invalid device path: /"},
        {Error::serial_unresolvable("sda"),
         "serial number not resolvable for sda; refusing to proceed"},
        {Error::not_luks("/dev/sda1"), "not a LUKS device: /dev/sda1"},
        {Error::luks_version_unsupported("Luks2"), "LUKS version unsupported: Luks2"},
        {Error::keyfile_invalid("bad"), "keyfile container invalid: bad"},
        {Error::keyfile_payload_size(31), "keyfile payload is not 32 bytes: got 31"},
        {Error::entropy("no"), "entropy source failed: no"},
        {Error::backend_unavailable(),
         "backend not compiled in (build with VORLUNE_LUKS_BACKEND=ON)"},
        {Error::cryptsetup("format: x"), "cryptsetup operation failed: format: x"},
        {Error::udev("enumerate"), "udev: enumerate"},
        {Error::other("exactly this"), "exactly this"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.message(), c.message);
    }
}

TEST(ErrorCause, IoReportsItsOsErrorAndOthersNone) {
    EXPECT_EQ(Error::io(EACCES).cause()->code, EACCES);
    EXPECT_FALSE(Error::device_not_found("x").cause().has_value());
    EXPECT_FALSE(Error::other("m").cause().has_value());
}

TEST(ErrorContext, WordsAnOsErrorAfterItsVerbAndObject) {
    Error e = Error::io(ENOENT).context("open /x/y");
    EXPECT_EQ(e.kind(), vl::ErrorKind::Other);
    EXPECT_EQ(e.message(), "open /x/y: No such file or directory (os error 2)");
    EXPECT_EQ(e.cause()->code, ENOENT);
    EXPECT_EQ(vl::fail_os("spawn sgdisk", ENOENT).error().message(),
              "spawn sgdisk: No such file or directory (os error 2)");
}

TEST(ErrorDebug, ShowsKindAndPayload) {
    EXPECT_EQ(Error::backend_unavailable().debug(), "BackendUnavailable");
    EXPECT_EQ(Error::keyfile_payload_size(7).debug(), "KeyfilePayloadSize(7)");
    EXPECT_EQ(Error::luks_version_unsupported("Unknown").debug(),
              "LuksVersionUnsupported(Unknown)");
}

vl::Result<int> half(int x) {
    if (x % 2 != 0) {
        return vl::fail("{} is odd", x);
    }
    return x / 2;
}

vl::Result<int> quarter(int x) {
    int h = TRY(half(x));
    return TRY(half(h));
}

TEST(Try, PropagatesTheFirstError) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error().message(), "3 is odd");
}

} // namespace
