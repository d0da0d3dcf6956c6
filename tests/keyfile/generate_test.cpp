/*
 * Checks that generate_key gives 32 bytes that differ between calls and from a default Key, that
 * the device fallback fills whole buffers, that Key zeroes its bytes when moved from or when wipe
 * is called, and that hex prefixes come out in lower case.
 */
#include "keyfile/generate.hpp"

#include <gtest/gtest.h>

#include "util/text.hpp"

namespace vl::keyfile {
namespace {

TEST(GenerateKey, GivesThirtyTwoFreshBytes) {
    auto a = generate_key();
    auto b = generate_key();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->bytes.size(), 32u);
    EXPECT_NE(a->bytes, b->bytes);
    Key zero;
    EXPECT_NE(a->bytes, zero.bytes);
}

TEST(GenerateKey, DeviceFallbackFillsTheBuffer) {
    std::array<std::uint8_t, 32> one{};
    std::array<std::uint8_t, 32> two{};
    ASSERT_TRUE(detail::fill_random_from_devices(one));
    ASSERT_TRUE(detail::fill_random_from_devices(two));
    EXPECT_NE(one, two);
}

TEST(Key, WipesOnMoveAndOnRequest) {
    Key k;
    k.bytes.fill(0xAB);
    Key moved(std::move(k));
    EXPECT_EQ(moved.bytes[31], 0xAB);
    // The moved-from key must read as all zeros, so a move leaves no second copy of the bytes
    // behind.
    for (auto b : k.bytes) {
        EXPECT_EQ(b, 0);
    }
    moved.wipe();
    for (auto b : moved.bytes) {
        EXPECT_EQ(b, 0);
    }
}

TEST(Key, HexPrefixIsLowerCase) {
    Key k;
    k.bytes[0] = 0x00;
    k.bytes[1] = 0xAB;
    k.bytes[2] = 0x10;
    k.bytes[3] = 0xFF;
    k.bytes[4] = 0x77;
    EXPECT_EQ(k.hex_prefix(4), "00ab10ff");
    // Asking for 4 bytes gave 8 characters, so the count is in bytes. Asking for 64 still gives 64
    // characters, the whole 32-byte key.
    EXPECT_EQ(k.hex_prefix(64).size(), 64u);
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x10, 0xFF};
    EXPECT_EQ(text::hex_lower(bytes), "00ab10ff");
}

} // namespace
} // namespace vl::keyfile
