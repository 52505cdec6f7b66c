// Booleans, integers, doubles and strings across the flat boundary.
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <vrel/iface/pelto/conversions.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

using namespace vrel::iface::pelto;

// Owns a flat string made by the conversion under test.
struct FlatString {
    // Takes over the handle, so the caller must not destruct it as well; the destructor does that
    // once, when the wrapper goes out of scope.
    explicit FlatString(pelto__string_h flat) : value(flat) {}
    ~FlatString() { pelto_string__destruct(value); }
    // With copying allowed, two wrappers would destruct the same flat string.
    FlatString(const FlatString&) = delete;
    FlatString& operator=(const FlatString&) = delete;
    pelto__string_h value;
};

TEST(PrimitiveConversions, EveryNonZeroFlatBooleanIsTrue) {
    // The values catch narrower tests for truth: comparing with 1 would fail on 2, and looking at
    // the lowest bit alone would fail on 2 and 0x80.
    for (const int byte : {1, 2, 0x7f, 0x80, 0xff}) {
        EXPECT_TRUE(Convertpelto__boolean_t_TO_bool(static_cast<pelto__boolean_t>(byte))) << byte;
    }
    EXPECT_FALSE(Convertpelto__boolean_t_TO_bool(0));
    EXPECT_EQ(Convertbool_TO_pelto__boolean_t(true), 1);
    EXPECT_EQ(Convertbool_TO_pelto__boolean_t(false), 0);
}

TEST(PrimitiveConversions, NumbersPassUnchangedBothWays) {
    for (const int value : {INT_MIN, -1, 0, 1, INT_MAX}) {
        EXPECT_EQ(Convertpelto__int_t_TO_int(Convertint_TO_pelto__int_t(value)), value);
    }
    for (const double value :
         {-0.0, 0.1, -1e308, std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::infinity()}) {
        const double back = Convertpelto__double_t_TO_double(Convertdouble_TO_pelto__double_t(value));
        EXPECT_EQ(back, value);
        EXPECT_EQ(std::signbit(back), std::signbit(value)) << value;
    }
    EXPECT_TRUE(std::isnan(
        Convertpelto__double_t_TO_double(Convertdouble_TO_pelto__double_t(std::numeric_limits<double>::quiet_NaN()))));
}

TEST(PrimitiveConversions, StringsCrossAsBytesUpToTheFirstNul) {
    struct Case {
        std::string text;
        std::string flat;
    };
    // Texts with an embedded NUL pass their length explicitly; built from the bare literal, the
    // std::string would already end at "cut" and the conversion would have nothing to shorten.
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {std::string("cut\0here", 8), "cut"},
        {std::string("\0", 1), ""},
        {"\xff\xfe invalid utf-8 \xc3", "\xff\xfe invalid utf-8 \xc3"},
        {"%s%n \"quoted\"", "%s%n \"quoted\""},
    };
    for (const Case& c : cases) {
        const FlatString flat(Convertstring_TO_pelto__string_h(c.text));
        // This has to stop the test on failure, because the next line builds a std::string from
        // the pointer, which is undefined for null.
        ASSERT_NE(flat.value, nullptr) << "an empty string is still a flat string";
        EXPECT_EQ(std::string(flat.value), c.flat);
        EXPECT_EQ(Convertpelto__string_h_TO_string(flat.value), c.flat);
    }
}

TEST(PrimitiveConversions, FlatStringToStringCopiesAndLeavesTheFlatStringAlone) {
    pelto__string_h flat = pelto_string__construct("kept");
    const std::string copy = Convertpelto__string_h_TO_string(flat);
    // Writing to the flat string after the conversion shows whether the characters are shared: a
    // shared buffer would make copy read "Xept".
    flat[0] = 'X';
    EXPECT_EQ(copy, "kept");
    pelto_string__destruct(flat);
    // A null handle is accepted as input and reads as an empty string.
    EXPECT_EQ(Convertpelto__string_h_TO_string(nullptr), "");
}

}  // namespace
