#include <gtest/gtest.h>

#include "util/output.hpp"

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

TEST(PrettyJson, TextThatIsNotUtf8IsASerialisationError) {
    Json doc = {{"bad", "\xFF"}};
    auto text = vl::output::to_pretty_json(doc);
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error().message().find("UTF-8"), std::string::npos) << text.error().message();
}

} // namespace
