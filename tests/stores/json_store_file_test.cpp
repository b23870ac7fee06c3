#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dur_id_ave/core/json_store_file.hpp"

namespace {

using dur_id_ave::parse_store_object;
using nlohmann::ordered_json;

// A name written twice keeps its first place and its last value, at every depth, and what the
// store reads equals what the JSON library itself reads.
TEST(StoreObject, NamesWrittenTwiceKeepFirstPlaceAndLastValueAtEveryDepth) {
    struct Case {
        const char* text;
        const char* expected;  // compact form, member order as kept
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {R"({"s":{"x":1,"y":2,"x":3},"t":0})", R"({"s":{"x":3,"y":2},"t":0})"},
        {R"({"s":{"r":{"k":1,"j":2,"k":{"z":1},"j":null}},"c":1})", R"({"s":{"r":{"k":{"z":1},"j":null}},"c":1})"},
        // An object replaced by a later one of the same name: only the later one's members stay.
        {R"({"s":{"r":{"a":1,"b":2},"q":0,"r":{"b":3,"c":4,"b":5}}})", R"({"s":{"r":{"b":5,"c":4},"q":0}})"},
        // The same names in sibling objects and in objects inside arrays are separate.
        {R"({"a":{"k":1,"k":2},"b":{"k":3},"l":[{"k":1,"m":0,"k":2},[{"k":4,"k":5}]]})",
         R"({"a":{"k":2},"b":{"k":3},"l":[{"k":2,"m":0},[{"k":5}]]})"},
        {R"({"":{"":1,"x":[],"":2}})", R"({"":{"":2,"x":[]}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<ordered_json> read = parse_store_object(c.text);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->dump(), c.expected);
        EXPECT_EQ(read->dump(), ordered_json::parse(c.text).dump());
    }
}

TEST(StoreObject, LargeNestedObjectsReadAsTheLibraryReadsThem) {
    // Many members per nested object, with names repeated far apart.
    std::string text = "{\"sources\":{";
    for (int i = 0; i < 3000; ++i) {
        if (i) text += ',';
        text += "\"src" + std::to_string(i % 2000) + "\":{\"n\":" + std::to_string(i) + ",\"o\":" +
                std::to_string(i % 7) + ",\"n\":" + std::to_string(-i) + "}";
    }
    text += "},\"tail\":[1,{\"a\":1}]}";
    const auto read = parse_store_object(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->dump(), ordered_json::parse(text).dump());
    EXPECT_EQ((*read)["sources"].size(), 2000u);
    EXPECT_EQ((*read)["sources"]["src5"]["n"], -2005);
}

TEST(StoreObject, TextThatIsNoObjectIsRefused) {
    for (const char* text : {"[1]", "1", "\"x\"", "null", "", "{\"a\":{\"b\":1}", "{\"a\":1}{}",
                             "\xEF\xBB\xBF{}", "{\"a\":\"\xC3\x28\"}"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_store_object(text).has_value());
    }
}

}  // namespace
