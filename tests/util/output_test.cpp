#include <gtest/gtest.h>

#include "util/output.hpp"
#include "util/text.hpp"

using vl::Json;

namespace {

TEST(PrettyJson, TwoSpaceIndentFieldOrderAndEmptyContainers) {
    Json doc;
    doc["wiped"] = Json::array();
    doc["meta"] = Json::object();
    doc["name"] = "caf\xC3\xA9 \"q\"\n";
    doc["list"] = {1, 2};
    doc["dry_run"] = true;
    auto text = vl::output::to_pretty_json(doc);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "{\n"
                     "  \"wiped\": [],\n"
                     "  \"meta\": {},\n"
                     "  \"name\": \"caf\xC3\xA9 \\\"q\\\"\\n\",\n"
                     "  \"list\": [\n"
                     "    1,\n"
                     "    2\n"
                     "  ],\n"
                     "  \"dry_run\": true\n"
                     "}");
}

// Any bytes give a valid document: each invalid sequence becomes U+FFFD,
// exactly as the text output's lossy decoding replaces it.
TEST(PrettyJson, TextThatIsNotUtf8IsReplacedAsInTheTextOutput) {
    const std::string cases[] = {
        "\xFF",                // a byte that never starts a sequence
        "ab\xC3",              // a sequence cut short at the end
        "\xC3(",               // a lead byte without its continuation
        "\xE2\x82",            // two of three bytes
        "\xED\xA0\x80",        // an encoded surrogate
        "\xF0\x9F\x98\x80x",   // valid four-byte sequence stays
        "\xF4\x90\x80\x80",    // above U+10FFFF
        "caf\xC3\xA9\x80\x80", // stray continuation bytes
    };
    for (const auto& bytes : cases) {
        auto text = vl::output::to_pretty_json(Json::array({bytes}));
        ASSERT_TRUE(text.has_value()) << text.error().message();
        EXPECT_EQ(*text, "[\n  \"" + vl::text::lossy_utf8(bytes) + "\"\n]")
            << Json(bytes).dump(-1, ' ', true, Json::error_handler_t::replace);
        EXPECT_TRUE(Json::accept(*text));
    }
    auto doc = vl::output::to_pretty_json(Json{{"bad", "\xFF"}});
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc, "{\n  \"bad\": \"\xEF\xBF\xBD\"\n}");
}

} // namespace
