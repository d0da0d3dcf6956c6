/*
 * These tests check how vl::Error words itself: each kind's fixed message and debug form, and the
 * os cause that only io errors carry. They also check that context rewords an error as kind Other
 * while keeping its cause. TRY returns the first error from a chain of calls, shown with
 * vl::Result through half and quarter and with a plain std::expected of a string error through
 * halved_text and quartered_text.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "util/error.hpp"
#include "util/try.hpp"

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
        {Error::entropy("no"), "entropy source failed: no"},
        {Error::cryptsetup("format: x"), "cryptsetup operation failed: format: x"},
        {Error::other("exactly this"), "exactly this"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.message(), c.message);
    }
}

TEST(ErrorCause, IoReportsItsOsErrorAndOthersNone) {
    // cause() returns an optional, which is dereferenced here only because an io error carries
    // one.
    EXPECT_EQ(Error::io(EACCES).cause()->code, EACCES);
    EXPECT_FALSE(Error::device_not_found("x").cause().has_value());
    EXPECT_FALSE(Error::other("m").cause().has_value());
}

TEST(ErrorContext, WordsAnOsErrorAfterItsVerbAndObject) {
    // Context puts the verb and object before the os text and changes the kind to Other.
    Error e = Error::io(ENOENT).context("open /x/y");
    EXPECT_EQ(e.kind(), vl::ErrorKind::Other);
    EXPECT_EQ(e.message(), "open /x/y: No such file or directory (os error 2)");
    EXPECT_EQ(e.cause()->code, ENOENT);
    EXPECT_EQ(vl::fail_os("spawn sgdisk", ENOENT).error().message(),
              "spawn sgdisk: No such file or directory (os error 2)");
}

TEST(ErrorDebug, ShowsKindAndPayload) {
    EXPECT_EQ(Error::io(ENOENT).debug(), "Io(No such file or directory (os error 2))");
    EXPECT_EQ(Error::cryptsetup("load: x").debug(), "Cryptsetup(\"load: x\")");
}

// half returns a formatted error for odd input, so half(8) gives 4 and half(3) fails.
vl::Result<int> half(int x) {
    if (x % 2 != 0) {
        return vl::fail("{} is odd", x);
    }
    return x / 2;
}

vl::Result<int> quarter(int x) {
    // For quarter(6), half(6) gives 3, then half(3) fails with "3 is odd", and TRY returns that
    // error from quarter.
    int h = TRY(half(x));
    return TRY(half(h));
}

TEST(Try, PropagatesTheFirstError) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error().message(), "3 is odd");
}

// An error type of another layer passes through unchanged.
std::expected<int, std::string> halved_text(int x) {
    if (x % 2 != 0) {
        return std::unexpected(std::to_string(x) + " is odd");
    }
    return x / 2;
}

std::expected<int, std::string> quartered_text(int x) {
    int h = TRY(halved_text(x));
    return TRY(halved_text(h));
}

TEST(Try, PropagatesAnyErrorType) {
    EXPECT_EQ(quartered_text(12).value(), 3);
    // quartered_text(10) halves 10 to 5, which is odd, so the string error comes back unchanged.
    EXPECT_EQ(quartered_text(10).error(), "5 is odd");
}

} // namespace
