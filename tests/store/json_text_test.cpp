#include "store/json_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

struct NumberCase {
    double value;
    const char* text;
};

// The form Python's json.dumps writes for floats (repr). Several rows are values where
// printf("%.17g") or std::to_chars' default form gives other text.
TEST(StoredText, NumbersTakeTheShortestReprForm) {
    const NumberCase cases[] = {
        {5.0, "5.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {100.0, "100.0"},
        {-1234.5, "-1234.5"},
        {0.1, "0.1"},  // %.17g: 0.10000000000000001
        {1.0 / 3.0, "0.3333333333333333"},
        {0.0001, "0.0001"},  // to_chars: 1e-04
        {0.00012345, "0.00012345"},
        {1e-05, "1e-05"},  // %.17g: 1.0000000000000001e-05
        {2.5e-05, "2.5e-05"},
        {1.5e-07, "1.5e-07"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},        // to_chars: 9999999999999998
        {1e16, "1e+16"},                                   // %.17g: 10000000000000000
        {123456789012345680.0, "1.2345678901234568e+17"},  // to_chars: 123456789012345680
        {1e22, "1e+22"},
        {1e100, "1e+100"},
        {1234567890.123456, "1234567890.123456"},
        {1667752879.1483872, "1667752879.1483872"},
        {5e-324, "5e-324"},  // %.17g: 4.9406564584124654e-324
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.7976931348623157e+308, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::format_stored_double(c.value), c.text) << c.text;
}

TEST(StoredText, NumbersReadBackBitForBit) {
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 200000; ++i) {
        const double value = std::bit_cast<double>(random());
        if (!std::isfinite(value)) continue;
        const std::string text = qv::format_stored_double(value);
        double back = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
        // A JSON reader sees a float (never an integer) and the same double.
        const auto parsed = qv::parse_json_text(text);
        ASSERT_TRUE(parsed && parsed->is_number_float()) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(parsed->get<double>()), std::bit_cast<std::uint64_t>(value));
    }
}

TEST(StoredText, NonFiniteNumbersHaveNoStoredForm) {
    for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(qv::format_stored_double(v), std::invalid_argument);
        EXPECT_THROW(qv::to_stored_text(Json{{"k", v}}), std::invalid_argument);
    }
}

TEST(StoredText, StringsArePureAsciiWithPythonEscapes) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"C:/Data\\a.txt", R"("C:/Data\\a.txt")"},  // slash kept, backslash doubled
        {"\"q\"", R"("\"q\"")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {" ~", R"(" ~")"},
        {"\xc3\xa9", R"("\u00e9")"},      // é
        {"\xe2\x82\xac", R"("\u20ac")"},  // €
        {"\xef\xbf\xbf", R"("\uffff")"},
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},  // 😀, a surrogate pair
        {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},  // U+10FFFF
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::to_stored_string(c.in), c.out) << c.out;
}

TEST(StoredText, InvalidUtf8CannotBeWritten) {
    for (const char* bad :
         {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
        EXPECT_THROW(qv::to_stored_string(bad), std::invalid_argument);
        EXPECT_THROW(qv::to_stored_text(Json{{bad, 1.0}}), std::invalid_argument);
    }
}

TEST(StoredText, DocumentsAreOneLineInMemberOrder) {
    Json value = Json::object();
    value["z"] = 1.0;
    value["a/b\\c"] = Json::array({nullptr, true, false, 1, -2, Json::object(), Json::array()});
    value["m"] = "x";
    value["\xc3\xa9"] = 1e16;
    EXPECT_EQ(qv::to_stored_text(value),
              R"({"z": 1.0, "a/b\\c": [null, true, false, 1, -2, {}, []], "m": "x", "\u00e9": 1e+16})");
    EXPECT_EQ(qv::to_stored_text(Json::object()), "{}");
}

TEST(StoredText, ReadingKeepsOrderAndRefusesDamage) {
    const auto parsed =
        qv::parse_json_text(R"( {"b": 1, "a": [1, {"x": null}], "c": "\u00e9\ud83d\ude00"} )");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(qv::to_stored_text(*parsed), R"({"b": 1, "a": [1, {"x": null}], "c": "\u00e9\ud83d\ude00"})");

    const std::string damaged[] = {
        "",
        "   ",
        "{",
        R"({"a": 1.)",
        R"({"a": 1} x)",
        R"({"a": "\xff"})",
        std::string("{\"a\": \"x\0\"}", 11),
        std::string("{\"a\": 1}\0", 9),
        R"({"a": "\ud800"})",  // a lone surrogate names no character
        std::string(100000, '[') + std::string(100000, ']'),
    };
    for (const auto& text : damaged) EXPECT_FALSE(qv::parse_json_text(text)) << text.substr(0, 40);

    // Deep, but within reason, is still JSON.
    EXPECT_TRUE(qv::parse_json_text(std::string(100, '[') + std::string(100, ']')));
}

}  // namespace
